// SPDX-License-Identifier: MIT
// Runs trimosa_clip on pictures made here and reads its clip back through
// both of OpenCV's capture back ends that open Motion-JPEG AVIs; the clip's
// quality against the same picture's clips at the qualities it is chosen
// from.
#include "still_clip.hpp"
#include "work_directory.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The status of trimosa_clip run on picture in directory, with no display.
int run_clip(const fs::path& directory, const std::string& picture)
{
    const std::string command = "cd '" + directory.string()
        + "' && env -u DISPLAY -u WAYLAND_DISPLAY '" TRIMOSA_CLIP "' '" + picture
        + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gradients and a disc: detail that JPEG keeps well at every size. The
// gradients are shallow in tiny pictures too, where every pixel shares its
// subsampled colour with its neighbours.
cv::Mat smooth_picture(int width, int height)
{
    const int across = std::max(width, 64), down = std::max(height, 64);
    cv::Mat picture(height, width, CV_8UC3);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(
                static_cast<uchar>(40 + 170 * x / across), static_cast<uchar>(200 - 150 * y / down),
                static_cast<uchar>(90 + 60 * (x + y) / (across + down)));
    if (std::min(width, height) >= 8)
        cv::circle(picture, {width / 2, height / 2}, std::min(width, height) / 4,
                   {30, 220, 240}, cv::FILLED, cv::LINE_AA);
    return picture;
}

// The gradients and disc with a grain of the given standard deviation, in
// levels of 0 to 255.
cv::Mat grainy_picture(int width, int height, double grain)
{
    cv::Mat picture;
    smooth_picture(width, height).convertTo(picture, CV_32FC3);
    cv::Mat noise(height, width, CV_32FC3);
    cv::RNG(1).fill(noise, cv::RNG::NORMAL, 0, grain);
    cv::Mat grainy;
    cv::Mat(picture + noise).convertTo(grainy, CV_8UC3);
    return grainy;
}

// A photo of a smooth scene, with the faint grain that a camera's sensor
// leaves.
cv::Mat photo_picture(int width, int height)
{
    return grainy_picture(width, height, 0.3);
}

// Floyd-Steinberg dithering of a colour gradient to six levels a channel,
// as a palette picture holds it: every pixel differs from its neighbours in
// every channel, the detail that subsampled colour loses.
cv::Mat dithered_picture(int width, int height)
{
    cv::Mat wanted(height, width, CV_32FC3);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            wanted.at<cv::Vec3f>(y, x) = cv::Vec3f(255.f * x / width, 255.f * y / height,
                                                   127.5f + 127.f * std::sin(0.05f * x + 0.03f * y));
    cv::Mat picture(height, width, CV_8UC3);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int c = 0; c < 3; c++) {
                const float value = std::clamp(wanted.at<cv::Vec3f>(y, x)[c], 0.f, 255.f);
                const int level = static_cast<int>(std::lround(value / 51)) * 51;
                picture.at<cv::Vec3b>(y, x)[c] = static_cast<uchar>(level);
                const float error = value - static_cast<float>(level);
                if (x + 1 < width)
                    wanted.at<cv::Vec3f>(y, x + 1)[c] += error * 7 / 16;
                if (y + 1 < height) {
                    if (x > 0)
                        wanted.at<cv::Vec3f>(y + 1, x - 1)[c] += error * 3 / 16;
                    wanted.at<cv::Vec3f>(y + 1, x)[c] += error * 5 / 16;
                    if (x + 1 < width)
                        wanted.at<cv::Vec3f>(y + 1, x + 1)[c] += error / 16;
                }
            }
    return picture;
}

// Pixels of saturated colours side by side, row after row: a red and a blue
// pixel at 2x1.
cv::Mat colour_cells(int width, int height)
{
    static const cv::Vec3b colours[] = {
        {0, 0, 255}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0}, {255, 0, 255},
        {0, 255, 255}, {0, 0, 0}, {255, 255, 255}, {0, 128, 255}, {255, 128, 0},
        {128, 0, 255}, {0, 255, 128}, {64, 64, 192}, {192, 64, 64}, {128, 128, 128},
    };
    cv::Mat picture(height, width, CV_8UC3);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            picture.at<cv::Vec3b>(y, x) = colours[(y * width + x) % std::size(colours)];
    return picture;
}

enum class Kind { smooth, grey, dithered, cells, photo, grainy, one_colour, black };

cv::Mat make_picture(Kind kind, int width, int height)
{
    switch (kind) {
    case Kind::smooth:
        return smooth_picture(width, height);
    case Kind::grey: {
        cv::Mat grey;
        cv::cvtColor(smooth_picture(width, height), grey, cv::COLOR_BGR2GRAY);
        return grey;
    }
    case Kind::dithered:
        return dithered_picture(width, height);
    case Kind::cells:
        return colour_cells(width, height);
    case Kind::photo:
        return photo_picture(width, height);
    case Kind::grainy:
        return grainy_picture(width, height, 8);
    case Kind::one_colour:
        return cv::Mat(height, width, CV_8UC3, cv::Scalar(40, 120, 200));
    case Kind::black:
        break;
    }
    return cv::Mat::zeros(height, width, CV_8UC3);
}

