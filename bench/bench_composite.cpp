// SPDX-License-Identifier: MIT
// The panel composite beside the memory limit (a memcpy of the frame) and the
// OpenCV's one-call equivalent (cv::mixChannels from the three panels).
#include "cpu_kernels.hpp"
#include "panel_composite.hpp"
#include "picture_shrink.hpp"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <vector>

namespace {

struct Images {
    int panel_width;
    int rows;
    cv::Mat frame;
    cv::Mat composite;

    explicit Images(const benchmark::State& state)
        : panel_width(static_cast<int>(state.range(0)) / 3)
        , rows(static_cast<int>(state.range(1)))
        , frame(rows, 3 * panel_width, CV_8UC3)
        , composite(rows, panel_width, CV_8UC3)
    {
        cv::randu(frame, 0, 256);
    }

    void count(benchmark::State& state) const
    {
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.total()) * 3);
    }
};

void compose(benchmark::State& state)
{
    Images images(state);
    for (auto _ : state) {
        compose_panels(images.frame, images.composite, images.panel_width, images.rows);
        benchmark::ClobberMemory();
    }
    images.count(state);
}

void compose_with(benchmark::State& state, PanelRow row)
{
    Images images(state);
    for (auto _ : state) {
        compose_panels_with(row, images.frame, images.composite, images.panel_width, images.rows);
        benchmark::ClobberMemory();
    }
    images.count(state);
}

void frame_memcpy(benchmark::State& state)
{
    Images images(state);
    std::vector<uchar> copy(images.frame.total() * 3);
    for (auto _ : state) {
        std::memcpy(copy.data(), images.frame.data, copy.size());
        benchmark::ClobberMemory();
    }
    images.count(state);
}

void mix_channels(benchmark::State& state)
{
    Images images(state);
    const int width = images.panel_width, rows = images.rows;
    const cv::Mat panels[] = {images.frame(cv::Rect(0, 0, width, rows)),
                              images.frame(cv::Rect(width, 0, width, rows)),
                              images.frame(cv::Rect(2 * width, 0, width, rows))};
    // Channel 0 of the left, middle and right panels (0, 3, 6 counted across
    // all three) to red, green and blue.
    const int from_to[] = {0, 2, 3, 1, 6, 0};
    for (auto _ : state) {
        cv::mixChannels(panels, 3, &images.composite, 1, from_to, 3);
        benchmark::ClobberMemory();
    }
    images.count(state);
}

// Frame sizes: three 640x480 panels fit in cache; three full-HD panels are
// bound by memory.
void sizes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Args({1920, 480})->Args({5760, 1080})->Unit(benchmark::kMicrosecond);
}

// Three full-HD panels shown a third as large, as on a full-HD screen (by
// the block kernel); a little narrower, as inside openbox's frame of a pixel
// (1917x360: a third down, not quite across) and a little smaller both ways
// (1918x359), by the area kernel; and the first by OpenCV's area averaging.
struct Shrink {
    cv::Mat frame = cv::Mat(1080, 5760, CV_8UC3);
    cv::Mat shown;
    ShrinkBuffers buffers;

    explicit Shrink(const benchmark::State& state)
        : shown(static_cast<int>(state.range(1)), static_cast<int>(state.range(0)), CV_8UC3)
    {
        cv::randu(frame, 0, 256);
    }

    void count(benchmark::State& state) const
    {
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.total()) * 3);
    }
};

void shrink_with(benchmark::State& state, BoxRowKernel kernel)
{
    Shrink images(state);
    for (auto _ : state) {
        shrink_picture_with(kernel, images.frame, images.shown, images.buffers);
        benchmark::ClobberMemory();
    }
    images.count(state);
}

void shrink_inter_area(benchmark::State& state)
{
    Shrink images(state);
    for (auto _ : state) {
        cv::resize(images.frame, images.shown, images.shown.size(), 0, 0, cv::INTER_AREA);
        benchmark::ClobberMemory();
    }
    images.count(state);
}

void shown_sizes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Args({1920, 360})->Args({1917, 360})->Args({1918, 359})
        ->Unit(benchmark::kMicrosecond);
}

} // namespace

BENCHMARK(shrink_inter_area)->Args({1920, 360})->Unit(benchmark::kMicrosecond);
BENCHMARK(compose)->Apply(sizes);
BENCHMARK(frame_memcpy)->Apply(sizes);
BENCHMARK(mix_channels)->Apply(sizes);

int main(int argc, char** argv)
{
    for (const PanelRowKernel& kernel : panel_row_kernels())
        benchmark::RegisterBenchmark((std::string("compose_with/") + kernel.name).c_str(),
                                     compose_with, kernel.row)
            ->Apply(sizes);
    for (const BoxRowKernel& kernel : box_row_kernels())
        benchmark::RegisterBenchmark((std::string("shrink_with/") + kernel.name).c_str(),
                                     shrink_with, kernel)
            ->Apply(shown_sizes);
    cv::setNumThreads(1);  // the viewer runs on one thread; so does the composite
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
