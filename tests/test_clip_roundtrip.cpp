// SPDX-License-Identifier: MIT
// Runs trimosa_clip on pictures made here and reads its clip back through
// both of OpenCV's capture back ends that open Motion-JPEG AVIs.
#include "work_directory.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <string>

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

enum class Kind { smooth, grey, dithered, cells };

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
    cv::Mat picture = shape.kind == Kind::dithered ? dithered_picture(shape.width, shape.height)
        : shape.kind == Kind::cells ? colour_cells(shape.width, shape.height)
        : smooth_picture(shape.width, shape.height);
    if (grey)
        cv::cvtColor(picture, picture, cv::COLOR_BGR2GRAY);
    ASSERT_TRUE(cv::imwrite((work.path / "picture.png").string(), picture));
    ASSERT_EQ(run_clip(work.path, "picture.png"), 0);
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
};

INSTANTIATE_TEST_SUITE_P(, Writer, testing::ValuesIn(pictures),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
