// SPDX-License-Identifier: MIT
#include "cpu_kernels.hpp"

namespace {

// The kernels of one instruction set, null for a job that it has none of
// its own for, and whether this processor runs it.
struct InstructionSet {
    const char* name;
    bool (*runs)();
    PanelRow panel_row;
    BoxRow box_row;
    AreaRow area_row;
};

bool always()
{
    return true;
}

#ifdef TRIMOSA_X86

bool has_ssse3()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}

bool has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#endif

// From the portable kernels to the fastest.
const InstructionSet instruction_sets[] = {
    {"plain", always, panel_row_plain, box_row_plain, area_row_plain},
#ifdef TRIMOSA_SSE2
    {"sse2", always, nullptr, box_row_sse2, area_row_sse2},
#endif
#ifdef TRIMOSA_X86
    {"ssse3", has_ssse3, panel_row_ssse3, nullptr, nullptr},
#endif
#ifdef TRIMOSA_SSE2
    {"avx2", has_avx2, nullptr, box_row_avx2, area_row_avx2},
#endif
};

} // namespace

const std::vector<PanelRowKernel>& panel_row_kernels()
{
    static const std::vector<PanelRowKernel> kernels = [] {
        std::vector<PanelRowKernel> runnable;
        for (const InstructionSet& set : instruction_sets)
            if (set.panel_row && set.runs())
                runnable.push_back({set.name, set.panel_row});
        return runnable;
    }();
    return kernels;
}

const std::vector<BoxRowKernel>& box_row_kernels()
{
    static const std::vector<BoxRowKernel> kernels = [] {
        std::vector<BoxRowKernel> runnable;
        for (const InstructionSet& set : instruction_sets)
            if (set.box_row && set.runs())
                runnable.push_back({set.name, set.box_row, set.area_row});
        return runnable;
    }();
    return kernels;
}
