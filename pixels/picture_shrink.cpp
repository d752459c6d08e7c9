// SPDX-License-Identifier: MIT
#include "picture_shrink.hpp"
#include "cpu_kernels.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef TRIMOSA_SSE2
#include <immintrin.h>
#endif

namespace {

// A block's sum divided by its area, halves up: the one rule of every kernel.
inline uchar block_mean(unsigned sum, unsigned area)
{
    return static_cast<uchar>((sum + area / 2) / area);
}

} // namespace

void box_row_plain(const uchar* const* rows, int down, int across, uchar* shown, int width,
                   std::uint16_t*)
{
    const std::size_t block = 3 * static_cast<std::size_t>(across);
    const unsigned area = static_cast<unsigned>(across * down);
    for (int x = 0; x < width; x++)
        for (int channel = 0; channel < 3; channel++) {
            unsigned sum = 0;
            for (int r = 0; r < down; r++)
                for (int p = 0; p < across; p++)
                    sum += rows[r][block * x + 3 * p + channel];
            shown[3 * x + channel] = block_mean(sum, area);
        }
}

namespace {

// Column sums go through the first-level cache: a row of blocks is summed
// in chunks of this many shown pixels.
constexpr int chunk_pixels = 256;

// The columns that the shown pixels from x to last - 1 take.
inline std::pair<int, int> area_columns_of(const AreaPlan& plan, int x, int last)
{
    return {plan.firsts[static_cast<std::size_t>(x)],
            plan.firsts[static_cast<std::size_t>(last - 1)] + plan.taps};
}

// The room for one chunk's column pass in the area kernel's sums, and a
// pixel's lanes more.
std::size_t area_chunk_room(const AreaPlan& plan)
{
    int widest = 0;
    for (int x = 0; x < plan.width(); x += chunk_pixels) {
        const auto [from, to] = area_columns_of(plan, x, std::min(plan.width(), x + chunk_pixels));
        widest = std::max(widest, to - from);
    }
    return 3 * static_cast<std::size_t>(widest) + 8;
}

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
// time; Down 0 stands for any number of rows.
template <int Down>
void sse2_column_sums(const uchar* const* rows, int down, std::size_t start, std::size_t bytes,
                      std::uint16_t* sums)
{
    const int count = Down ? Down : down;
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

// For each shown pixel, its across pixels' column sums added eight lanes at
// a time, of which the first three (blue, green, red) are kept: the next
// pixel's store overwrites the rest. Across 0 stands for any width; a fixed
// one leaves no loop inside a pixel.
template <int Across>
void sse2_pixel_sums(const std::uint16_t* sums, int across, int width, std::uint16_t* pixels)
{
    const int count = Across ? Across : across;
    const std::size_t block = 3 * static_cast<std::size_t>(count);
    for (int x = 0; x < width; x++) {
        const std::uint16_t* from = sums + block * x;
        __m128i sum = load(from);
        for (int p = 1; p < count; p++)
            sum = _mm_add_epi16(sum, load(from + 3 * p));
        store(pixels + 3 * static_cast<std::size_t>(x), sum);
    }
}

// Dividing a block's sum by its area, halves up, as block_mean does.
struct Divide {
    int area;
    int half;
    // (sum + half) * multiplier / 65536, rounded down, is (sum + half) /
    // area rounded down when the multiplier's excess over 65536 / area,
    // times the largest biased sum, stays below 65536 / area: for areas 4,
    // 9, 16, 64 and 256 among others.
    int multiplier;
    bool exact;
    // Otherwise (sum + half) times a reciprocal just above 1 / area, rounded
    // toward zero: no product of a whole quotient falls below it, and none
    // climbs past the next whole number, as every sum stays under 65536.
    float reciprocal;

    Divide(int across, int down)
        : area(across * down)
        , half(area / 2)
        , multiplier((65536 + area - 1) / area)
        , reciprocal(std::nextafter(1.f / static_cast<float>(area), 1.f))
    {
        const long largest = 255L * area + half;
        exact = largest < 65536 && largest * (static_cast<long>(multiplier) * area - 65536) < 65536;
    }
};

// The pixel sums from at on as bytes: through the reciprocal sixteen at a
// time, then one at a time.
void sse2_bytes(const std::uint16_t* pixels, std::size_t at, std::size_t count,
                const Divide& divide, uchar* shown)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(static_cast<short>(divide.half));
    const __m128 reciprocal = _mm_set1_ps(divide.reciprocal);
    const auto quotients = [&](__m128i sums32) {
        return _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(sums32), reciprocal));
    };
    for (; at + 16 <= count; at += 16) {
        const __m128i a = _mm_add_epi16(load(pixels + at), bias);
        const __m128i b = _mm_add_epi16(load(pixels + at + 8), bias);
        const __m128i a16 = _mm_packs_epi32(quotients(_mm_unpacklo_epi16(a, zero)),
                                            quotients(_mm_unpackhi_epi16(a, zero)));
        const __m128i b16 = _mm_packs_epi32(quotients(_mm_unpacklo_epi16(b, zero)),
                                            quotients(_mm_unpackhi_epi16(b, zero)));
        store(shown + at, _mm_packus_epi16(a16, b16));
    }
    for (; at < count; at++)
        shown[at] = block_mean(pixels[at], static_cast<unsigned>(divide.area));
}

