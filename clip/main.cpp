#include "console.hpp"
#include "options.hpp"
#include "pending_file.hpp"
#include "screen_windows.hpp"
#include "still_clip.hpp"

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <new>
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
constexpr int jpeg_quality = 95;
constexpr const char* clip_name = "test.avi";
constexpr const char* window_name = "rgb";

constexpr ProgramHelp help = {
    "trimosa_clip", "usage: trimosa_clip PICTURE",
    "Writes test.avi in the working directory: 150 frames of PICTURE at 30 frames\n"
    "per second, as Motion-JPEG in AVI. The picture is shown in window \"rgb\" when\n"
    "there is a display; the writer never waits for a key. The clip is written to a\n"
    "file with no name beside test.avi, which becomes test.avi only once it is\n"
    "complete.\n"
    "\n"
    "Exit status:\n"
    "  0  test.avi is complete\n"
    "  1  the picture cannot be loaded, the clip cannot be written, or standard\n"
    "     output could not be written\n"
    "  2  not exactly one argument; the usage line goes to standard error\n"
    "\n"
    "trimosa_clip --version prints the version. A picture named --help or\n"
    "--version is given as ./--help or ./--version. See trimosa_clip(1).\n"};

// What the decoder takes in one buffer.
constexpr std::size_t largest_file = std::numeric_limits<int>::max();
// From a pipe or a device, which may never end: enough for any compressed
// picture a clip can hold, and for an uncompressed one of 9000 by 9000.
constexpr std::size_t largest_stream = std::size_t{256} << 20;

// The picture file's bytes, read once: a FIFO or a pipe can be read only
// once. Empty when it cannot be read, or is larger than a picture can be.
// Throws std::bad_alloc when there is no memory to hold it.
std::vector<uchar> read_file(const char* path)
{
    std::vector<uchar> data;
    const int file = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (file < 0)
        return data;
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
        if (static_cast<std::size_t>(about.st_size) > limit)
            return data;
        room = static_cast<std::size_t>(about.st_size) + 1;
    }
    data.resize(room);
    std::size_t size = 0;
    for (;;) {
        if (size == data.size()) {
            if (size > limit)
                return {};
            const std::size_t grown = std::min(2 * size, limit + 1);
            data.reserve(grown);
            data.resize(grown);
        }
        const ssize_t got = read(file, data.data() + size, data.size() - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {};
        if (got == 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    data.resize(size);
    return data;
}

// As 3-channel colour, turned upright by its EXIF orientation as picture
// viewers show it. Empty when it cannot be read or decoded, in the memory
// there is too.
cv::Mat load_picture(const char* path)
{
    try {
        const std::vector<uchar> file = read_file(path);
        if (file.empty())
            return cv::Mat();
        return cv::imdecode(file, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return cv::Mat();
    } catch (const std::bad_alloc&) {
        return cv::Mat();
    }
}

// All 150 frames are this one picture, so it is encoded once. The library's
// encoder subsamples the colour 4:2:0 (OpenCV 4.6 offers no other way); the
// clip declares what the picture's header says (write_still_clip).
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
    if (argc != 2)
        return usage_error(help);
    if (const int status = answer_option(argv[1], help); status >= 0)
        return status;
    const char* path = argv[1];
    // Read while this is the only thread.
    const mode_t mask = file_creation_mask();
    quiet_libraries();
    use_screen_pixels();
    av_log_set_level(AV_LOG_QUIET);

    /* load */
    const cv::Mat picture = load_picture(path);
    if (picture.empty()) {
        say("[%s] : Can't load .\n", path);
        return 1;
    }
    FittedWindow window(window_name);
    WindowGroup windows({&window});
    const bool shown = display_available();
    if (shown) {
        windows.fit({picture.size()});
        window.show(picture);
        cv::pollKey();  // draws the picture; the writer never waits for a key
    }

    /* write */
    int written = 0;
    bool complete = false;
    try {
        // A clip that nothing here could play is not written at all.
        const std::vector<uchar> jpeg = clip_size_playable(picture.cols, picture.rows)
            ? encode_picture(picture) : std::vector<uchar>();
        PendingFile clip(clip_name, mask);
        complete = !jpeg.empty() && clip.created()
            && write_still_clip(clip.descriptor(), jpeg, picture.cols, picture.rows,
                                frame_count, frames_per_second, [&](int index) {
                                    say("\r%05d", index);
                                    written++;
                                    // Moved once the window manager has framed it.
                                    if (shown) {
                                        cv::pollKey();
                                        windows.follow();
                                    }
                                })
            && clip.commit();
    } catch (const std::bad_alloc&) {
        // Unwinding has removed the pending file, and its temporary name.
        complete = false;
    }
    if (!complete) {
        say("%s[%s] : Can't write .\n", written ? "\n" : "", clip_name);
        return 1;
    }
    say("\nend.\n");
    return output_written() ? 0 : 1;
}
