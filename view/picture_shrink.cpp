// SPDX-License-Identifier: MIT
#include "picture_shrink.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#define TRIMOSA_SSE2 1
#include <immintrin.h>
#endif

namespace {

void plain_row(const uchar* const* rows, int factor, uchar* shown, int width, std::uint16_t*)
{
    const std::size_t block = 3 * static_cast<std::size_t>(factor);
    const float scale = 1.f / static_cast<float>(factor * factor);
    for (int x = 0; x < width; x++)
        for (int channel = 0; channel < 3; channel++) {
            int sum = 0;
            for (int r = 0; r < factor; r++)
                for (int p = 0; p < factor; p++)
                    sum += rows[r][block * x + 3 * p + channel];
            shown[3 * x + channel] = cv::saturate_cast<uchar>(static_cast<float>(sum) * scale);
        }
}

// Column sums go through the first-level cache: a row of blocks is summed
// in chunks of this many shown pixels.
constexpr int chunk_pixels = 256;

// Column sums of bytes i to bytes - 1, one at a time: what the vector loops
// leave at the end of a chunk.
inline void column_sums_tail(const uchar* const* from, int count, std::size_t i,
                             std::size_t bytes, std::uint16_t* sums)
{
    for (; i < bytes; i++) {
        unsigned sum = 0;
        for (int r = 0; r < count; r++)
            sum += from[r][i];
        sums[i] = static_cast<std::uint16_t>(sum);
    }
}

#ifdef TRIMOSA_SSE2

inline __m128i load(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

inline void store(void* p, __m128i value)
{
    _mm_storeu_si128(static_cast<__m128i*>(p), value);
}

// Column sums of bytes start to start + bytes - 1 of the rows, sixteen at a
// time; Factor 0 stands for any factor.
template <int Factor>
void sse2_column_sums(const uchar* const* rows, int factor, std::size_t start, std::size_t bytes,
                      std::uint16_t* sums)
{
    const int count = Factor ? Factor : factor;
    // Held apart from the rows' array, which a store to the sums might change
    // as far as the compiler knows, so that they stay in registers.
    const uchar* from[box_max_factor];
    for (int r = 0; r < count; r++)
        from[r] = rows[r] + start;
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        __m128i low = zero, high = zero;
        for (int r = 0; r < count; r++) {
            const __m128i in = load(from[r] + i);
            low = _mm_add_epi16(low, _mm_unpacklo_epi8(in, zero));
            high = _mm_add_epi16(high, _mm_unpackhi_epi8(in, zero));
        }
        store(sums + i, low);
        store(sums + i + 8, high);
    }
    column_sums_tail(from, count, i, bytes, sums);
}

// For each shown pixel, its factor pixels' column sums added eight lanes at
// a time, of which the first three (blue, green, red) are kept: the next
// pixel's store overwrites the rest. Factor 0 stands for any factor; a fixed
// one leaves no loop inside a pixel.
template <int Factor>
void sse2_pixel_sums(const std::uint16_t* sums, int factor, int width, std::uint16_t* pixels)
{
    const int count = Factor ? Factor : factor;
    const std::size_t block = 3 * static_cast<std::size_t>(count);
    for (int x = 0; x < width; x++) {
        const std::uint16_t* from = sums + block * x;
        __m128i sum = load(from);
        for (int p = 1; p < count; p++)
            sum = _mm_add_epi16(sum, load(from + 3 * p));
        store(pixels + 3 * static_cast<std::size_t>(x), sum);
    }
}

// (sum + area / 2) * multiplier / 65536, rounded down, is the nearest whole
// number to sum / area when the multiplier's excess over 65536 / area, times
// the largest biased sum, stays below 65536 / area: so for factors 2, 3, 4,
// 8 and 16.
struct Divide {
    int area;
    int multiplier;
    bool exact;