using ColumnSums = void (*)(const uchar* const* rows, int down, std::size_t start,
                           std::size_t bytes, std::uint16_t* sums);

// The pixel sums of a row of blocks, in sums after the room for one chunk's
// column sums: the column sums are made a chunk at a time, so that they are
// still in the first-level cache when the pixel sums read them.
template <int Across, ColumnSums column_sums>
const std::uint16_t* pixel_sums(const uchar* const* rows, int down, int across, int width,
                                std::uint16_t* sums)
{
    const std::size_t block = 3 * static_cast<std::size_t>(across);
    std::uint16_t* pixels = sums + block * chunk_pixels + 8;
    for (int x = 0; x < width; x += chunk_pixels) {
        const int count = std::min(chunk_pixels, width - x);
        column_sums(rows, down, block * x, block * count, sums);
        sse2_pixel_sums<Across>(sums, across, count, pixels + 3 * static_cast<std::size_t>(x));
    }
    return pixels;
}

// SSE2 is part of every x86-64 processor: no choice at run time is needed.
// Column sums sixteen bytes at a time, then the pixel sums, then bytes: by a
// 16-bit multiply where that divides exactly, otherwise through the
// reciprocal.
template <int Down, int Across>
void sse2_row_of(const uchar* const* rows, int down, int across, uchar* shown, int width,
                 std::uint16_t* sums)
{
    const std::uint16_t* pixels
        = pixel_sums<Across, sse2_column_sums<Down>>(rows, down, across, width, sums);
    const std::size_t count = 3 * static_cast<std::size_t>(width);
    const Divide divide(across, down);
    std::size_t at = 0;
    if (divide.exact) {
        const __m128i bias = _mm_set1_epi16(static_cast<short>(divide.half));
        const __m128i times = _mm_set1_epi16(static_cast<short>(divide.multiplier));
        for (; at + 16 <= count; at += 16) {
            const __m128i a = _mm_mulhi_epu16(_mm_add_epi16(load(pixels + at), bias), times);
            const __m128i b = _mm_mulhi_epu16(_mm_add_epi16(load(pixels + at + 8), bias), times);
            store(shown + at, _mm_packus_epi16(a, b));
        }
    }
    sse2_bytes(pixels, at, count, divide, shown);
}

// The same with the column sums and the bytes 32 at a time, on processors
// with AVX2 (chosen at run time).
__attribute__((target("avx2"))) inline __m256i widened(const uchar* p)
{
    return _mm256_cvtepu8_epi16(load(p));
}

