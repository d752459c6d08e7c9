// SPDX-License-Identifier: MIT
// The composite as its window shows it: composed from the frame as shown,
// where that is the same picture byte for byte, else from the whole frame.
#include "fitted_window.hpp"
#include "panel_composite.hpp"
#include "shown_pictures.hpp"
#include "noise_picture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Shown {
    int panel_width, rows, factor;
    int extra_columns;  // beyond the three panels
    bool composed_shown;  // whether the shown composite is composed from the shown frame
};

constexpr Shown shown[] = {
    // a whole factor that divides the panels' width
    {1920, 1080, 3, 0, true},  // three full-HD panels on a full-HD screen
    {45, 45, 5, 0, true},
    {63, 42, 3, 3, true},      // a frame three columns wider than its panels
    {45, 30, 15, 0, true},
    {64, 32, 16, 0, true},     // the largest
    // even ones, whose means that end in one half round up either way
    {48, 40, 2, 0, true},
    {64, 32, 4, 0, true},
    // one that does not divide it: blocks would straddle two panels
    {50, 39, 3, 0, false},
};

} // namespace

TEST(ShownPictures, CompositeShownIsTheFullCompositeShrunkByteForByte)
{
    for (const Shown& c : shown) {
        SCOPED_TRACE(std::to_string(c.panel_width) + " by " + std::to_string(c.rows) + " at "
                     + std::to_string(c.factor));
        const cv::Mat frame = noise(3 * c.panel_width + c.extra_columns, c.rows);
        cv::Mat full(c.rows, c.panel_width, CV_8UC3);
        compose_panels(frame, full, c.panel_width, c.rows);
        FittedWindow reference("enc");
        reference.set_shown_size(full.size() / c.factor);
        const cv::Mat expected = reference.fitted(full).clone();

        FittedWindow input("rgb"), output("enc");
        const cv::Size frame_shown(frame.cols / c.factor, frame.rows / c.factor);
        input.set_shown_size(frame_shown);
        output.set_shown_size(full.size() / c.factor);
        cv::Mat composite(c.rows, c.panel_width, CV_8UC3, cv::Scalar::all(0)), shown_composite;
        const cv::Mat& shown_frame = input.fitted(frame);
        const cv::Mat& picture = composite_shown(output, frame, shown_frame, composite, shown_composite);
        EXPECT_EQ(picture.data == shown_composite.data, c.composed_shown);
        const cv::Mat& result = output.fitted(picture);
        ASSERT_EQ(result.size(), expected.size());
        EXPECT_EQ(cv::norm(result, expected, cv::NORM_INF), 0);
        if (!c.composed_shown) {
            EXPECT_EQ(cv::norm(composite, full, cv::NORM_INF), 0) << "composed at full size";
        }
    }
}

TEST(ShownPictures, AtFullSizeTheCompositeIsComposed)
{
    const cv::Mat frame = noise(96, 24);
    FittedWindow output("enc");
    cv::Mat composite(24, 32, CV_8UC3), shown_composite, expected(24, 32, CV_8UC3);
    compose_panels(frame, expected, 32, 24);
    const cv::Mat& result = composite_shown(output, frame, frame, composite, shown_composite);
    EXPECT_EQ(result.data, composite.data);
    EXPECT_EQ(cv::norm(result, expected, cv::NORM_INF), 0);
}
