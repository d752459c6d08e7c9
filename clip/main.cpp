// SPDX-License-Identifier: MIT
#include "console.hpp"
#include "display.hpp"
#include "options.hpp"
#include "pending_file.hpp"
#include "picture_shrink.hpp"
#include "reasons.hpp"
#include "still_clip.hpp"
#include "window_layout.hpp"

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr int frame_count = 150;
constexpr int frames_per_second = 30;
constexpr const char* clip_name = "test.avi";
constexpr const char* window_name = "rgb";

constexpr ProgramHelp help = {
    "trimosa_clip", "usage: trimosa_clip [--] PICTURE | -h | --help | --version",
    "Writes test.avi in the working directory: 150 frames of PICTURE at 30 frames\n"
    "per second, as Motion-JPEG in AVI. The picture is shown in window \"rgb\" when\n"
    "there is a display; the writer never waits for a key. The clip is written to a\n"
    "file with no name beside test.avi, which becomes test.avi only once it is\n"
    "complete.\n"
    "\n"
    "Options:\n"
    "  -h, --help  prints this help\n"
    "  --version   prints the name and the version\n"
    "  --          ends the options: the argument after it is PICTURE, even one\n"
    "              named -h, --help, --version or --\n"
    "\n"
    "Exit status:\n"
    "  0  test.avi is complete\n"
    "  1  the picture cannot be loaded, the clip cannot be written, or standard\n"
    "     output could not be written\n"
    "  2  not one picture nor one option; the usage line goes to standard error\n"
    "\n"
    "Any other argument is PICTURE, even one that starts with a dash. When the\n"
    "picture cannot be loaded or the clip written, a line on standard error says\n"
    "why. See trimosa_clip(1).\n"};

// What the decoder takes in one buffer.
constexpr std::size_t largest_file = std::numeric_limits<int>::max();
// From a pipe or a device, which may never end: enough for any compressed
// picture a clip can hold, and for an uncompressed one of 9000 by 9000.
constexpr std::size_t largest_stream = std::size_t{256} << 20;

