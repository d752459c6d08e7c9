// SPDX-License-Identifier: MIT
#pragma once

#include "picture_shrink.hpp"

#include <opencv2/core.hpp>

#include <optional>

// Where a window goes and how large its picture is shown, in the screen's
// own pixels.
struct WindowPlace {
    // The window's top left corner, its frame's when it has one; none where
    // the window system places windows itself (Wayland).
    std::optional<cv::Point> corner;
    // The size the picture is shown at; empty when it is shown as it is.
    cv::Size shown;
    // The screen's pixels to one of Qt's units: 2 on a Wayland output of
    // scale 2, where Qt draws every unit as 2 by 2 pixels.
    int pixel_ratio = 1;
    // Whether a window made already is shown anew once it takes its new
    // size, for the window system to place it again (Wayland, where it has
    // put the window for its size before).
    bool reopen = false;
};

// A window of OpenCV's, named once, that shows each picture either as it is
// or, once given a smaller size, area-averaged into a display image made for
// that size. It is made with its first picture, at its place and the size of
// that picture, before the window system shows it.
class FittedWindow {
public:
    explicit FittedWindow(const char* name) : name_(name) {}

    const char* name() const { return name_; }

    // The size pictures are shown at; empty when they are shown as they are.
    cv::Size shown_size() const { return place_.shown; }
    void set_shown_size(const cv::Size& size);

    // Gives the window its place, once it is made or when it is. A window
    // already made is moved there at once, but keeps the size of the
    // picture it holds until it is given its next one.
    void set_place(const WindowPlace& place);
    const WindowPlace& place() const { return place_; }

    // Whether the window has been made, with its first picture.
    bool made() const { return made_; }

    // Whether its place, set since its last picture, shows that picture at
    // another size: the window takes that size with its next picture.
    bool needs_picture() const;

    // The columns and rows that the window's frame adds, as Qt knows them
    // (in its units), once the window is on the screen.
    std::optional<cv::Size> frame() const;

    // Whether the window is on the screen somewhere other than its corner,
    // or has none of the program's any more.
    bool moved() const;

    // Moves the window back to its corner if it is on the screen somewhere
    // else; whether it was. Where the window manager has put the window
    // itself at the corner asked for, its frame above and to the left, the
    // corner is asked for shifted by the frame from then on.
    bool hold_place() const;

    // The picture as the window shows it: picture itself when no smaller size
    // is set or it is already of that size, else its area average at that
    // size (shrink_picture), in the display image, which is made once for
    // each size and holds it until the next picture. Where a unit of Qt's is
    // more than one pixel, the display image is a whole number of units
    // across and down, the columns and rows that it has beyond the picture
    // black.
    const cv::Mat& fitted(const cv::Mat& picture);

    // Shows fitted(picture) in the window, making it the first time; the
    // picture as shown, at its shown size (without the display image's
    // black columns and rows), which holds until the next picture.
    cv::Mat show(const cv::Mat& picture);

private:
    cv::Size display_size(const cv::Size& shown) const;
    void make(const cv::Mat& first);
    void apply_place() const;
    void reopen() const;

    const char* name_;
    WindowPlace place_;
    bool made_ = false;
    cv::Size last_display_;  // of the last picture handed to the window
    cv::Size last_picture_;  // of the last picture given to show
    // What the window manager wants added to the corner asked for, so that
    // the frame's corner is there (hold_place): learnt as the window is held.
    mutable cv::Point corner_shift_;
    cv::Mat display_;
    ShrinkBuffers buffers_;
};
