// SPDX-License-Identifier: MIT
#pragma once

// One frame on the screen: the frame and its panel composite, each in its
// window.

#include "fitted_window.hpp"

#include <opencv2/core.hpp>

// The composite that output is to show. Where the frame is shown as
// shown_frame by the kernels of picture_shrink (whole blocks or the area
// kernel), and output shows the composite (whose size gives the panels'
// width and the rows) at exactly the same factor across and down, with the
// three panels inside the frame, the composite of shown_frame is that
// picture byte for byte: column x of a panel of the shown frame covers the
// same span of that panel as column x of the shown composite covers of the
// composite, rows alike, and each shown byte is made of the bytes of its
// span alone, weighed by where they lie in it and rounded by one rule. It
// is composed into shown_composite, and the frame is composed at full size
// no more. Otherwise the frame is composed into composite (compose_panels),
// which output then fits to its size.
const cv::Mat& composite_shown(const FittedWindow& output, const cv::Mat& frame,
                               const cv::Mat& shown_frame, cv::Mat& composite,
                               cv::Mat& shown_composite);

// Shows frame in input and its composite in output, each as it is or, where
// the layout shows both smaller, area-averaged to its shown size
// (FittedWindow::fitted). shown_composite holds the composite at that size
// from frame to frame.
void show_frame_and_composite(FittedWindow& input, FittedWindow& output, const cv::Mat& frame,
                              cv::Mat& composite, cv::Mat& shown_composite);
