// SPDX-License-Identifier: MIT
#pragma once

#include "stream_watch.hpp"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <string>

// A network address such as udp://127.0.0.1:1234 or http://host/clip.ts: a
// scheme, then "://"; file:// names a file.
bool network_input(const std::string& path);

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

// The clip as the viewer plays it: opened with the reader that suits it, its
// frames turned upright as players show them, and opened afresh at its end.
//
// A path that names anything but a regular file (a pipe, a device) is opened
// once, by FFmpeg alone: what it held is gone once read, and a second reader
// would wait on it for good. A network address (udp://, http://, ...) is read
// by FFmpeg alone, with opening and reading timed out, and opened again at its
// end. Motion-JPEG whose colour is kept at full resolution (4:4:4) is read by
// OpenCV's built-in Motion-JPEG reader, which decodes it faster than FFmpeg and
// its colour conversion (the README's Performance has the figures), where that
// reader agrees with FFmpeg on the size and the number of frames; a frame it
// fails to give before that number is read through FFmpeg, and the clip goes on
// there. A frame turned by the stream's metadata is turned upright. A file read
// through FFmpeg is watched a packet ahead of the capture, and once its frames
// change their pixel format or size, they are decoded beside the capture, each
// converted for its own (StreamWatch).
class ClipSource {
public:
    // Opens the clip at its first frame; false when it cannot be opened.
    bool open(const std::string& path);

    // The reported frame size, turned as the frames are; 0 for a reported
    // value that is not a number that fits.
    cv::Size size() const { return size_; }

    // The next frame; false at the end of the clip.
    bool read(cv::Mat& frame);

    // Goes back to the clip's first frame; false when it cannot be read
    // again: it is no longer a regular file, or it cannot be opened. Asked
    // at every end of the clip, since the file may have been replaced. An
    // AVI or MP4 file that is still the one opened and unchanged (its inode's
    // change time, which a write or a change of permissions moves, too),
    // played through FFmpeg, is sought to its start, which is kept only when
    // the frame read there has the first frame's time stamp; anything else
    // is opened again.
    bool rewind();

    // Whether a clip that cannot be read again now may be later: a file that
    // is missing or being written, or a network stream that has stalled; not
    // a pipe or anything else that can be read only once.
    bool can_come_back() const { return !once_; }

    void release();

private:
    bool start(int network_timeout_ms);
    bool go_on_through_ffmpeg();
    bool seek_to_first();
    bool watch(long long skipped);
    bool decode(cv::Mat& frame);

    std::string path_;
    bool once_ = false;           // not a regular file: read once, by FFmpeg
    bool network_ = false;        // an address such as udp://...: FFmpeg, with timeouts
    bool was_file_ = false;       // a regular file when first opened
    cv::VideoCapture capture_;    // OpenCV's first choice, or FFmpeg
    cv::VideoCapture built_in_;   // the built-in Motion-JPEG reader, when it plays
    bool on_built_in_ = false;
    int frames_ = 0;              // as FFmpeg counts them, for the built-in reader
    long long next_ = 0;          // the index of the next frame
    int turn_ = -1;               // a cv::RotateFlags, or -1 for none
    cv::Mat stored_;              // a frame as stored, before it is turned
    cv::Size size_;
    FileIdentity opened_;         // the file as it was opened
    bool seekable_ = false;       // an AVI or MP4 with time stamps, through FFmpeg
    int timed_ = 0;               // how many of first_times_ are known
    double first_times_[2] = {};  // the first two frames' time stamps
    cv::Mat first_;               // the first frame, read by a rewind's check
    bool first_waiting_ = false;
    StreamWatch watch_;           // the stream a packet ahead, for a file through FFmpeg
    bool taken_over_ = false;     // the watch decodes the frames
};
