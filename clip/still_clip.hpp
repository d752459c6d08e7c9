// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

// A picture in memory: height rows of width pixels, each pixel its blue,
// green and red bytes, the rows step bytes apart.
struct BgrPicture {
    const unsigned char* pixels;
    int width;
    int height;
    std::size_t step;
};

// The picture as JPEG at quality (1 to 100) with its colour at full
// resolution (4:4:4), since the viewer's composite takes each panel's blue,
// which 4:2:0 would blur with its neighbours'. Empty when the encoder
// refuses the picture (over 65500 pixels a side, or without the memory).
std::vector<unsigned char> encode_jpeg(const BgrPicture& picture, int quality);

// The quality that the still clip's picture, of one pixel or more, is
// encoded at: the lowest of 95 and 98 at which each of blue, green and red,
// decoded, keeps a PSNR against the picture within 1 dB of what quality 100
// keeps, and of 48 dB or more; else 100. In a picture with grain or fine
// detail, rounding its colour to luma and chroma and back loses about 50 dB
// even at 100; where 95 or 98 loses no more, it costs a fraction of the
// size. Each quality is tried a band of rows at a time, which decodes
// exactly as the whole picture does, so that trying takes a band's memory,
// not a picture's. Throws std::bad_alloc when there is not even that.
int still_clip_quality(const BgrPicture& picture);

// Whether FFmpeg's decoders, and so the viewer, take frames of this size.
bool clip_size_playable(int width, int height);

// Writes an AVI clip of one picture shown for frames frames at
// frames_per_second to the file open for writing at descriptor, from its
// start: one Motion-JPEG stream ('MJPG') whose every packet is the same JPEG
// picture, a key frame with pts = dts = its index. After each frame
// written, written(index) is called, and the clip is given up when it
// returns false. False when the size is not playable, the picture is not a
// JPEG of a kind that Motion-JPEG decoders take, the clip could not be made
// or written in full, or could not be finished, or written() gave it up. The
// descriptor stays open.
bool write_still_clip(int descriptor, const std::vector<unsigned char>& jpeg, int width,
                      int height, int frames, int frames_per_second,
                      const std::function<bool(int)>& written);

// The system's error number of the write or seek that failed while the last
// clip was written (ENOSPC for a full disk, EFBIG past the file-size limit),
// or 0 when none did: the clip then failed in FFmpeg itself, or was given up.
int still_clip_system_error();
