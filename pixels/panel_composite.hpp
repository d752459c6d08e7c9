// SPDX-License-Identifier: MIT
#pragma once

#include <opencv2/core.hpp>

// Composes one colour picture from a three-panel frame whose panels are
// panel_width (b below) columns wide. For every row y < rows and column x < b
// of the composite, red takes frame pixel (x, y) of the left panel, green
// (b + x, y) of the middle panel and blue (2b + x, y) of the right panel. Only
// byte 0 of each frame pixel is read: a panel is a grey plane.
//
// The composite must be 8-bit with three channels; anything else is left
// alone. Rows are reached through each image's own step, so padded rows and
// widths that are not a multiple of 3 compose right. Where the frame holds
// fewer than 3b columns or the given rows, the channels it has no pixel for
// are set to 0. Nothing outside either image is read or written, and nothing
// is allocated.
void compose_panels(const cv::Mat& frame, cv::Mat& composite, int panel_width, int rows);
