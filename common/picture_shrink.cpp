/*
 * Shrinks a BGR picture by averaging square blocks when both sides shrink by the same whole
 * factor, and leaves other cases to OpenCV's area resize. shrink_picture takes the last kernel in
 * the list, and shrink_picture_with hands it factor picture rows for each shown row. A kernel adds
 * those rows column by column, then adds the neighbouring pixels of each block channel by channel,
 * and multiplies by 1 / (factor * factor). The caller's sums vector is scratch space kept between
 * calls to save allocations.
 */
#include "picture_shrink.hpp"

#include <opencv2/imgproc.hpp>

#include <cstdint>

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#define TRIMOSA_SSE2 1
#include <emmintrin.h>
#endif

namespace {

// Sums of the factor rows, byte by byte, in sums[0] to sums[3 * factor * width - 1].
void plain_column_sums(const uchar* const* rows, int factor, std::size_t bytes, std::uint16_t* sums)
{
    // The first row is assigned, not added, so the scratch space need not be cleared.
    for (std::size_t i = 0; i < bytes; i++)
        sums[i] = rows[0][i];
    for (int r = 1; r < factor; r++)
        for (std::size_t i = 0; i < bytes; i++)
            sums[i] = static_cast<std::uint16_t>(sums[i] + rows[r][i]);
}

void plain_row(const uchar* const* rows, int factor, uchar* shown, int width, std::uint16_t* sums)
{
    const std::size_t block = 3 * static_cast<std::size_t>(factor);
    plain_column_sums(rows, factor, block * width, sums);
    const float scale = 1.f / static_cast<float>(factor * factor);
    for (int x = 0; x < width; x++)
        for (int channel = 0; channel < 3; channel++) {
            // With factor 2, x = 1 and channel 2 this starts at 6 + 2 = 8, and the loop adds
            // sums[8] and sums[11].
            const std::uint16_t* from = sums + block * x + channel;
            int sum = 0;
            for (int p = 0; p < factor; p++)
                sum += from[3 * p];
            // Rounds to the nearest integer, ties to even: with factor 2 a sum of 10 (2.5) gives 2
            // and 14 (3.5) gives 4.
            shown[3 * x + channel] = cv::saturate_cast<uchar>(static_cast<float>(sum) * scale);
        }
}

#ifdef TRIMOSA_SSE2

// SSE2 is part of every x86-64 processor: no choice at run time is needed.
// Column sums sixteen bytes at a time; then, for each shown pixel, its
// factor pixels' sums are added eight lanes at a time, of which the first
// three (blue, green, red) are kept: the next pixel's store overwrites the
// rest. Last, the sums become bytes through single-precision products.
void sse2_row(const uchar* const* rows, int factor, uchar* shown, int width, std::uint16_t* sums)
{
    const std::size_t block = 3 * static_cast<std::size_t>(factor);
    const std::size_t bytes = block * width;
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        __m128i low = zero, high = zero;
        for (int r = 0; r < factor; r++) {
            // Bytes are widened to 16 bits before adding, as byte lanes would wrap past 255. A
            // whole block's total is at most 255 * factor * factor, which fits 16 bits up to
            // factor 16 (65280).
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + i));
            low = _mm_add_epi16(low, _mm_unpacklo_epi8(in, zero));
            high = _mm_add_epi16(high, _mm_unpackhi_epi8(in, zero));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i + 8), high);
    }
    for (; i < bytes; i++) {
        unsigned sum = 0;
        for (int r = 0; r < factor; r++)
            sum += rows[r][i];
        sums[i] = static_cast<std::uint16_t>(sum);
    }

    // The pixel sums go after the column sums, 3 a pixel and 8 lanes of room.
    std::uint16_t* pixels = sums + bytes + 8;
    for (int x = 0; x < width; x++) {
        const std::uint16_t* from = sums + block * x;
        // The last pixel's load begins three sums before the end and reads five lanes past it,
        // which is why room follows the column sums. What those lanes hold does not matter, as
        // they are not kept.
        __m128i sum = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        for (int p = 1; p < factor; p++)
            sum = _mm_add_epi16(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 3 * p)));
        // Pixels must go from left to right, so that each store replaces the five spare lanes of
        // the one before.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 3 * static_cast<std::size_t>(x)), sum);
    }

    const std::size_t count = 3 * static_cast<std::size_t>(width);
    const __m128 scale = _mm_set1_ps(1.f / static_cast<float>(factor * factor));
    const auto to_int = [&](__m128i sums32) {
        return _mm_cvtps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(sums32), scale));
    };
    std::size_t at = 0;
    for (; at + 16 <= count; at += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + at + 8));
        // Averages are at most 255, so neither packing step clips a value.
        const __m128i a16 = _mm_packs_epi32(to_int(_mm_unpacklo_epi16(a, zero)),
                                            to_int(_mm_unpackhi_epi16(a, zero)));
        const __m128i b16 = _mm_packs_epi32(to_int(_mm_unpacklo_epi16(b, zero)),
                                            to_int(_mm_unpackhi_epi16(b, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(shown + at), _mm_packus_epi16(a16, b16));
    }
    const float plain_scale = 1.f / static_cast<float>(factor * factor);
    // The last values, fewer than sixteen, get the same product and rounding as the vector loop.
    for (; at < count; at++)
        shown[at] = cv::saturate_cast<uchar>(static_cast<float>(pixels[at]) * plain_scale);
}

