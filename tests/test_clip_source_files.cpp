// SPDX-License-Identifier: MIT
// The clip as the viewer plays it, when its file is replaced, written over
// or gone for a while. Here OpenCV's capture is asked to open files
// that it cannot read, and it tries the camera drivers on them, which keep
// memory that they never free (see cmake/sanitizer_options.cpp): these run
// without the leak check.
#include "clip_source_fixtures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace clip_test;

// How the clip is named, and what it holds: a clip of several frames, or
// a still picture, which is decoded once while it is not changed.
struct Named {
    const char* prefix;     // "" or "file:"
    const char* extension;
    int frames, new_frames;
};

void PrintTo(const Named& named, std::ostream* out)
{
    *out << named.prefix << named.extension;
}

// A clip that another file takes the place of, that is written over in
// place, or that is gone for a while and put back: every end of the clip
// asks for the file that its name has then, whether it is named by its path
// or by an address of FFmpeg's file protocol (file:/tmp/.../clip.avi).
class ClipSourceFile : public testing::TestWithParam<Named> {
protected:
    void SetUp() override
    {
        const Named& named = GetParam();
        const std::string& codec = named.frames > 1 ? mjpeg_420 : still;
        test_pattern(old_clip, 192, 64, 0, named.frames, codec);
        test_pattern(new_clip, 192, 64, 40, named.new_frames, codec);
        old_frames = decoded(old_clip, 192, 64);
        new_frames = decoded(new_clip, 192, 64);
        ASSERT_EQ(old_frames.size(), static_cast<std::size_t>(named.frames));
        ASSERT_EQ(new_frames.size(), static_cast<std::size_t>(named.new_frames));
        ASSERT_TRUE(source.open(named.prefix + old_clip));
        expect_loop(source, old_frames, "the first clip");
    }

    inline static const std::string still = "-update 1";
    WorkDirectory work;
    const std::string old_clip = work / ("clip." + std::string(GetParam().extension)).c_str();
    const std::string new_clip = work / ("new." + std::string(GetParam().extension)).c_str();
    std::vector<cv::Mat> old_frames, new_frames;
    ClipSource source;
};

// Unchanged, a clip goes back to its start by a seek, and a still picture
// keeps its one frame, decoded once, however many loops it plays.
TEST_P(ClipSourceFile, UnchangedIsOpenedOnce)
{
    const bool still = GetParam().frames == 1;
    for (const char* loop : {"second loop", "third loop"}) {
        ASSERT_TRUE(source.rewind());
        EXPECT_EQ(source.rewound(), still ? Rewound::kept : Rewound::by_seek);
        expect_loop(source, old_frames, loop);
    }
    EXPECT_EQ(source.openings(), 1);
    ASSERT_TRUE(source.rewind());
    cv::Mat frame;
    ASSERT_TRUE(source.read(frame));
    EXPECT_EQ(source.again(), still);
    // A change of permissions counts as a change, as it does for a seek.
    ASSERT_EQ(chmod(old_clip.c_str(), 0640), 0);
    while (source.read(frame)) {
    }
    ASSERT_TRUE(source.rewind());
    EXPECT_EQ(source.rewound(), Rewound::by_opening);
    expect_loop(source, old_frames, "after chmod");
    EXPECT_EQ(source.openings(), 2);
}

TEST_P(ClipSourceFile, ReplacedByAnother)
{
    fs::rename(new_clip, old_clip);
    ASSERT_TRUE(source.rewind());
    expect_loop(source, new_frames, "the clip that took its name");
}

TEST_P(ClipSourceFile, WrittenOverInPlace)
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

TEST_P(ClipSourceFile, GoneForAWhile)
{
    const std::string kept = work / "kept.avi";
    fs::rename(old_clip, kept);
    EXPECT_FALSE(source.rewind());
    EXPECT_TRUE(source.can_come_back());
    // Half written: an AVI without its index yet, cut short, or a picture
    // without its end, which opens but gives no frame.
    const std::string whole = bytes_of(kept);
    write_bytes(old_clip, whole.substr(0, 200));
    cv::Mat frame;
    EXPECT_FALSE(GetParam().frames > 1 ? source.rewind() : source.rewind() && source.read(frame));
    EXPECT_TRUE(source.can_come_back());
    fs::rename(kept, old_clip);
    ASSERT_TRUE(source.rewind());
    expect_loop(source, old_frames, "the clip put back");
}

INSTANTIATE_TEST_SUITE_P(, ClipSourceFile,
                         testing::Values(Named{"", "avi", 8, 5}, Named{"file:", "avi", 8, 5},
                                         Named{"", "png", 1, 1}, Named{"", "jpg", 1, 1}),
                         [](const auto& info) {
                             return std::string(*info.param.prefix ? "FileAddress" : "Path")
                                 + (info.param.frames == 1 ? std::string("Still_") + info.param.extension : "");
                         });

// What a name is, decided once for the reader, which opens it, and the
// source, which watches its file.
TEST(ClipName, TellsFilesAddressesAndFFmpegsNamesApart)
{
    WorkDirectory work;
    const std::string clip = work / "10:30.avi", missing = work / "clip.avi";
    write_bytes(clip, "not a clip");
    using Kind = ClipName::Kind;
    const struct {
        std::string path;
        Kind kind;
        std::string file;
        int absent;
    } rows[] = {
        {clip, Kind::file, clip, 0},  // a file, whatever it looks like
        {"udp://127.0.0.1:1234", Kind::network, "", 0},
        {"rtp+x.y-z://host", Kind::network, "", 0},
        {"file:" + clip, Kind::ffmpeg, clip, ENOENT},
        {"file://" + missing, Kind::ffmpeg, "//" + missing, ENOENT},
        {work / "clip_%03d.png", Kind::ffmpeg, work / "clip_%03d.png", ENOENT},
        {"1udp://host", Kind::ffmpeg, "1udp://host", ENOENT},  // a scheme starts with a letter
        {"://host", Kind::ffmpeg, "://host", ENOENT},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const ClipName name = clip_name(row.path);
        EXPECT_EQ(name.kind, row.kind);
        EXPECT_EQ(name.file, row.file);
        EXPECT_EQ(name.absent, row.absent);
    }
}

} // namespace
