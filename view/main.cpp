// SPDX-License-Identifier: MIT
#include "clip_source.hpp"
#include "console.hpp"
#include "display.hpp"
#include "esc_key.hpp"
#include "options.hpp"
#include "reasons.hpp"
#include "shown_pictures.hpp"
#include "window_layout.hpp"

#include <opencv2/highgui.hpp>

#include <cstdio>
#include <string>

namespace {

constexpr int key_wait_ms = 40;
// A clip that cannot be read again is tried about once a second.
constexpr int retry_waits = 1000 / key_wait_ms;
constexpr const char* input_window = "rgb";
constexpr const char* composite_window = "enc";

constexpr ProgramHelp help = {
    "trimosa_view", "usage: trimosa_view [--] CLIP | -h | --help | --version",
    "Plays CLIP in an endless loop: each frame in window \"rgb\", the colour picture\n"
    "composed from its three panels (left to red, middle to green, right to blue)\n"
    "in window \"enc\", and a frame counter on standard output.\n"
    "\n"
    "Options:\n"
    "  -h, --help  prints this help\n"
    "  --version   prints the name and the version\n"
    "  --          ends the options: the argument after it is CLIP, even one named\n"
    "              -h, --help, --version or --\n"
    "\n"
    "Keys:\n"
    "  Esc  ends the viewer; every other key is ignored\n"
    "\n"
    "Exit status:\n"
    "  0  ended by Esc or by closing a window\n"
    "  1  the clip cannot be played, there is no display, or standard output could\n"
    "     not be written\n"
    "  2  not one clip nor one option; the usage line goes to standard error\n"
    "\n"
    "Any other argument is CLIP, even one that starts with a dash. When the clip\n"
    "cannot be played, a line on standard error says why. See trimosa_view(1).\n"};

// Empty when a reported size is too large to hold.
cv::Mat make_composite(int cols, int rows)
{
    try {
        return cv::Mat(rows, cols, CV_8UC3);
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
    const char* path = nullptr;
    if (const int status = read_arguments(argc, argv, help, &path); status >= 0)
        return status;
    quiet_libraries();
    quiet_ffmpeg();
    use_screen_pixels();
    if (!display_available()) {
        say("trimosa_view: no display to show the windows on\n");
        return 1;
    }
    say("[%s]\n", path);

    /* open */
    ClipSource clip;
    cv::Mat frame;
    const bool opened = clip.open(path) && clip.read(frame);
    // The first frame as decoded sizes the first composite, whatever size
    // the stream reports.
    cv::Mat composite;
    if (opened)
        composite = make_composite(frame.cols / 3, frame.rows);
    if (composite.empty()) {
        say("[%s] : Can't load .\n", path);
        const std::string reason = !opened ? clip.reason()
            : "frames " + std::to_string(frame.cols) + "x" + std::to_string(frame.rows)
                + " are too large to hold in memory";
        tell_reason(help.name, path, reason);
        return 1;
    }
    cv::Size composed_for = frame.size();
    ShownPictures shown;  // the frame and the composite at their windows' sizes

    /* windows */
    PictureWindow input(input_window), output(composite_window);
    WindowLayout windows({&input, &output});
    windows.fit({frame.size(), composite.size()});

    /* play */
    int counter = 0;
    bool playing = true;
    int waits = 0;  // key waits since the clip was last tried
    for (;;) {
        // A frame of another size than the composite was made for (a clip
        // opened afresh, or a stream whose frames change size): a composite
        // of its own size, and the windows fitted to both again. One that
        // has no room for three panels leaves the last pictures on show.
        if (playing && frame.size() != composed_for) {
            const cv::Mat resized = frame.cols >= 3 && frame.rows >= 1
                ? make_composite(frame.cols / 3, frame.rows) : cv::Mat();
            if (resized.empty()) {
                playing = false;
            } else {
                composite = resized;
                composed_for = frame.size();
                windows.fit({frame.size(), composite.size()});
            }
        }
        if (playing) {
            // A still picture given again is on show already, unless the
            // windows have been laid out anew since.
            if (!clip.again() || input.needs_picture() || output.needs_picture())
                show_frame_and_composite(windows.shown_sizes(), input, output, frame, composite,
                                         shown);
            say("\rframe: %05d", counter);
            counter++;
        }
        const int key = cv::waitKeyEx(key_wait_ms);
        if (is_esc(key) || !windows_open())
            break;
        windows.follow();
        if (playing) {
            if (clip.read(frame))
                continue;
            // A network stream whose read has waited its whole time is
            // opened again after the next key wait, never two waits on end.
            if (clip.timed_out()) {
                playing = false;
                waits = retry_waits;
                continue;
            }
        } else if (!clip.can_come_back() || ++waits < retry_waits) {
            continue;
        }
        // The end of the clip: back to its first frame, by a checked seek or
        // by opening it afresh; one that cannot be read again leaves its last
        // frame on show and is tried again, unless it can be read only once:
        // about once a second, or after the next key wait where the opening
        // has waited its whole time already.
        waits = 0;
        playing = clip.rewind() && clip.read(frame);
        if (playing)
            counter = 0;
        else if (clip.timed_out())
            waits = retry_waits;
    }

    /* clean up */
    clip.release();
    return output_written() ? 0 : 1;
}
