// SPDX-License-Identifier: MIT
#pragma once

// A connection of the screen's own to the X server that DISPLAY names, for
// the few questions that Qt does not answer. While it is open, an error in a
// reply (a window or property gone, a request the server does not know)
// leaves the values asked for empty, where Xlib's own handler would end the
// process; the errors of the last requests are taken in before it closes.

#include <X11/Xlib.h>

class X11Connection {
public:
    X11Connection() : display_(XOpenDisplay(nullptr))
    {
        if (display_)
            previous_ = XSetErrorHandler(ignore_error);
    }
    ~X11Connection()
    {
        if (!display_)
            return;
        XSync(display_, False);
        XSetErrorHandler(previous_);
        XCloseDisplay(display_);
    }
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    // Null where there is no X server to ask.
    Display* get() const { return display_; }

private:
    static int ignore_error(Display*, XErrorEvent*) { return 0; }

    Display* display_;
    XErrorHandler previous_ = nullptr;
};
