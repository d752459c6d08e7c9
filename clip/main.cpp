#include "console.hpp"
#include "pending_file.hpp"
#include "still_clip.hpp"

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr int frame_count = 150;
constexpr int frames_per_second = 30;
constexpr int jpeg_quality = 95;
constexpr const char* clip_name = "test.avi";
constexpr const char* window_name = "rgb";

cv::Mat load_picture(const char* path)
{
    try {
        return cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return cv::Mat();
    }
}

// All 150 frames are this one picture, so it is encoded once.
std::vector<uchar> encode_picture(const cv::Mat& picture)
{
    std::vector<uchar> jpeg;
    try {
        if (!cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_QUALITY, jpeg_quality}))
            jpeg.clear();
    } catch (const cv::Exception&) {
        jpeg.clear();
    }
    return jpeg;
}

} // namespace

int main(int argc, char** argv)
{
    /* arguments */
    if (argc != 2) {
        std::fputs("usage: trimosa_clip PICTURE\n", stderr);
        return 2;
    }
    const char* path = argv[1];
    quiet_libraries();
    av_log_set_level(AV_LOG_QUIET);

    /* load */
    const cv::Mat picture = load_picture(path);
    if (picture.empty()) {
        say("[%s] : Can't load .\n", path);
        return 1;
    }
    if (display_available()) {
        cv::imshow(window_name, picture);
        cv::pollKey();  // draws the picture; the writer never waits for a key
    }

    /* write */
    int written = 0;
    const std::vector<uchar> jpeg = encode_picture(picture);
    PendingFile clip(clip_name);
    const bool complete = !jpeg.empty() && clip.created()
        && write_still_clip(clip.path(), jpeg, picture.cols, picture.rows, frame_count,
                            frames_per_second, [&](int index) {
                                say("\r%05d", index);
                                written++;
                            })
        && clip.commit();
    if (!complete) {
        say("%s[%s] : Can't write .\n", written ? "\n" : "", clip_name);
        return 1;
    }
    say("\nend.\n");
    return output_written() ? 0 : 1;
}
