// SPDX-License-Identifier: MIT
#pragma once

// The programs' windows on a real screen: plain windows the size of their
// pictures, placed side by side or one above the other inside the usable area
// of one monitor, with pictures shown smaller when the windows would not fit
// at full size.

#include "display.hpp"
#include "fitted_window.hpp"
#include "window_layout.hpp"

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

// Turns Qt's scaling off for this process: call it before the first window
// is made, while this is the only thread.
void use_screen_pixels();

// The windows of one program, laid out together on one monitor. On X11 that
// is the monitor that holds the pointer when they are first laid out, or the
// first one, and its usable area the work area that the window manager
// publishes there, else the whole monitor, less what panels keep for
// themselves: the windows are placed inside it without overlap. On Wayland,
// where the compositor places windows, it is the output that the first
// window is on (before it is shown, Qt's first), and its usable area Qt's.
// When the windows do not fit with their pictures at full size, each shows
// its pictures scaled by one common factor. Where the area is unknown (other
// window systems) the windows open where the window system puts them and
// show pictures as they are.
class WindowGroup {
public:
    explicit WindowGroup(std::vector<FittedWindow*> windows) : windows_(std::move(windows)) {}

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

private:
    struct Screen {
        std::optional<cv::Rect> area;  // in the screen's pixels
        int pixel_ratio = 1;
        bool placed = false;  // whether the windows' places are the program's
        const void* output = nullptr;  // Qt's screen, on Wayland
    };

    Screen learn_screen() const;
    std::vector<WindowChrome> measure() const;
    // Gives each window its place in a layout for the pictures and frames
    // known now; a window that has been moved keeps where it is when
    // leave_moved, and is shown at its size in the layout all the same.
    void place(bool leave_moved = false);

    std::vector<FittedWindow*> windows_;
    std::vector<cv::Size> pictures_;
    std::vector<WindowChrome> chrome_;
    WindowSystem system_ = WindowSystem::other;
    Screen screen_;
    bool started_ = false;
    int settling_ = 0;  // key waits left in which windows are held at their places
};
