// SPDX-License-Identifier: MIT
#include "shown_pictures.hpp"

#include "panel_composite.hpp"
#include "picture_shrink.hpp"

namespace {

// Whether a picture of size a shown at a_shown is shown at the factor of b
// shown at b_shown, exactly, across and down.
bool same_factor(const cv::Size& a, const cv::Size& a_shown, const cv::Size& b,
                 const cv::Size& b_shown)
{
    // Cross-multiplied, since dividing would round: 1920 shown at 640 and 640 at 213 both divide
    // to 3, but 408960 differs from 409600. 64 bits keep the products from overflowing int.
    return static_cast<long long>(a.width) * b_shown.width
        == static_cast<long long>(b.width) * a_shown.width
        && static_cast<long long>(a.height) * b_shown.height
        == static_cast<long long>(b.height) * a_shown.height;
}

} // namespace

// Returns a reference to whichever argument was filled; on the short path composite keeps its old
// pixels.
const cv::Mat& composite_shown(const FittedWindow& output, const cv::Mat& frame,
                               const cv::Mat& shown_frame, cv::Mat& composite,
                               cv::Mat& shown_composite)
{
    const cv::Size shown = output.shown_size();
    // Composing the shrunk frame can stand in for shrinking the composite only because the kernels
    // round equal spans alike at one factor. The shrunk frame must also hold three shown widths
    // across.
    if (!shown.empty() && frame.type() == CV_8UC3
        && shrunk_by_kernels(frame.size(), shown_frame.size())
        && same_factor(frame.size(), shown_frame.size(), composite.size(), shown)
        && shown_frame.cols >= 3 * shown.width && shown_frame.rows >= shown.height) {
        shown_composite.create(shown, CV_8UC3);
        compose_panels(shown_frame, shown_composite, shown_composite.cols, shown_composite.rows);
        return shown_composite;
    }
    compose_panels(frame, composite, composite.cols, composite.rows);
    return composite;
}

void show_frame_and_composite(FittedWindow& input, FittedWindow& output, const cv::Mat& frame,
                              cv::Mat& composite, cv::Mat& shown_composite)
{
    // The input goes first because its shown picture is what the composite may be made from.
    const cv::Mat shown_frame = input.show(frame);
    output.show(composite_shown(output, frame, shown_frame, composite, shown_composite));
}
