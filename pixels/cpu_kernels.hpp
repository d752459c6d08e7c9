// SPDX-License-Identifier: MIT
#pragma once

// Which pixel kernels this processor runs. Every kernel of the panel
// composite and of the shrink is listed in one table (cpu_kernels.cpp) with
// the instruction set it is written for; the processor's features are asked
// once, and compose_panels and shrink_picture run the fastest kernel it has.
// The tests try every kernel it has, and the benchmarks time them.

#include "panel_rows.hpp"
#include "picture_shrink.hpp"

#include <vector>

// Kernels that the processor's features choose at run time.
#if defined(__x86_64__) || defined(__i386__)
#define TRIMOSA_X86 1
#endif
// Kernels of SSE2, which every processor this is built for has.
#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#define TRIMOSA_SSE2 1
#endif

// The panel composite's and the shrink's kernels this processor can run,
// the portable one first and the fastest, the one in use, last.
const std::vector<PanelRowKernel>& panel_row_kernels();
const std::vector<BoxRowKernel>& box_row_kernels();

// The kernels, each defined beside the code that calls it
// (panel_composite.cpp, picture_shrink.cpp).
void panel_row_plain(const uchar* left, const uchar* middle, const uchar* right, uchar* out,
                     int count);
void box_row_plain(const uchar* const* rows, int down, int across, uchar* shown, int width,
                   std::uint16_t* sums);
void area_row_plain(const AreaPlan& plan, const AreaSpan& span, const uchar* const* rows,
                    uchar* shown, std::uint16_t* sums);
#ifdef TRIMOSA_X86
void panel_row_ssse3(const uchar* left, const uchar* middle, const uchar* right, uchar* out,
                     int count);
#endif
#ifdef TRIMOSA_SSE2
void box_row_sse2(const uchar* const* rows, int down, int across, uchar* shown, int width,
                  std::uint16_t* sums);
void area_row_sse2(const AreaPlan& plan, const AreaSpan& span, const uchar* const* rows,
                   uchar* shown, std::uint16_t* sums);
void box_row_avx2(const uchar* const* rows, int down, int across, uchar* shown, int width,
                  std::uint16_t* sums);
void area_row_avx2(const AreaPlan& plan, const AreaSpan& span, const uchar* const* rows,
                   uchar* shown, std::uint16_t* sums);
#endif
