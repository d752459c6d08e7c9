// SPDX-License-Identifier: MIT
#pragma once

// One frame on the screen: the frame and its panel composite, each made at
// the size the layout shows it at through the pixel work, then handed to its
// window.

#include "picture_window.hpp"
#include "picture_shrink.hpp"

#include <opencv2/core.hpp>

#include <vector>

// The composite at the size shown, its own where that is empty. Where the
// frame is shown as shown_frame by the kernels of picture_shrink (whole
// blocks or the area kernel), and the composite (whose size gives the
// panels' width and the rows) is shown at exactly the same factor across and
// down, with the three panels inside the frame, the composite of shown_frame
// is that picture byte for byte: column x of a panel of the shown frame
// covers the same span of that panel as column x of the shown composite
// covers of the composite, rows alike, and each shown byte is made of the
// bytes of its span alone, weighed by where they lie in it and rounded by
// one rule. It is composed into buffers.image, and the frame is composed at
// full size no more. Otherwise the frame is composed into composite
// (compose_panels), which is then shrunk to the size shown (picture_at).
const cv::Mat& composite_shown(const cv::Mat& frame, const cv::Mat& shown_frame,
                               const cv::Size& shown, cv::Mat& composite, ShrinkBuffers& buffers);

// What the shown pictures keep from frame to frame: the frame's shrink, and
// the composite's.
struct ShownPictures {
    ShrinkBuffers frame, composite;
};

// Shows frame in input and its composite in output, at the sizes shown (the
// layout's, one for each window: WindowLayout::shown_sizes).
void show_frame_and_composite(const std::vector<cv::Size>& shown, PictureWindow& input,
                              PictureWindow& output, const cv::Mat& frame, cv::Mat& composite,
                              ShownPictures& kept);
