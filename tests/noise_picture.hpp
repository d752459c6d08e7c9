// SPDX-License-Identifier: MIT
#pragma once

// A picture of noise, for the tests of pictures shown smaller.

#include <opencv2/core.hpp>

inline cv::Mat noise(int width, int height)
{
    cv::Mat picture(height, width, CV_8UC3);
    cv::randu(picture, 0, 256);
    return picture;
}