template <int Down>
__attribute__((target("avx2"))) void avx2_column_sums(const uchar* const* rows, int down,
                                                      std::size_t start, std::size_t bytes,
                                                      std::uint16_t* sums)
{
    const int count = Down ? Down : down;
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

template <int Down, int Across>
__attribute__((target("avx2"))) void avx2_row_of(const uchar* const* rows, int down, int across,
                                                 uchar* shown, int width, std::uint16_t* sums)
{
    const std::uint16_t* pixels
        = pixel_sums<Across, avx2_column_sums<Down>>(rows, down, across, width, sums);
    const std::size_t count = 3 * static_cast<std::size_t>(width);
    const Divide divide(across, down);
    std::size_t at = 0;
    if (divide.exact) {
        const __m256i bias = _mm256_set1_epi16(static_cast<short>(divide.half));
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
    sse2_bytes(pixels, at, count, divide, shown);
}

// Square blocks of 2, 3 and 4, the factors of most screens, have loops of
// their own; any other block goes through the loops for any size.
template <template <int, int> class Row>
BoxRow choose_row(int down, int across)
{
    if (down == across && across == 2)
        return Row<2, 2>::row;
    if (down == across && across == 3)
        return Row<3, 3>::row;
    if (down == across && across == 4)
        return Row<4, 4>::row;
    return Row<0, 0>::row;
}

template <int Down, int Across>
struct Sse2Row {
    static constexpr BoxRow row = sse2_row_of<Down, Across>;
};

template <int Down, int Across>
struct Avx2Row {
    static constexpr BoxRow row = avx2_row_of<Down, Across>;
};

} // namespace

void box_row_sse2(const uchar* const* rows, int down, int across, uchar* shown, int width,
                  std::uint16_t* sums)
{
    choose_row<Sse2Row>(down, across)(rows, down, across, shown, width, sums);
}

void box_row_avx2(const uchar* const* rows, int down, int across, uchar* shown, int width,
                  std::uint16_t* sums)
{
    choose_row<Avx2Row>(down, across)(rows, down, across, shown, width, sums);
}

namespace {

#endif

// The area kernel: the column pass makes, for each byte of the picture's
// rows that a chunk of shown pixels covers, the mean of the rows the shown
// row covers (in sixteenths); the pixel pass, for each shown pixel, the mean
// of the columns it covers of that; then bytes, halves up.
inline std::uint16_t times_share(unsigned value, unsigned share)
{
    return static_cast<std::uint16_t>((value * share) >> 16);
}

void plain_area_columns(const AreaPlan& plan, const AreaSpan& span, const uchar* const* rows,
                        std::size_t start, std::size_t bytes, std::uint16_t* sums)
{
    for (std::size_t i = 0; i < bytes; i++) {
        unsigned whole = 0;
        for (int r = 1; r <= span.count; r++)
            whole += rows[r][start + i];
        sums[i] = static_cast<std::uint16_t>(times_share(whole << 4, plan.row_share)
                                             + times_share(rows[0][start + i] << 4u, span.lead_share)
                                             + times_share(rows[span.count + 1][start + i] << 4u,
                                                           span.tail_share));
    }
}

void plain_area_pixels(const AreaPlan& plan, int first, int last, int from,
                       const std::uint16_t* sums, std::uint16_t* pixels)
{
    for (int x = first; x < last; x++) {
        const std::uint16_t* in = sums + 3 * static_cast<std::size_t>(plan.firsts[static_cast<std::size_t>(x)] - from);
        for (int channel = 0; channel < 3; channel++) {
            unsigned mean = 0;
            for (int t = 0; t < plan.taps; t++)
                mean += times_share(in[3 * t + channel], plan.shares[plan.share_at(x, t / 2) + 3 * (t % 2)]);
            pixels[3 * x + channel] = static_cast<std::uint16_t>(mean);
        }
    }
}

void plain_area_bytes(const std::uint16_t* pixels, std::size_t at, std::size_t count,
                      unsigned rounding, uchar* shown)
{
    for (; at < count; at++)
        shown[at] = static_cast<uchar>(std::min(255u, (pixels[at] + rounding) >> 4));
}

using AreaColumns = void (*)(const AreaPlan& plan, const AreaSpan& span, const uchar* const* rows,
                            std::size_t start, std::size_t bytes, std::uint16_t* sums);
using AreaPixels = void (*)(const AreaPlan& plan, int first, int last, int from,
                           const std::uint16_t* sums, std::uint16_t* pixels);
using AreaBytes = void (*)(const std::uint16_t* pixels, std::size_t at, std::size_t count,
                          unsigned rounding, uchar* shown);

// The shown row a chunk of shown pixels at a time, as the block kernel does,
// so that the column pass's sums are still in the first-level cache when the
// pixel pass reads them.
template <AreaColumns columns, AreaPixels pixel_pass, AreaBytes bytes>
void area_row_of(const AreaPlan& plan, const AreaSpan& span, const uchar* const* rows, uchar* shown,
                 std::uint16_t* sums)
{
    const int width = plan.width();
    std::uint16_t* pixels = sums + area_chunk_room(plan);
    for (int x = 0; x < width; x += chunk_pixels) {
        const int last = std::min(width, x + chunk_pixels);
        const auto [from, to] = area_columns_of(plan, x, last);
        columns(plan, span, rows, 3 * static_cast<std::size_t>(from),
                3 * static_cast<std::size_t>(to - from), sums);
        pixel_pass(plan, x, last, from, sums, pixels);
    }
    bytes(pixels, 0, 3 * static_cast<std::size_t>(width), plan.rounding, shown);
}

} // namespace

void area_row_plain(const AreaPlan& plan, const AreaSpan& span, const uchar* const* rows,
                    uchar* shown, std::uint16_t* sums)
{
    area_row_of<plain_area_columns, plain_area_pixels, plain_area_bytes>(plan, span, rows, shown,
                                                                         sums);
}

namespace {

#ifdef TRIMOSA_SSE2

// Parted false for a span of whole rows alone (a whole factor down), whose
// lead and tail are not read.
template <bool Parted>
void sse2_area_columns_of(const AreaPlan& plan, const AreaSpan& span, const uchar* const* rows,
                          std::size_t start, std::size_t bytes, std::uint16_t* sums)
{
    const uchar* from[box_max_factor + 2];
    for (int r = 0; r < span.count + 2; r++)
        from[r] = rows[r] + start;
    const __m128i zero = _mm_setzero_si128();
    const __m128i whole_share = _mm_set1_epi16(static_cast<short>(plan.row_share));
    const __m128i lead_share = _mm_set1_epi16(static_cast<short>(span.lead_share));
    const __m128i tail_share = _mm_set1_epi16(static_cast<short>(span.tail_share));
    const auto part = [&](__m128i sixteenths, __m128i share) {
        return _mm_mulhi_epu16(_mm_slli_epi16(sixteenths, 4), share);
    };
    std::size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        __m128i low = zero, high = zero;
        for (int r = 1; r <= span.count; r++) {
            const __m128i in = load(from[r] + i);
            low = _mm_add_epi16(low, _mm_unpacklo_epi8(in, zero));
            high = _mm_add_epi16(high, _mm_unpackhi_epi8(in, zero));
        }
        low = part(low, whole_share);
        high = part(high, whole_share);
        if (Parted) {
            const __m128i lead = load(from[0] + i), tail = load(from[span.count + 1] + i);
            low = _mm_add_epi16(_mm_add_epi16(low, part(_mm_unpacklo_epi8(lead, zero), lead_share)),
                                part(_mm_unpacklo_epi8(tail, zero), tail_share));
            high = _mm_add_epi16(_mm_add_epi16(high, part(_mm_unpackhi_epi8(lead, zero), lead_share)),
                                 part(_mm_unpackhi_epi8(tail, zero), tail_share));
        }
        store(sums + i, low);
        store(sums + i + 8, high);
    }
    if (i < bytes)
        plain_area_columns(plan, span, rows, start + i, bytes - i, sums + i);
}

void sse2_area_columns(const AreaPlan& plan, const AreaSpan& span, const uchar* const* rows,
                       std::size_t start, std::size_t bytes, std::uint16_t* sums)
{
    const auto pass = span.lead_share != 0 || span.tail_share != 0 ? sse2_area_columns_of<true>
                                                                    : sse2_area_columns_of<false>;
    pass(plan, span, rows, start, bytes, sums);
}

// Each shown pixel's taps two at a time, in eight lanes loaded at the first
// of them: lanes 0 to 2 hold the first tap's blue, green and red, lanes 3
// to 5 the second's, each times its share; the sums of the pairs' products
// are folded, lanes 3 to 5 onto 0 to 2, of which the next pixel's store
// overwrites the rest. Pairs 0 stands for any number of them.
template <int Pairs>
void sse2_area_pixels(const AreaPlan& plan, int first, int last, int from,
                      const std::uint16_t* sums, std::uint16_t* pixels)
{
    const int pairs = Pairs ? Pairs : plan.pairs();
    // Held in locals, which the stores to the pixels cannot change as far as
    // the compiler knows; an odd pixel's shares follow the even one's.
    const int* firsts = plan.firsts.data();
    const std::uint16_t* shares = plan.shares.data() + plan.share_at(first, 0);
    for (int x = first; x < last; x++) {
        const std::uint16_t* in = sums + 3 * static_cast<std::ptrdiff_t>(firsts[x] - from);
        __m128i mean = _mm_mulhi_epu16(load(in), load(shares));
        for (int k = 1; k < pairs; k++)
            mean = _mm_add_epi16(mean, _mm_mulhi_epu16(load(in + 6 * k), load(shares + 16 * k)));
        store(pixels + 3 * static_cast<std::size_t>(x), _mm_add_epi16(mean, _mm_srli_si128(mean, 6)));
        shares += x % 2 ? 16 * pairs - 8 : 8;
    }
}

void sse2_area_pixels_any(const AreaPlan& plan, int first, int last, int from,
                          const std::uint16_t* sums, std::uint16_t* pixels)
{
    // The taps of factors just over 1 to 5 have loops of their own.
    const auto pass = plan.pairs() == 2 ? sse2_area_pixels<2> : plan.pairs() == 3 ? sse2_area_pixels<3>
        : plan.pairs() == 4 ? sse2_area_pixels<4> : sse2_area_pixels<0>;
    pass(plan, first, last, from, sums, pixels);
}

void sse2_area_bytes(const std::uint16_t* pixels, std::size_t at, std::size_t count,
                     unsigned rounding, uchar* shown)
{
    const __m128i bias = _mm_set1_epi16(static_cast<short>(rounding));
    for (; at + 16 <= count; at += 16) {
        const __m128i a = _mm_srli_epi16(_mm_add_epi16(load(pixels + at), bias), 4);
        const __m128i b = _mm_srli_epi16(_mm_add_epi16(load(pixels + at + 8), bias), 4);
        store(shown + at, _mm_packus_epi16(a, b));
    }
    plain_area_bytes(pixels, at, count, rounding, shown);
}

} // namespace