#endif

std::vector<BoxRowKernel> runnable_kernels()
{
    std::vector<BoxRowKernel> kernels{{"plain", plain_row}};
#ifdef TRIMOSA_SSE2
    // Keep the fastest kernel last: shrink_picture takes the back of this list.
    kernels.push_back({"sse2", sse2_row});
#endif
    return kernels;
}

// The whole factor that makes picture the size of shown, or 0.
int whole_factor(const cv::Mat& picture, const cv::Mat& shown)
{
    // The sizes are tested first, so that no remainder is taken by zero.
    if (shown.cols <= 0 || shown.rows <= 0 || picture.cols % shown.cols || picture.rows % shown.rows)
        return 0;
    const int factor = picture.cols / shown.cols;
    // 1920x1080 to 960x540 gives 2; to 960x360 the sides give 2 and 3, so the result is 0.
    return factor >= 2 && factor <= box_max_factor && picture.rows / shown.rows == factor ? factor : 0;
}

} // namespace

const std::vector<BoxRowKernel>& box_row_kernels()
{
    static const std::vector<BoxRowKernel> kernels = runnable_kernels();
    return kernels;
}

// Counted in 16-bit elements, not bytes: width 100 at factor 2 needs 600 + 8 + 300 + 8 = 916.
std::size_t box_sums_size(int width, int factor)
{
    // column sums, 8 lanes of room, pixel sums, 8 lanes of room
    return 3 * static_cast<std::size_t>(factor) * width + 8 + 3 * static_cast<std::size_t>(width) + 8;
}

void shrink_picture_with(BoxRow row, const cv::Mat& picture, cv::Mat& shown,
                         std::vector<std::uint16_t>& sums)
{
    if (picture.empty() || shown.empty())
        return;
    const int factor = picture.type() == CV_8UC3 && shown.type() == CV_8UC3
        ? whole_factor(picture, shown) : 0;
    if (!factor) {
        cv::resize(picture, shown, shown.size(), 0, 0, cv::INTER_AREA);
        return;
    }
    if (sums.size() < box_sums_size(shown.cols, factor))
        sums.resize(box_sums_size(shown.cols, factor));
    const uchar* rows[box_max_factor];
    for (int y = 0; y < shown.rows; y++) {
        // Each row's pointer is asked for separately, since rows of a matrix may have a gap
        // between them.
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
