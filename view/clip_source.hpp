// SPDX-License-Identifier: MIT
#pragma once

#include "clip_reader.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>

// What tells a file from one that has replaced it under the same name.
struct FileIdentity {
    unsigned long long device = 0, inode = 0;
    long long size = -1, changed = 0;  // changed: the inode's change time, in ns
    bool operator==(const FileIdentity& other) const
    {
        return device == other.device && inode == other.inode && size == other.size
            && changed == other.changed;
    }
};

// How the clip last went back to its first frame.
enum class Rewound { not_yet, by_seek, by_opening, kept };

// The clip as the viewer plays it, read by one ClipReader: its frames turned
// upright as players show them, frames with no room for three panels passed
// over, and the clip opened afresh at its end unless a seek takes it back to
// its first frame.
//
// A file that gives one frame (a still picture) is decoded once: at every
// end it gives that frame again, kept, for as long as it is the file that
// was opened, unchanged.
//
// A path that names anything but a regular file (a pipe, a device) is read
// once: what it held is gone once read. A network address (udp://,
// http://, ...) is opened and read live, with time limits, and opened again
// at its end: no opening (with the first frame's read) nor later read waits
// longer than open_timeout_ms or read_timeout_ms.
class ClipSource {
public:
    // Opens the clip at its first frame; false, with reason(), when it cannot.
    bool open(const std::string& path);

    // The reported frame size, turned as the frames are.
    cv::Size size() const { return size_; }

    // The next frame; false at the end of the clip.
    bool read(cv::Mat& frame);
    // Whether the frame last read is the one read before it, kept: a still
    // picture given again.
    bool again() const { return again_; }
    // Whether the last opening or read of a network stream gave up because
    // its time ran out.
    bool timed_out() const { return reader_.timed_out(); }

    // Why the clip gave no frame: it did not open, or its frames did not
    // decode or have no room for three panels.
    std::string reason() const;

    // Goes back to the clip's first frame; false when it cannot be read
    // again: it is no longer a regular file, or it cannot be opened. Asked
    // at every end of the clip, since the file may have been replaced. An
    // AVI or MP4 file that is still the one opened and unchanged (its inode's
    // change time, which a write or a change of permissions moves, too) is
    // sought to its start, which is kept only when the frame read there has
    // the first frame's time stamp, and one that gave one frame keeps it;
    // anything else is opened again.
    bool rewind();

    // Whether a clip that cannot be read again now may be later: a file that
    // is missing or being written, or a network stream that has stalled; not
    // a pipe or anything else that can be read only once.
    bool can_come_back() const { return !once_; }

    void release();

    // For the tests: how many times the clip has been opened, how it last
    // went back to its start, what decoded the last frame, and whether
    // libavcodec decodes on threads of frames.
    int openings() const { return openings_; }
    // How many frames of a network stream were passed over as late.
    long long passed_over() const { return reader_.passed_over(); }
    Rewound rewound() const { return rewound_; }
    const char* decoder() const { return reader_.decoder(); }
    bool frame_threads() const { return reader_.frame_threads(); }

private:
    bool start(int network_timeout_ms);
    bool seek_to_first();
    bool next(cv::Mat& frame, std::int64_t& time_stamp);

    std::string path_;
    std::string file_;         // the name in the file system of what path_ opens
    bool once_ = false;        // not a regular file: read once
    bool network_ = false;     // an address such as udp://...: read with time limits
    bool was_file_ = false;    // a regular file when first opened
    ClipReader reader_;
    std::string reason_;       // why it did not open, where the reader does not say
    int turn_ = -1;            // a cv::RotateFlags, or -1 for none
    cv::Mat turned_;           // a frame turned upright
    cv::Size size_;
    int narrow_ = -1;          // the width of the last frame passed over as too narrow
    long long next_ = 0;       // the index of the next frame
    FileIdentity opened_;      // the file as it was opened
    int timed_ = 0;            // how many of first_times_ are known, 3 for two that do not tell
    std::int64_t first_times_[2] = {};  // the first two frames' time stamps
    cv::Mat first_;            // the first frame, read by a rewind's check
    bool first_waiting_ = false;
    cv::Mat last_;             // the last frame read
    bool again_ = false;       // the frame read is last_ again
    int openings_ = 0;
    Rewound rewound_ = Rewound::not_yet;
};