void area_row_sse2(const AreaPlan& plan, const AreaSpan& span, const uchar* const* rows,
                   uchar* shown, std::uint16_t* sums)
{
    area_row_of<sse2_area_columns, sse2_area_pixels_any, sse2_area_bytes>(plan, span, rows, shown, sums);
}

namespace {

__attribute__((target("avx2"))) inline __m256i part(__m256i sixteenths, __m256i share)
{
    return _mm256_mulhi_epu16(_mm256_slli_epi16(sixteenths, 4), share);
}

// A whole row's share of a shown row, and the lead's and the tail's, in
// every lane.
struct RowShares {
    __m256i whole, lead, tail;
};

// The column pass's sixteenths of bytes i to i + 31 of the rows from: the
// lead row, count whole ones and the tail row. Parted false for a span of
// whole rows alone (a whole factor down), whose lead and tail are not read.
template <bool Parted>
__attribute__((target("avx2"))) inline void avx2_area_columns_at(const uchar* const* from, int count,
                                                                 std::size_t i, const RowShares& shares,
                                                                 std::uint16_t* sums)
{
    __m256i low = _mm256_setzero_si256(), high = _mm256_setzero_si256();
    for (int r = 1; r <= count; r++) {
        low = _mm256_add_epi16(low, widened(from[r] + i));
        high = _mm256_add_epi16(high, widened(from[r] + i + 16));
    }
    low = part(low, shares.whole);
    high = part(high, shares.whole);
    if (Parted) {
        const uchar* lead = from[0] + i;
        const uchar* tail = from[count + 1] + i;
        low = _mm256_add_epi16(_mm256_add_epi16(low, part(widened(lead), shares.lead)),
                               part(widened(tail), shares.tail));
        high = _mm256_add_epi16(_mm256_add_epi16(high, part(widened(lead + 16), shares.lead)),
                                part(widened(tail + 16), shares.tail));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i + 16), high);
}