    explicit Divide(int factor)
        : area(factor * factor)
        , multiplier((65536 + area - 1) / area)
    {
        const long largest = 255L * area + area / 2;
        exact = largest < 65536 && largest * (static_cast<long>(multiplier) * area - 65536) < 65536;
    }
};

// The pixel sums from at on as bytes, through single-precision products.
void sse2_bytes(const std::uint16_t* pixels, std::size_t at, std::size_t count, int area,
                uchar* shown)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128 scale = _mm_set1_ps(1.f / static_cast<float>(area));
    const auto to_int = [&](__m128i sums32) {
        return _mm_cvtps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(sums32), scale));
    };
    for (; at + 16 <= count; at += 16) {
        const __m128i a = load(pixels + at);
        const __m128i b = load(pixels + at + 8);
        const __m128i a16 = _mm_packs_epi32(to_int(_mm_unpacklo_epi16(a, zero)),
                                            to_int(_mm_unpackhi_epi16(a, zero)));
        const __m128i b16 = _mm_packs_epi32(to_int(_mm_unpacklo_epi16(b, zero)),
                                            to_int(_mm_unpackhi_epi16(b, zero)));
        store(shown + at, _mm_packus_epi16(a16, b16));
    }
    const float plain_scale = 1.f / static_cast<float>(area);
    for (; at < count; at++)
        shown[at] = cv::saturate_cast<uchar>(static_cast<float>(pixels[at]) * plain_scale);
}

using ColumnSums = void (*)(const uchar* const* rows, int factor, std::size_t start,
                           std::size_t bytes, std::uint16_t* sums);

// The pixel sums of a row of blocks, in sums after the room for one chunk's
// column sums: the column sums are made a chunk at a time, so that they are
// still in the first-level cache when the pixel sums read them.
template <int Factor, ColumnSums column_sums>
const std::uint16_t* pixel_sums(const uchar* const* rows, int factor, int width, std::uint16_t* sums)
{
    const std::size_t block = 3 * static_cast<std::size_t>(factor);
    std::uint16_t* pixels = sums + block * chunk_pixels + 8;
    for (int x = 0; x < width; x += chunk_pixels) {
        const int count = std::min(chunk_pixels, width - x);
        column_sums(rows, factor, block * x, block * count, sums);
        sse2_pixel_sums<Factor>(sums, factor, count, pixels + 3 * static_cast<std::size_t>(x));
    }
    return pixels;
}

// SSE2 is part of every x86-64 processor: no choice at run time is needed.
// Column sums sixteen bytes at a time, then the pixel sums, then bytes: by a
// 16-bit multiply where that rounds as OpenCV does, otherwise through
// single-precision products.
template <int Factor>
void sse2_row_of(const uchar* const* rows, int factor, uchar* shown, int width, std::uint16_t* sums)
{
    const std::uint16_t* pixels = pixel_sums<Factor, sse2_column_sums<Factor>>(rows, factor, width, sums);
    const std::size_t count = 3 * static_cast<std::size_t>(width);
    const Divide divide(factor);
    std::size_t at = 0;
    if (divide.exact) {
        const __m128i bias = _mm_set1_epi16(static_cast<short>(divide.area / 2));
        const __m128i times = _mm_set1_epi16(static_cast<short>(divide.multiplier));
        for (; at + 16 <= count; at += 16) {
            const __m128i a = _mm_mulhi_epu16(_mm_add_epi16(load(pixels + at), bias), times);
            const __m128i b = _mm_mulhi_epu16(_mm_add_epi16(load(pixels + at + 8), bias), times);
            store(shown + at, _mm_packus_epi16(a, b));
        }
    }
    sse2_bytes(pixels, at, count, divide.area, shown);
}

// The same with the column sums and the bytes 32 at a time, on processors
// with AVX2 (chosen at run time).
__attribute__((target("avx2"))) inline __m256i widened(const uchar* p)
{
    return _mm256_cvtepu8_epi16(load(p));
}

template <int Factor>
__attribute__((target("avx2"))) void avx2_column_sums(const uchar* const* rows, int factor,
                                                      std::size_t start, std::size_t bytes,
                                                      std::uint16_t* sums)
{
    const int count = Factor ? Factor : factor;
    const uchar* from[box_max_factor];
    for (int r = 0; r < count; r++)
        from[r] = rows[r] + start;
    std::size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        __m256i low = widened(from[0] + i), high = widened(from[0] + i + 16);
        for (int r = 1; r < count; r++) {
            low = _mm256_add_epi16(low, widened(from[r] + i));
            high = _mm256_add_epi16(high, widened(from[r] + i + 16));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i + 16), high);
    }
    column_sums_tail(from, count, i, bytes, sums);
}

