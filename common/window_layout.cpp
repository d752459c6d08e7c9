/*
 * Windows are placed edge to edge, first at full size and then, if neither a row nor a column
 * fits, at a scale found by bisection. try_layout is both the test inside that search and the
 * source of the final rectangles, so a scale that passed gives the same windows again. No state is
 * kept between calls.
 */
#include "window_layout.hpp"

#include <algorithm>
#include <cmath>

namespace {

enum class Arrangement { row, column };

struct Trial {
    bool fits;
    std::vector<cv::Rect> windows;
};

// Indexes chrome by picture, so both vectors must have equal length; lay_out_windows checks this
// first.
Trial try_layout(const cv::Rect& area, const std::vector<cv::Size>& pictures,
                 const std::vector<WindowChrome>& chrome, double scale, Arrangement arrangement)
{
    Trial trial{true, {}};
    cv::Point at = area.tl();
    for (std::size_t i = 0; i < pictures.size(); i++) {
        const cv::Size shown = scaled_size(pictures[i], scale);
        // The minimum width is capped at the area, but the picture's own width is not. In an area
        // 800 wide with a minimum of 1000, a picture needing 310 gets 800, while one needing 910
        // keeps 910 and fails to fit.
        const int width = std::min(std::max(shown.width + chrome[i].extra_width, chrome[i].min_width),
                                   std::max(area.width, shown.width + chrome[i].extra_width));
        const cv::Rect window(at, cv::Size(width, shown.height + chrome[i].extra_height));
        if ((window & area) != window)
            trial.fits = false;
        trial.windows.push_back(window);
        if (arrangement == Arrangement::row)
            at.x += window.width;
        else
            at.y += window.height;
    }
    return trial;
}

// The largest scale below 1 at which the arrangement fits, or 0.
double largest_scale(const cv::Rect& area, const std::vector<cv::Size>& pictures,
                     const std::vector<WindowChrome>& chrome, Arrangement arrangement)
{
    // Bisection works because a smaller scale never makes a window larger. The caller has already
    // seen scale 1 fail; low is 0 or a scale that fitted.
    double low = 0, high = 1;
    for (int step = 0; step < 60; step++) {
        const double middle = (low + high) / 2;
        if (try_layout(area, pictures, chrome, middle, arrangement).fits)
            low = middle;
        else
            high = middle;
    }
    return low > 0 && try_layout(area, pictures, chrome, low, arrangement).fits ? low : 0;
}

} // namespace

cv::Size scaled_size(const cv::Size& picture, double scale)
{
    // The small margin keeps an exact factor such as 1/3 from rounding 1920 to 1919.
    const auto side = [scale](int length) {
        return std::max(1, static_cast<int>(std::floor(length * scale + 1e-6)));
    };
    return scale >= 1 ? picture : cv::Size(side(picture.width), side(picture.height));
}

WindowLayout lay_out_windows(const cv::Rect& area, const std::vector<cv::Size>& pictures,
                             const std::vector<WindowChrome>& chrome)
{
    // The empty result still has scale 1, so callers must look at its vectors.
    if (area.empty() || pictures.empty() || chrome.size() != pictures.size())
        return {};
    double scale = 1;
    Arrangement arrangement = Arrangement::row;
    if (!try_layout(area, pictures, chrome, 1, Arrangement::row).fits) {
        arrangement = Arrangement::column;
        if (!try_layout(area, pictures, chrome, 1, Arrangement::column).fits) {
            const double row = largest_scale(area, pictures, chrome, Arrangement::row);
            const double column = largest_scale(area, pictures, chrome, Arrangement::column);
            // A tie goes to the row.
            arrangement = row >= column ? Arrangement::row : Arrangement::column;
            scale = std::max(row, column);
            if (scale <= 0)
                return {};
        }
    }
    WindowLayout layout;
    layout.scale = scale;
    layout.windows = try_layout(area, pictures, chrome, scale, arrangement).windows;
    for (const cv::Size& picture : pictures)
        layout.shown.push_back(scaled_size(picture, scale));
    return layout;
}
