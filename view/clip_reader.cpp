// SPDX-License-Identifier: MIT
#include "clip_reader.hpp"

#include "reasons.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <turbojpeg.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace {

using Clock = std::chrono::steady_clock;

const char* const not_a_clip = "not a clip that FFmpeg can read";

std::string ffmpeg_text(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

struct IoDeleter {
    void operator()(AVIOContext* io) const { avio_closep(&io); }
};
struct InputDeleter {
    void operator()(AVFormatContext* input) const { avformat_close_input(&input); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScaleDeleter {
    void operator()(SwsContext* scale) const { sws_freeContext(scale); }
};
struct TurboDeleter {
    void operator()(void* turbo) const { tjDestroy(turbo); }
};

// The stream's display matrix, if it has one: from its codec parameters'
// coded side data, where libavformat puts it since FFmpeg 6.1, and from the
// stream's own side data, which FFmpeg 8 removed, before that.
const int32_t* display_matrix(const AVStream* stream)
{
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
    const AVPacketSideData* data = av_packet_side_data_get(
        stream->codecpar->coded_side_data, stream->codecpar->nb_coded_side_data,
        AV_PKT_DATA_DISPLAYMATRIX);
    return data ? reinterpret_cast<const int32_t*>(data->data) : nullptr;
#else
    return reinterpret_cast<const int32_t*>(
        av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
#endif
}

// The turn that FFmpeg's own player gives the display matrix: its angle,
// counterclockwise, taken the other way round and to the nearest degree.
int clockwise_turn(const AVStream* stream)
{
    const int32_t* matrix = display_matrix(stream);
    if (!matrix)
        return 0;
    const double angle = -std::round(av_display_rotation_get(matrix));
    if (std::isnan(angle))
        return 0;
    const int degrees = (static_cast<int>(angle) % 360 + 360) % 360;
    return degrees == 90 || degrees == 180 || degrees == 270 ? degrees : 0;
}

} // namespace

struct ClipReader::State {
    std::unique_ptr<AVIOContext, IoDeleter> io;  // a file's, opened here; closed after input
    std::unique_ptr<AVFormatContext, InputDeleter> input;
    int stream = -1;
    std::unique_ptr<AVCodecContext, CodecDeleter> decoder;
    std::unique_ptr<AVPacket, PacketDeleter> packet{av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameDeleter> decoded{av_frame_alloc()};
    std::unique_ptr<SwsContext, ScaleDeleter> scale;
    std::unique_ptr<void, TurboDeleter> turbo;
    bool draining = false;
    bool ended = false;
    const char* last_decoder = "";
    cv::Mat converted;  // what libswscale writes, with room to spare
    cv::Mat jpeg_frame; // what libjpeg-turbo writes

    // Network inputs: the time by which the current opening or read gives up.
    int read_timeout_ms = 0;
    Clock::time_point deadline;
    bool timed = false;

    static int interrupted(void* state)
    {
        const auto* self = static_cast<const State*>(state);
        return self->timed && Clock::now() > self->deadline ? 1 : 0;
    }

    void time_out_in(int milliseconds)
    {
        timed = milliseconds > 0;
        deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    }

    const AVStream* video() const { return input->streams[stream]; }

    // The next packet of the video stream into packet; false at the end of
    // the packets, or once a read has given up.
    bool next_packet()
    {
        for (;;) {
            time_out_in(read_timeout_ms);
            if (av_read_frame(input.get(), packet.get()) < 0)
                return false;
            if (packet->stream_index == stream)
                return true;
            av_packet_unref(packet.get());
        }
    }

    // libjpeg-turbo 2.1 leaves its decompressor in the state an error found
    // it in (a frame header that claims 1x65535 pixels, say), where it
    // refuses every frame after: each error gets a new one.
    void renew_turbo() { turbo.reset(tjInitDecompress()); }

    // libjpeg-turbo's decoding of the packet, where it takes the frame.
    bool decode_jpeg(cv::Mat& frame)
    {
        if (!turbo)
            return false;
        int width = 0, height = 0, sampling = -1, colours = -1;
        if (tjDecompressHeader3(turbo.get(), packet->data, packet->size, &width, &height, &sampling,
                                &colours) != 0) {
            renew_turbo();
            return false;
        }
        if (width != video()->codecpar->width || height != video()->codecpar->height
            || sampling < 0 || (colours != TJCS_YCbCr && colours != TJCS_GRAY))
            return false;
        try {
            jpeg_frame.create(height, width, CV_8UC3);
        } catch (const cv::Exception&) {
            return false;
        }
        // Chroma is repeated, not interpolated, as libswscale repeats it for
        // libavcodec's frames. A warning (data missing or damaged) is a
        // failure too: libavcodec then decides, as it does for ffmpeg.
        if (tjDecompress2(turbo.get(), packet->data, static_cast<unsigned long>(packet->size),
                          jpeg_frame.data, width, static_cast<int>(jpeg_frame.step), height, TJPF_BGR,
                          TJFLAG_FASTUPSAMPLE)
            != 0) {
            renew_turbo();
            return false;
        }
        frame = jpeg_frame;
        last_decoder = "libjpeg-turbo";
        return true;
    }

    // What the converter was made for: libswscale's own cache cannot tell,
    // as it keeps a full-range format (yuvj420p) as its limited twin with
    // the range apart, and would make the converter again for every frame.
    struct Made {
        int width = 0, height = 0, format = -1, colorspace = -1, range = -1;
        bool operator==(const Made& other) const
        {
            return width == other.width && height == other.height && format == other.format
                && colorspace == other.colorspace && range == other.range;
        }
    } made_for;

    bool convert(cv::Mat& frame)
    {
        const AVFrame* picture = decoded.get();
        if (picture->width <= 0 || picture->height <= 0)
            return false;
        const Made wanted{picture->width, picture->height, picture->format, picture->colorspace,
                          picture->color_range};
        if (!scale || !(wanted == made_for)) {
            made_for = Made();
            scale.reset(sws_getContext(picture->width, picture->height,
                                       static_cast<AVPixelFormat>(picture->format), picture->width,
                                       picture->height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr,
                                       nullptr, nullptr));
            if (!scale)
                return false;
            // The range that the frame says, in the matrix that it says or,
            // where it says none, the one that libswscale and ffmpeg take
            // then (BT.601): a full-range VP9 or AV1 stream says its range
            // alone.
            if (picture->color_range == AVCOL_RANGE_MPEG || picture->color_range == AVCOL_RANGE_JPEG) {
                const int* coefficients = sws_getCoefficients(
                    picture->colorspace != AVCOL_SPC_UNSPECIFIED ? picture->colorspace : SWS_CS_DEFAULT);
                sws_setColorspaceDetails(scale.get(), coefficients,
                                         picture->color_range == AVCOL_RANGE_JPEG, coefficients, 0, 0,
                                         1 << 16, 1 << 16);
            }
            made_for = wanted;
        }
        // libswscale's SIMD code writes whole blocks of pixels, past the end
        // of a row whose width is not a multiple of 16 (600 pixels, say), and
        // of the last row: it converts into rows 64 pixels wide at a time,
        // with a spare row, and the frame is the part of them it fills.
        const int aligned_width = (picture->width + 63) / 64 * 64;
        try {
            converted.create(picture->height + 1, aligned_width, CV_8UC3);
        } catch (const cv::Exception&) {
            return false;
        }
        uint8_t* planes[4] = {converted.data, nullptr, nullptr, nullptr};
        int strides[4] = {static_cast<int>(converted.step), 0, 0, 0};
        if (sws_scale(scale.get(), picture->data, picture->linesize, 0, picture->height, planes, strides)
            != picture->height)
            return false;
        frame = converted(cv::Rect(0, 0, picture->width, picture->height));
        last_decoder = decoder->codec->name;
        return true;
    }
};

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

ClipReader::ClipReader() = default;
ClipReader::~ClipReader() = default;

bool ClipReader::is_open() const
{
    return state_ != nullptr;
}

void ClipReader::close()
{
    state_.reset();
}

const std::string& ClipReader::reason() const
{
    return reason_;
}

bool ClipReader::open(const std::string& path, int open_timeout_ms, int read_timeout_ms)
{
    close();
    reason_.clear();
    // Nothing of FFmpeg's own reaches the console, and its messages are not
    // even made.
    av_log_set_level(AV_LOG_QUIET);
    auto state = std::make_unique<State>();
    AVFormatContext* input = avformat_alloc_context();
    if (!input || !state->packet || !state->decoded) {
        avformat_free_context(input);
        reason_ = ffmpeg_text(AVERROR(ENOMEM));
        return false;
    }
    input->interrupt_callback = {State::interrupted, state.get()};
    state->time_out_in(open_timeout_ms);
    const bool network = network_input(path);
    // A file that exists is opened here, so that what the system says of
    // opening it is told apart from what FFmpeg makes of its contents: the
    // matroska demuxer, for one, says "Input/output error" of a file cut
    // short. It is opened as a file, whatever its name: FFmpeg would take
    // 10:30.avi for an address of a protocol named 10. Other names are
    // FFmpeg's to open: network addresses, and image sequences' patterns.
    const int absent = network || access(path.c_str(), F_OK) == 0 ? 0 : errno;
    if (!network && absent == 0) {
        AVIOContext* io = nullptr;
        if (const int error = avio_open2(&io, ("file:" + path).c_str(), AVIO_FLAG_READ,
                                         &input->interrupt_callback, nullptr);
            error < 0) {
            avformat_free_context(input);
            reason_ = ffmpeg_text(error);
            return false;
        }
        state->io.reset(io);
        input->pb = io;
        input->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    if (const int error = avformat_open_input(&input, path.c_str(), nullptr, nullptr); error < 0) {
        // Error numbers are the system's (an image sequence that matches no
        // file); FFmpeg's own mean that it does not take the contents for a
        // clip. A name that is no file and no protocol's (11:45.avi, a
        // protocol named 11) is a file that is not there.
        if (network && (error == AVERROR_EXIT || error == AVERROR(ETIMEDOUT)))
            reason_ = "nothing came from this address in time";
        else if (network || (!state->io && -error < 4096))
            reason_ = ffmpeg_text(error);
        else if (absent && error == AVERROR_PROTOCOL_NOT_FOUND)
            reason_ = system_text(absent);
        else
            reason_ = not_a_clip;
        return false;
    }
    state->input.reset(input);
    if (const int error = avformat_find_stream_info(input, nullptr); error < 0) {
        reason_ = network && error == AVERROR_EXIT ? "no video came from this address in time" : not_a_clip;
        return false;
    }
    const AVCodec* codec = nullptr;
    state->stream = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (state->stream == AVERROR_STREAM_NOT_FOUND) {
        // A stream of no known codec is one that FFmpeg could not make out,
        // as in an MP4 cut short in its header; a clip of sound alone has none.
        bool unknown = input->nb_streams == 0;
        for (unsigned index = 0; index < input->nb_streams; index++)
            unknown = unknown || input->streams[index]->codecpar->codec_id == AV_CODEC_ID_NONE;
        reason_ = unknown ? not_a_clip : "no video stream";
        return false;
    }
    if (state->stream < 0 || !codec) {
        const int found = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const AVCodecID id = found >= 0 ? input->streams[found]->codecpar->codec_id : AV_CODEC_ID_NONE;
        // A stream of no known kind is one that FFmpeg could not make out.
        reason_ = id == AV_CODEC_ID_NONE ? not_a_clip
                                         : std::string("no decoder for its video (") + avcodec_get_name(id) + ")";
        return false;
    }
    // The demuxer need not even make the other streams' packets.
    for (unsigned index = 0; index < input->nb_streams; index++)
        if (static_cast<int>(index) != state->stream)
            input->streams[index]->discard = AVDISCARD_ALL;
    state->decoder.reset(avcodec_alloc_context3(codec));
    AVCodecContext* decoder = state->decoder.get();
    if (!decoder || avcodec_parameters_to_context(decoder, state->video()->codecpar) < 0) {
        reason_ = ffmpeg_text(AVERROR(ENOMEM));
        return false;
    }
    // Threads of frames where the codec has them (H.264, HEVC, VP9), else of
    // slices, as many as FFmpeg chooses for the processors.
    decoder->thread_count = 0;
    decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    decoder->pkt_timebase = state->video()->time_base;
    if (const int error = avcodec_open2(decoder, codec, nullptr); error < 0) {
        reason_ = ffmpeg_text(error);
        return false;
    }
    if (codec->id == AV_CODEC_ID_MJPEG)
        state->turbo.reset(tjInitDecompress());
    state->read_timeout_ms = read_timeout_ms;
    state_ = std::move(state);
    return true;
}

cv::Size ClipReader::size() const
{
    if (!state_)
        return {};
    const AVCodecParameters* video = state_->video()->codecpar;
    return {std::max(video->width, 0), std::max(video->height, 0)};
}

int ClipReader::rotation() const
{
    return state_ ? clockwise_turn(state_->video()) : 0;
}

bool ClipReader::seekable() const
{
    if (!state_ || !state_->input->pb || !(state_->input->pb->seekable & AVIO_SEEKABLE_NORMAL))
        return false;
    const char* name = state_->input->iformat->name;
    return std::strcmp(name, "avi") == 0 || std::strncmp(name, "mov,mp4,", 8) == 0;
}

const char* ClipReader::decoder() const
{
    return state_ ? state_->last_decoder : "";
}

bool ClipReader::frame_threads() const
{
    return state_ && state_->decoder->active_thread_type & FF_THREAD_FRAME;
}

bool ClipReader::read(cv::Mat& frame, std::int64_t& time_stamp)
{
    if (!state_ || state_->ended)
        return false;
    State& state = *state_;
    AVCodecContext* decoder = state.decoder.get();
    for (;;) {
        const int received = avcodec_receive_frame(decoder, state.decoded.get());
        if (received == 0) {
            time_stamp = state.decoded->best_effort_timestamp;
            const bool converted = state.convert(frame);
            av_frame_unref(state.decoded.get());
            if (converted)
                return true;
            continue;  // a frame that cannot be converted is passed over
        }
        if (received == AVERROR_EOF) {
            state.ended = true;
            return false;
        }
        // Any other error is that of one frame that did not decode, which
        // is passed over: the decoder is done with its packet.
        if (received != AVERROR(EAGAIN))
            continue;
        if (state.draining) {
            state.ended = true;
            return false;
        }
        if (!state.next_packet()) {
            // The end of the packets: what the decoder still holds.
            state.draining = true;
            avcodec_send_packet(decoder, nullptr);
            continue;
        }
        const std::int64_t stamp = state.packet->pts != AV_NOPTS_VALUE ? state.packet->pts
                                                                         : state.packet->dts;
        const bool by_turbo = state.decode_jpeg(frame);
        if (!by_turbo)
            avcodec_send_packet(decoder, state.packet.get());  // one that fails is passed over
        av_packet_unref(state.packet.get());
        if (by_turbo) {
            time_stamp = stamp;
            return true;
        }
    }
}

bool ClipReader::seek(std::int64_t time_stamp)
{
    if (!state_)
        return false;
    State& state = *state_;
    state.time_out_in(state.read_timeout_ms);
    if (av_seek_frame(state.input.get(), state.stream, time_stamp, AVSEEK_FLAG_BACKWARD) < 0)
        return false;
    avcodec_flush_buffers(state.decoder.get());
    state.draining = false;
    state.ended = false;
    return true;
}