template <int Factor>
__attribute__((target("avx2"))) void avx2_row_of(const uchar* const* rows, int factor, uchar* shown,
                                                 int width, std::uint16_t* sums)
{
    const std::uint16_t* pixels = pixel_sums<Factor, avx2_column_sums<Factor>>(rows, factor, width, sums);
    const std::size_t count = 3 * static_cast<std::size_t>(width);
    const Divide divide(factor);
    std::size_t at = 0;
    if (divide.exact) {
        const __m256i bias = _mm256_set1_epi16(static_cast<short>(divide.area / 2));
        const __m256i times = _mm256_set1_epi16(static_cast<short>(divide.multiplier));
        for (; at + 32 <= count; at += 32) {
            const __m256i* from = reinterpret_cast<const __m256i*>(pixels + at);
            const __m256i a = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_loadu_si256(from), bias), times);
            const __m256i b
                = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_loadu_si256(from + 1), bias), times);
            // packus works within each 128-bit half: put the quarters back in order
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xd8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(shown + at), packed);
        }
    }
    sse2_bytes(pixels, at, count, divide.area, shown);
}

void sse2_row(const uchar* const* rows, int factor, uchar* shown, int width, std::uint16_t* sums)
{
    const auto row = factor == 2 ? sse2_row_of<2> : factor == 3 ? sse2_row_of<3>
        : factor == 4 ? sse2_row_of<4> : sse2_row_of<0>;
    row(rows, factor, shown, width, sums);
}

void avx2_row(const uchar* const* rows, int factor, uchar* shown, int width, std::uint16_t* sums)
{
    const auto row = factor == 2 ? avx2_row_of<2> : factor == 3 ? avx2_row_of<3>
        : factor == 4 ? avx2_row_of<4> : avx2_row_of<0>;
    row(rows, factor, shown, width, sums);
}

#endif

std::vector<BoxRowKernel> runnable_kernels()
{
    std::vector<BoxRowKernel> kernels{{"plain", plain_row}};
#ifdef TRIMOSA_SSE2
    kernels.push_back({"sse2", sse2_row});
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        kernels.push_back({"avx2", avx2_row});
#endif
    return kernels;
}

} // namespace

const std::vector<BoxRowKernel>& box_row_kernels()
{
    static const std::vector<BoxRowKernel> kernels = runnable_kernels();
    return kernels;
}

int whole_factor(const cv::Size& picture, const cv::Size& shown)
{
    if (shown.width <= 0 || shown.height <= 0 || picture.width % shown.width
        || picture.height % shown.height)
        return 0;
    const int factor = picture.width / shown.width;
    return factor >= 2 && factor <= box_max_factor && picture.height / shown.height == factor ? factor : 0;
}

namespace {

// The whole factor of an 8-bit, 3-channel picture shown at the size of
// shown, which the block kernel averages; 0 for any other.
int box_factor(const cv::Mat& picture, const cv::Mat& shown)
{
    if (picture.type() != CV_8UC3 || shown.type() != CV_8UC3)
        return 0;
    return whole_factor(picture.size(), shown.size());
}

} // namespace

std::size_t box_sums_size(int width, int factor)
{
    // a chunk's column sums, 8 lanes of room, the pixel sums, 8 lanes of room
    return 3 * static_cast<std::size_t>(factor) * chunk_pixels + 8
        + 3 * static_cast<std::size_t>(width) + 8;
}

void shrink_picture_with(BoxRow row, const cv::Mat& picture, cv::Mat& shown,
                         std::vector<std::uint16_t>& sums)
{
    if (picture.empty() || shown.empty())
        return;
    const int factor = box_factor(picture, shown);
    if (!factor) {
        cv::resize(picture, shown, shown.size(), 0, 0, cv::INTER_AREA);
        return;
    }
    if (sums.size() < box_sums_size(shown.cols, factor))
        sums.resize(box_sums_size(shown.cols, factor));
    const uchar* rows[box_max_factor];
    for (int y = 0; y < shown.rows; y++) {
        for (int r = 0; r < factor; r++)
            rows[r] = picture.ptr<uchar>(factor * y + r);
        row(rows, factor, shown.ptr<uchar>(y), shown.cols, sums.data());
    }
}

void shrink_picture(const cv::Mat& picture, cv::Mat& shown, std::vector<std::uint16_t>& sums)
{
    static const BoxRow fastest = box_row_kernels().back().row;
    shrink_picture_with(fastest, picture, shown, sums);
}
