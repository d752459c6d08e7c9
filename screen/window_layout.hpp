// SPDX-License-Identifier: MIT
#pragma once

// A layout of windows on an area: the viewer's and the writer's picture
// windows side by side or one above the other on one monitor's usable area,
// shown smaller where they would not fit. window_layout.cpp works it out from
// sizes alone; screen_windows.cpp asks the screen (X11, Qt) and places them.

#include "display.hpp"
#include "picture_window.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <vector>

// Turns Qt's scaling off for this process: call it before the first window
// is made, while this is the only thread.
void use_screen_pixels();

// The windows of one program, laid out together on one monitor. On X11 that
// is the monitor that holds the pointer when they are first laid out, or the
// first one, then the one the user moves the first window to, and its usable
// area the work area that the window manager publishes there, else the
// whole monitor less what panels keep for themselves: the windows are
// placed inside it without overlap. On Wayland, where the compositor places
// windows, it is the output that the first window is on (before it is
// shown, what fits on every output), and its usable area Qt's.
// When the windows do not fit with their pictures at full size, each shows
// its pictures scaled by one common factor. Where the area is unknown (other
// window systems) the windows open where the window system puts them and
// show pictures as they are.
class WindowLayout {
public:
    explicit WindowLayout(std::vector<PictureWindow*> windows) : windows_(std::move(windows)) {}

    // Lays the windows out for pictures of these sizes, one for each window,
    // in their order: those not made yet are made with their first picture,
    // at the place and size given here.
    void fit(const std::vector<cv::Size>& pictures);

    // The sizes that the layout shows the pictures at, one for each window:
    // their own where they are shown at full size or the area is unknown.
    // The caller shrinks each picture to its size before it shows it.
    std::vector<cv::Size> shown_sizes() const;

    // Lays the windows out again when what they add around their pictures
    // has changed since they were laid out (a window manager's frame, once it
    // is drawn), or when on Wayland the first window has gone to another
    // output, leaving where they are the windows moved since they were last
    // held; else, for a while after the windows are laid out, moves back a
    // window that something else has moved. Asks only what Qt already knows
    // and processes no window events: call it after each key wait.
    void follow();

    // Where the windows go on an area, worked out from sizes alone.
    struct Plan {
        // The common factor every picture is shown at: 1 when the windows
        // fit with their pictures at full size.
        double scale = 1;
        // For each window, the outer rectangle it takes (frame included) and
        // the size its picture is shown at.
        std::vector<cv::Rect> windows;
        std::vector<cv::Size> shown;
    };

    // Lays windows out in the area without overlap, for pictures of these
    // sizes and frames that add these columns and rows around them (a window
    // manager's, or Qt's own on Wayland, as measured on the screen), every
    // picture shown at one common scale, the largest at which they fit and
    // at most 1, keeping its aspect ratio, each side rounded down at it: in a
    // row (the first on the left) when that shows them at least as large as a
    // column (the first on top) does. A side k times as long as another
    // picture's is shown k times as long as that one's, which rounding each
    // down alone may not give (5760 and 1920 at 1917 and 639, not 1918): the
    // columns or rows that this takes away are taken from that side alone,
    // never added to another. With no lower bound: where not even their
    // frames fit, each picture is shown a pixel or so a side and the windows
    // laid out from the area's top left corner, in whichever arrangement
    // runs out of the area the least. Empty only for an empty area or no
    // pictures.
    // On a screen of pixel_ratio pixels to a unit, each frame holds room for
    // the pixel_ratio - 1 columns and rows that make a window a whole number
    // of units, which rounds as the sides do and no more.
    static Plan plan(const cv::Rect& area, const std::vector<cv::Size>& pictures,
                     const std::vector<cv::Size>& frames, int pixel_ratio = 1);

private:
    struct Screen {
        std::optional<cv::Rect> area;  // in the screen's pixels
        int pixel_ratio = 1;
        bool placed = false;  // whether the windows' places are the program's
        const void* output = nullptr;  // Qt's screen, on Wayland
        std::vector<cv::Rect> monitors;  // on X11, as they are told apart
        // On Wayland, before the windows are shown: the area is what fits
        // on every output, and the windows are opened anew once laid out
        // for the one they are on.
        bool before_shown = false;
    };

    Screen learn_screen() const;
    // The middle of the first window's frame once it is shown, on the screen.
    std::optional<cv::Point> middle() const;
    std::vector<cv::Size> measure() const;
    // Which of the windows that have been moved keep where they are when
    // the windows are laid out again: none, those that the last layout left
    // where the user had put them, or all.
    enum class Moved { none, users, all };

    // Gives each window its place in a layout for the pictures and frames
    // known now; a window that has been moved and is kept where it is is
    // shown at its size in the layout all the same.
    void place(Moved kept = Moved::none);

    std::vector<PictureWindow*> windows_;
    std::vector<cv::Size> pictures_;
    std::vector<cv::Size> frames_;
    WindowSystem system_ = WindowSystem::other;
    Screen screen_;
    bool started_ = false;
    int settling_ = 0;  // key waits left in which windows are held at their places
    int untold_ = 0;  // key waits in which Qt has not told which output the windows are on
    bool reopen_ = false;  // whether the windows laid out next are opened anew
};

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
