// SPDX-License-Identifier: MIT
#pragma once

// The display that a program's windows are on, connected once, before
// anything that takes long (the clip's opening), while this is the only
// thread: one of the platforms that Qt would try is installed and its
// display (X or Wayland) answers, and, where OpenCV's windows are Qt's,
// Qt's application is made and connected to it at once, so that a display
// gone since it was asked is found here, never in a window's first show.
//
// While it lives, an X display lost (its connection broken, the X server
// gone) is told in one line on standard error, "PROGRAM: display NAME:
// reason", and the process ends with status 1, never with an abort: Qt's X11
// plugin ends it so itself, and a fatal error of Qt's is ended so. Where the
// user's session has no D-Bus, none is started.
class DisplayConnection {
public:
    DisplayConnection();
    ~DisplayConnection();
    DisplayConnection(const DisplayConnection&) = delete;
    DisplayConnection& operator=(const DisplayConnection&) = delete;

    // Whether OpenCV's window module can open windows there.
    bool available() const { return available_; }

private:
    bool available_ = false;
};

enum class WindowSystem { x11, wayland, other };

// The window system that OpenCV's windows open on, as Qt chose it once a
// DisplayConnection has connected it.
WindowSystem open_window_system();
