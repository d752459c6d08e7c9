// SPDX-License-Identifier: MIT
#include "clip_source.hpp"

#include <opencv2/imgproc.hpp>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Network inputs: stalled, their reads and openings give up after these, so
// that the windows answer within two seconds. The first opening, before
// there are windows, waits longer for a stream that has yet to start; at
// every later one the stream takes about a second to be recognised.
constexpr int first_open_timeout_ms = 10000;
constexpr int open_timeout_ms = 1500;
constexpr int read_timeout_ms = 1000;

// Anything that exists and is not a regular file: a pipe, a device, a socket,
// a folder. A name that does not exist may be an image sequence's pattern.
bool only_readable_once(const std::string& path)
{
    std::error_code error;
    const auto type = std::filesystem::status(path, error).type();
    return type != std::filesystem::file_type::regular && type != std::filesystem::file_type::not_found
        && type != std::filesystem::file_type::none;
}

bool open_with(cv::VideoCapture& capture, const std::string& path, int reader,
               const std::vector<int>& settings = {})
{
    try {
        return capture.open(path, reader, settings) && capture.isOpened();
    } catch (const cv::Exception&) {
        return false;
    }
}

bool read_frame(cv::VideoCapture& capture, cv::Mat& frame)
{
    try {
        return capture.read(frame) && !frame.empty();
    } catch (const cv::Exception&) {
        return false;
    }
}

// A reported value, truncated toward zero; 0 when it is not a number that fits.
int reported(const cv::VideoCapture& capture, int property)
{
    const double value = capture.get(property);
    return value > -1 && value < 2147483648.0 ? static_cast<int>(value) : 0;
}

// A reported value that may be negative, such as an angle; 0 likewise.
int reported_signed(const cv::VideoCapture& capture, int property)
{
    const double value = capture.get(property);
    return value > -2147483649.0 && value < 2147483648.0 ? static_cast<int>(value) : 0;
}

cv::Size reported_size(const cv::VideoCapture& capture)
{
    const int width = reported(capture, cv::CAP_PROP_FRAME_WIDTH);
    return {width, reported(capture, cv::CAP_PROP_FRAME_HEIGHT)};
}

// OpenCV's own turning of rotated clips goes the wrong way for 90 and
// 270 degrees, so it is turned off and the frames are turned here. The angle
// that OpenCV 4.6 reports is the stream's display rotation, counterclockwise.
int turn_upright(cv::VideoCapture& capture)
{
    capture.set(cv::CAP_PROP_ORIENTATION_AUTO, 0);
    switch ((reported_signed(capture, cv::CAP_PROP_ORIENTATION_META) % 360 + 360) % 360) {
    case 90:
        return cv::ROTATE_90_COUNTERCLOCKWISE;
    case 180:
        return cv::ROTATE_180;
    case 270:
        return cv::ROTATE_90_CLOCKWISE;
    default:
        return -1;
    }
}

// The file that the path names now; a size of -1 when there is none.
FileIdentity identity(const std::string& path)
{
    FileIdentity file;
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        file.device = status.st_dev;
        file.inode = status.st_ino;
        file.size = status.st_size;
#ifdef __linux__
        file.changed = static_cast<long long>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
#else
        file.changed = static_cast<long long>(status.st_ctime) * 1000000000;
#endif
    }
    return file;
}

// An AVI (RIFF....AVI ) or an MP4 or QuickTime file (....ftyp): containers
// with an index, where FFmpeg's seek to the start lands on the first frame.
// MPEG program and transport streams, for one, miss their first frames.
bool indexed_container(const std::string& path)
{
    char head[12] = {};
    std::ifstream file(path, std::ios::binary);
    if (!file.read(head, sizeof head))
        return false;
    return (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0)
        || std::memcmp(head + 4, "ftyp", 4) == 0;
}

} // namespace

