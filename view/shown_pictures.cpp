// SPDX-License-Identifier: MIT
#include "shown_pictures.hpp"

#include "panel_composite.hpp"

namespace {

// Whether a picture of size a shown at a_shown is shown at the factor of b
// shown at b_shown, exactly, across and down.
bool same_factor(const cv::Size& a, const cv::Size& a_shown, const cv::Size& b,
                 const cv::Size& b_shown)
{
    // Cross products compare the two ratios without a division's rounding, widened first so that
    // large sizes cannot overflow int. Widths 1920 at 640 and 640 at 213 give 408960 against
    // 409600: not the same factor.
    return static_cast<long long>(a.width) * b_shown.width
        == static_cast<long long>(b.width) * a_shown.width
        && static_cast<long long>(a.height) * b_shown.height
        == static_cast<long long>(b.height) * a_shown.height;
}

} // namespace

const cv::Mat& composite_shown(const cv::Mat& frame, const cv::Mat& shown_frame,
                               const cv::Size& shown, cv::Mat& composite, ShrinkBuffers& buffers)
{
    // A 1920x1080 frame shown at 960x540 with its 640x1080 composite at 320x540 passes the size
    // checks: both halve, and 3 * 320 columns just fit in 960.
    if (!shown.empty() && frame.type() == CV_8UC3
        && shrunk_by_kernels(frame.size(), shown_frame.size())
        && same_factor(frame.size(), shown_frame.size(), composite.size(), shown)
        && shown_frame.cols >= 3 * shown.width && shown_frame.rows >= shown.height) {
        buffers.image.create(shown, CV_8UC3);
        compose_panels(shown_frame, buffers.image, shown.width, shown.height);
        // On this path composite keeps its earlier pixels; only its size was used.
        return buffers.image;
    }
    compose_panels(frame, composite, composite.cols, composite.rows);
    return picture_at(composite, shown, buffers);
}

void show_frame_and_composite(const std::vector<cv::Size>& shown, PictureWindow& input,
                              PictureWindow& output, const cv::Mat& frame, cv::Mat& composite,
                              ShownPictures& kept)
{
    if (shown.size() != 2)
        return;
    // Made first, because the composite may be composed from it; separate buffers keep that from
    // overwriting its own source.
    const cv::Mat& shown_frame = picture_at(frame, shown[0], kept.frame);
    input.show(shown_frame);
    output.show(composite_shown(frame, shown_frame, shown[1], composite, kept.composite));
}
