// SPDX-License-Identifier: MIT
#include "window_layout.hpp"

#include <algorithm>
#include <cmath>

namespace {

enum class Arrangement { row, column };

// The smallest scale tried: a picture of 65535 pixels a side is still one
// pixel at it.
constexpr double least_scale = 1.0 / 65536;

struct Trial {
    // How far the windows run out of the area, in pixels across and down: 0
    // when they fit.
    long long overflow = 0;
    // Whether they fit with their pictures at exactly the scale, each side
    // unrounded: the factor that every side is rounded down at.
    bool fits_unrounded = true;
    std::vector<cv::Rect> windows;
    std::vector<cv::Size> shown;  // the pictures' sizes in them
};

// The pictures' sizes at a scale, each side rounded down (scaled_size),
// except that a side k times as long as the same side of a shorter picture
// is k times as long as that one's shown side: the frame of three panels
// shown at 1917 beside its composite at 639, where rounding down alone gives
// 1918. Both are then shown at exactly one factor, and each panel of the
// shown frame is as wide as the shown composite. The side is never longer
// than rounding down makes it, so the windows still fit, and shorter by
// less than k pixels.
std::vector<cv::Size> scaled_sizes(const std::vector<cv::Size>& pictures, double scale)
{
    std::vector<cv::Size> shown;
    for (const cv::Size& picture : pictures)
        shown.push_back(scaled_size(picture, scale));
    for (int cv::Size::*side : {&cv::Size::width, &cv::Size::height}) {
        for (std::size_t i = 0; i < pictures.size(); i++) {
            const int length = pictures[i].*side;
            std::size_t shortest = i;
            for (std::size_t j = 0; j < pictures.size(); j++) {
                const int other = pictures[j].*side;
                if (other > 0 && other < pictures[shortest].*side && length % other == 0)
                    shortest = j;
            }
            // At least a pixel for the shorter one may be more than its
            // share of this one, which then keeps its own.
            if (shortest != i)
                shown[i].*side = std::min(shown[i].*side,
                                          length / pictures[shortest].*side * shown[shortest].*side);
        }
    }
    return shown;
}

// Where each window is a whole number of units of several pixels, frames
// hold room for the up to unit - 1 columns and rows that this may add, which
// the fit at the exact scale leaves out: they round, as the sides do.
Trial try_layout(const cv::Rect& area, const std::vector<cv::Size>& pictures,
                 const std::vector<cv::Size>& frames, double scale, Arrangement arrangement,
                 int unit = 1)
{
    Trial trial;
    cv::Point at = area.tl();
    cv::Point2d unrounded_at = at;
    trial.shown = scaled_sizes(pictures, scale);
    for (std::size_t i = 0; i < pictures.size(); i++) {
        const cv::Size& shown = trial.shown[i];
        const cv::Rect window(at, cv::Size(shown.width + frames[i].width,
                                           shown.height + frames[i].height));
        trial.overflow += std::max(0, window.br().x - area.br().x)
            + std::max(0, window.br().y - area.br().y);
        trial.windows.push_back(window);
        const cv::Point2d unrounded(
            std::min(1.0, scale) * pictures[i].width + std::max(0, frames[i].width - unit + 1),
            std::min(1.0, scale) * pictures[i].height + std::max(0, frames[i].height - unit + 1));
        if (unrounded_at.x + unrounded.x > area.br().x || unrounded_at.y + unrounded.y > area.br().y)
            trial.fits_unrounded = false;
        if (arrangement == Arrangement::row) {
            at.x += window.width;
            unrounded_at.x += unrounded.x;
        } else {
            at.y += window.height;
            unrounded_at.y += unrounded.y;
        }
    }
    return trial;
}

// The largest scale of at most 1 at which the arrangement fits, or 0: the
// windows fit with their pictures both at exactly that scale and at the
// sizes they are shown at. A side that a whole multiple shortens then
// shortens the factor of no other side: 1920x1080 beside 640x1080 on 1920
// columns is shown at 0.75, 1440x810, where the largest scale at which the
// shown sizes alone fit, just under 481 / 640, would make it 1440x811.
double largest_scale(const cv::Rect& area, const std::vector<cv::Size>& pictures,
                     const std::vector<cv::Size>& frames, Arrangement arrangement, int unit)
{
    const auto fits = [&](double scale) {
        const Trial trial = try_layout(area, pictures, frames, scale, arrangement, unit);
        return trial.overflow == 0 && trial.fits_unrounded;
    };
    if (fits(1))
        return 1;
    if (!fits(least_scale))
        return 0;
    double low = least_scale, high = 1;
    for (int step = 0; step < 60; step++) {
        const double middle = (low + high) / 2;
        (fits(middle) ? low : high) = middle;
    }
    return low;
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

WindowLayout::Plan WindowLayout::plan(const cv::Rect& area, const std::vector<cv::Size>& pictures,
                                      const std::vector<cv::Size>& frames, int pixel_ratio)
{
    if (area.empty() || pictures.empty() || frames.size() != pictures.size())
        return {};
    const int unit = std::max(1, pixel_ratio);
    const double row = largest_scale(area, pictures, frames, Arrangement::row, unit);
    const double column = largest_scale(area, pictures, frames, Arrangement::column, unit);
    Plan layout;
    Arrangement arrangement = row >= column ? Arrangement::row : Arrangement::column;
    layout.scale = std::max(row, column);
    if (layout.scale <= 0) {
        layout.scale = least_scale;
        if (try_layout(area, pictures, frames, least_scale, Arrangement::column).overflow
            < try_layout(area, pictures, frames, least_scale, Arrangement::row).overflow)
            arrangement = Arrangement::column;
    }
    Trial chosen = try_layout(area, pictures, frames, layout.scale, arrangement);
    layout.windows = std::move(chosen.windows);
    layout.shown = std::move(chosen.shown);
    return layout;
}

std::optional<cv::Rect> work_area(const std::vector<std::uint32_t>& current_desktop,
                                  const std::vector<std::uint32_t>& work_areas,
                                  const cv::Rect& screen)
{
    const std::size_t rectangles = work_areas.size() / 4;
    if (rectangles == 0)
        return std::nullopt;
    // A desktop number out of range (0xFFFFFFFF, which some window managers
    // leave there) counts as none.
    const std::size_t desktop
        = !current_desktop.empty() && current_desktop[0] < rectangles ? current_desktop[0] : 0;
    const std::uint32_t* item = &work_areas[4 * desktop];
    // X coordinates and sizes are 16-bit; anything larger is no place on a screen.
    constexpr std::uint32_t largest = 0x7fff;
    if (item[0] > largest || item[1] > largest || item[2] > largest || item[3] > largest)
        return std::nullopt;
    const cv::Rect area = cv::Rect(static_cast<int>(item[0]), static_cast<int>(item[1]),
                                   static_cast<int>(item[2]), static_cast<int>(item[3]))
        & screen;
    if (area.empty())
        return std::nullopt;
    return area;
}

cv::Rect monitor_area(const std::vector<cv::Rect>& monitors, const cv::Point& pointer,
                      const cv::Rect& work)
{
    if (monitors.empty())
        return work;
    const auto holding = std::find_if(monitors.begin(), monitors.end(),
                                      [&](const cv::Rect& monitor) { return monitor.contains(pointer); });
    const cv::Rect monitor = holding != monitors.end() ? *holding : monitors.front();
    const cv::Rect area = monitor & work;
    return area.empty() ? monitor : area;
}

cv::Rect without_struts(const cv::Rect& area, const cv::Size& screen,
                        const std::vector<std::vector<std::uint32_t>>& struts)
{
    constexpr std::uint32_t largest = 0x7fff;  // X coordinates and sizes are 16-bit
    cv::Rect left = area;
    for (const std::vector<std::uint32_t>& strut : struts) {
        if ((strut.size() != 4 && strut.size() != 12)
            || std::any_of(strut.begin(), strut.end(), [](std::uint32_t v) { return v > largest; }))
            continue;
        const auto at = [&](std::size_t i) { return static_cast<int>(strut[i]); };
        // The span along its edge of each side's strut: the whole edge for
        // the plain property, else start and end, both included.
        const auto span = [&](std::size_t side, int whole) {
            return strut.size() == 12 ? std::pair(at(4 + 2 * side), at(5 + 2 * side) + 1)
                                      : std::pair(0, whole);
        };
        const auto [left_from, left_to] = span(0, screen.height);
        const auto [right_from, right_to] = span(1, screen.height);
        const auto [top_from, top_to] = span(2, screen.width);
        const auto [bottom_from, bottom_to] = span(3, screen.width);
        const cv::Rect bands[] = {
            {0, left_from, at(0), left_to - left_from},
            {screen.width - at(1), right_from, at(1), right_to - right_from},
            {top_from, 0, top_to - top_from, at(2)},
            {bottom_from, screen.height - at(3), bottom_to - bottom_from, at(3)},
        };
        int x0 = left.x, y0 = left.y, x1 = left.br().x, y1 = left.br().y;
        if (!(bands[0] & left).empty())
            x0 = std::max(x0, bands[0].br().x);
        if (!(bands[1] & left).empty())
            x1 = std::min(x1, bands[1].x);
        if (!(bands[2] & left).empty())
            y0 = std::max(y0, bands[2].br().y);
        if (!(bands[3] & left).empty())
            y1 = std::min(y1, bands[3].y);
        if (x1 > x0 && y1 > y0)
            left = cv::Rect(x0, y0, x1 - x0, y1 - y0);
    }
    return left;
}
