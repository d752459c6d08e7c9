#pragma once

// Where the programs' windows go on the usable area of the screen, and at
// what size their pictures are shown: a pure function of sizes, so that it is
// tested without a display.

#include <opencv2/core.hpp>

#include <vector>

// What a window adds around its picture, as measured on the screen: the
// width of the narrowest window (the toolbar's), the columns and rows that
// the window and its frame take beside and above or below the picture.
struct WindowChrome {
    int min_width = 0;
    int extra_width = 0;
    int extra_height = 0;
};

struct WindowLayout {
    // The common factor every picture is shown at: 1 when the windows fit at
    // full size.
    double scale = 1;
    // For each window, the outer rectangle it takes (frame included) and the
    // size its picture is shown at.
    std::vector<cv::Rect> windows;
    std::vector<cv::Size> shown;
};

// Lays the windows out in the area without overlap: in a row (the first on
// the left) when they fit across at full size, otherwise in a column (the
// first on top); when neither fits at full size, every picture is shown
// scaled by the largest common factor that lets one of the two fit, keeping
// its aspect ratio. A window that its chrome alone makes wider than the area
// is counted as wide as the area. Empty when not even the smallest pictures
// fit.
WindowLayout lay_out_windows(const cv::Rect& area, const std::vector<cv::Size>& pictures,
                             const std::vector<WindowChrome>& chrome);

// A picture's size at a scale: each side rounded down, at least 1.
cv::Size scaled_size(const cv::Size& picture, double scale);
