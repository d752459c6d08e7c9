// SPDX-License-Identifier: MIT
#include "shown_pictures.hpp"

#include "panel_composite.hpp"

void show_frame_and_composite(FittedWindow& input, FittedWindow& output, const cv::Mat& frame,
                              cv::Mat& composite)
{
    input.show(frame);
    compose_panels(frame, composite, composite.cols, composite.rows);
    output.show(composite);
}