// trimosa_clip run on the picture, saved as picture.png in the work folder.
void write_clip(const WorkDirectory& work, const cv::Mat& picture)
{
    ASSERT_TRUE(cv::imwrite(work / "picture.png", picture));
    ASSERT_EQ(run_clip(work.path, "picture.png"), 0);
}

// The clip that the writer would make of the picture at quality, written to
// path.
void clip_at_quality(const cv::Mat& picture, int quality, const std::string& path)
{
    cv::Mat colour = picture;
    if (picture.channels() == 1)
        cv::cvtColor(picture, colour, cv::COLOR_GRAY2BGR);
    const std::vector<unsigned char> jpeg
        = encode_jpeg({colour.data, colour.cols, colour.rows, colour.step}, quality);
    ASSERT_FALSE(jpeg.empty());
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    EXPECT_TRUE(write_still_clip(file, jpeg, colour.cols, colour.rows, 150, 30,
                                 [](int) { return true; }));
    close(file);
}

std::string file_bytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The PSNR of each of blue, green and red of the clip's first frame against
// the picture, read through backend.
std::array<double, 3> first_frame_psnr(const std::string& clip, int backend,
                                       const cv::Mat& picture)
{
    cv::VideoCapture capture(clip, backend);
    cv::Mat frame;
    std::array<double, 3> psnr{};
    if (!capture.read(frame) || frame.size() != picture.size()) {
        ADD_FAILURE() << clip << " gives no first frame of the picture's size";
        return psnr;
    }
    cv::Mat got[3], wanted[3];
    cv::split(frame, got);
    cv::split(picture, wanted);
    for (int channel = 0; channel < 3; channel++)
        psnr[channel] = cv::PSNR(got[channel], wanted[channel]);
    return psnr;
}

struct Picture {
    const char* name;
    int width;
    int height;
    Kind kind;
    double floor;  // the least PSNR of each of blue, green and red, in dB
};

void PrintTo(const Picture& picture, std::ostream* out)
{
    *out << picture.name << " " << picture.width << "x" << picture.height;
}

class Writer : public testing::TestWithParam<Picture> {};

TEST_P(Writer, Gives150FramesOfThePictureAt30Fps)
{
    const Picture& shape = GetParam();
    WorkDirectory work;
    const bool grey = shape.kind == Kind::grey;
    const cv::Mat picture = make_picture(shape.kind, shape.width, shape.height);
    write_clip(work, picture);
    if (HasFatalFailure())
        return;
    cv::Mat expected = picture;
    if (grey)
        cv::cvtColor(picture, expected, cv::COLOR_GRAY2BGR);
    cv::Mat wanted[3];
    cv::split(expected, wanted);

    for (const auto backend : {cv::CAP_FFMPEG, cv::CAP_OPENCV_MJPEG}) {
        SCOPED_TRACE(backend == cv::CAP_FFMPEG ? "FFmpeg" : "built-in Motion-JPEG");
        cv::VideoCapture capture((work.path / "test.avi").string(), backend);
        ASSERT_TRUE(capture.isOpened());
        EXPECT_EQ(capture.get(cv::CAP_PROP_FPS), 30);
        EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_COUNT), 150);
        int frames = 0;
        for (cv::Mat frame; capture.read(frame); frames++) {
            ASSERT_EQ(frame.size(), picture.size()) << "frame " << frames;
            ASSERT_EQ(frame.type(), CV_8UC3) << "frame " << frames;
            cv::Mat channels[3];
            cv::split(frame, channels);
            for (int channel = 0; channel < 3; channel++)
                ASSERT_GE(cv::PSNR(channels[channel], wanted[channel]), shape.floor)
                    << "BGR"[channel] << " in frame " << frames;
            if (grey) {
                ASSERT_EQ(cv::norm(channels[0], channels[1], cv::NORM_INF), 0) << "frame " << frames;
                ASSERT_EQ(cv::norm(channels[0], channels[2], cv::NORM_INF), 0) << "frame " << frames;
            }
        }
        EXPECT_EQ(frames, 150);
    }
}

const Picture pictures[] = {
    {"vga", 640, 480, Kind::smooth, 40},
    {"grey", 320, 240, Kind::grey, 40},
    // sizes that OpenCV's own writer would round down or refuse
    {"one_pixel", 1, 1, Kind::smooth, 40},
    {"three_by_one", 3, 1, Kind::smooth, 40},
    {"odd", 321, 241, Kind::smooth, 40},
    // colour that changes from pixel to pixel, kept in every channel
    {"dithered", 320, 240, Kind::dithered, 38},
    {"two_by_one", 2, 1, Kind::cells, 45},
    {"five_by_three", 5, 3, Kind::cells, 45},
    // a photo, at the quality that keeps its fidelity
    {"photo", 1920, 1080, Kind::photo, 48},
};

