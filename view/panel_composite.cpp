#include "panel_composite.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Columns 0 to the result - 1 of a panel that starts at frame column first
// and that the frame holds, out of width.
int held_columns(const cv::Mat& frame, std::int64_t first, int width)
{
    return static_cast<int>(std::clamp<std::int64_t>(frame.cols - first, 0, width));
}

} // namespace

void compose_panels(const cv::Mat& frame, cv::Mat& composite, int b, int c)
{
    if (composite.type() != CV_8UC3 || composite.dims != 2)
        return;
    const int width = std::min(b, composite.cols);
    const int rows = std::min(c, composite.rows);
    if (width <= 0 || rows <= 0)
        return;

    const bool usable = frame.dims == 2 && !frame.empty();
    const int frame_rows = usable ? frame.rows : 0;
    const std::size_t pixel = frame.elemSize();
    // The left panel is held at least as far as the middle one, and the
    // middle one at least as far as the right one.
    const int red = usable ? held_columns(frame, 0, width) : 0;
    const int green = usable ? held_columns(frame, b, width) : 0;
    const int blue = usable ? held_columns(frame, 2 * std::int64_t{b}, width) : 0;
    const std::size_t green_start = static_cast<std::size_t>(b) * pixel;
    const std::size_t blue_start = 2 * green_start;

    for (int y = 0; y < rows; y++) {
        uchar* out = composite.ptr<uchar>(y);
        if (y >= frame_rows) {
            std::memset(out, 0, 3 * static_cast<std::size_t>(width));
            continue;
        }
        const uchar* in = frame.ptr<uchar>(y);
        int x = 0;
        for (; x < blue; x++, out += 3) {
            const std::size_t at = x * pixel;
            out[0] = in[blue_start + at];
            out[1] = in[green_start + at];
            out[2] = in[at];
        }
        for (; x < width; x++, out += 3) {
            const std::size_t at = x * pixel;
            out[0] = 0;
            out[1] = x < green ? in[green_start + at] : 0;
            out[2] = x < red ? in[at] : 0;
        }
    }
}
