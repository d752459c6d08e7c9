// SPDX-License-Identifier: MIT
// Feeds compose_panels frames and composites of every shape: sizes, row
// padding (each image a submatrix of a buffer of exactly its parent's bytes,
// so that the address sanitizer sees any step outside it), panel widths and
// row counts that need not match the frame, frames smaller than three panels
// by the rows, and
// frames of 1, 3 or 4 bytes a pixel. Every kernel this processor runs must
// give what the frame holds, 0 where it holds nothing, and leave the rest of
// the composite's buffer alone.
#include "cpu_kernels.hpp"
#include "panel_composite.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr uchar untouched = 0xa5;

// The input read as small numbers, then as pixel bytes.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size)
        : data_(data)
        , size_(size)
    {
    }

    int below(int limit) { return size_ ? next() % limit : 0; }
    int between(int low, int high) { return low + below(high - low + 1); }

    std::uint8_t next()
    {
        const std::uint8_t value = size_ ? data_[at_ % size_] : 0;
        at_++;
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A buffer of exactly an image's bytes, and a submatrix of it.
struct Image {
    cv::Rect inside;
    std::vector<uchar> bytes;
    cv::Mat whole;
    cv::Mat part;

    Image(int rows, int cols, int type, cv::Rect inside_)
        : inside(inside_)
        , bytes(std::max<std::size_t>(1, static_cast<std::size_t>(rows) * cols * CV_ELEM_SIZE(type)))
        , whole(rows, cols, type, bytes.data())
        , part(whole(inside))
    {
    }
};

// An image of rows by cols with up to three pixels of padding on each side.
Image padded(Input& in, int rows, int cols, int type)
{
    const int left = in.below(4), right = in.below(4), top = in.below(4), bottom = in.below(4);
    return Image(rows + top + bottom, cols + left + right, type, cv::Rect(left, top, cols, rows));
}

void check(bool holds)
{
    if (!holds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    const int channels[] = {3, 3, 1, 4};
    const int pixel = channels[in.below(4)];
    const int panel_width = in.between(-2, 40);
    const int rows = in.between(-2, 9);
    const int frame_cols = in.below(3 * 40 + 8);
    const int frame_rows = in.below(12);
    const int composite_cols = in.below(44);
    const int composite_rows = in.below(12);

    Image frame = padded(in, frame_rows, frame_cols, CV_8UC(pixel));
    for (uchar& byte : frame.bytes)
        byte = in.next();
    Image composite = padded(in, composite_rows, composite_cols, CV_8UC3);

    // The composite's whole buffer as it must be: what the frame holds in
    // rows 0 to rows - 1 and columns 0 to panel_width - 1 of the submatrix, 0
    // where it holds nothing, and the rest untouched.
    Image expected(composite.whole.rows, composite.whole.cols, CV_8UC3, composite.inside);
    std::fill(expected.bytes.begin(), expected.bytes.end(), untouched);
    for (int y = 0; y < std::min(rows, composite_rows); y++)
        for (int x = 0; x < std::min(panel_width, composite_cols); x++)
            for (int channel = 0; channel < 3; channel++) {
                // blue from the right panel, green from the middle, red from the left
                const long column = static_cast<long>(2 - channel) * panel_width + x;
                const bool held = y < frame_rows && column < frame_cols;
                expected.part.at<cv::Vec3b>(y, x)[channel]
                    = held ? frame.part.ptr(y)[column * pixel] : 0;
            }

    for (const PanelRowKernel& kernel : panel_row_kernels()) {
        std::fill(composite.bytes.begin(), composite.bytes.end(), untouched);
        compose_panels_with(kernel.row, frame.part, composite.part, panel_width, rows);
        check(composite.bytes == expected.bytes);
    }
    return 0;
}
