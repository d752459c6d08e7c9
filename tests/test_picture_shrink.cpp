// SPDX-License-Identifier: MIT
#include "cpu_kernels.hpp"
#include "noise_picture.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <ostream>
#include <string>
#include <vector>

// Beside the type, where the test framework looks for it.
void PrintTo(const BoxRowKernel& kernel, std::ostream* out)
{
    *out << kernel.name;
}

namespace {

struct Shrink {
    int width, height;  // the picture's
    int shown_width, shown_height;
};

std::string name(const Shrink& shrink)
{
    return std::to_string(shrink.width) + "x" + std::to_string(shrink.height) + " to "
        + std::to_string(shrink.shown_width) + "x" + std::to_string(shrink.shown_height);
}

// Whole blocks, square and not, with widths that leave a tail after the
// kernels' sixteen- and 32-byte steps and after a chunk of 256 pixels.
constexpr Shrink whole[] = {
    {5760, 12, 1920, 4},  // 3: three full-HD panels on a full-HD screen
    {18, 6, 6, 2},        // 3, narrower than one step
    {962, 8, 481, 4},     // 2
    {404, 16, 101, 4},    // 4
    {85, 10, 17, 2},      // 5
    {7, 7, 1, 1},         // 7, a single block
    {96, 24, 12, 3},      // 8
    {480, 32, 30, 2},     // 16, the largest with 16-bit sums
    {6, 4, 2, 2},         // 3 across, 2 down
    {1557, 5, 519, 5},    // 3 across, 1 down
    {40, 48, 10, 3},      // 4 across, 16 down
};

// The block average as the kernels define it: each block's sum divided by
// its area, rounded to nearest with halves up.
cv::Mat block_means(const cv::Mat& picture, int across, int down)
{
    cv::Mat shown(picture.rows / down, picture.cols / across, CV_8UC3);
    const int area = across * down;
    for (int y = 0; y < shown.rows; y++)
        for (int x = 0; x < shown.cols; x++)
            for (int channel = 0; channel < 3; channel++) {
                int sum = 0;
                for (int r = 0; r < down; r++)
                    for (int c = 0; c < across; c++)
                        sum += picture.at<cv::Vec3b>(down * y + r, across * x + c)[channel];
                shown.at<cv::Vec3b>(y, x)[channel] = static_cast<uchar>((sum + area / 2) / area);
            }
    return shown;
}

double largest_difference(const cv::Mat& a, const cv::Mat& b)
{
    return cv::norm(a, b, cv::NORM_INF);
}

class BoxKernel : public testing::TestWithParam<BoxRowKernel> {};

TEST_P(BoxKernel, EqualsTheBlockMeansHalvesUp)
{
    for (const Shrink& shrink : whole) {
        SCOPED_TRACE(name(shrink));
        const cv::Mat picture = noise(shrink.width, shrink.height);
        cv::Mat shown(shrink.shown_height, shrink.shown_width, CV_8UC3);
        ShrinkBuffers buffers;
        shrink_picture_with(GetParam(), picture, shown, buffers);
        const cv::Mat expected = block_means(picture, shrink.width / shrink.shown_width,
                                             shrink.height / shrink.shown_height);
        EXPECT_EQ(largest_difference(shown, expected), 0);
    }
}

// Means that end in exactly one half, at every place in a row: 2 by 2
// blocks of 0, 0, 0, 1 and the like, and 4 by 4 ones of eight 200s and
// eight 201s, go up.
TEST_P(BoxKernel, RoundsHalvesUp)
{
    for (const int side : {2, 4}) {
        SCOPED_TRACE(side);
        cv::Mat picture(side, 40 * side, CV_8UC3, cv::Scalar::all(200));
        picture.rowRange(side / 2, side).setTo(cv::Scalar::all(201));
        cv::Mat shown(1, 40, CV_8UC3);
        ShrinkBuffers buffers;
        shrink_picture_with(GetParam(), picture, shown, buffers);
        EXPECT_EQ(cv::countNonZero(shown.reshape(1) != 201), 0) << shown;
    }
}

TEST_P(BoxKernel, ReadsRowsThroughTheirStepAndWritesOnlyTheShownImage)
{
    // Both inside larger images whose borders must not count or change.
    cv::Mat outer = noise(300, 40);
    const cv::Mat picture = outer(cv::Rect(7, 4, 270, 27));
    cv::Mat watched(12, 100, CV_8UC3, cv::Scalar::all(0x5a));
    cv::Mat shown = watched(cv::Rect(3, 1, 90, 9));
    ShrinkBuffers buffers;
    shrink_picture_with(GetParam(), picture, shown, buffers);
    EXPECT_EQ(largest_difference(shown, block_means(picture.clone(), 3, 3)), 0);
    cv::Mat border = watched.clone();
    border(cv::Rect(3, 1, 90, 9)).setTo(cv::Scalar::all(0x5a));
    EXPECT_EQ(cv::countNonZero(border.reshape(1) != 0x5a), 0);
}

// Sizes that no whole factor makes: every kernel gives the portable
// kernel's bytes (how close those are to the exact mean is tested below).
TEST_P(BoxKernel, AreaKernelGivesThePortableOnesBytes)
{
    constexpr Shrink fractional_sizes[] = {
        {5760, 40, 1918, 13},  // a third, less a frame of a pixel
        {5760, 39, 1917, 13},  // 3 down, just over 3 across: inside openbox's frame
        {100, 25, 80, 20},     // 1.25, some rows and columns with none whole
        {10, 9, 3, 3},         // 3 and a third, narrower than a step
        {500, 250, 200, 100},  // 2.5
        {900, 30, 640, 20},    // under 2
        {1003, 301, 334, 100}, // odd sides
        {330, 33, 20, 2},      // 16.5, the most the area kernel takes
    };
    for (const Shrink& shrink : fractional_sizes) {
        SCOPED_TRACE(name(shrink));
        const cv::Mat picture = noise(shrink.width, shrink.height);
        cv::Mat shown(shrink.shown_height, shrink.shown_width, CV_8UC3), portable = shown.clone();
        ShrinkBuffers buffers;
        shrink_picture_with(GetParam(), picture, shown, buffers);
        shrink_picture_with(box_row_kernels().front(), picture, portable, buffers);
        EXPECT_EQ(largest_difference(shown, portable), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(, BoxKernel, testing::ValuesIn(box_row_kernels()),
                         [](const testing::TestParamInfo<BoxRowKernel>& info) {
                             return std::string(info.param.name);
                         });

// Sizes that no whole factor makes, against the exact area average
// (OpenCV's, for factors that are not whole). Whole blocks come first and
// the rest is averaged over those blocks: a block that a shown pixel covers
// in part counts as evenly spread, which moves the mean by a fraction of a
// pixel. How far that goes depends on how much of a block is left over:
// little at a factor just over a whole one, as a window manager's frame
// makes them.
struct Fractional {
    const char* what;
    Shrink shrink;
    double largest;  // the largest difference allowed from the exact average, on smooth pictures
};

const Fractional fractional[] = {
    {"three full-HD panels inside openbox's frame, 3 down", {5760, 1080, 1917, 360}, 1},
    {"the composite in the same frame", {1920, 1080, 639, 360}, 1},
    {"three full-HD panels in a frame of a pixel, not whole either way", {5760, 1080, 1918, 359}, 1},
    {"2.5, half a block over", {500, 250, 200, 100}, 3},
    {"under 2, no whole block", {900, 300, 640, 200}, 1},
    {"odd sides left over", {1003, 301, 334, 100}, 2},
};

// A picture of smooth ramps and waves, as photographs mostly are.
cv::Mat smooth(int width, int height)
{
    cv::Mat picture(height, width, CV_8UC3);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(
                cv::saturate_cast<uchar>(255.0 * x / width),
                cv::saturate_cast<uchar>(128 + 100 * std::sin(x / 40.0 + y / 25.0)),
                cv::saturate_cast<uchar>(255.0 * y / height));
    return picture;
}

TEST(ShrinkPicture, AveragesTheAreaAtFactorsThatAreNotWhole)
{
    for (const Fractional& c : fractional) {
        SCOPED_TRACE(c.what);
        const cv::Mat picture = smooth(c.shrink.width, c.shrink.height);
        cv::Mat shown(c.shrink.shown_height, c.shrink.shown_width, CV_8UC3);
        const uchar* data = shown.data;
        ShrinkBuffers buffers;
        shrink_picture(picture, shown, buffers);
        EXPECT_EQ(shown.data, data) << "the shown image is made once";
        cv::Mat exact;
        cv::resize(picture, exact, shown.size(), 0, 0, cv::INTER_AREA);
        EXPECT_LE(largest_difference(shown, exact), c.largest);
        // On noise, the worst case, still the mean within half a level.
        const cv::Mat rough = noise(c.shrink.width, c.shrink.height);
        shrink_picture(rough, shown, buffers);
        cv::resize(rough, exact, shown.size(), 0, 0, cv::INTER_AREA);
        cv::Mat difference;
        cv::absdiff(shown, exact, difference);
        EXPECT_LE(cv::mean(difference.reshape(1))[0], 0.5);
    }
}

// Shrinks that come out exact, worked out by hand. The picture's blue is
// a * x + b * y at pixel (x, y), its green b * x + a * y and its red 255
// less the blue (every value under 256); each shown pixel is the mean over
// the area it covers, so its blue is a * (the mean x it covers) + b * (the
// mean y), and so on.
struct Worked {
    const char* what;
    Shrink shrink;
    int a, b;
    std::vector<int> blue, green;  // the shown pixels, row by row
};

const Worked worked[] = {
    // Blocks of 3 by 2: mean x 1 and 4, mean y 0.5. Blue 10 + 20 = 30 and
    // 40 + 20 = 60; green 40 + 5 = 45 and 160 + 5 = 165.
    {"3 across, 2 down", {6, 2, 2, 1}, 10, 40, {30, 60}, {45, 165}},
    // Blocks of 17 by 17, past the kernels' 16-bit sums, as blocks of 16
    // and what is left: mean x 8, mean y 8 and 25. Blue 16 + 40 = 56 and
    // 16 + 125 = 141; green 40 + 16 = 56 and 40 + 50 = 90.
    {"17", {17, 34, 1, 2}, 2, 5, {56, 141}, {56, 90}},
};

TEST(ShrinkPicture, AveragesTheAreaEachPixelCovers)
{
    for (const Worked& c : worked) {
        SCOPED_TRACE(c.what);
        cv::Mat picture(c.shrink.height, c.shrink.width, CV_8UC3);
        for (int y = 0; y < picture.rows; y++) {
            for (int x = 0; x < picture.cols; x++) {
                const int blue = c.a * x + c.b * y;
                picture.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(blue),
                                                        static_cast<uchar>(c.b * x + c.a * y),
                                                        static_cast<uchar>(255 - blue));
            }
        }
        cv::Mat shown(c.shrink.shown_height, c.shrink.shown_width, CV_8UC3);
        ShrinkBuffers buffers;
        shrink_picture(picture, shown, buffers);
        ASSERT_EQ(shown.total(), c.blue.size());
        for (int i = 0; i < static_cast<int>(shown.total()); i++) {
            const cv::Vec3b pixel = shown.at<cv::Vec3b>(i / shown.cols, i % shown.cols);
            EXPECT_EQ(pixel[0], c.blue[i]) << "shown pixel " << i;
            EXPECT_EQ(pixel[1], c.green[i]) << "shown pixel " << i;
            EXPECT_EQ(pixel[2], 255 - c.blue[i]) << "shown pixel " << i;
        }
    }
}

} // namespace
