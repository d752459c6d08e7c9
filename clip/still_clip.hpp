// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <vector>

// Whether FFmpeg's decoders, and so the viewer, take frames of this size.
bool clip_size_playable(int width, int height);

// Writes an AVI clip of one picture shown for frames frames at
// frames_per_second to the file open for writing at descriptor, from its
// start: one Motion-JPEG stream ('MJPG') whose every packet is the same JPEG
// picture, a key frame with pts = dts = its index. After each frame
// written, written(index) is called. False when the size is not playable, the
// picture is not a JPEG of a kind that Motion-JPEG decoders take, or the clip
// could not be made or written in full, or could not be finished. The
// descriptor stays open.
bool write_still_clip(int descriptor, const std::vector<unsigned char>& jpeg, int width,
                      int height, int frames, int frames_per_second,
                      const std::function<void(int)>& written);

// The system's error number of the write or seek that failed while a clip was
// written (ENOSPC for a full disk, EFBIG past the file-size limit), or 0 when
// none did: the clip then failed in FFmpeg itself.
int still_clip_system_error();
