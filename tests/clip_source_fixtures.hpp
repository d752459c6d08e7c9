// SPDX-License-Identifier: MIT
#pragma once

// Clips that ffmpeg makes for the tests of the clip as the viewer plays it,
// and a check of one loop of a clip against ffmpeg's own decoding.

#include "clip_source.hpp"
#include "work_directory.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace clip_test {

namespace fs = std::filesystem;

// FFmpeg's log level is the process's, which the viewer sets at its start.
inline const bool ffmpeg_quiet = (quiet_ffmpeg(), true);

// The reader's decoding and conversion against ffmpeg's: about 66 dB and
// more, where one frame of the test pattern against the next is 40 to 42 dB.
constexpr double psnr_floor = 50;

inline void ffmpeg(const std::string& arguments)
{
    const std::string command = "ffmpeg -nostdin -v error -y " + arguments + " </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

inline const std::string mjpeg_420 = "-c:v mjpeg -q:v 3 -pix_fmt yuvj420p";
inline const std::string mjpeg_444 = "-c:v mjpeg -q:v 3 -pix_fmt yuvj444p";
inline const std::string h264_420 = "-c:v libx264 -bf 2 -g 4 -pix_fmt yuv420p";
inline const std::string h264_444 = "-c:v libx264 -bf 2 -g 4 -pix_fmt yuv444p";

// count frames of ffmpeg's moving test pattern, from frame start on.
inline void test_pattern(const std::string& path, int width, int height, int start, int count,
                  const std::string& codec)
{
    ffmpeg("-f lavfi -i testsrc=size=" + std::to_string(width) + "x" + std::to_string(height)
           + ":rate=25 -vf trim=start_frame=" + std::to_string(start) + ",setpts=PTS-STARTPTS"
           + " -frames:v " + std::to_string(count) + " " + codec + " '" + path + "'");
}

// Every frame of a clip as ffmpeg decodes it to BGR at the size given, each
// once, whatever the time stamps say.
inline std::vector<cv::Mat> decoded(const std::string& path, int width, int height)
{
    const std::string raw = path + ".bgr";
    ffmpeg("-i '" + path + "' -fps_mode passthrough -f rawvideo -pix_fmt bgr24 '" + raw + "'");
    std::ifstream file(raw, std::ios::binary);
    std::vector<cv::Mat> frames;
    for (;;) {
        cv::Mat frame(height, width, CV_8UC3);
        if (!file.read(reinterpret_cast<char*>(frame.data), static_cast<std::streamsize>(frame.total() * 3)))
            break;
        frames.push_back(frame);
    }
    fs::remove(raw);
    return frames;
}

inline std::string bytes_of(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

inline void write_bytes(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Checks one loop of the clip against the frames expected, and, where it is
// given, what decoded the first frame: for libavcodec's H.264 decoder, which
// has them, on the threads of frames that the reader asks for.
inline void expect_loop(ClipSource& clip, const std::vector<cv::Mat>& expected, const char* loop,
                        const char* decoder = nullptr)
{
    SCOPED_TRACE(loop);
    std::size_t index = 0;
    for (cv::Mat frame; clip.read(frame); index++) {
        if (index == 0 && decoder) {
            EXPECT_STREQ(clip.decoder(), decoder);
            if (std::string(decoder) == "h264") {
                EXPECT_TRUE(clip.frame_threads()) << "H.264 on threads of frames";
            }
        }
        ASSERT_LT(index, expected.size()) << "more frames than ffmpeg decodes";
        ASSERT_EQ(frame.size(), expected[index].size()) << "frame " << index;
        ASSERT_EQ(frame.type(), CV_8UC3) << "frame " << index;
        ASSERT_GT(cv::PSNR(frame, expected[index]), psnr_floor) << "frame " << index;
    }
    EXPECT_EQ(index, expected.size());
}

} // namespace clip_test
