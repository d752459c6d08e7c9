// SPDX-License-Identifier: MIT
#include "picture_window.hpp"
#include "noise_picture.hpp"

#include <gtest/gtest.h>

TEST(PictureWindow, ShowsPicturesAtTheSizeTheyComeIn)
{
    PictureWindow window("rgb");
    window.set_place({std::nullopt, {48, 12}, 1});
    for (const cv::Size size : {cv::Size(96, 24), cv::Size(48, 12), cv::Size(7, 3)}) {
        const cv::Mat picture = noise(size.width, size.height);
        const cv::Mat& display = window.display(picture);
        ASSERT_EQ(display.size(), size);
        EXPECT_EQ(cv::norm(display, picture, cv::NORM_INF), 0);
    }
}

// On a Wayland output of scale 2, where each of Qt's units is 2 by 2 pixels,
// the display image is a whole number of units: the picture sits in its top
// left corner, the columns and rows beyond it black.
TEST(PictureWindow, FillsWholeUnitsOfQtAtAPixelRatio)
{
    struct Row {
        const char* what;
        cv::Size picture, display;
    } rows[] = {
        {"even", {960, 240}, {960, 240}},
        {"odd", {961, 241}, {962, 242}},
        {"odd across", {959, 240}, {960, 240}},
        {"a pixel", {1, 1}, {2, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const cv::Mat picture = noise(row.picture.width, row.picture.height);
        PictureWindow window("rgb");
        window.set_place({std::nullopt, row.picture, 2});
        const cv::Mat& display = window.display(picture);
        ASSERT_EQ(display.size(), row.display);
        EXPECT_EQ(cv::norm(display(cv::Rect(cv::Point(), row.picture)), picture, cv::NORM_INF), 0);
        cv::Mat beyond = display.clone();
        beyond(cv::Rect(cv::Point(), row.picture)).setTo(cv::Scalar::all(0));
        EXPECT_EQ(cv::countNonZero(beyond.reshape(1)), 0);
    }
}
