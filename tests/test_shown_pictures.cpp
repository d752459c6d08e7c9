// SPDX-License-Identifier: MIT
// The composite as its window shows it: composed from the frame as shown,
// where that is the same picture byte for byte, else from the whole frame.
#include "panel_composite.hpp"
#include "picture_shrink.hpp"
#include "shown_pictures.hpp"
#include "noise_picture.hpp"

#include <gtest/gtest.h>

namespace {

struct Shown {
    const char* what;
    int panel_width, rows;
    int extra_columns;  // beyond the three panels
    cv::Size frame_shown, composite_shown;
    bool composed_shown;  // whether the shown composite is composed from the shown frame
};

const Shown shown[] = {
    // whole factors that divide the panels' width, odd and even: one
    // rounding rule in every kernel
    {"three full-HD panels on a full-HD screen", 1920, 1080, 0, {1920, 360}, {640, 360}, true},
    {"5", 45, 45, 0, {27, 9}, {9, 9}, true},
    {"a frame three columns wider than its panels", 63, 42, 3, {64, 14}, {21, 14}, true},
    {"15", 45, 30, 0, {9, 2}, {3, 2}, true},
    {"16, the largest block", 64, 32, 0, {12, 2}, {4, 2}, true},
    {"2", 48, 40, 0, {72, 20}, {24, 20}, true},
    {"4", 64, 32, 0, {48, 8}, {16, 8}, true},
    // factors that are not whole, at one factor for both as the layout
    // shows them: the area kernel's spans of each panel are the composite's
    {"inside openbox's frame", 1920, 1080, 0, {1917, 360}, {639, 360}, true},
    {"fractional down too", 1920, 1080, 0, {1917, 359}, {639, 359}, true},
    // a full-HD clip as the layout shows it on a full-HD screen, and on one
    // 1366 wide, where the frame is a column short of the 1024 rounded down
    {"0.75", 640, 1080, 0, {1440, 810}, {480, 810}, true},
    {"a laptop's screen", 640, 1080, 0, {1023, 576}, {341, 576}, true},
    {"2.5", 50, 40, 0, {60, 16}, {20, 16}, true},
    {"under 2", 45, 30, 0, {90, 20}, {30, 20}, true},
    // 33 shown columns a panel: its second panel starts at an odd pixel
    {"odd panels", 101, 47, 0, {99, 15}, {33, 15}, true},
    {"16.5, still the area kernel's", 330, 33, 0, {60, 2}, {20, 2}, true},
    // not at one factor: the shown frame's panels start inside a pixel
    {"3, not dividing the panels' width", 50, 39, 0, {50, 13}, {16, 13}, false},
    {"a frame a column wider than its panels", 1920, 1080, 1, {1918, 359}, {639, 359}, false},
    {"a frame two columns wider than its panels", 1920, 1080, 2, {1918, 359}, {639, 359}, false},
    // beyond the kernels: OpenCV's area averaging
    {"17, a whole factor", 34, 34, 0, {6, 2}, {2, 2}, false},
    {"17.5", 35, 35, 0, {6, 2}, {2, 2}, false},
};

} // namespace

TEST(ShownPictures, CompositeShownIsTheFullCompositeShrunkByteForByte)
{
    for (const Shown& c : shown) {
        SCOPED_TRACE(c.what);
        const cv::Mat frame = noise(3 * c.panel_width + c.extra_columns, c.rows);
        cv::Mat full(c.rows, c.panel_width, CV_8UC3);
        compose_panels(frame, full, c.panel_width, c.rows);
        ShrinkBuffers reference;
        const cv::Mat expected = picture_at(full, c.composite_shown, reference).clone();

        ShrinkBuffers for_frame, for_composite;
        // Left black unless the frame is composed at full size.
        cv::Mat composite(c.rows, c.panel_width, CV_8UC3, cv::Scalar::all(0));
        const cv::Mat& shown_frame = picture_at(frame, c.frame_shown, for_frame);
        const cv::Mat& result
            = composite_shown(frame, shown_frame, c.composite_shown, composite, for_composite);
        ASSERT_EQ(result.size(), expected.size());
        EXPECT_EQ(cv::norm(result, expected, cv::NORM_INF), 0);
        if (c.composed_shown)
            EXPECT_EQ(cv::countNonZero(composite.reshape(1)), 0) << "not composed at full size";
        else
            EXPECT_EQ(cv::norm(composite, full, cv::NORM_INF), 0) << "composed at full size";
    }
}

TEST(ShownPictures, AtFullSizeTheCompositeIsComposed)
{
    const cv::Mat frame = noise(96, 24);
    cv::Mat composite(24, 32, CV_8UC3), expected(24, 32, CV_8UC3);
    compose_panels(frame, expected, 32, 24);
    ShrinkBuffers buffers;
    for (const cv::Size size : {composite.size(), cv::Size()}) {
        const cv::Mat& result = composite_shown(frame, frame, size, composite, buffers);
        EXPECT_EQ(cv::norm(result, expected, cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(composite, expected, cv::NORM_INF), 0);
    }
}
