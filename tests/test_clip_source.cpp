// SPDX-License-Identifier: MIT
// The clip as the viewer plays it, on small clips that ffmpeg makes here:
// every loop gives each frame as ffmpeg decodes it, however the clip goes
// back to its start, through streams that change their pixel format or size
// part-way.
#include "clip_source_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace clip_test;

// A clip made of parts joined one after the other.
struct Part {
    int width, height, frames;
    const std::string* codec;
};

enum class Joined {
    concat,        // by ffmpeg's concat demuxer, copied into one file
    concat_odml,   // the same into an AVI, its first index (idx1) made junk
    bytes,         // byte after byte, as MPEG transport streams join
};

struct Stream {
    const char* name;
    const char* extension;
    Joined joined;
    std::vector<Part> parts;
};

void PrintTo(const Stream& stream, std::ostream* out)
{
    *out << stream.name;
}

class ClipSourceStream : public testing::TestWithParam<Stream> {};

TEST_P(ClipSourceStream, GivesEveryFrameAsFFmpegDecodesItEveryLoop)
{
    const Stream& stream = GetParam();
    WorkDirectory work;
    const std::string clip = work / (std::string("clip.") + stream.extension).c_str();
    std::vector<cv::Mat> expected;
    std::string listing, joined;
    int start = 0;
    for (std::size_t index = 0; index < stream.parts.size(); index++) {
        const Part& part = stream.parts[index];
        const std::string path = work / ("part" + std::to_string(index) + "." + stream.extension).c_str();
        test_pattern(path, part.width, part.height, start, part.frames, *part.codec);
        start += part.frames;
        const std::vector<cv::Mat> frames = decoded(path, part.width, part.height);
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(part.frames));
        expected.insert(expected.end(), frames.begin(), frames.end());
        listing += "file '" + path + "'\n";
        joined += bytes_of(path);
    }
    if (stream.joined == Joined::bytes) {
        write_bytes(clip, joined);
    } else {
        write_bytes(work / "parts.txt", listing);
        ffmpeg("-f concat -safe 0 -i '" + work / "parts.txt" + "' -c copy '" + clip + "'");
        if (stream.joined == Joined::concat_odml) {
            std::string data = bytes_of(clip);
            const auto index = data.rfind("idx1");
            ASSERT_NE(index, std::string::npos);
            data.replace(index, 4, "JUNK");
            write_bytes(clip, data);
        }
    }

    ClipSource source;
    ASSERT_TRUE(source.open(clip));
    EXPECT_EQ(source.size(), cv::Size(stream.parts[0].width, stream.parts[0].height));
    expect_loop(source, expected, "first loop");
    ASSERT_TRUE(source.rewind());
    expect_loop(source, expected, "second loop");
    ASSERT_TRUE(source.rewind());
    expect_loop(source, expected, "third loop");
}

const Stream streams[] = {
    // Back to the start by a seek, checked by the first frame's time stamp.
    {"mjpeg_avi", "avi", Joined::concat, {{192, 64, 8, &mjpeg_420}}},
    {"h264_mp4", "mp4", Joined::concat, {{192, 64, 12, &h264_420}}},
    // Opened afresh: the built-in Motion-JPEG reader, and a transport stream.
    {"mjpeg444_avi", "avi", Joined::concat, {{192, 64, 8, &mjpeg_444}}},
    {"h264_ts", "ts", Joined::bytes, {{192, 64, 12, &h264_420}}},
    // Streams that change part-way, which OpenCV's capture would
    // convert with the converter made for their first frame.
    {"mjpeg_444_then_420", "avi", Joined::concat_odml,
     {{480, 96, 3, &mjpeg_444}, {480, 96, 3, &mjpeg_420}}},
    {"mjpeg_420_then_444", "avi", Joined::concat_odml,
     {{480, 96, 3, &mjpeg_420}, {480, 96, 3, &mjpeg_444}}},
    {"h264_444_then_420", "ts", Joined::bytes, {{192, 64, 6, &h264_444}, {192, 64, 6, &h264_420}}},
    {"h264_shrinks", "ts", Joined::bytes, {{576, 108, 6, &h264_420}, {192, 64, 6, &h264_420}}},
    // A width that libswscale's SIMD rows do not divide: 600 pixels.
    {"h264_shrinks_to_600", "ts", Joined::bytes,
     {{960, 240, 6, &h264_420}, {600, 200, 6, &h264_420}}},
    {"h264_grows", "ts", Joined::bytes,
     {{192, 64, 6, &h264_420}, {576, 108, 6, &h264_420}, {192, 64, 4, &h264_420}}},
};

INSTANTIATE_TEST_SUITE_P(, ClipSourceStream, testing::ValuesIn(streams),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
