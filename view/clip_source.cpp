// SPDX-License-Identifier: MIT
#include "clip_source.hpp"

#include "reasons.hpp"

#include <opencv2/core.hpp>

#include <cerrno>
#include <filesystem>

#include <sys/stat.h>

extern "C" {
#include <libavutil/avutil.h>
}

namespace {

// Network inputs: stalled, their reads and openings give up after these, so
// that the windows answer within 1.5 s: the viewer takes in its window
// events between any two of them. The first opening, before there are
// windows, waits longer for a stream that has yet to start; at every later
// one the stream takes about a second to be recognised.
constexpr int first_open_timeout_ms = 10000;
constexpr int open_timeout_ms = 1300;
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

// The turn that shows a frame turned clockwise by degrees upright.
int upright(int degrees)
{
    switch (degrees) {
    case 90:
        return cv::ROTATE_90_CLOCKWISE;
    case 180:
        return cv::ROTATE_180;
    case 270:
        return cv::ROTATE_90_COUNTERCLOCKWISE;
    default:
        return -1;
    }
}

} // namespace

bool ClipSource::open(const std::string& path)
{
    path_ = path;
    const ClipName name = clip_name(path);
    network_ = name.kind == ClipName::Kind::network;
    file_ = network_ ? path : name.file;
    once_ = !network_ && only_readable_once(file_);
    was_file_ = identity(file_).size >= 0;
    return start(first_open_timeout_ms);
}

bool ClipSource::rewind()
{
    // A network stream is opened again: what comes from an address may be
    // another clip by now, whatever a seek would land on.
    const bool unchanged = !network_ && opened_.size >= 0 && identity(file_) == opened_;
    if (unchanged && next_ == 1 && !last_.empty()) {
        rewound_ = Rewound::kept;
        first_ = last_;
        first_waiting_ = true;
        return true;
    }
    if (unchanged && reader_.seekable() && timed_ == 2 && seek_to_first()) {
        rewound_ = Rewound::by_seek;
        return true;
    }
    release();
    once_ = !network_ && only_readable_once(file_);
    if (once_ || (was_file_ && identity(file_).size < 0))
        return false;
    rewound_ = Rewound::by_opening;
    return start(open_timeout_ms);
}

// The first frame read after the seek waits for the next read.
bool ClipSource::seek_to_first()
{
    if (!reader_.seek(first_times_[0]))
        return false;
    std::int64_t time_stamp = AV_NOPTS_VALUE;
    cv::Mat frame;
    if (!next(frame, time_stamp) || time_stamp != first_times_[0])
        return false;
    // The reader keeps it until its next read, which is after the next
    // read of the clip's.
    first_ = frame;
    first_waiting_ = true;
    next_ = 1;
    return true;
}

void ClipSource::release()
{
    reader_.close();
    first_waiting_ = false;
    last_.release();
}

bool ClipSource::start(int network_timeout_ms)
{
    next_ = 0;
    turn_ = -1;
    timed_ = 0;
    narrow_ = -1;
    first_waiting_ = false;
    last_.release();
    reason_.clear();
    opened_ = identity(file_);
    // What the file system says of a path before FFmpeg is asked: a folder
    // would be read as a file of no clip, and an empty file is no clip.
    if (!network_) {
        struct stat file;
        if (stat(file_.c_str(), &file) == 0 && S_ISDIR(file.st_mode)) {
            reason_ = system_text(EISDIR);
            return false;
        }
        if (opened_.size == 0) {
            reason_ = "empty, not a clip";
            return false;
        }
    }
    openings_++;
    if (!reader_.open(path_, network_ ? network_timeout_ms : 0, network_ ? read_timeout_ms : 0))
        return false;
    turn_ = upright(reader_.rotation());
    size_ = reader_.size();
    if (turn_ == cv::ROTATE_90_CLOCKWISE || turn_ == cv::ROTATE_90_COUNTERCLOCKWISE)
        size_ = {size_.height, size_.width};
    return true;
}

std::string ClipSource::reason() const
{
    if (!reason_.empty())
        return reason_;
    if (!reader_.reason().empty())
        return reader_.reason();
    if (narrow_ >= 0) {
        return "frames " + std::to_string(narrow_) + " pixels wide: a clip needs at least 3 columns";
    }
    // A size of 0 is one that was not reported: the clip could not be decoded.
    if (size_.width == 0 || size_.height == 0)
        return "no frame size reported: its video cannot be decoded";
    return "no frame could be read";
}

// The next frame that has room for three panels, turned upright, and its
// time stamp.
bool ClipSource::next(cv::Mat& frame, std::int64_t& time_stamp)
{
    for (;;) {
        cv::Mat decoded;
        if (!reader_.read(decoded, time_stamp))
            return false;
        if (turn_ != -1) {
            cv::rotate(decoded, turned_, turn_);
            decoded = turned_;
        }
        if (decoded.cols >= 3 && decoded.rows >= 1) {
            frame = decoded;
            return true;
        }
        narrow_ = decoded.cols;
    }
}

bool ClipSource::read(cv::Mat& frame)
{
    again_ = false;
    if (first_waiting_) {
        first_waiting_ = false;
        frame = first_;
        first_.release();
        again_ = rewound_ == Rewound::kept;
        return true;
    }
    std::int64_t time_stamp = AV_NOPTS_VALUE;
    if (!reader_.is_open() || !next(frame, time_stamp))
        return false;
    last_ = frame;
    // Time stamps that tell the first frame from the next are what a seek to
    // the start is checked by; 3 stands for two that do not.
    if (next_ == timed_ && timed_ < 2) {
        first_times_[timed_++] = time_stamp;
        if (timed_ == 2 && (first_times_[0] == AV_NOPTS_VALUE || !(first_times_[1] > first_times_[0])))
            timed_ = 3;
    }
    next_++;
    return true;
}
