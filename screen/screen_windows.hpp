// SPDX-License-Identifier: MIT
#pragma once

// The programs' windows on a real screen: plain windows the size of their
// pictures, placed side by side or one above the other inside the usable area
// of one monitor, with pictures shown smaller when the windows would not fit
// at full size.

#include "fitted_window.hpp"
#include "window_layout.hpp"

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

// Turns Qt's scaling off for this process: call it before the first window
// is made, while this is the only thread.
void use_screen_pixels();

// The windows of one program, laid out together on one monitor: the one that
// holds the pointer when they are first made, or the first one. Where that
// monitor's usable area is known (on X11: the work area that the window
// manager publishes, else the whole monitor), they are moved inside it
// without overlap, and when they do not fit with their pictures at full
// size, each is set to show its pictures scaled by one common factor. Where
// it is unknown (Wayland, other systems) the windows open where the window
// system puts them and show pictures as they are.
class WindowGroup {
public:
    explicit WindowGroup(std::vector<FittedWindow*> windows) : windows_(std::move(windows)) {}

    // Makes the windows when they are not made yet (before any picture is
    // shown in them), and lays them out for pictures of these sizes, one for
    // each window, in their order.
    void fit(const std::vector<cv::Size>& pictures);

    // Lays the windows out again when what they add around their pictures
    // has changed since they were laid out: a window manager's frame, once
    // it is drawn, or Qt's smallest window. Asks only what Qt already knows
    // and processes no window events: call it after each key wait.
    void follow();

private:
    std::vector<WindowChrome> measure() const;
    void place();

    std::vector<FittedWindow*> windows_;
    std::vector<cv::Size> pictures_;
    std::vector<WindowChrome> chrome_;
    std::optional<cv::Rect> area_;
    bool made_ = false;
};
