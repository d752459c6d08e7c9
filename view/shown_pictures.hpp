// SPDX-License-Identifier: MIT
#pragma once

// One frame on the screen: the frame and its panel composite, each in its
// window.

#include "fitted_window.hpp"

#include <opencv2/core.hpp>

// The composite as output shows it. Where the frame is shown as shown_frame,
// smaller by an odd whole factor that divides the panels' width (composite's size
// gives the panels' width and the rows), and output shows the composite
// smaller by the same factor, the composite of shown_frame is that picture
// byte for byte, as each shown byte is the mean of one block of the same
// bytes either way: it is composed into shown_composite, and the frame is
// composed at full size no more. Otherwise the frame is composed into
// composite (compose_panels) and that is fitted to output.
const cv::Mat& composite_shown(FittedWindow& output, const cv::Mat& frame,
                               const cv::Mat& shown_frame, cv::Mat& composite,
                               cv::Mat& shown_composite);

// Shows frame in input and its composite in output, each as it is or, where
// the layout shows both smaller, area-averaged to its shown size
// (FittedWindow::fitted). shown_composite holds the composite at that size
// from frame to frame.
void show_frame_and_composite(FittedWindow& input, FittedWindow& output, const cv::Mat& frame,
                              cv::Mat& composite, cv::Mat& shown_composite);
