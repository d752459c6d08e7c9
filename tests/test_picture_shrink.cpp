// SPDX-License-Identifier: MIT
#include "picture_shrink.hpp"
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

// Whole factors, odd and even, with widths that leave a tail after the
// kernels' sixteen-byte steps.
constexpr Shrink whole[] = {
    {5760, 12, 1920, 4},  // 3: three full-HD panels on a full-HD screen
    {18, 6, 6, 2},        // 3, narrower than one step
    {962, 8, 481, 4},     // 2
    {404, 16, 101, 4},    // 4
    {85, 10, 17, 2},      // 5
    {7, 7, 1, 1},         // 7, a single block
    {480, 32, 30, 2},     // 16, the largest with 16-bit sums
};

// Sizes that no whole factor makes, worked out by hand. The picture's blue is
// a * x + b * y at pixel (x, y), its green b * x + a * y and its red 255 less
// the blue (every value under 256); each shown pixel is the mean over the area it covers, so its blue
// is a * (the mean x it covers) + b * (the mean y), and so on.
struct Worked {
    const char* what;
    Shrink shrink;
    int a, b;
    std::vector<int> blue, green;  // the shown pixels, row by row
};

const Worked worked[] = {
    // Shown pixel 0 covers columns 0 and 1 and half of 2 (weights 0.4, 0.4,
    // 0.2): mean x 0.8; pixel 1 half of 2, then 3 and 4: mean x 3.2. Rows
    // the same. Blue 10 * 0.8 + 50 * 0.8 = 48, 10 * 3.2 + 50 * 0.8 = 72,
    // 10 * 0.8 + 50 * 3.2 = 168, 192; green 48, 168, 72, 192.
    {"2.5 both ways", {5, 5, 2, 2}, 10, 50, {48, 72, 168, 192}, {48, 168, 72, 192}},
    // Blocks of 3 by 2: mean x 1 and 4, mean y 0.5. Blue 10 + 20 = 30 and
    // 40 + 20 = 60; green 40 + 5 = 45 and 160 + 5 = 165.
    {"3 across, 2 down", {6, 2, 2, 1}, 10, 40, {30, 60}, {45, 165}},
    // Blocks of 17 by 17, past the kernels' 16-bit sums: mean x 8, mean y 8
    // and 25. Blue 16 + 40 = 56 and 16 + 125 = 141; green 40 + 16 = 56 and
    // 40 + 50 = 90.
    {"17", {17, 34, 1, 2}, 2, 5, {56, 141}, {56, 90}},
};

double largest_difference(const cv::Mat& a, const cv::Mat& b)
{
    return cv::norm(a, b, cv::NORM_INF);
}

class BoxKernel : public testing::TestWithParam<BoxRowKernel> {};

// OpenCV rounds the mean of a 2 by 2 block half up and ours half to
// even: the two agree but for those ties. Odd factors have no ties.
TEST_P(BoxKernel, MatchesOpenCVsAreaAveraging)
{
    for (const Shrink& shrink : whole) {
        SCOPED_TRACE(std::to_string(shrink.width) + "x" + std::to_string(shrink.height));
        const cv::Mat picture = noise(shrink.width, shrink.height);
        cv::Mat shown(shrink.shown_height, shrink.shown_width, CV_8UC3);
        std::vector<std::uint16_t> sums;
        shrink_picture_with(GetParam().row, picture, shown, sums);
        cv::Mat library;
        cv::resize(picture, library, shown.size(), 0, 0, cv::INTER_AREA);
        const int factor = shrink.width / shrink.shown_width;
        EXPECT_LE(largest_difference(shown, library), factor % 2 ? 0 : 1);
    }
}

TEST_P(BoxKernel, ReadsRowsThroughTheirStepAndWritesOnlyTheShownImage)
{
    // Both inside larger images whose borders must not count or change.
    cv::Mat outer = noise(300, 40);
    const cv::Mat picture = outer(cv::Rect(7, 4, 270, 27));
    cv::Mat watched(12, 100, CV_8UC3, cv::Scalar::all(0x5a));
    cv::Mat shown = watched(cv::Rect(3, 1, 90, 9));
    std::vector<std::uint16_t> sums;
    shrink_picture_with(GetParam().row, picture, shown, sums);
    cv::Mat library;
    cv::resize(picture.clone(), library, shown.size(), 0, 0, cv::INTER_AREA);
    EXPECT_EQ(largest_difference(shown, library), 0);
    cv::Mat border = watched.clone();
    border(cv::Rect(3, 1, 90, 9)).setTo(cv::Scalar::all(0x5a));
    EXPECT_EQ(cv::countNonZero(border.reshape(1) != 0x5a), 0);
}

INSTANTIATE_TEST_SUITE_P(, BoxKernel, testing::ValuesIn(box_row_kernels()),
                         [](const testing::TestParamInfo<BoxRowKernel>& info) {
                             return std::string(info.param.name);
                         });

TEST(ShrinkPicture, AveragesTheAreaEachPixelCoversAtOtherSizes)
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
        const uchar* data = shown.data;
        std::vector<std::uint16_t> sums;
        shrink_picture(picture, shown, sums);
        EXPECT_EQ(shown.data, data) << "the shown image is made once";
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
