// SPDX-License-Identifier: MIT
#pragma once

// Where the programs' windows go on the usable area of a monitor, and at
// what size their pictures are shown: pure functions of sizes and of what the
// X server replied, so that they are tested without a display.

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <vector>

// What a window adds around its picture, as measured on the screen: the
// columns and rows that a window manager's frame (or Qt's own, on Wayland)
// takes beside and above and below the window.
struct WindowChrome {
    int frame_width = 0;
    int frame_height = 0;
};

bool operator==(const WindowChrome& a, const WindowChrome& b);
inline bool operator!=(const WindowChrome& a, const WindowChrome& b) { return !(a == b); }

struct WindowLayout {
    // The common factor every picture is shown at: 1 when the windows fit
    // with their pictures at full size.
    double scale = 1;
    // For each window, the outer rectangle it takes (frame included) and the
    // size its picture is shown at.
    std::vector<cv::Rect> windows;
    std::vector<cv::Size> shown;
};

// Lays the windows out in the area without overlap, every picture shown at
// one common scale, the largest at which they fit and at most 1, keeping its
// aspect ratio, each side rounded down at it: in a row (the first on the
// left) when that shows them at least as large as a column (the first on
// top) does. A side k times as long as another picture's is shown k times
// as long as that one's, which rounding each down alone may not give (5760
// and 1920 at 1917 and 639, not 1918): the columns or rows that this takes
// away are taken from that side alone, never added to another.
// With no lower bound: where
// not even their frames fit, each picture is shown a pixel or so a side and
// the windows laid out from the area's top left corner, in whichever
// arrangement runs out of the area the least. Empty only for an empty area
// or no pictures.
WindowLayout lay_out_windows(const cv::Rect& area, const std::vector<cv::Size>& pictures,
                             const std::vector<WindowChrome>& chrome);

// A picture's size at a scale: each side rounded down, at least 1.
cv::Size scaled_size(const cv::Size& picture, double scale);

// The work area of the current desktop, from the root window's properties as
// read (their 32-bit items; empty when missing or not 32-bit): the current
// desktop's rectangle of _NET_WORKAREA where the desktop's number has one,
// else the first rectangle; clipped to the screen. None where the window
// manager publishes no rectangle, or none that makes sense: out of range, or
// wholly off the screen.
std::optional<cv::Rect> work_area(const std::vector<std::uint32_t>& current_desktop,
                                  const std::vector<std::uint32_t>& work_areas,
                                  const cv::Rect& screen);

// The area less what the panels and docks on the screen keep for
// themselves: each entry is a window's _NET_WM_STRUT_PARTIAL (12 items) or
// _NET_WM_STRUT (4 items: left, right, top, bottom, counted from the screen's
// edges, the partial one with the span of each). A strut cuts the area at its
// edge only where its band meets the area, so a panel on another monitor, or
// one that a window manager's work area already leaves out, cuts nothing;
// entries of another length or out of range are passed over, and a cut that
// would leave nothing is not made. Only where the window manager publishes
// no work area (i3), which leaves its bars to this.
cv::Rect without_struts(const cv::Rect& area, const cv::Size& screen,
                        const std::vector<std::vector<std::uint32_t>>& struts);

// The usable area of the monitor that holds the pointer, or of the first
// monitor when none does: the monitor's part of the work area, or the whole
// monitor where the work area leaves none of it. The work area itself where
// there is no monitor.
cv::Rect monitor_area(const std::vector<cv::Rect>& monitors, const cv::Point& pointer,
                      const cv::Rect& work);
