// SPDX-License-Identifier: MIT
#pragma once

// Whether OpenCV's window module can open windows: one of the platforms that
// Qt would try is installed and its display (X or Wayland) answers.
bool display_available();

// Whether OpenCV's window module's windows open on an X display.
bool windows_on_x11();
