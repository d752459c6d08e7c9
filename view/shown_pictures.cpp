// SPDX-License-Identifier: MIT
#include "shown_pictures.hpp"

#include "panel_composite.hpp"
#include "picture_shrink.hpp"


const cv::Mat& composite_shown(const FittedWindow& output, const cv::Mat& frame,
                               const cv::Mat& shown_frame, cv::Mat& composite,
                               cv::Mat& shown_composite)
{
    const cv::Size blocks = whole_blocks(frame.size(), shown_frame.size());
    if (!blocks.empty() && composite.cols % blocks.width == 0
        && whole_blocks(composite.size(), output.shown_size()) == blocks) {
        shown_composite.create(output.shown_size(), CV_8UC3);
        compose_panels(shown_frame, shown_composite, shown_composite.cols, shown_composite.rows);
        return shown_composite;
    }
    compose_panels(frame, composite, composite.cols, composite.rows);
    return composite;
}

void show_frame_and_composite(FittedWindow& input, FittedWindow& output, const cv::Mat& frame,
                              cv::Mat& composite, cv::Mat& shown_composite)
{
    const cv::Mat shown_frame = input.show(frame);
    output.show(composite_shown(output, frame, shown_frame, composite, shown_composite));
}
