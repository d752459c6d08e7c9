// SPDX-License-Identifier: MIT
#pragma once

// Whether OpenCV's window module can open windows: one of the platforms that
// Qt would try is installed and its display (X or Wayland) answers.
bool display_available();

enum class WindowSystem { x11, wayland, other };

// The window system that OpenCV's windows open on, as Qt chose it: makes
// Qt's application when there is none yet, so call it once
// display_available() has found a display, while this is the only thread.
WindowSystem open_window_system();