bool network_input(const std::string& path)
{
    const auto end = path.find("://");
    if (end == std::string::npos || end == 0 || !std::isalpha(static_cast<unsigned char>(path[0])))
        return false;
    for (std::size_t at = 0; at < end; at++) {
        const auto c = static_cast<unsigned char>(path[at]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return path.compare(0, end, "file") != 0;
}

bool ClipSource::open(const std::string& path)
{
    path_ = path;
    network_ = network_input(path);
    once_ = !network_ && only_readable_once(path);
    was_file_ = identity(path).size >= 0;
    return start(first_open_timeout_ms);
}

bool ClipSource::rewind()
{
    if (seekable_ && !on_built_in_ && timed_ == 2 && identity(path_) == opened_ && seek_to_first())
        return true;
    release();
    once_ = !network_ && only_readable_once(path_);
    // A file that is gone is not asked of OpenCV, whose capture tries
    // the camera drivers on a name it cannot open, and they keep memory.
    if (once_ || (was_file_ && identity(path_).size < 0))
        return false;
    return start(open_timeout_ms);
}

// The first frame read after the seek waits for the next read.
bool ClipSource::seek_to_first()
{
    try {
        if (!capture_.set(cv::CAP_PROP_POS_FRAMES, 0))
            return false;
    } catch (const cv::Exception&) {
        return false;
    }
    next_ = 0;
    watch(0);
    if (!read(first_) || next_ != 1 || capture_.get(cv::CAP_PROP_POS_MSEC) != first_times_[0])
        return false;
    first_waiting_ = true;
    return true;
}

void ClipSource::release()
{
    capture_.release();
    built_in_.release();
    watch_.close();
    taken_over_ = false;
    on_built_in_ = false;
    seekable_ = false;
    first_waiting_ = false;
}

bool ClipSource::start(int network_timeout_ms)
{
    next_ = 0;
    turn_ = -1;
    timed_ = 0;
    seekable_ = false;
    first_waiting_ = false;
    opened_ = identity(path_);
    // Only FFmpeg reads a pipe: after it gives up, OpenCV's other
    // readers would each open the pipe again and wait there for a writer. A
    // read from the network that gives up ends the clip: OpenCV's
    // capture gives no frame after it, so the stream is opened again.
    if (network_) {
        if (!open_with(capture_, path_, cv::CAP_FFMPEG,
                       {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, network_timeout_ms,
                        cv::CAP_PROP_READ_TIMEOUT_MSEC, read_timeout_ms}))
            return false;
    } else if (!open_with(capture_, path_, once_ ? cv::CAP_FFMPEG : cv::CAP_ANY)) {
        return false;
    }
    if (capture_.getBackendName() != "FFMPEG") {
        size_ = reported_size(capture_);
        return true;
    }
    turn_ = turn_upright(capture_);
    size_ = reported_size(capture_);
    if (turn_ == cv::ROTATE_90_CLOCKWISE || turn_ == cv::ROTATE_90_COUNTERCLOCKWISE)
        size_ = {size_.height, size_.width};
    // Only a regular file is read a second time: FFmpeg takes other names
    // too (pipe:0, an image sequence's pattern), which it may read only once.
    if (once_ || network_ || opened_.size < 0)
        return true;
    watch(0);
    seekable_ = indexed_container(path_);
    if (turn_ != -1
        || reported(capture_, cv::CAP_PROP_FOURCC) != cv::VideoWriter::fourcc('M', 'J', 'P', 'G')
        || reported(capture_, cv::CAP_PROP_CODEC_PIXEL_FORMAT) != cv::VideoWriter::fourcc('4', '4', '4', 'P'))
        return true;
    // The built-in reader takes the size from the file's main header and the
    // frames from its first index, which may not be what the clip holds.
    frames_ = reported(capture_, cv::CAP_PROP_FRAME_COUNT);
    if (frames_ > 0 && open_with(built_in_, path_, cv::CAP_OPENCV_MJPEG)
        && reported_size(built_in_) == size_
        && reported(built_in_, cv::CAP_PROP_FRAME_COUNT) == frames_) {
        capture_.release();
        watch_.close();
        on_built_in_ = true;
    } else {
        built_in_.release();
    }
    return true;
}

// Every frame of a Motion-JPEG AVI is a key frame, so FFmpeg lands on the
// one the built-in reader could not give.
bool ClipSource::go_on_through_ffmpeg()
{
    built_in_.release();
    on_built_in_ = false;
    if (next_ >= frames_ || only_readable_once(path_) || !open_with(capture_, path_, cv::CAP_FFMPEG))
        return false;
    capture_.set(cv::CAP_PROP_ORIENTATION_AUTO, 0);
    try {
        if (next_ != 0 && !capture_.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(next_)))
            return false;
    } catch (const cv::Exception&) {
        return false;
    }
    watch(next_);
    return true;
}

// The watch opened at the stream's start and moved past the frames skipped;
// none when FFmpeg cannot open it there.
bool ClipSource::watch(long long skipped)
{
    taken_over_ = false;
    // OpenCV 4.6 gives FFmpeg's decoder a thread for each processor.
    if (!watch_.open(path_, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN))))
        return false;
    for (long long index = 0; index < skipped; index++)
        watch_.pass();
    return true;
}

// The next frame through the capture, or through the watch from the frame
// before which the capture's decoder may take one whose format or size is
// not what its converter was made for: it would convert that frame with the
// same converter regardless.
bool ClipSource::decode(cv::Mat& frame)
{
    if (!taken_over_ && watch_.is_open() && watch_.changes_ahead()) {
        if (!watch_.take_over())
            return false;
        taken_over_ = true;
        seekable_ = false;
        capture_.release();
    }
    if (taken_over_)
        return watch_.read(frame);
    if (!read_frame(capture_, frame))
        return false;
    watch_.pass();
    return true;
}

bool ClipSource::read(cv::Mat& frame)
{
    if (first_waiting_) {
        first_waiting_ = false;
        cv::swap(frame, first_);
        return true;
    }
    if (on_built_in_) {
        if (read_frame(built_in_, frame)) {
            next_++;
            return true;
        }
        if (!go_on_through_ffmpeg())
            return false;
    }
    if (turn_ == -1) {
        if (!decode(frame))
            return false;
    } else {
        if (!decode(stored_))
            return false;
        cv::rotate(stored_, frame, turn_);
    }
    // Time stamps that tell the first frame from the next are what a seek
    // to the start is checked by.
    if (next_ == timed_ && timed_ < 2 && !taken_over_) {
        first_times_[timed_++] = capture_.get(cv::CAP_PROP_POS_MSEC);
        if (timed_ == 2 && !(first_times_[1] > first_times_[0]))
            seekable_ = false;
    }
    next_++;
    return true;
}
