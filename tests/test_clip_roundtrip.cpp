// Runs trimosa_clip on pictures made here and reads its clip back through
// both of the library's capture back ends that open Motion-JPEG AVIs.
#include "work_directory.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr double psnr_floor = 35;  // JPEG at quality 95 on smooth pictures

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

struct Picture {
    const char* name;
    int width;
    int height;
    bool grey;
};

void PrintTo(const Picture& picture, std::ostream* out)
{
    *out << picture.name << " " << picture.width << "x" << picture.height;
}

class writer : public testing::TestWithParam<Picture> {};

TEST_P(writer, gives_150_frames_of_the_picture_at_30_fps)
{
    const Picture& shape = GetParam();
    WorkDirectory work;
    cv::Mat picture = smooth_picture(shape.width, shape.height);
    if (shape.grey)
        cv::cvtColor(picture, picture, cv::COLOR_BGR2GRAY);
    ASSERT_TRUE(cv::imwrite((work.path / "picture.png").string(), picture));
    ASSERT_EQ(run_clip(work.path, "picture.png"), 0);
    cv::Mat expected = picture;
    if (shape.grey)
        cv::cvtColor(picture, expected, cv::COLOR_GRAY2BGR);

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
            ASSERT_GT(cv::PSNR(frame, expected), psnr_floor) << "frame " << frames;
            if (shape.grey) {
                cv::Mat channels[3];
                cv::split(frame, channels);
                ASSERT_EQ(cv::norm(channels[0], channels[1], cv::NORM_INF), 0) << "frame " << frames;
                ASSERT_EQ(cv::norm(channels[0], channels[2], cv::NORM_INF), 0) << "frame " << frames;
            }
        }
        EXPECT_EQ(frames, 150);
    }
}

const Picture pictures[] = {
    {"vga", 640, 480, false},
    {"grey", 320, 240, true},
    // sizes that the library's own writer would round down or refuse
    {"one_pixel", 1, 1, false},
    {"three_by_one", 3, 1, false},
    {"odd", 321, 241, false},
};

INSTANTIATE_TEST_SUITE_P(, writer, testing::ValuesIn(pictures),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