// 32 bytes at a time, the last 32 again where the chunk leaves fewer (the
// same sums, stored twice). Whole 0 stands for any number of whole rows.
template <int Whole, bool Parted>
__attribute__((target("avx2"))) void avx2_area_columns_of(const AreaPlan& plan, const AreaSpan& span,
                                                          const uchar* const* rows, std::size_t start,
                                                          std::size_t bytes, std::uint16_t* sums)
{
    if (bytes < 32) {
        plain_area_columns(plan, span, rows, start, bytes, sums);
        return;
    }
    const int count = Whole ? Whole : span.count;
    const uchar* from[box_max_factor + 2];
    for (int r = 0; r < count + 2; r++)
        from[r] = rows[r] + start;
    const RowShares shares{_mm256_set1_epi16(static_cast<short>(plan.row_share)),
                           _mm256_set1_epi16(static_cast<short>(span.lead_share)),
                           _mm256_set1_epi16(static_cast<short>(span.tail_share))};
    std::size_t i = 0;
    for (; i + 32 <= bytes; i += 32)
        avx2_area_columns_at<Parted>(from, count, i, shares, sums);
    if (i < bytes)
        avx2_area_columns_at<Parted>(from, count, bytes - 32, shares, sums);
    // The upper halves cleared before any SSE code that would wait on them.
    _mm256_zeroupper();
}

