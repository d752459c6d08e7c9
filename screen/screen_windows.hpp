// SPDX-License-Identifier: MIT
#pragma once

// The programs' windows on a real screen: plain windows the size of their
// pictures, placed side by side or one above the other inside the usable area
// of one monitor, with pictures shown smaller when the windows would not fit
// at full size.

#include "window_layout.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <vector>

// A window of OpenCV's, named once, that shows each picture either as it is
// or, once given a smaller size, area-averaged into a display image made for
// that size.
class FittedWindow {
public:
    explicit FittedWindow(const char* name) : name_(name) {}

    const char* name() const { return name_; }

    // The size pictures are shown at; empty when they are shown as they are.
    cv::Size shown_size() const { return shown_.size(); }
    void set_shown_size(const cv::Size& size);

    // The picture as the window shows it: picture itself when no smaller size
    // is set or it is already of that size, else its area average at that
    // size (shrink_picture: the block average for a whole factor, cv::resize
    // for any other), in the display image, which is made once for each size
    // and holds it until the next picture.
    const cv::Mat& fitted(const cv::Mat& picture);

    // Shows fitted(picture) in the window.
    void show(const cv::Mat& picture);

private:
    const char* name_;
    cv::Mat shown_;
    std::vector<std::uint16_t> sums_;
};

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
