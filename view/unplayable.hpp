// SPDX-License-Identifier: MIT
#pragma once

#include <opencv2/core.hpp>

#include <string>

// Why the viewer cannot play a clip, for its line on standard error, from
// what it found: whether the capture opened the clip, the size it reported,
// and whether it gave a first frame. A clip that did not open is looked into
// again: the file system is asked whether the path names a file that can be
// read, and FFmpeg whether the file is a clip with a video stream that it can
// decode. A pipe or a device is not opened again: what it gave is gone.
std::string unplayable_reason(const std::string& path, bool opened, cv::Size size,
                              bool frame_read);