// Two shown pixels at a time, one in each 128-bit half, as the SSE2 pass
// takes one: an even pixel's pairs of shares lie beside the next one's.
template <int Pairs>
__attribute__((target("avx2"))) void avx2_area_pixels(const AreaPlan& plan, int first, int last,
                                                      int from, const std::uint16_t* sums,
                                                      std::uint16_t* pixels)
{
    const int pairs = Pairs ? Pairs : plan.pairs();
    int x = first;
    if (x % 2 == 0) {
        // Held in locals, which the stores to the pixels cannot change as
        // far as the compiler knows: a pair of pixels' columns and shares,
        // where it goes, and the next pair's.
        const int* firsts = plan.firsts.data() + x;
        const __m256i* shares = reinterpret_cast<const __m256i*>(plan.shares.data() + plan.share_at(x, 0));
        std::uint16_t* out = pixels + 3 * static_cast<std::size_t>(x);
        for (; x + 2 <= last; x += 2, firsts += 2, shares += pairs, out += 6) {
            const std::uint16_t* even = sums + 3 * static_cast<std::ptrdiff_t>(firsts[0] - from);
            const std::uint16_t* odd = sums + 3 * static_cast<std::ptrdiff_t>(firsts[1] - from);
            __m256i mean = _mm256_setzero_si256();
            for (int k = 0; k < pairs; k++) {
                const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(load(even + 6 * k)),
                                                             load(odd + 6 * k), 1);
                mean = _mm256_add_epi16(mean, _mm256_mulhi_epu16(both, _mm256_loadu_si256(shares + k)));
            }
            mean = _mm256_add_epi16(mean, _mm256_srli_si256(mean, 6));
            store(out, _mm256_castsi256_si128(mean));
            store(out + 3, _mm256_extracti128_si256(mean, 1));
        }
    }
    _mm256_zeroupper();
    if (x < last)
        sse2_area_pixels<Pairs>(plan, x, last, from, sums, pixels);
}

void avx2_area_pixels_any(const AreaPlan& plan, int first, int last, int from,
                          const std::uint16_t* sums, std::uint16_t* pixels)
{
    const auto pass = plan.pairs() == 2 ? avx2_area_pixels<2> : plan.pairs() == 3 ? avx2_area_pixels<3>
        : plan.pairs() == 4 ? avx2_area_pixels<4> : avx2_area_pixels<0>;
    pass(plan, first, last, from, sums, pixels);
}

void avx2_area_columns(const AreaPlan& plan, const AreaSpan& span, const uchar* const* rows,
                       std::size_t start, std::size_t bytes, std::uint16_t* sums)
{
    // The whole rows of factors just over 1 to 4 have loops of their own,
    // and whole factors down (no row in part) theirs.
    using Pass = decltype(&avx2_area_columns_of<0, true>);
    constexpr Pass passes[2][4] = {
        {avx2_area_columns_of<0, false>, avx2_area_columns_of<1, false>,
         avx2_area_columns_of<2, false>, avx2_area_columns_of<3, false>},
        {avx2_area_columns_of<0, true>, avx2_area_columns_of<1, true>,
         avx2_area_columns_of<2, true>, avx2_area_columns_of<3, true>},
    };
    const bool parted = span.lead_share != 0 || span.tail_share != 0;
    passes[parted][span.count <= 3 ? span.count : 0](plan, span, rows, start, bytes, sums);
}

// Bytes at to at + 31, from the pixels' sixteenths.
__attribute__((target("avx2"))) inline void avx2_area_bytes_at(const std::uint16_t* pixels,
                                                               std::size_t at, __m256i bias,
                                                               uchar* shown)
{
    const __m256i* from = reinterpret_cast<const __m256i*>(pixels + at);
    const __m256i a = _mm256_srli_epi16(_mm256_add_epi16(_mm256_loadu_si256(from), bias), 4);
    const __m256i b = _mm256_srli_epi16(_mm256_add_epi16(_mm256_loadu_si256(from + 1), bias), 4);
    // packus works within each 128-bit half: put the quarters back in order
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(shown + at),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xd8));
}

