// SPDX-License-Identifier: MIT
#pragma once

// The composite made and both pictures scaled for their windows in one pass
// over the frame, where both are shown scaled down by one whole factor.

#include "screen_windows.hpp"

#include <opencv2/core.hpp>

// Composes frame into composite, panel_width columns by rows, a few bands of
// rows at a time, and scales each band of both pictures into its window's
// display image as soon as it is made, while the frame's rows are still in
// the processor's cache: the frame is read from memory once, not twice.
// Does nothing and returns false unless both windows show their pictures
// scaled down by the same whole factor and both pictures are rows high.
bool compose_in_bands(FittedWindow& input, FittedWindow& output, const cv::Mat& frame,
                      cv::Mat& composite, int panel_width, int rows);
