// The clip as the viewer plays it, on small clips that ffmpeg makes here:
// every loop gives each frame as ffmpeg decodes it, however the clip goes
// back to its start, through streams that change their pixel format or size
// part-way and clips that are replaced, rewritten or gone for a while.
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

namespace {

namespace fs = std::filesystem;

// The library's decoding and conversion against ffmpeg's: about 66 dB and
// more, where one frame of the test pattern against the next is 40 to 42 dB.
constexpr double psnr_floor = 50;

void ffmpeg(const std::string& arguments)
{
    const std::string command = "ffmpeg -nostdin -v error -y " + arguments + " </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

const std::string mjpeg_420 = "-c:v mjpeg -q:v 3 -pix_fmt yuvj420p";
const std::string mjpeg_444 = "-c:v mjpeg -q:v 3 -pix_fmt yuvj444p";
const std::string h264_420 = "-c:v libx264 -bf 2 -g 4 -pix_fmt yuv420p";
const std::string h264_444 = "-c:v libx264 -bf 2 -g 4 -pix_fmt yuv444p";

// count frames of ffmpeg's moving test pattern, from frame start on.
void test_pattern(const std::string& path, int width, int height, int start, int count,
                  const std::string& codec)
{
    ffmpeg("-f lavfi -i testsrc=size=" + std::to_string(width) + "x" + std::to_string(height)
           + ":rate=25 -vf trim=start_frame=" + std::to_string(start) + ",setpts=PTS-STARTPTS"
           + " -frames:v " + std::to_string(count) + " " + codec + " '" + path + "'");
}

// Every frame of a clip as ffmpeg decodes it to BGR at the size given.
std::vector<cv::Mat> decoded(const std::string& path, int width, int height)
{
    const std::string raw = path + ".bgr";
    ffmpeg("-i '" + path + "' -f rawvideo -pix_fmt bgr24 '" + raw + "'");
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

std::string bytes_of(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

void write_bytes(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Checks one loop of the clip against the frames expected, and returns the
// number of frames it gave.
void expect_loop(ClipSource& clip, const std::vector<cv::Mat>& expected, const char* loop)
{
    SCOPED_TRACE(loop);
    std::size_t index = 0;
    for (cv::Mat frame; clip.read(frame); index++) {
        ASSERT_LT(index, expected.size()) << "more frames than ffmpeg decodes";
        ASSERT_EQ(frame.size(), expected[index].size()) << "frame " << index;
        ASSERT_EQ(frame.type(), CV_8UC3) << "frame " << index;
        ASSERT_GT(cv::PSNR(frame, expected[index]), psnr_floor) << "frame " << index;
    }
    EXPECT_EQ(index, expected.size());
}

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

class clip_source : public testing::TestWithParam<Stream> {};

TEST_P(clip_source, gives_every_frame_as_ffmpeg_decodes_it_every_loop)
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
    // Streams that change part-way, which the library's capture would
    // convert with the converter made for their first frame.
    {"mjpeg_444_then_420", "avi", Joined::concat_odml,
     {{480, 96, 3, &mjpeg_444}, {480, 96, 3, &mjpeg_420}}},
    {"mjpeg_420_then_444", "avi", Joined::concat_odml,
     {{480, 96, 3, &mjpeg_420}, {480, 96, 3, &mjpeg_444}}},
    {"h264_444_then_420", "ts", Joined::bytes, {{192, 64, 6, &h264_444}, {192, 64, 6, &h264_420}}},
    {"h264_shrinks", "ts", Joined::bytes, {{576, 108, 6, &h264_420}, {192, 64, 6, &h264_420}}},
    {"h264_grows", "ts", Joined::bytes,
     {{192, 64, 6, &h264_420}, {576, 108, 6, &h264_420}, {192, 64, 4, &h264_420}}},
};

INSTANTIATE_TEST_SUITE_P(, clip_source, testing::ValuesIn(streams),
                         [](const auto& info) { return std::string(info.param.name); });

// A clip that another file takes the place of, that is written over in
// place, or that is gone for a while and put back: every end of the clip
// asks for the file that its name has then.
class clip_source_file : public testing::Test {
protected:
    void SetUp() override
    {
        test_pattern(old_clip, 192, 64, 0, 8, mjpeg_420);
        test_pattern(new_clip, 192, 64, 40, 5, mjpeg_420);
        old_frames = decoded(old_clip, 192, 64);
        new_frames = decoded(new_clip, 192, 64);
        ASSERT_EQ(old_frames.size(), 8u);
        ASSERT_EQ(new_frames.size(), 5u);
        ASSERT_TRUE(source.open(old_clip));
        expect_loop(source, old_frames, "the first clip");
    }

    WorkDirectory work;
    const std::string old_clip = work / "clip.avi";
    const std::string new_clip = work / "new.avi";
    std::vector<cv::Mat> old_frames, new_frames;
    ClipSource source;
};

TEST_F(clip_source_file, replaced_by_another)
{
    fs::rename(new_clip, old_clip);
    ASSERT_TRUE(source.rewind());
    expect_loop(source, new_frames, "the clip that took its name");
}

TEST_F(clip_source_file, written_over_in_place)
{
    struct stat before;
    ASSERT_EQ(stat(old_clip.c_str(), &before), 0);
    write_bytes(old_clip, bytes_of(new_clip));
    struct stat after;
    ASSERT_EQ(stat(old_clip.c_str(), &after), 0);
    ASSERT_EQ(before.st_ino, after.st_ino);
    ASSERT_TRUE(source.rewind());
    expect_loop(source, new_frames, "the clip written over it");
}

TEST_F(clip_source_file, gone_for_a_while)
{
    const std::string kept = work / "kept.avi";
    fs::rename(old_clip, kept);
    EXPECT_FALSE(source.rewind());
    EXPECT_TRUE(source.can_come_back());
    // Half written: an AVI without its index yet, cut short.
    const std::string whole = bytes_of(kept);
    write_bytes(old_clip, whole.substr(0, 200));
    EXPECT_FALSE(source.rewind());
    EXPECT_TRUE(source.can_come_back());
    fs::rename(kept, old_clip);
    ASSERT_TRUE(source.rewind());
    expect_loop(source, old_frames, "the clip put back");
}

} // namespace
