// SPDX-License-Identifier: MIT
#include "cpu_kernels.hpp"
#include "noise_picture.hpp"
#include "panel_composite.hpp"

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
        // Shown into the middle of a larger image, whose border it leaves alone.
        const cv::Rect inside(1, 1, c.shrink.shown_width, c.shrink.shown_height);
        cv::Mat parent(inside.height + 2, inside.width + 2, CV_8UC3, cv::Scalar::all(7));
        cv::Mat shown = parent(inside);
        ShrinkBuffers buffers;
        shrink_picture(picture, shown, buffers);
        cv::Mat exact;
        cv::resize(picture, exact, shown.size(), 0, 0, cv::INTER_AREA);
        EXPECT_LE(largest_difference(parent(inside), exact), c.largest) << "in the image given";
        parent(inside).setTo(cv::Scalar::all(7));
        EXPECT_EQ(cv::norm(parent, cv::Mat(parent.size(), CV_8UC3, cv::Scalar::all(7)), cv::NORM_INF), 0)
            << "the border";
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

// The frame and the composite made from it at full size, each shown
// smaller by one whole factor, as the layout sizes them (each picture's
// size divided by the factor), and as they are at their own size.
TEST(PictureAt, ShowsTheAreaAverageOfFrameAndComposite)
{
    struct Fitted {
        int panel_width, rows, factor;
        int extra_columns;  // beyond the three panels
    } fitted[] = {
        {48, 39, 3, 0},     // a third
        {1920, 1083, 3, 0}, // three full-HD panels, 3 rows taller
        {26, 26, 13, 0},    // a composite of two blocks across
        {20, 50, 2, 2},     // a half, and a frame two columns wider
        {16, 16, 16, 0},    // the largest factor, a single block high
        {16, 16, 1, 0},     // as they are
    };
    // The largest difference from OpenCV's area averaging at the shown
    // size: the block average rounds every mean that ends in one half up,
    // OpenCV those of blocks larger than 2 by 2 to even, so the two agree
    // but for those ties.
    const auto from_area_average = [](const cv::Mat& picture, const cv::Mat& shown) {
        cv::Mat expected;
        cv::resize(picture, expected, shown.size(), 0, 0, cv::INTER_AREA);
        return cv::norm(shown, expected, cv::NORM_INF);
    };
    for (const Fitted& c : fitted) {
        SCOPED_TRACE(std::to_string(c.panel_width) + " by " + std::to_string(c.rows) + " at "
                     + std::to_string(c.factor));
        const cv::Mat frame = noise(3 * c.panel_width + c.extra_columns, c.rows);
        cv::Mat composite(c.rows, c.panel_width, CV_8UC3);
        compose_panels(frame, composite, c.panel_width, c.rows);

        ShrinkBuffers for_frame, for_composite;
        const cv::Mat shown_frame = picture_at(frame, frame.size() / c.factor, for_frame);
        const cv::Mat shown_composite
            = picture_at(composite, composite.size() / c.factor, for_composite);
        ASSERT_EQ(shown_frame.size(), frame.size() / c.factor);
        ASSERT_EQ(shown_composite.size(), composite.size() / c.factor);
        const double ties = c.factor % 2 ? 0 : 1;
        EXPECT_LE(from_area_average(frame, shown_frame), ties);
        EXPECT_LE(from_area_average(composite, shown_composite), ties);

        // The next frame in the same buffers.
        const cv::Mat next = noise(frame.cols, frame.rows);
        EXPECT_LE(from_area_average(next, picture_at(next, frame.size() / c.factor, for_frame)),
                  ties);
    }
}

TEST(PictureAt, GivesThePictureAsItIsAtItsOwnSizeOrNone)
{
    const cv::Mat frame = noise(96, 24);
    ShrinkBuffers buffers;
    for (const cv::Size size : {frame.size(), cv::Size()}) {
        const cv::Mat& shown = picture_at(frame, size, buffers);
        ASSERT_EQ(shown.size(), frame.size());
        EXPECT_EQ(cv::norm(shown, frame, cv::NORM_INF), 0);
    }
}

} // namespace
