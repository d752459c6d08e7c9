// SPDX-License-Identifier: MIT
#include "panel_composite.hpp"
#include "fitted_window.hpp"
#include "noise_picture.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <string>

namespace {

struct Fitted {
    int panel_width, rows, factor;
    int extra_columns;  // beyond the three panels
};

// Frames and their composites shown smaller by one whole factor, as the
// layout sizes them (each picture's size divided by the factor).
constexpr Fitted fitted[] = {
    {48, 39, 3, 0},     // a third
    {1920, 1083, 3, 0}, // three full-HD panels, 3 rows taller
    {26, 26, 13, 0},    // a composite of two blocks across
    {20, 50, 2, 2},     // a half, and a frame two columns wider
    {16, 16, 16, 0},    // the largest factor, a single block high
};

// The largest difference from OpenCV's area averaging at the shown size:
// the block average rounds every mean that ends in one half up, OpenCV
// those of blocks larger than 2 by 2 to even, so the two agree but for
// those ties.
double from_area_average(const cv::Mat& picture, const cv::Mat& shown)
{
    cv::Mat expected;
    cv::resize(picture, expected, shown.size(), 0, 0, cv::INTER_AREA);
    return cv::norm(shown, expected, cv::NORM_INF);
}

} // namespace

TEST(FittedWindow, ShowsPicturesAsTheyAreUnlessSetSmaller)
{
    const cv::Mat frame = noise(96, 24);
    FittedWindow window("rgb");
    EXPECT_EQ(window.fitted(frame).data, frame.data) << "no smaller size set";
    window.set_shown_size(frame.size());
    EXPECT_EQ(window.fitted(frame).data, frame.data) << "set to the picture's own size";
    window.set_shown_size({48, 12});
    window.set_shown_size({});
    EXPECT_EQ(window.fitted(frame).data, frame.data) << "set back to none";
}

// The frame and the composite made from it at full size, each shown as the
// area average of the pixels it covers, in a display image made once.
TEST(FittedWindow, ShowsTheAreaAverageOfFrameAndComposite)
{
    for (const Fitted& c : fitted) {
        SCOPED_TRACE(std::to_string(c.panel_width) + " by " + std::to_string(c.rows) + " at "
                     + std::to_string(c.factor));
        const cv::Mat frame = noise(3 * c.panel_width + c.extra_columns, c.rows);
        cv::Mat composite(c.rows, c.panel_width, CV_8UC3);
        compose_panels(frame, composite, c.panel_width, c.rows);

        FittedWindow input("rgb"), output("enc");
        input.set_shown_size(frame.size() / c.factor);
        output.set_shown_size(composite.size() / c.factor);
        const cv::Mat shown_frame = input.fitted(frame), shown_composite = output.fitted(composite);
        ASSERT_EQ(shown_frame.size(), frame.size() / c.factor);
        ASSERT_EQ(shown_composite.size(), composite.size() / c.factor);
        const double ties = c.factor % 2 ? 0 : 1;
        EXPECT_LE(from_area_average(frame, shown_frame), ties);
        EXPECT_LE(from_area_average(composite, shown_composite), ties);

        const cv::Mat next = noise(frame.cols, frame.rows);
        EXPECT_EQ(input.fitted(next).data, shown_frame.data) << "the display image is made once";
        EXPECT_LE(from_area_average(next, input.fitted(next)), ties);
    }
}

// On a Wayland output of scale 2, where each of Qt's units is 2 by 2 pixels,
// the display image is a whole number of units: a picture shown as it is or
// smaller sits in its top left corner, the columns and rows beyond it black.
TEST(FittedWindow, FillsWholeUnitsOfQtAtAPixelRatio)
{
    struct Row {
        const char* what;
        cv::Size picture, shown, display;
    } rows[] = {
        {"as it is, even", {960, 240}, {960, 240}, {960, 240}},
        {"as it is, odd", {961, 241}, {961, 241}, {962, 242}},
        {"smaller, odd", {1920, 480}, {959, 239}, {960, 240}},
        // the display image as large as the picture, which is still shown smaller
        {"smaller by a pixel", {960, 240}, {959, 239}, {960, 240}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const cv::Mat picture = noise(row.picture.width, row.picture.height);
        FittedWindow window("rgb");
        window.set_place({std::nullopt, row.shown, 2});
        const cv::Mat& display = window.fitted(picture);
        ASSERT_EQ(display.size(), row.display);
        const cv::Mat inside = display(cv::Rect(cv::Point(), row.shown));
        if (row.shown == row.picture)
            EXPECT_EQ(cv::norm(inside, picture, cv::NORM_INF), 0);
        else
            EXPECT_LE(from_area_average(picture, inside), 1);
        cv::Mat beyond = display.clone();
        beyond(cv::Rect(cv::Point(), row.shown)).setTo(cv::Scalar::all(0));
        EXPECT_EQ(cv::countNonZero(beyond.reshape(1)), 0);
    }
}
