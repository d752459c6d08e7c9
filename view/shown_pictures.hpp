// SPDX-License-Identifier: MIT
#pragma once

// One frame on the screen: the frame and its panel composite, each in its
// window.

#include "fitted_window.hpp"

#include <opencv2/core.hpp>

// Shows frame in input, composes it into composite, whose size gives the
// panels' width and the rows (compose_panels), and shows that in output. Each window shows its
// picture as it is or, where the layout shows both smaller, area-averaged to
// its shown size (FittedWindow::fitted); the composite is always made from
// the whole frame at full size.
void show_frame_and_composite(FittedWindow& input, FittedWindow& output, const cv::Mat& frame,
                              cv::Mat& composite);
