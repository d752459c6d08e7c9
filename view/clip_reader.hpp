// SPDX-License-Identifier: MIT
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>

// What a clip's path names, decided once for the reader, which opens it, and
// the clip source, which watches its file and reads what is not a regular
// file only once.
struct ClipName {
    enum class Kind {
        // A name in the file system, opened as a file whatever it looks like:
        // FFmpeg would take 10:30.avi for an address of a protocol named 10.
        file,
        // An address such as udp://127.0.0.1:1234 or http://host/clip.ts: a
        // scheme, then "://" (file:// names a file). Read with time limits.
        network,
        // FFmpeg's to open: an image sequence's pattern (clip_%03d.png), an
        // address of its file protocol (file:clip.avi), or a name that is
        // not there.
        ffmpeg,
    };
    Kind kind = Kind::ffmpeg;
    // The name in the file system of what it opens: the path, or after
    // "file:" for an address of FFmpeg's file protocol; none for a network
    // address.
    std::string file;
    // Why a name that is not a network address is not in the file system:
    // the system's error number; 0 for a file.
    int absent = 0;
};

ClipName clip_name(const std::string& path);

// Keeps FFmpeg's log messages from being made at all: its log level is the
// process's, so a program sets it once, at its start.
void quiet_ffmpeg();

// A clip's video stream as FFmpeg's libraries read it, opened once: the
// demuxer (libavformat) gives its packets one at a time, the decoder
// (libavcodec, on threads of frames of its own where the codec has them)
// decodes them, and each frame is converted to BGR for its own width, height
// and pixel format (libswscale), the converter made again whenever one of
// them changes. So a stream that changes part-way, in a file, a pipe or from
// the network, reads right, and no packet is held beyond what the decoder
// needs. A frame that cannot be decoded is passed over, as ffmpeg passes it
// over; the stream ends where its packets end.
//
// Motion-JPEG frames of the stream's own size (the fields of an interlaced
// clip are half its height) are decoded by libjpeg-turbo straight to BGR,
// whatever their colour sampling: faster than libavcodec decodes them and
// libswscale converts them (docs/performance.md has the figures). A
// frame that it does not decode cleanly goes to libavcodec, as every other
// frame does.
class ClipReader {
public:
    ClipReader();
    ~ClipReader();
    ClipReader(const ClipReader&) = delete;
    ClipReader& operator=(const ClipReader&) = delete;

    // Opens the path's video stream and its decoder; false, with reason(),
    // when it cannot. A time of 0 is none: otherwise the opening, with the
    // look-up of the address's name and the first frame's read, gives up
    // after open_timeout_ms, and every later read after read_timeout_ms,
    // however many packets it waits for (for network addresses, which may
    // stall).
    //
    // A network address is read live, unless it is a file of a length that
    // the server tells (over http): its decoder works on threads of slices
    // alone, which hold no frame back, and a read passes over the frames
    // that are already late, decoding what the codec needs of them, so that
    // what it gives keeps up with the source however much faster than the
    // reads the frames come.
    bool open(const std::string& path, int open_timeout_ms = 0, int read_timeout_ms = 0);
    void close();
    bool is_open() const;

    // Why the clip did not open: FFmpeg's or the system's text, or one of the
    // viewer's own reasons.
    const std::string& reason() const;
    // Whether the last opening or read gave up because its time ran out.
    bool timed_out() const;

    // The frame size that the stream reports, as stored.
    cv::Size size() const;
    // Degrees clockwise that frames are turned to be shown as players show
    // them, from the stream's display matrix: 0, 90, 180 or 270.
    int rotation() const;
    // An AVI or MP4 file that can be sought, where a seek to the start lands
    // on the first frame.
    bool seekable() const;

    // The next frame as BGR, which stays valid until the next read, and its
    // time stamp (AV_NOPTS_VALUE where it has none); false at the end of the
    // stream.
    bool read(cv::Mat& frame, std::int64_t& time_stamp);

    // Goes back to the packet at or before the time stamp given, with the
    // decoder emptied; false when the demuxer cannot.
    bool seek(std::int64_t time_stamp);

    // What decoded the last frame read: "libjpeg-turbo", or the name of
    // libavcodec's decoder ("h264", "mjpeg").
    const char* decoder() const;
    // Whether libavcodec decodes on threads of frames of its own.
    bool frame_threads() const;
    // How many frames of a network stream reads have passed over as late.
    long long passed_over() const;

private:
    struct State;
    std::unique_ptr<State> state_;
    std::string reason_;
    bool timed_out_ = false;
};
