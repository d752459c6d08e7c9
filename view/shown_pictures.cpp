// SPDX-License-Identifier: MIT
#include "shown_pictures.hpp"

#include "panel_composite.hpp"
#include "picture_shrink.hpp"

#include <opencv2/highgui.hpp>

const cv::Mat& composite_shown(FittedWindow& output, const cv::Mat& frame,
                               const cv::Mat& shown_frame, cv::Mat& composite,
                               cv::Mat& shown_composite)
{
    // An odd factor: the block average rounds a mean that ends in one half,
    // which only even factors give, up or to even by where the byte lies in
    // its row, and a byte lies elsewhere in the frame's rows than in the
    // composite's.
    const int factor = shown_frame.data != frame.data ? whole_factor(frame.size(), shown_frame.size()) : 0;
    if (factor % 2 == 1 && composite.cols % factor == 0
        && whole_factor(composite.size(), output.shown_size()) == factor) {
        shown_composite.create(output.shown_size(), CV_8UC3);
        compose_panels(shown_frame, shown_composite, shown_composite.cols, shown_composite.rows);
        return shown_composite;
    }
    compose_panels(frame, composite, composite.cols, composite.rows);
    return output.fitted(composite);
}

void show_frame_and_composite(FittedWindow& input, FittedWindow& output, const cv::Mat& frame,
                              cv::Mat& composite, cv::Mat& shown_composite)
{
    const cv::Mat& shown_frame = input.fitted(frame);
    cv::imshow(input.name(), shown_frame);
    cv::imshow(output.name(), composite_shown(output, frame, shown_frame, composite, shown_composite));
}