// 32 at a time, the last 32 again where the count leaves fewer: the same
// bytes, written twice.
__attribute__((target("avx2"))) void avx2_area_bytes(const std::uint16_t* pixels, std::size_t at,
                                                     std::size_t count, unsigned rounding,
                                                     uchar* shown)
{
    if (count - at < 32) {
        plain_area_bytes(pixels, at, count, rounding, shown);
        return;
    }
    const __m256i bias = _mm256_set1_epi16(static_cast<short>(rounding));
    for (; at + 32 <= count; at += 32)
        avx2_area_bytes_at(pixels, at, bias, shown);
    if (at < count)
        avx2_area_bytes_at(pixels, count - 32, bias, shown);
    _mm256_zeroupper();
}

} // namespace

void area_row_avx2(const AreaPlan& plan, const AreaSpan& span, const uchar* const* rows,
                   uchar* shown, std::uint16_t* sums)
{
    area_row_of<avx2_area_columns, avx2_area_pixels_any, avx2_area_bytes>(plan, span, rows, shown, sums);
}

namespace {

#endif

// Averages whole blocks of across by down pixels of picture into shown,
// which is as many blocks across and down as the picture holds.
void average_blocks(BoxRow row, const cv::Mat& picture, int across, int down, cv::Mat& shown,
                    std::vector<std::uint16_t>& sums)
{
    if (sums.size() < box_sums_size(shown.cols, across))
        sums.resize(box_sums_size(shown.cols, across));
    const uchar* rows[box_max_factor];
    for (int y = 0; y < shown.rows; y++) {
        for (int r = 0; r < down; r++)
            rows[r] = picture.ptr<uchar>(down * y + r);
        row(rows, down, across, shown.ptr<uchar>(y), shown.cols, sums.data());
    }
}

// Shown place i along a side of from places, of to shown ones, covers from
// * i / to to from * (i + 1) / to: in units of 1 / to every end is a whole
// number. A place's share of the shown one it is in, in 65536ths.
std::uint16_t share_of(long long overlap, int from)
{
    return static_cast<std::uint16_t>(std::min(65535LL, (overlap * 65536 + from / 2) / from));
}

std::vector<AreaSpan> cover_rows(int from, int to)
{
    std::vector<AreaSpan> spans;
    for (long long i = 0; i < to; i++) {
        const long long start = i * from, end = (i + 1) * from;
        const long long first = start / to, last = (end - 1) / to;
        AreaSpan span{};
        span.start = static_cast<int>(start % to ? first + 1 : first);
        span.count = static_cast<int>(end % to ? last - 1 : last) - span.start + 1;
        span.lead = span.tail = span.start;
        if (start % to) {
            span.lead = static_cast<int>(first);
            span.lead_share = share_of((first + 1) * to - start, from);
        }
        if (end % to) {
            span.tail = static_cast<int>(last);
            span.tail_share = share_of(end - last * to, from);
        }
        // With no whole row, start stays within the picture for the loads.
        span.start = std::min(span.start, span.tail);
        spans.push_back(span);
    }
    return spans;
}

void cover_columns(int from, int to, AreaPlan& plan)
{
    for (long long i = 0; i < to; i++) {
        const long long first = i * from / to, last = ((i + 1) * from - 1) / to;
        plan.taps = std::max(plan.taps, static_cast<int>(last - first + 1));
    }
    // room for a whole number of pairs of pixels
    plan.shares.assign(16 * static_cast<std::size_t>(plan.pairs()) * ((to + 1) / 2), 0);
    for (long long i = 0; i < to; i++) {
        const long long start = i * from, end = (i + 1) * from;
        const long long first = start / to;
        // The last pixels' spare taps stay inside the picture.
        const long long at = std::min(first, static_cast<long long>(from - plan.taps));
        plan.firsts.push_back(static_cast<int>(at));
        for (int t = 0; t < plan.taps; t++) {
            const long long j = at + t;
            const long long overlap = std::max(0LL, std::min((j + 1) * to, end) - std::max(j * to, start));
            std::uint16_t* lanes = &plan.shares[plan.share_at(static_cast<int>(i), t / 2) + 3 * (t % 2)];
            std::fill(lanes, lanes + 3, share_of(overlap, from));
        }
    }
}

} // namespace

