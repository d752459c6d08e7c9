// SPDX-License-Identifier: MIT
#include "panel_composite.hpp"
#include "picture_shrink.hpp"
#include "shown_composite.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Banded {
    int panel_width, rows, factor;
    int extra_columns;  // beyond the three panels
};

// Bands are four blocks of rows high; these leave a short last band, or
// hold only one.
constexpr Banded banded[] = {
    {48, 39, 3, 0},     // bands of 12, 12, 12 and 3
    {1920, 1083, 3, 0}, // three full-HD panels, 3 rows taller: a band of 3 last
    {26, 26, 13, 0},    // one band, shorter than a whole one
    {20, 50, 2, 2},     // a last band of 2, and a frame two columns wider
    {16, 16, 16, 0},    // the largest factor, a single block high
};

cv::Mat noise(int width, int height)
{
    cv::Mat picture(height, width, CV_8UC3);
    cv::randu(picture, 0, 256);
    return picture;
}

cv::Mat shrunk(const cv::Mat& picture, int factor)
{
    cv::Mat shown(picture.rows / factor, picture.cols / factor, CV_8UC3);
    std::vector<std::uint16_t> sums;
    shrink_picture(picture, shown, sums);
    return shown;
}

} // namespace

// Made a band at a time, the composite and both shown pictures are the same
// as when made whole, to the last row.
TEST(ComposeInBands, GivesWhatTheWholeFrameGives)
{
    for (const Banded& band : banded) {
        SCOPED_TRACE(std::to_string(band.panel_width) + " by " + std::to_string(band.rows)
                     + " at " + std::to_string(band.factor));
        const cv::Mat frame = noise(3 * band.panel_width + band.extra_columns, band.rows);
        cv::Mat whole(band.rows, band.panel_width, CV_8UC3);
        compose_panels(frame, whole, band.panel_width, band.rows);

        FittedWindow input("rgb"), output("enc");
        input.set_shown_size(frame.size() / band.factor);
        output.set_shown_size(whole.size() / band.factor);
        cv::Mat composite(band.rows, band.panel_width, CV_8UC3, cv::Scalar::all(7));
        ASSERT_TRUE(compose_in_bands(input, output, frame, composite, band.panel_width, band.rows));

        EXPECT_EQ(cv::norm(composite, whole, cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(input.shown(), shrunk(frame, band.factor), cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(output.shown(), shrunk(whole, band.factor), cv::NORM_INF), 0);
    }
}

// Anything but one whole factor for both is left to the pictures' own shows.
TEST(ComposeInBands, DeclinesWhatItCannotBand)
{
    const cv::Mat frame = noise(96, 24);
    cv::Mat composite(24, 32, CV_8UC3, cv::Scalar::all(7));
    const cv::Mat untouched = composite.clone();
    struct Case {
        const char* what;
        cv::Size input, output;
        int rows;
    } cases[] = {
        {"shown as they are", {}, {}, 24},
        {"factors that differ", {48, 12}, {8, 6}, 24},
        {"a factor that is not whole", {40, 10}, {16, 12}, 24},
        {"rows other than the frame's", {48, 12}, {16, 12}, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FittedWindow input("rgb"), output("enc");
        input.set_shown_size(c.input);
        output.set_shown_size(c.output);
        EXPECT_FALSE(compose_in_bands(input, output, frame, composite, 32, c.rows));
        EXPECT_EQ(cv::norm(composite, untouched, cv::NORM_INF), 0);
    }
}
