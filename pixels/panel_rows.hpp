// SPDX-License-Identifier: MIT
#pragma once

// The panel composite's inner loop, in the forms this processor can run; the
// composite picks the fastest (cpu_kernels.hpp), and the tests try each.

#include <opencv2/core.hpp>

// Composes count pixels of one row from frames of 3-byte pixels: given the
// first pixel of each panel in the row, out[3x] takes right[3x], out[3x + 1]
// takes middle[3x] and out[3x + 2] takes left[3x]. It reads no further than
// byte 3 * count - 1 of each panel.
using PanelRow = void (*)(const uchar* left, const uchar* middle, const uchar* right, uchar* out,
                          int count);

struct PanelRowKernel {
    const char* name;
    PanelRow row;
};

// The kernel that compose_panels runs, chosen once: the fastest one.
const PanelRowKernel& compose_panels_kernel();

// compose_panels with the given kernel for its rows of 3-byte pixels.
void compose_panels_with(PanelRow row, const cv::Mat& frame, cv::Mat& composite, int panel_width,
                         int rows);