// The picture file's bytes, read once: a FIFO or a pipe can be read only
// once. Empty when it cannot be read, or is larger than a picture can be,
// with why set. Throws std::bad_alloc when there is no memory to hold it.
std::vector<uchar> read_file(const char* path, std::string& why)
{
    std::vector<uchar> data;
    const int file = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        why = system_text(errno);
        return data;
    }
    struct Closer {
        int file;
        ~Closer() { close(file); }
    } closer{file};
    // A regular file is read into room for its size and one byte more, where
    // its end shows; anything else into room that doubles as it fills, so
    // that a pipe takes memory for what it gives, not for what it might.
    std::size_t limit = largest_stream;
    std::size_t room = 1 << 16;
    struct stat about;
    if (fstat(file, &about) == 0 && S_ISREG(about.st_mode)) {
        limit = largest_file;
        if (static_cast<std::size_t>(about.st_size) > limit) {
            why = "larger than a picture can be (2 GiB)";
            return data;
        }
        room = static_cast<std::size_t>(about.st_size) + 1;
    }
    data.resize(room);
    std::size_t size = 0;
    for (;;) {
        if (size == data.size()) {
            if (size > limit) {
                why = "gives more than the 256 MiB read from a pipe or a device";
                return {};
            }
            const std::size_t grown = std::min(2 * size, limit + 1);
            data.reserve(grown);
            data.resize(grown);
        }
        const ssize_t got = read(file, data.data() + size, data.size() - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            why = system_text(errno);
            return {};
        }
        if (got == 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    data.resize(size);
    return data;
}

// As 3-channel colour, turned upright by its EXIF orientation as picture
// viewers show it. Empty when it cannot be read or decoded, in the memory
// there is too, with why set.
cv::Mat load_picture(const char* path, std::string& why)
{
    const char* const unreadable = "not a picture that OpenCV can read";
    const char* const memory = "not enough memory to read and decode it";
    try {
        const std::vector<uchar> file = read_file(path, why);
        if (file.empty()) {
            if (why.empty())
                why = "empty, not a picture";
            return cv::Mat();
        }
        cv::Mat picture = cv::imdecode(file, cv::IMREAD_COLOR);
        if (picture.empty())
            why = unreadable;
        return picture;
    } catch (const cv::Exception& error) {
        why = error.code == cv::Error::StsNoMem ? memory : unreadable;
    } catch (const std::bad_alloc&) {
        why = memory;
    }
    return cv::Mat();
}

// The most pixels a side that the JPEG encoder takes.
constexpr int largest_jpeg_side = 65500;

// All 150 frames are this one picture, so it is encoded once, by
// libjpeg-turbo in 4:4:4 (OpenCV 4.6's own encoder always subsamples 4:2:0),
// at the lowest quality that keeps its fidelity. Empty when the encoder
// refuses the picture.
std::vector<uchar> encode_picture(const cv::Mat& picture)
{
    const BgrPicture pixels{picture.data, picture.cols, picture.rows, picture.step};
    return encode_jpeg(pixels, still_clip_quality(pixels));
}

std::string too_large(const cv::Mat& picture, const char* for_what)
{
    return "picture " + std::to_string(picture.cols) + "x" + std::to_string(picture.rows)
        + " is larger than " + for_what;
}

// Why the clip's file could not be made, written or named.
std::string file_failure(const PendingFile& clip)
{
    if (clip.error() == EISDIR)
        return "is a folder";
    if (clip.error() != 0)
        return system_text(clip.error());
    if (still_clip_system_error() != 0)
        return system_text(still_clip_system_error());
    return "FFmpeg could not make the clip";
}

// Writes the picture as the clip and names it test.avi, calling
// progress(index) after each frame. False with why set when a step fails;
// throws std::bad_alloc when there is not the memory for one, and the pending
// file is then removed as the stack unwinds.
bool write_clip(const cv::Mat& picture, mode_t mask, const std::function<void(int)>& progress,
                std::string& why)
{
    // A clip that nothing here could play is not written at all.
    if (!clip_size_playable(picture.cols, picture.rows)) {
        why = too_large(picture, "FFmpeg takes");
        return false;
    }
    const std::vector<uchar> jpeg = encode_picture(picture);
    if (jpeg.empty() && std::max(picture.cols, picture.rows) > largest_jpeg_side) {
        why = too_large(picture, "the JPEG encoder takes (65500 pixels a side)");
        return false;
    }
    if (jpeg.empty()) {
        why = "the picture could not be encoded as JPEG";
        return false;
    }
    PendingFile clip(clip_name, mask);
    if (!clip.created()) {
        why = file_failure(clip);
        return false;
    }
    if (!write_still_clip(clip.descriptor(), jpeg, picture.cols, picture.rows, frame_count,
                          frames_per_second, progress)) {
        why = file_failure(clip);
        return false;
    }
    if (!clip.commit()) {
        why = file_failure(clip);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    /* arguments */
    const char* path = nullptr;
    if (const int status = read_arguments(argc, argv, help, &path); status >= 0)
        return status;
    // Read while this is the only thread.
    const mode_t mask = file_creation_mask();
    quiet_libraries();
    use_screen_pixels();
    av_log_set_level(AV_LOG_QUIET);

    /* load */
    std::string why;
    const cv::Mat picture = load_picture(path, why);
    if (picture.empty()) {
        say("[%s] : Can't load .\n", path);
        tell_reason(help.name, path, why);
        return 1;
    }
    PictureWindow window(window_name);
    WindowLayout windows({&window});
    ShrinkBuffers shrink;  // the picture at the size its window shows it
    const bool shown = display_available();
    if (shown) {
        windows.fit({picture.size()});
        window.show(picture_at(picture, windows.shown_sizes()[0], shrink));
        cv::pollKey();  // draws the picture; the writer never waits for a key
    }

    /* write */
    int written = 0;
    const auto progress = [&](int index) {
        say("\r%05d", index);
        written++;
        // Moved once the window manager has framed it, and shown again if
        // it is to be shown smaller inside its frame.
        if (shown) {
            cv::pollKey();
            windows.follow();
            if (window.needs_picture())
                window.show(picture_at(picture, windows.shown_sizes()[0], shrink));
        }
    };
    bool complete = false;
    try {
        complete = write_clip(picture, mask, progress, why);
    } catch (const std::bad_alloc&) {
        why = "not enough memory to write the clip";
    }
    if (!complete) {
        say("%s[%s] : Can't write .\n", written ? "\n" : "", clip_name);
        tell_reason(help.name, clip_name, why);
        return 1;
    }

    /* clean up */
    say("\nend.\n");
    return output_written() ? 0 : 1;
}
