// SPDX-License-Identifier: MIT
#include "picture_shrink.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <ostream>
#include <string>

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
// kernels' sixteen-byte steps, and sizes that go to OpenCV.
constexpr Shrink whole[] = {
    {5760, 12, 1920, 4},  // 3: three full-HD panels on a full-HD screen
    {18, 6, 6, 2},        // 3, narrower than one step
    {962, 8, 481, 4},     // 2
    {404, 16, 101, 4},    // 4
    {85, 10, 17, 2},      // 5
    {7, 7, 1, 1},         // 7, a single block
    {480, 32, 30, 2},     // 16, the largest with 16-bit sums
};
constexpr Shrink general[] = {
    {5760, 30, 1919, 9},   // just short of 3
    {34 * 17, 34, 34, 2},  // 17: past the 16-bit sums
    {100, 60, 40, 24},     // 2.5
    {90, 30, 30, 15},      // 3 across, 2 down
};

cv::Mat noise(int width, int height)
{
    cv::Mat picture(height, width, CV_8UC3);
    cv::randu(picture, 0, 256);
    return picture;
}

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

TEST(ShrinkPicture, OtherSizesGoToTheLibrary)
{
    for (const Shrink& shrink : general) {
        SCOPED_TRACE(std::to_string(shrink.width) + "x" + std::to_string(shrink.height));
        const cv::Mat picture = noise(shrink.width, shrink.height);
        cv::Mat shown(shrink.shown_height, shrink.shown_width, CV_8UC3);
        const uchar* data = shown.data;
        std::vector<std::uint16_t> sums;
        shrink_picture(picture, shown, sums);
        EXPECT_EQ(shown.data, data) << "the shown image is made once";
        cv::Mat library;
        cv::resize(picture, library, shown.size(), 0, 0, cv::INTER_AREA);
        EXPECT_EQ(largest_difference(shown, library), 0);
    }
}

} // namespace
