#include "console.hpp"
#include "options.hpp"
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

constexpr ProgramHelp help = {
    "trimosa_view", "usage: trimosa_view CLIP",
    "Plays CLIP in an endless loop: each frame in window \"rgb\", the colour picture\n"
    "composed from its three panels (left to red, middle to green, right to blue)\n"
    "in window \"enc\", and a frame counter on standard output.\n"
    "\n"
    "Keys:\n"
    "  Esc  ends the viewer; every other key is ignored\n"
    "\n"
    "Exit status:\n"
    "  0  ended by Esc or by closing a window\n"
    "  1  the clip cannot be played, there is no display, or standard output could\n"
    "     not be written\n"
    "  2  not exactly one argument; the usage line goes to standard error\n"
    "\n"
    "trimosa_view --version prints the version. A clip named --help or --version\n"
    "is given as ./--help or ./--version. See trimosa_view(1).\n"};

// Opening a pipe waits for a writer, and what it held is gone once read.
bool can_reopen(const char* path)
{
    std::error_code error;
    return std::filesystem::status(path, error).type() != std::filesystem::file_type::fifo;
}

bool open_clip(cv::VideoCapture& capture, const char* path, int reader)
{
    try {
        return capture.open(path, reader) && capture.isOpened();
    } catch (const cv::Exception&) {
        return false;
    }
}

constexpr int four_cc(char a, char b, char c, char d)
{
    return a | b << 8 | c << 16 | d << 24;
}

// Opens the clip with the library's first choice of reader, and tells which
// reader to open it with again. Motion-JPEG whose colour is kept at full
// resolution (4:4:4) goes to the library's built-in Motion-JPEG reader, which
// decodes it in little more than half the time that FFmpeg and its colour
// conversion take (5 ms against 9 ms a frame at 1920x480); FFmpeg is faster for
// 4:2:0 and 4:2:2. A pipe is read once, by the first choice.
int open_clip_with_fastest_reader(cv::VideoCapture& capture, const char* path, bool rewindable)
{
    if (!open_clip(capture, path, cv::CAP_ANY))
        return -1;
    const auto code = [&](int property) { return static_cast<int>(capture.get(property)); };
    if (!rewindable || code(cv::CAP_PROP_FOURCC) != four_cc('M', 'J', 'P', 'G')
        || code(cv::CAP_PROP_CODEC_PIXEL_FORMAT) != four_cc('4', '4', '4', 'P'))
        return cv::CAP_ANY;
    if (open_clip(capture, path, cv::CAP_OPENCV_MJPEG))
        return cv::CAP_OPENCV_MJPEG;
    return open_clip(capture, path, cv::CAP_ANY) ? cv::CAP_ANY : -1;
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
    if (argc != 2)
        return usage_error(help);
    if (const int status = answer_option(argv[1], help); status >= 0)
        return status;
    const char* path = argv[1];
    quiet_libraries();
    if (!display_available()) {
        say("trimosa_view: no display to show the windows on\n");
        return 1;
    }
    say("[%s]\n", path);

    /* open */
    const bool rewindable = can_reopen(path);
    cv::VideoCapture capture;
    cv::Mat frame;
    const int reader = open_clip_with_fastest_reader(capture, path, rewindable);
    const bool opened = reader != -1;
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
        if (rewindable && open_clip(capture, path, reader) && read_frame(capture, frame))
            counter = 0;
        else
            playing = false;
    }

    /* clean up */
    capture.release();
    return output_written() ? 0 : 1;
}
