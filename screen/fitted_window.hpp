// SPDX-License-Identifier: MIT
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

// A window of OpenCV's, named once, that shows each picture either as it is
// or, once given a smaller size, area-averaged into a display image made for
// that size.
class FittedWindow {
public:
    explicit FittedWindow(const char* name) : name_(name) {}

    const char* name() const { return name_; }

    // The size pictures are shown at; empty when they are shown as they are.
    cv::Size shown_size() const { return shown_.size(); }
    void set_shown_size(const cv::Size& size);

    // The picture as the window shows it: picture itself when no smaller size
    // is set or it is already of that size, else its area average at that
    // size (shrink_picture: the block average for a whole factor, cv::resize
    // for any other), in the display image, which is made once for each size
    // and holds it until the next picture.
    const cv::Mat& fitted(const cv::Mat& picture);

    // Shows fitted(picture) in the window.
    void show(const cv::Mat& picture);

private:
    const char* name_;
    cv::Mat shown_;
    std::vector<std::uint16_t> sums_;
};
