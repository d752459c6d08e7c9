// SPDX-License-Identifier: MIT
#include "unplayable.hpp"

#include "clip_source.hpp"
#include "reasons.hpp"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace {

const char* const not_a_clip = "not a clip that FFmpeg can read";

// What FFmpeg makes of a file that the capture could not open; absent is the
// error number of a path that names no file, which may be an image
// sequence's pattern (img_%03d.png) all the same.
std::string asked_of_ffmpeg(const std::string& path, int absent)
{
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0)
        return absent ? system_text(absent) : not_a_clip;
    std::string reason = "not a clip that OpenCV can open";
    if (avformat_find_stream_info(input, nullptr) < 0) {
        reason = not_a_clip;
    } else {
        const int stream = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (stream < 0) {
            reason = "no video stream";
        } else {
            // A stream of no known kind is one that FFmpeg could not make out.
            const AVCodecID codec = input->streams[stream]->codecpar->codec_id;
            if (codec == AV_CODEC_ID_NONE)
                reason = not_a_clip;
            else if (!avcodec_find_decoder(codec))
                reason = std::string("no decoder for its video (") + avcodec_get_name(codec) + ")";
        }
    }
    avformat_close_input(&input);
    return reason;
}

// What FFmpeg says of a network address that the capture could not open,
// asked again for two seconds at the most: a refused connection or an unknown
// host says so at once; an address where nothing comes runs out of time.
std::string asked_of_network(const std::string& path)
{
    AVFormatContext* input = avformat_alloc_context();
    if (!input)
        return "not a stream that FFmpeg can read";
    using Clock = std::chrono::steady_clock;
    static Clock::time_point deadline;
    deadline = Clock::now() + std::chrono::seconds(2);
    input->interrupt_callback.callback = [](void*) { return Clock::now() > deadline ? 1 : 0; };
    AVDictionary* options = nullptr;
    av_dict_set(&options, "timeout", "2000000", 0);  // microseconds, for tcp, udp and http
    const int error = avformat_open_input(&input, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (error >= 0) {
        avformat_close_input(&input);
        return "no video came from this address in time";
    }
    if (error == AVERROR_EXIT || error == AVERROR(ETIMEDOUT))
        return "nothing came from this address in time";
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

std::string not_opened(const std::string& path)
{
    av_log_set_level(AV_LOG_QUIET);
    if (network_input(path))
        return asked_of_network(path);
    struct stat file;
    if (stat(path.c_str(), &file) != 0) {
        const int error = errno;
        return path.find('%') == std::string::npos ? system_text(error) : asked_of_ffmpeg(path, error);
    }
    if (S_ISDIR(file.st_mode))
        return system_text(EISDIR);
    if (!S_ISREG(file.st_mode))
        return not_a_clip;
    const int opened = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (opened < 0)
        return system_text(errno);
    close(opened);
    if (file.st_size == 0)
        return "empty, not a clip";
    return asked_of_ffmpeg(path, 0);
}

} // namespace

std::string unplayable_reason(const std::string& path, bool opened, cv::Size size,
                              bool frame_read)
{
    if (!opened)
        return not_opened(path);
    // A size of 0 is one that was not reported: the clip could not be decoded.
    if (size.width == 0 || size.height == 0)
        return "no frame size reported: its video cannot be decoded";
    if (size.width < 3) {
        return "frames " + std::to_string(size.width)
            + " pixels wide: a clip needs at least 3 columns";
    }
    if (!frame_read)
        return "no frame could be read";
    return "frames " + std::to_string(size.width) + "x" + std::to_string(size.height)
        + " are too large to hold in memory";
}