INSTANTIATE_TEST_SUITE_P(, Writer, testing::ValuesIn(pictures),
                         [](const auto& info) { return std::string(info.param.name); });

// The reason that a clip failed is its own: a failed write's error is not
// told again for a later clip that fails in FFmpeg or is given up, nor for
// one written in full.
TEST(WriterFailure, TellsTheSystemErrorOfItsOwnWritesAlone)
{
    const cv::Mat picture = smooth_picture(64, 48);
    const std::vector<unsigned char> jpeg
        = encode_jpeg({picture.data, picture.cols, picture.rows, picture.step}, 95);
    ASSERT_FALSE(jpeg.empty());
    const auto go_on = [](int) { return true; };
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_FALSE(write_still_clip(full, jpeg, picture.cols, picture.rows, 150, 30, go_on));
    close(full);
    EXPECT_EQ(still_clip_system_error(), ENOSPC);

    WorkDirectory work;
    const std::string path = (work.path / "clip.avi").string();
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const std::vector<unsigned char> not_a_jpeg(100, 0x55);
    EXPECT_FALSE(write_still_clip(file, not_a_jpeg, picture.cols, picture.rows, 150, 30, go_on));
    EXPECT_EQ(still_clip_system_error(), 0);
    int frames = 0;
    EXPECT_FALSE(write_still_clip(file, jpeg, picture.cols, picture.rows, 150, 30,
                                  [&](int) { return ++frames < 3; }));
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(still_clip_system_error(), 0);
    ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
    EXPECT_TRUE(write_still_clip(file, jpeg, picture.cols, picture.rows, 150, 30, go_on));
    EXPECT_EQ(still_clip_system_error(), 0);
    close(file);
}

// A photo of a smooth scene loses nothing at quality 95 that quality 100
// keeps (its 8-bit colour, rounded and back, loses more), at a fraction of
// the size.
TEST(WriterQuality, MakesAPhotoSmallerAtTheFidelityOfQuality100)
{
    WorkDirectory work;
    const cv::Mat picture = photo_picture(1920, 1080);
    write_clip(work, picture);
    clip_at_quality(picture, 100, work / "best.avi");
    if (HasFatalFailure())
        return;
    EXPECT_LE(fs::file_size(work / "test.avi"), 0.4 * fs::file_size(work / "best.avi"));
    for (const auto backend : {cv::CAP_FFMPEG, cv::CAP_OPENCV_MJPEG}) {
        SCOPED_TRACE(backend == cv::CAP_FFMPEG ? "FFmpeg" : "built-in Motion-JPEG");
        const auto got = first_frame_psnr(work / "test.avi", backend, picture);
        const auto best = first_frame_psnr(work / "best.avi", backend, picture);
        for (int channel = 0; channel < 3; channel++) {
            EXPECT_GE(got[channel], best[channel] - 1) << "BGR"[channel];
            EXPECT_GE(got[channel], 48) << "BGR"[channel];
        }
    }
}

struct Choice {
    const char* name;
    int width;
    int height;
    Kind kind;
    int quality;  // the one the clip is made at
};

void PrintTo(const Choice& choice, std::ostream* out)
{
    *out << choice.name << " " << choice.width << "x" << choice.height;
}

class WriterQualityOf : public testing::TestWithParam<Choice> {};

TEST_P(WriterQualityOf, IsTheLowestThatKeepsItsFidelity)
{
    const Choice& choice = GetParam();
    WorkDirectory work;
    const cv::Mat picture = make_picture(choice.kind, choice.width, choice.height);
    write_clip(work, picture);
    clip_at_quality(picture, choice.quality, work / "expected.avi");
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(file_bytes(work / "test.avi") == file_bytes(work / "expected.avi"))
        << "not the clip at quality " << choice.quality;
}

const Choice choices[] = {
    // back exactly at every quality (an infinite PSNR), or off by the same
    // rounding of its colour
    {"black", 64, 48, Kind::black, 95},
    {"one_colour", 64, 48, Kind::one_colour, 95},
    // 95 loses 10 dB in blue; 98 gives back what 100 does
    {"two_by_one", 2, 1, Kind::cells, 98},
    // grain that only 100 keeps, and grey, which no colour rounding blurs:
    // 63 dB at 100, 59 at 98
    {"grainy", 640, 480, Kind::grainy, 100},
    {"grey", 320, 240, Kind::grey, 100},
};

INSTANTIATE_TEST_SUITE_P(, WriterQualityOf, testing::ValuesIn(choices),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
