// SPDX-License-Identifier: MIT
#include "fitted_window.hpp"

#include "picture_shrink.hpp"

#include <opencv2/highgui.hpp>

void FittedWindow::set_shown_size(const cv::Size& size)
{
    // An empty size leaves shown_ empty, which fitted reads as no shrinking; an unchanged size
    // keeps the buffer.
    if (size != shown_.size())
        shown_ = size.empty() ? cv::Mat() : cv::Mat(size, CV_8UC3);
}

const cv::Mat& FittedWindow::fitted(const cv::Mat& picture)
{
    // The result is then the caller's own picture by reference, valid only while that lives.
    if (shown_.empty() || picture.size() == shown_.size())
        return picture;
    shrink_picture(picture, shown_, sums_);
    return shown_;
}

void FittedWindow::show(const cv::Mat& picture)
{
    cv::imshow(name_, fitted(picture));
}
