#pragma once

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <string>

// The clip as the viewer plays it: opened with the reader that suits it, its
// frames turned upright as players show them, and opened afresh at its end.
//
// A path that names anything but a regular file (a pipe, a device) is opened
// once, by FFmpeg alone: what it held is gone once read, and a second reader
// would wait on it for good. Motion-JPEG whose colour is kept at full
// resolution (4:4:4) is read by the library's built-in Motion-JPEG reader,
// which decodes it in little more than half the time that FFmpeg and its
// colour conversion take (5 ms against 9 ms a frame at 1920x480), where that
// reader agrees with FFmpeg on the size and the number of frames; a frame it
// fails to give before that number is read through FFmpeg, and the clip goes
// on there. A frame turned by the stream's metadata is turned upright.
class ClipSource {
public:
    // Opens the clip at its first frame; false when it cannot be opened.
    bool open(const std::string& path);

    // The reported frame size, turned as the frames are; 0 for a reported
    // value that is not a number that fits.
    cv::Size size() const { return size_; }

    // The next frame; false at the end of the clip.
    bool read(cv::Mat& frame);

    // Opens the clip again at its first frame; false when it cannot be read
    // again: it is no longer a regular file, or it cannot be opened. Asked
    // at every end of the clip, since the file may have been replaced.
    bool rewind();

    void release();

private:
    bool start();
    bool go_on_through_ffmpeg();

    std::string path_;
    bool once_ = false;           // not a regular file: read once, by FFmpeg
    cv::VideoCapture capture_;    // the library's first choice, or FFmpeg
    cv::VideoCapture built_in_;   // the built-in Motion-JPEG reader, when it plays
    bool on_built_in_ = false;
    int frames_ = 0;              // as FFmpeg counts them, for the built-in reader
    long long next_ = 0;          // the index of the next frame
    int turn_ = -1;               // a cv::RotateFlags, or -1 for none
    cv::Mat stored_;              // a frame as stored, before it is turned
    cv::Size size_;
};
