// SPDX-License-Identifier: MIT
#pragma once

// A window that shows a picture: one of OpenCV's windows, shown at the size
// of the picture it is handed, where its layout (window_layout.hpp) places
// it. The viewer's "rgb" and "enc" and the writer's "rgb" are each one.

#include <opencv2/core.hpp>

#include <optional>

// It is made with its first picture, at its place and the size of that
// picture, before the window system shows it. Pictures are shown as they
// come: the caller shrinks each to the size its place gives.
class PictureWindow {
public:
    // Where the window goes and how large its picture is shown, in the
    // screen's own pixels.
    struct Place {
        // The window's top left corner, its frame's when it has one; none
        // where the window system places windows itself (Wayland).
        std::optional<cv::Point> corner;
        // The size the picture is shown at; empty when it is shown as it is.
        cv::Size shown;
        // The screen's pixels to one of Qt's units: 2 on a Wayland output of
        // scale 2, where Qt draws every unit as 2 by 2 pixels.
        int pixel_ratio = 1;
    };

    explicit PictureWindow(const char* name) : name_(name) {}

    const char* name() const { return name_; }

    // Gives the window its place, once it is made or when it is. A window
    // already made is moved there at once, but keeps the size of the
    // picture it holds until it is given its next one.
    void set_place(const Place& place);
    const Place& place() const { return place_; }

    // Whether the window has been made, with its first picture.
    bool made() const { return made_; }

    // Whether its place, set since its last picture, shows that picture at
    // another size: the window takes the size of its next picture.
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

    // The picture as the window shows it: picture itself, except where a
    // unit of Qt's is more than one pixel and the picture is not a whole
    // number of units across and down. It is then copied into the top left
    // corner of the display image, made once for each size, the columns and
    // rows beyond it black.
    const cv::Mat& display(const cv::Mat& picture);

    // Shows display(picture) in the window, making it the first time.
    void show(const cv::Mat& picture);

private:
    cv::Size display_size(const cv::Size& shown) const;
    void make(const cv::Mat& first);
    void apply_place() const;

    const char* name_;
    Place place_;
    bool made_ = false;
    cv::Size last_display_;  // of the last picture handed to the window
    cv::Size last_picture_;  // of the last picture given to show
    // What the window manager wants added to the corner asked for, so that
    // the frame's corner is there (hold_place): learnt as the window is held.
    mutable cv::Point corner_shift_;
    cv::Mat display_;
};
