// SPDX-License-Identifier: MIT
#include "shown_composite.hpp"

#include "panel_composite.hpp"

#include <algorithm>

// Makes composite and scales both pictures band by band, each band composed before output scales
// it, since output reads the rows just written. The checks come first, so a false return leaves
// everything untouched.
bool compose_in_bands(FittedWindow& input, FittedWindow& output, const cv::Mat& frame,
                      cv::Mat& composite, int panel_width, int rows)
{
    const int factor = input.block_factor(frame);
    if (!factor || output.block_factor(composite) != factor || frame.rows != rows
        || composite.rows != rows)
        return false;
    constexpr int bands_at_once = 4;
    // A multiple of factor, so no block straddles two bands: at factor 3, 30 rows go as 12, 12 and
    // 6.
    const int step = bands_at_once * factor;
    for (int first = 0; first < rows; first += step) {
        const int count = std::min(step, rows - first);
        cv::Mat made = composite.rowRange(first, first + count);
        compose_panels(frame.rowRange(first, first + count), made, panel_width, count);
        input.scale_rows(frame, first, count);
        output.scale_rows(composite, first, count);
    }
    return true;
}
