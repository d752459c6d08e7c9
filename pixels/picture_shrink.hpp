// SPDX-License-Identifier: MIT
#pragma once

// Pictures shown smaller than they are, by area averaging: each shown pixel
// is the mean of the pixels it covers.

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

// Averages whole blocks of across by down pixels of 8-bit, 3-channel rows:
// rows holds the down source rows of one block row, shown the width * 3
// bytes out. sums is a scratch buffer of at least box_sums_size(width,
// across) elements. Each byte is the block's sum divided by its area,
// rounded to nearest with halves up: (sum + area / 2) / area in whole
// numbers, in every kernel.
using BoxRow = void (*)(const uchar* const* rows, int down, int across, uchar* shown, int width,
                        std::uint16_t* sums);

// How the shown rows of a picture cover its rows, when the factor is not
// whole: for each shown row, the rows wholly inside it, and those it covers
// in part, at most one before them and one after, with each one's share of
// the shown row.
struct AreaSpan {
    int lead;   // the row covered in part before the whole ones
    int start;  // the first whole one
    int count;  // how many are whole, at most box_max_factor
    int tail;   // the row covered in part after them
    // The shares of lead and tail, in 65536ths; 0 where there is none (lead
    // and tail are then start).
    std::uint16_t lead_share, tail_share;
};

struct AreaPlan {
    std::vector<AreaSpan> rows;
    // A whole row's share of a shown row, in 65536ths (65535 for all).
    std::uint16_t row_share = 0;
    // The columns each shown pixel takes, from its first: as many for every
    // pixel, those it covers less than others with a share of 0.
    int taps = 0;
    std::vector<int> firsts;
    // Each pixel's shares of its taps, in 65536ths, two taps to eight
    // lanes: the first tap's share in lanes 0 to 2 (blue, green and red),
    // the second's in lanes 3 to 5, and 0 in lanes 6 and 7; each pair of
    // taps of an even pixel beside that of the next pixel (share_at).
    std::vector<std::uint16_t> shares;
    int pairs() const { return (taps + 1) / 2; }
    std::size_t share_at(int x, int pair) const
    {
        return 16 * (static_cast<std::size_t>(pairs()) * (x / 2) + pair) + 8 * (x % 2);
    }
    // What is added to a pixel's sixteenths before they are taken to whole
    // levels: a half, and what the shares' products lost, rounded down, on
    // the way.
    std::uint16_t rounding = 8;
    int width() const { return static_cast<int>(firsts.size()); }
};

// Averages one shown row of a shrink by factors that are not whole, of
// 8-bit, 3-channel rows: rows holds the span's lead row, its count whole
// rows and its tail row, in that order; shown gets plan.width() pixels.
// sums is a scratch buffer of at least area_sums_size(plan) elements. Each
// shown byte is the mean of the area it covers, each row's and column's
// share of it taken in 65536ths and the means in sixteenths of a level
// (16-bit fixed point, within a fraction of a level of the exact mean),
// then rounded to nearest; every kernel gives the same bytes.
using AreaRow = void (*)(const AreaPlan& plan, const AreaSpan& span, const uchar* const* rows,
                         uchar* shown, std::uint16_t* sums);

struct BoxRowKernel {
    const char* name;
    BoxRow row;
    AreaRow area;
};

std::size_t box_sums_size(int width, int across);

// The plan for showing a picture of size from at size to (each side at
// least as large, and less than box_max_factor + 1 times as large, as
// shown), and the scratch its kernels need.
AreaPlan area_plan(const cv::Size& from, const cv::Size& to);
std::size_t area_sums_size(const AreaPlan& plan);

// The largest block side whose sums fit the kernels' 16-bit sums.
constexpr int box_max_factor = 16;

// The blocks, across and down, whose averages show a picture of the first
// size at the second: a whole factor of 1 to box_max_factor each way, not 1
// both ways; empty for any other pair of sizes.
cv::Size whole_blocks(const cv::Size& picture, const cv::Size& shown);

// Whether shrink_picture shows an 8-bit, 3-channel picture of the first size
// at the second through the kernels here, by whole blocks or by the area
// kernel (not as it is, nor by cv::resize). Each shown byte is then made of
// the bytes of its channel that its pixel covers alone, each weighed by
// where it lies in the pixel's span and by what the factor alone decides,
// and rounded by one rule: pictures shown at one factor give the same byte
// for spans of the same bytes.
bool shrunk_by_kernels(const cv::Size& picture, const cv::Size& shown);

// What shrink_picture keeps from call to call: the kernels' sums, and the
// plan of a shrink by factors that are not whole; and the image that
// picture_at shrinks into.
struct ShrinkBuffers {
    std::vector<std::uint16_t> sums;
    AreaPlan plan;
    cv::Size plan_from, plan_to;
    cv::Mat image;
};

// Shows an 8-bit, 3-channel picture at the size of shown, which is made
// once and then reused, each shown pixel the mean of the area it covers: by
// whole blocks where the factor is whole each way (the block kernel), else
// by the area kernel, for factors of up to box_max_factor (and a little
// more). A larger factor, a picture of another type or one smaller than
// shown goes through OpenCV's area averaging (cv::resize with INTER_AREA).
void shrink_picture(const cv::Mat& picture, cv::Mat& shown, ShrinkBuffers& buffers);

// shrink_picture with the given kernel.
void shrink_picture_with(const BoxRowKernel& kernel, const cv::Mat& picture, cv::Mat& shown,
                         ShrinkBuffers& buffers);

// The picture at size: the picture itself where size is its own or empty,
// else shrink_picture's average of it in buffers.image, made once for each
// size and holding it until the next call.
const cv::Mat& picture_at(const cv::Mat& picture, const cv::Size& size, ShrinkBuffers& buffers);
