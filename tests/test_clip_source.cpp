// SPDX-License-Identifier: MIT
// The clip as the viewer plays it, on small clips that ffmpeg makes here:
// every loop gives each frame as ffmpeg decodes it, however the clip goes
// back to its start, through streams that change their pixel format or size
// part-way, from files and from pipes.
#include "clip_source_fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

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
    pictures,      // pictures numbered one after another: an image sequence
};

// What is done to the joined clip before it is played.
enum class Harm {
    none,
    zeroed,    // the data of one Motion-JPEG frame made zeros: it does not decode
    claimed,   // one Motion-JPEG frame's header claims 1x65535 pixels
    cut,       // the clip cut short before the frame harmed, or for a clip
               // other than an AVI, at half its length
};

struct Stream {
    const char* name;
    const char* extension;
    Joined joined;
    std::vector<Part> parts;
    // What a row that guards a fast path checks, null elsewhere: how the
    // clip goes back to its start, and what decodes its first frame.
    std::optional<Rewound> rewound;
    const char* decoder;
    bool piped = false;    // read from a pipe: one loop, and no going back
    Harm harm = Harm::none;
    int harmed = 0;        // the frame harmed
};

void PrintTo(const Stream& stream, std::ostream* out)
{
    *out << stream.name;
}

// Where the data of the index-th chunk of the first video stream ("00dc")
// starts in an AVI, and its length.
std::pair<std::size_t, std::size_t> avi_chunk(const std::string& data, int index)
{
    std::size_t at = data.find("movi");
    for (int chunk = 0; chunk <= index; chunk++)
        at = data.find("00dc", at + 4);
    const auto* length = reinterpret_cast<const unsigned char*>(data.data() + at + 4);
    return {at + 8, length[0] | length[1] << 8 | length[2] << 16 | static_cast<std::size_t>(length[3]) << 24};
}

void harm(const Stream& stream, const std::string& clip)
{
    std::string data = bytes_of(clip);
    switch (stream.harm) {
    case Harm::none:
        return;
    case Harm::zeroed: {
        const auto [start, length] = avi_chunk(data, stream.harmed);
        data.replace(start, length, std::string(length, '\0'));
        break;
    }
    case Harm::claimed: {
        // The frame header (SOF0): length, precision, then height and width.
        const auto [start, length] = avi_chunk(data, stream.harmed);
        const auto header = data.find("\xff\xc0", start);
        ASSERT_LT(header, start + length);
        data.replace(header + 5, 4, std::string("\xff\xff\x00\x01", 4));
        break;
    }
    case Harm::cut:
        // An AVI cut where a frame begins: a frame cut in two shows what its
        // decoder's buffer held before, which no one decodes alike.
        data.resize(stream.harmed ? avi_chunk(data, stream.harmed).first - 8 : data.size() / 2);
        break;
    }
    write_bytes(clip, data);
}

class ClipSourceStream : public testing::TestWithParam<Stream> {};

