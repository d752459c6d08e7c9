#pragma once

#include <functional>
#include <string>
#include <vector>

// Writes an AVI clip of one picture shown for frames frames at
// frames_per_second: one Motion-JPEG stream ('MJPG') whose every packet is the
// same JPEG picture, a key frame with pts = dts = its index. After each frame
// written, written(index) is called. False when the clip could not be made or
// written in full, or could not be finished.
bool write_still_clip(const std::string& path, const std::vector<unsigned char>& jpeg, int width,
                      int height, int frames, int frames_per_second,
                      const std::function<void(int)>& written);
