// SPDX-License-Identifier: MIT
#pragma once

// Pictures shown smaller than they are, by area averaging: each shown pixel
// is the mean of the pixels it covers.

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

// Averages whole blocks of factor by factor pixels of 8-bit, 3-channel rows:
// rows holds the factor source rows of one block row, shown the
// width * 3 bytes out. sums is a scratch buffer of at least
// box_sums_size(width, factor) elements. Each byte is the block's mean
// rounded to nearest, as OpenCV's area averaging rounds it; a mean that
// ends in exactly one half, which only even factors give, may go up where the
// library goes to the even neighbour.
using BoxRow = void (*)(const uchar* const* rows, int factor, uchar* shown, int width,
                        std::uint16_t* sums);

struct BoxRowKernel {
    const char* name;
    BoxRow row;
};

// The kernels this processor can run, the portable one first and the one
// that shrink_picture uses last.
const std::vector<BoxRowKernel>& box_row_kernels();

std::size_t box_sums_size(int width, int factor);

// The largest factor whose block sums fit the kernels' 16-bit sums.
constexpr int box_max_factor = 16;

// The whole factor of 2 to box_max_factor by which a picture of the first
// size is shown at the second in both directions, which the block kernel
// averages; 0 for any other pair of sizes.
int whole_factor(const cv::Size& picture, const cv::Size& shown);

// Shows picture at the size of shown, which is made once and then reused:
// an exact whole factor of 2 to box_max_factor in both directions goes
// through the block kernel, any other size through OpenCV's area
// averaging (cv::resize with INTER_AREA). sums is the kernel's scratch
// buffer, kept from call to call.
void shrink_picture(const cv::Mat& picture, cv::Mat& shown, std::vector<std::uint16_t>& sums);

// shrink_picture with the given kernel for whole factors.
void shrink_picture_with(BoxRow row, const cv::Mat& picture, cv::Mat& shown,
                         std::vector<std::uint16_t>& sums);