TEST_P(ClipSourceStream, GivesEveryFrameAsFFmpegDecodesItEveryLoop)
{
    const Stream& stream = GetParam();
    WorkDirectory work;
    const bool pictures = stream.joined == Joined::pictures;
    const std::string clip = work / (std::string(pictures ? "clip_%03d." : "clip.") + stream.extension).c_str();
    std::vector<cv::Mat> expected;
    std::string listing, joined;
    int start = 0;
    for (std::size_t index = 0; index < stream.parts.size(); index++) {
        const Part& part = stream.parts[index];
        const std::string path = work / ("part" + std::to_string(index) + (pictures ? "_%03d." : ".")
                                         + stream.extension).c_str();
        test_pattern(path, part.width, part.height, start, part.frames, *part.codec);
        // As many frames as ffmpeg decodes of the part it wrote, which may be
        // fewer than it was asked for: FFmpeg 7's MP4 muxer marks the last of
        // a B-frame clip's packets to be discarded.
        const std::vector<cv::Mat> frames = decoded(path, part.width, part.height);
        ASSERT_FALSE(frames.empty());
        // A frame with no room for three panels is passed over.
        if (part.width >= 3)
            expected.insert(expected.end(), frames.begin(), frames.end());
        if (pictures) {
            // ffmpeg numbers the pictures it writes from 1, the sequence here from 0.
            for (int frame = 0; frame < static_cast<int>(frames.size()); frame++) {
                char from[16], to[16];
                std::snprintf(from, sizeof from, "_%03d.", frame + 1);
                std::snprintf(to, sizeof to, "clip_%03d.", start + frame);
                fs::rename(work / ("part" + std::to_string(index) + from + stream.extension).c_str(),
                           work / (to + std::string(stream.extension)).c_str());
            }
        }
        start += static_cast<int>(frames.size());
        listing += "file '" + path + "'\n";
        joined += bytes_of(path);
    }
    if (stream.joined == Joined::bytes) {
        write_bytes(clip, joined);
    } else if (!pictures) {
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
    // A clip of one part is what ffmpeg decodes of it as joined: the concat
    // demuxer's copy of an MP4 keeps no packet's mark to be discarded.
    if (stream.parts.size() == 1 && !pictures)
        expected = decoded(clip, stream.parts[0].width, stream.parts[0].height);
    harm(stream, clip);
    if (stream.harm == Harm::zeroed || stream.harm == Harm::claimed)
        expected.erase(expected.begin() + stream.harmed);
    // What is left of a clip cut short is what ffmpeg decodes of it.
    if (stream.harm == Harm::cut)
        expected = decoded(clip, stream.parts[0].width, stream.parts[0].height);
    ASSERT_FALSE(expected.empty());

    std::string played = clip;
    std::thread writer;
    if (stream.piped) {
        played = work / "pipe";
        ASSERT_EQ(mkfifo(played.c_str(), 0600), 0);
        writer = std::thread([&] { write_bytes(played, bytes_of(clip)); });
    }
    ClipSource source;
    const bool opened = source.open(played);
    if (writer.joinable() && !opened)
        std::ofstream(played, std::ios::binary).close();  // lets the writer go
    ASSERT_TRUE(opened) << source.reason();
    EXPECT_EQ(source.size(), cv::Size(stream.parts[0].width, stream.parts[0].height));
    expect_loop(source, expected, "first loop", stream.decoder);
    if (stream.piped) {
        writer.join();
        EXPECT_FALSE(source.rewind());
        EXPECT_FALSE(source.can_come_back());
        EXPECT_EQ(source.openings(), 1);
        return;
    }
    for (const char* loop : {"second loop", "third loop"}) {
        ASSERT_TRUE(source.rewind());
        if (stream.rewound) {
            EXPECT_EQ(source.rewound(), *stream.rewound);
        }
        expect_loop(source, expected, loop, stream.decoder);
    }
    EXPECT_EQ(source.openings(), source.rewound() == Rewound::by_seek ? 1 : 3);
}

inline const std::string png = "";
inline const std::string vp9 = "-c:v libvpx-vp9 -g 4 -deadline realtime -cpu-used 8 -lossless 1";
inline const std::string mpeg4 = "-c:v mpeg4 -q:v 1 -g 4";
inline const std::string vp9_444 = "-c:v libvpx-vp9 -g 4 -deadline realtime -cpu-used 8 -pix_fmt yuv444p";
inline const std::string hevc_444 = "-c:v libx265 -x265-params log-level=none -g 4 -pix_fmt yuv444p";
// Full range, with no colour matrix said: the range alone tells.
inline const std::string vp9_full = "-c:v libvpx-vp9 -g 4 -deadline realtime -cpu-used 8 -pix_fmt yuv420p"
                                    " -color_range pc";

constexpr Rewound seek = Rewound::by_seek;
constexpr std::nullopt_t either = std::nullopt;  // by a seek or opened afresh
constexpr const char* turbo = "libjpeg-turbo";
constexpr const char* any = nullptr;

// Every row gives every frame as ffmpeg decodes it, every loop, however it
// goes back and whatever decodes it; the first three guard the fast paths.
const Stream streams[] = {
    // guards Motion-JPEG 4:2:0 decoded by libjpeg-turbo, and back by a seek
    {"mjpeg_avi", "avi", Joined::concat, {{192, 64, 8, &mjpeg_420}}, seek, turbo},
    // guards Motion-JPEG 4:4:4 decoded by libjpeg-turbo
    {"mjpeg444_avi", "avi", Joined::concat, {{192, 64, 8, &mjpeg_444}}, seek, turbo},
    // guards H.264 on threads of frames, and an MP4 back by a seek
    {"h264_mp4", "mp4", Joined::concat, {{192, 64, 12, &h264_420}}, seek, "h264"},
    // A transport stream, whose seek misses its first frames: every frame
    // all the same.
    {"h264_ts", "ts", Joined::bytes, {{192, 64, 12, &h264_420}}, either, any},
    {"vp9_full_range", "webm", Joined::concat, {{192, 64, 4, &vp9_full}}, either, any},
    // Streams that change part-way, each frame converted for its own pixel
    // format and size.
    {"mjpeg_444_then_420", "avi", Joined::concat_odml,
     {{480, 96, 3, &mjpeg_444}, {480, 96, 3, &mjpeg_420}}, either, any},
    {"mjpeg_420_then_444", "avi", Joined::concat_odml,
     {{480, 96, 3, &mjpeg_420}, {480, 96, 3, &mjpeg_444}}, either, any},
    {"h264_444_then_420", "ts", Joined::bytes, {{192, 64, 6, &h264_444}, {192, 64, 6, &h264_420}},
     either, any},
    {"h264_shrinks", "ts", Joined::bytes, {{576, 108, 6, &h264_420}, {192, 64, 6, &h264_420}},
     either, any},
    // 4:4:4, converted through planar GBR, whose planes are interleaved.
    {"h264_444_mp4", "mp4", Joined::concat, {{192, 64, 6, &h264_444}}, either, any},
    {"hevc_444_mp4", "mp4", Joined::concat, {{192, 64, 6, &hevc_444}}, either, any},
    {"vp9_444_webm", "webm", Joined::concat, {{192, 64, 4, &vp9_444}}, either, any},
    // Frames of 4 megapixels and more, converted on libswscale's threads.
    {"h264_threaded_conversion", "mp4", Joined::concat, {{2560, 1640, 3, &h264_420}}, either, any},
    {"h264_444_threaded_conversion", "mp4", Joined::concat, {{2560, 1640, 3, &h264_444}}, either,
     any},
    // A width that libswscale's SIMD rows do not divide: 600 pixels.
    {"h264_shrinks_to_600", "ts", Joined::bytes,
     {{960, 240, 6, &h264_420}, {600, 200, 6, &h264_420}}, either, any},
    {"h264_grows", "ts", Joined::bytes,
     {{192, 64, 6, &h264_420}, {576, 108, 6, &h264_420}, {192, 64, 4, &h264_420}}, either, any},
    // Sizes that FFmpeg's parsers do not tell: only the frames do.
    {"vp9_webm_grows", "webm", Joined::concat, {{192, 64, 4, &vp9}, {384, 128, 4, &vp9}}, either,
     any},
    {"mpeg4_avi_shrinks", "avi", Joined::concat, {{384, 128, 4, &mpeg4}, {192, 64, 4, &mpeg4}},
     either, any},
    {"pictures_of_two_sizes", "png", Joined::pictures, {{96, 32, 2, &png}, {192, 64, 2, &png}},
     either, any},
    // Pipes, read once, that change size and pixel format.
    {"pipe_h264_shrinks", "ts", Joined::bytes, {{576, 108, 6, &h264_420}, {192, 64, 6, &h264_420}},
     either, any, true},
    {"pipe_mjpeg_444_then_420", "avi", Joined::concat_odml,
     {{480, 96, 3, &mjpeg_444}, {480, 96, 3, &mjpeg_420}}, either, any, true},
    // Frames that are passed over, and the frames after them shown: a part
    // 1 pixel wide, one frame that does not decode, one whose header claims
    // 1x65535 pixels.
    {"mjpeg_1_pixel_wide_part", "avi", Joined::concat,
     {{192, 64, 3, &mjpeg_444}, {1, 64, 2, &mjpeg_444}, {192, 64, 3, &mjpeg_444}}, either, any},
    {"mjpeg_undecodable_frame", "avi", Joined::concat, {{192, 64, 8, &mjpeg_420}}, either, any,
     false, Harm::zeroed, 4},
    {"mjpeg_claims_1x65535", "avi", Joined::concat, {{192, 64, 8, &mjpeg_420}}, either, any,
     false, Harm::claimed, 3},
    // Cut short: what is left plays, every loop.
    {"mjpeg_avi_cut", "avi", Joined::concat, {{192, 64, 12, &mjpeg_420}}, either, any, false,
     Harm::cut, 6},
    {"h264_mkv_cut", "mkv", Joined::concat, {{192, 64, 24, &h264_420}}, either, any, false,
     Harm::cut},
};

INSTANTIATE_TEST_SUITE_P(, ClipSourceStream, testing::ValuesIn(streams),
                         [](const auto& info) { return std::string(info.param.name); });

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// H.264 with one key frame and 200 frames of noise after it, 24 MB in all:
// the reader holds no packet that the decoder is done with, so the memory
// it takes stays what the first frames took.
TEST(ClipSourceMemory, FlatOverAClipWithASingleKeyFrame)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory aside";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory aside";
#endif
#endif
    WorkDirectory work;
    const std::string clip = work / "noise.mp4";
    ffmpeg("-f lavfi -i \"nullsrc=s=320x240:r=25,geq=lum='random(1)*255':cb=128:cr=128\""
           " -frames:v 200 -c:v libx264 -qp 0 -preset ultrafast -g 1000 -keyint_min 1000"
           " -sc_threshold 0 -pix_fmt yuv420p '" + clip + "'");
    ASSERT_GT(fs::file_size(clip), 20u << 20);
    ClipSource source;
    ASSERT_TRUE(source.open(clip));
    cv::Mat frame;
    int frames = 0;
    long early = 0;
    for (; source.read(frame); frames++) {
        if (frames == 30)
            early = resident_kib();
    }
    EXPECT_EQ(frames, 200);
    EXPECT_STREQ(source.decoder(), "h264");
    EXPECT_LT(resident_kib() - early, 4 << 10) << "KiB grown from frame 30 to the end";
}

} // namespace
