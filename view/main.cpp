#include "console.hpp"
#include "panel_composite.hpp"

#include <opencv2/highgui.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <filesystem>

namespace {

constexpr int key_wait_ms = 40;
constexpr int esc = 27;
constexpr const char* input_window = "rgb";
constexpr const char* composite_window = "enc";

// Opening a pipe waits for a writer, and what it held is gone once read.
bool can_reopen(const char* path)
{
    std::error_code error;
    return std::filesystem::status(path, error).type() != std::filesystem::file_type::fifo;
}

bool open_clip(cv::VideoCapture& capture, const char* path)
{
    try {
        return capture.open(path) && capture.isOpened();
    } catch (const cv::Exception&) {
        return false;
    }
}

// A reported size, truncated toward zero; 0 when it is not a number that fits.
int reported(const cv::VideoCapture& capture, int property)
{
    const double value = capture.get(property);
    return value > -1 && value < 2147483648.0 ? static_cast<int>(value) : 0;
}

bool read_frame(cv::VideoCapture& capture, cv::Mat& frame)
{
    try {
        return capture.read(frame) && !frame.empty();
    } catch (const cv::Exception&) {
        return false;
    }
}

// Empty when a reported size is too large to hold.
cv::Mat make_composite(int b, int c)
{
    try {
        return cv::Mat(c, b, CV_8UC3);
    } catch (const std::exception&) {
        return cv::Mat();
    }
}

// A window that the user closed reads as not visible until it is shown again.
bool windows_open()
{
    return cv::getWindowProperty(input_window, cv::WND_PROP_VISIBLE) > 0
        && cv::getWindowProperty(composite_window, cv::WND_PROP_VISIBLE) > 0;
}

} // namespace

int main(int argc, char** argv)
{
    /* arguments */
    if (argc != 2) {
        std::fputs("usage: trimosa_view CLIP\n", stderr);
        return 2;
    }
    const char* path = argv[1];
    quiet_libraries();
    if (!display_available()) {
        say("trimosa_view: no display to show the windows on\n");
        return 1;
    }
    say("[%s]\n", path);

    /* open */
    cv::VideoCapture capture;
    cv::Mat frame;
    const bool opened = open_clip(capture, path);
    // The reported size is read once, width first, and sizes the composite.
    const int b = opened ? reported(capture, cv::CAP_PROP_FRAME_WIDTH) / 3 : 0;
    const int c = opened ? reported(capture, cv::CAP_PROP_FRAME_HEIGHT) : 0;
    cv::Mat composite;
    if (b >= 1 && c >= 1 && read_frame(capture, frame))
        composite = make_composite(b, c);
    if (composite.empty()) {
        say("[%s] : Can't load .\n", path);
        return 1;
    }
    const bool rewindable = can_reopen(path);

    /* play */
    int counter = 0;
    bool playing = true;
    for (;;) {
        if (playing) {
            cv::imshow(input_window, frame);
            compose_panels(frame, composite, b, c);
            cv::imshow(composite_window, composite);
            say("\rframe: %05d", counter);
            counter++;
        }
        const int key = cv::waitKeyEx(key_wait_ms);
        if ((key & 0xff) == esc || !windows_open())
            break;
        if (!playing || read_frame(capture, frame))
            continue;
        // The end of the clip. Seeking to frame 0 misses the first frames of
        // some formats, so the clip is opened afresh; one that cannot be read
        // again leaves its last frame on show.
        if (rewindable && open_clip(capture, path) && read_frame(capture, frame))
            counter = 0;
        else
            playing = false;
    }

    /* clean up */
    capture.release();
    return output_written() ? 0 : 1;
}
