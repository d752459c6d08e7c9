#pragma once

// The programs' windows on a real screen: placed side by side, or one above
// the other, inside the usable area, with pictures shown smaller when the
// windows would not fit at full size.

#include <opencv2/core.hpp>

#include <cstdint>
#include <initializer_list>
#include <vector>

// A window of the library's, named once, that shows each picture either as
// it is or, once placed so, scaled into a display image made once.
class FittedWindow {
public:
    explicit FittedWindow(const char* name) : name_(name) {}

    const char* name() const { return name_; }

    // The size pictures are shown at; empty when they are shown as they are.
    cv::Size shown_size() const { return shown_.size(); }
    void show_at(const cv::Size& size);

    void show(const cv::Mat& picture);

    // The factor by which picture is shown scaled down through the block
    // average, which scales its rows a band of factor rows at a time; 0 when
    // it is shown as it is or through the library.
    int band_rows(const cv::Mat& picture) const;
    // Scales count rows of picture from row first on, both multiples of
    // band_rows(picture), into the display image, which show_scaled() shows
    // once every row is in; a picture made a band at a time is scaled while
    // its rows are still in the processor's cache.
    void scale_rows(const cv::Mat& picture, int first, int count);
    void show_scaled();
    // The display image that scaled pictures go into.
    const cv::Mat& shown() const { return shown_; }

private:
    const char* name_;
    cv::Mat shown_;
    std::vector<std::uint16_t> sums_;
};

struct WindowPicture {
    FittedWindow& window;
    cv::Size picture;
};

// Where the usable area of the screen is known (on X11: the work area that
// the window manager publishes, else the whole root window), opens the
// windows, measures what each adds around its picture, and moves them so that
// they lie inside the area without overlap; when they cannot both fit at full
// size, each is set to show its pictures scaled by one common factor. Where
// the area is unknown (Wayland, other systems) it does nothing: the windows
// open at their first show, where the window system puts them, and show
// pictures as they are.
void place_windows(std::initializer_list<WindowPicture> windows);
