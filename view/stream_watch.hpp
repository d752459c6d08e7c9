// SPDX-License-Identifier: MIT
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <string>

// What a frame decodes to: its size and its pixel format (for Motion-JPEG,
// the colour sampling that its header gives). 0 or -1 where unknown.
struct FrameShape {
    int width = 0, height = 0;
    long long format = -1;
    bool operator==(const FrameShape& other) const
    {
        return width == other.width && height == other.height && format == other.format;
    }
    bool operator!=(const FrameShape& other) const { return !(*this == other); }
};

// A clip's video stream read a second time, a packet at a time, beside the
// OpenCV's capture. OpenCV 4.6's capture converts every frame to BGR with
// the converter that it made for the stream's first frame, and at the size
// that the stream's header gives: a stream that changes its pixel format
// part-way (spliced Motion-JPEG, 4:4:4 then 4:2:0) crashes it, and one that
// changes its size gives garbage. So each frame's size and format are read
// from its packet (the Motion-JPEG frame header, or FFmpeg's parser) before
// the capture's decoder can take it, which, with its threads and the frames
// it holds back to put them in order, may be a few dozen packets ahead of
// the frame shown; once a change is that near, the frames are decoded here
// from the last key frame on, each converted for its own format and size.
//
// Packets are counted in the order the decoder takes them, which is the
// order of the frames shown from each key frame that nothing before it
// refers to, where a stream can change.
class StreamWatch {
public:
    StreamWatch();
    ~StreamWatch();
    StreamWatch(const StreamWatch&) = delete;
    StreamWatch& operator=(const StreamWatch&) = delete;

    // Opens the file's first video stream; false when FFmpeg cannot. The
    // capture's decoder may take ahead packets beyond the frame it shows.
    bool open(const std::string& path, int ahead);
    void close();
    bool is_open() const;

    // Whether a frame whose packet the capture's decoder may take before it
    // shows the next frame has another size or pixel format than the first
    // frame it showed since the watch was opened.
    bool changes_ahead();
    // The capture has shown the next frame.
    void pass();

    // Decodes the frames itself from the next frame on; false when there is
    // no decoder for the stream.
    bool take_over();
    // After take_over: the next frame, as BGR; false at the end of the stream.
    bool read(cv::Mat& frame);

private:
    struct State;
    std::unique_ptr<State> state_;
};
