// SPDX-License-Identifier: MIT
#pragma once

// The screen's own way to OpenCV's windows through Qt, which draws them.

class QWidget;

// OpenCV's Qt window of that name, once it is made; null before, or where
// there is no Qt application.
QWidget* window_widget(const char* name);
