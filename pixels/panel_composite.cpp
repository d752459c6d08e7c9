// SPDX-License-Identifier: MIT
#include "panel_composite.hpp"
#include "cpu_kernels.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#ifdef TRIMOSA_X86
#include <tmmintrin.h>
#endif

namespace {

// Byte 0 of pixels of the given size, from each panel's first pixel in a row.
inline void compose_plain(const uchar* left, const uchar* middle, const uchar* right, uchar* out,
                          int count, std::size_t pixel)
{
    for (int x = 0; x < count; x++, out += 3) {
        const std::size_t at = x * pixel;
        out[0] = right[at];
        out[1] = middle[at];
        out[2] = left[at];
    }
}

} // namespace

void panel_row_plain(const uchar* left, const uchar* middle, const uchar* right, uchar* out, int count)
{
    compose_plain(left, middle, right, out, count, 3);
}

#ifdef TRIMOSA_X86

// Sixteen pixels at a time, 48 bytes from each panel and 48 bytes out. Output
// bytes 0-15, 16-31 and 32-47 hold pixels 0-5, 5-10 and 10-15. Each takes its
// blue, green and red bytes from a 16-byte window of the right, middle and
// left panel that starts at the first pixel it needs, so that one of three
// masks spreads the window's pixels' byte 0 into place.
__attribute__((target("ssse3"))) void panel_row_ssse3(const uchar* left, const uchar* middle,
                                                      const uchar* right, uchar* out, int count)
{
    // The window's pixels 0-5 to output bytes 0, 3, ... 15; 1, 4, ... 13; 2, 5, ... 14.
    const __m128i first = _mm_setr_epi8(0, -1, -1, 3, -1, -1, 6, -1, -1, 9, -1, -1, 12, -1, -1, 15);
    const __m128i second = _mm_setr_epi8(-1, 0, -1, -1, 3, -1, -1, 6, -1, -1, 9, -1, -1, 12, -1, -1);
    const __m128i third = _mm_setr_epi8(-1, -1, 0, -1, -1, 3, -1, -1, 6, -1, -1, 9, -1, -1, 12, -1);
    const auto load = [](const uchar* p, int i) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + i);
    };
    int x = 0;
    for (; x + 16 <= count; x += 16) {
        const std::size_t at = 3 * static_cast<std::size_t>(x);
        const __m128i r0 = load(right + at, 0), r1 = load(right + at, 1), r2 = load(right + at, 2);
        const __m128i m0 = load(middle + at, 0), m1 = load(middle + at, 1), m2 = load(middle + at, 2);
        const __m128i l0 = load(left + at, 0), l1 = load(left + at, 1), l2 = load(left + at, 2);
        // pixels 0-5: blue, green and red from pixel 0 on
        const __m128i out0 = _mm_or_si128(
            _mm_or_si128(_mm_shuffle_epi8(r0, first), _mm_shuffle_epi8(m0, second)),
            _mm_shuffle_epi8(l0, third));
        // pixels 5-10: blue from pixel 6 on (byte 18), green and red from pixel 5 (byte 15)
        const __m128i out1 = _mm_or_si128(
            _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(r2, r1, 2), third),
                         _mm_shuffle_epi8(_mm_alignr_epi8(m1, m0, 15), first)),
            _mm_shuffle_epi8(_mm_alignr_epi8(l1, l0, 15), second));
        // pixels 10-15: blue and green from pixel 11 on (byte 33), red from pixel 10 (byte 30)
        const __m128i out2 = _mm_or_si128(
            _mm_or_si128(_mm_shuffle_epi8(_mm_srli_si128(r2, 1), second),
                         _mm_shuffle_epi8(_mm_srli_si128(m2, 1), third)),
            _mm_shuffle_epi8(_mm_alignr_epi8(l2, l1, 14), first));
        __m128i* to = reinterpret_cast<__m128i*>(out + at);
        _mm_storeu_si128(to, out0);
        _mm_storeu_si128(to + 1, out1);
        _mm_storeu_si128(to + 2, out2);
    }
    const std::size_t at = 3 * static_cast<std::size_t>(x);
    compose_plain(left + at, middle + at, right + at, out + at, count - x, 3);
}

#endif

namespace {

// Columns 0 to the result - 1 of a panel that starts at frame column first
// and that the frame holds, out of width.
int held_columns(const cv::Mat& frame, std::int64_t first, int width)
{
    return static_cast<int>(std::clamp<std::int64_t>(frame.cols - first, 0, width));
}

} // namespace

void compose_panels_with(PanelRow row, const cv::Mat& frame, cv::Mat& composite, int panel_width,
                         int rows)
{
    if (composite.type() != CV_8UC3 || composite.dims != 2)
        return;
    const int width = std::min(panel_width, composite.cols);
    const int height = std::min(rows, composite.rows);
    if (width <= 0 || height <= 0)
        return;

    const bool usable = frame.dims == 2 && !frame.empty();
    const int frame_rows = usable ? frame.rows : 0;
    const std::size_t pixel = frame.elemSize();
    // The left panel is held at least as far as the middle one, and the
    // middle one at least as far as the right one.
    const int red = usable ? held_columns(frame, 0, width) : 0;
    const int green = usable ? held_columns(frame, panel_width, width) : 0;
    const int blue = usable ? held_columns(frame, 2 * std::int64_t{panel_width}, width) : 0;
    const std::size_t green_start = static_cast<std::size_t>(panel_width) * pixel;
    const std::size_t blue_start = 2 * green_start;

    for (int y = 0; y < height; y++) {
        uchar* out = composite.ptr<uchar>(y);
        if (y >= frame_rows) {
            std::memset(out, 0, 3 * static_cast<std::size_t>(width));
            continue;
        }
        const uchar* in = frame.ptr<uchar>(y);
        if (blue > 0) {
            if (pixel == 3)
                row(in, in + green_start, in + blue_start, out, blue);
            else
                compose_plain(in, in + green_start, in + blue_start, out, blue, pixel);
        }
        for (int x = blue; x < width; x++) {
            const std::size_t at = x * pixel;
            uchar* to = out + 3 * static_cast<std::size_t>(x);
            to[0] = 0;
            to[1] = x < green ? in[green_start + at] : 0;
            to[2] = x < red ? in[at] : 0;
        }
    }
}

const PanelRowKernel& compose_panels_kernel()
{
    return panel_row_kernels().back();
}

void compose_panels(const cv::Mat& frame, cv::Mat& composite, int panel_width, int rows)
{
    compose_panels_with(compose_panels_kernel().row, frame, composite, panel_width, rows);
}