std::size_t box_sums_size(int width, int across)
{
    // a chunk's column sums, 8 lanes of room, the pixel sums, 8 lanes of room
    return 3 * static_cast<std::size_t>(across) * chunk_pixels + 8
        + 3 * static_cast<std::size_t>(width) + 8;
}

cv::Size whole_blocks(const cv::Size& picture, const cv::Size& shown)
{
    if (shown.width <= 0 || shown.height <= 0 || picture.width % shown.width != 0
        || picture.height % shown.height != 0)
        return {};
    const cv::Size blocks(picture.width / shown.width, picture.height / shown.height);
    if (blocks.width > box_max_factor || blocks.height > box_max_factor || blocks == cv::Size(1, 1))
        return {};
    return blocks;
}

AreaPlan area_plan(const cv::Size& from, const cv::Size& to)
{
    AreaPlan plan;
    plan.rows = cover_rows(from.height, to.height);
    plan.row_share = share_of(to.height, from.height);
    cover_columns(from.width, to.width, plan);
    // Each of the column pass's three products and each of a pixel's taps
    // loses under a sixteenth, half of one on the whole.
    plan.rounding = static_cast<std::uint16_t>(8 + (3 + plan.taps) / 2);
    return plan;
}

std::size_t area_sums_size(const AreaPlan& plan)
{
    // a chunk's column pass, the shown row's pixels, 8 lanes of room
    return area_chunk_room(plan) + 3 * static_cast<std::size_t>(plan.width()) + 8;
}

bool shrunk_by_kernels(const cv::Size& picture, const cv::Size& shown)
{
    if (shown.width <= 0 || shown.height <= 0 || picture == shown)
        return false;
    const int across = picture.width / shown.width, down = picture.height / shown.height;
    return across >= 1 && down >= 1 && across <= box_max_factor && down <= box_max_factor;
}

void shrink_picture_with(const BoxRowKernel& kernel, const cv::Mat& picture, cv::Mat& shown,
                         ShrinkBuffers& buffers)
{
    if (picture.empty() || shown.empty())
        return;
    if (picture.size() == shown.size() && picture.type() == shown.type()) {
        picture.copyTo(shown);
        return;
    }
    if (picture.type() != CV_8UC3 || shown.type() != CV_8UC3
        || !shrunk_by_kernels(picture.size(), shown.size())) {
        cv::resize(picture, shown, shown.size(), 0, 0, cv::INTER_AREA);
        return;
    }
    if (const cv::Size blocks = whole_blocks(picture.size(), shown.size()); !blocks.empty()) {
        average_blocks(kernel.row, picture, blocks.width, blocks.height, shown, buffers.sums);
        return;
    }
    if (buffers.plan_from != picture.size() || buffers.plan_to != shown.size()) {
        buffers.plan = area_plan(picture.size(), shown.size());
        buffers.plan_from = picture.size();
        buffers.plan_to = shown.size();
    }
    const AreaPlan& plan = buffers.plan;
    if (buffers.sums.size() < area_sums_size(plan))
        buffers.sums.resize(area_sums_size(plan));
    const uchar* rows[box_max_factor + 2];
    for (int y = 0; y < shown.rows; y++) {
        const AreaSpan& span = plan.rows[static_cast<std::size_t>(y)];
        rows[0] = picture.ptr<uchar>(span.lead);
        for (int r = 0; r < span.count; r++)
            rows[r + 1] = picture.ptr<uchar>(span.start + r);
        rows[span.count + 1] = picture.ptr<uchar>(span.tail);
        kernel.area(plan, span, rows, shown.ptr<uchar>(y), buffers.sums.data());
    }
}

void shrink_picture(const cv::Mat& picture, cv::Mat& shown, ShrinkBuffers& buffers)
{
    static const BoxRowKernel fastest = box_row_kernels().back();
    shrink_picture_with(fastest, picture, shown, buffers);
}

const cv::Mat& picture_at(const cv::Mat& picture, const cv::Size& size, ShrinkBuffers& buffers)
{
    if (size.empty() || size == picture.size() || picture.empty())
        return picture;
    buffers.image.create(size, picture.type());
    shrink_picture(picture, buffers.image, buffers);
    return buffers.image;
}
