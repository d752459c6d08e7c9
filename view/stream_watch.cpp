// SPDX-License-Identifier: MIT
#include "stream_watch.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

// The size and sampling from a JPEG picture's frame header (marker SOF0 to
// SOF15); unknown when there is none.
FrameShape jpeg_shape(const uint8_t* data, int size)
{
    FrameShape shape;
    if (size < 4 || data[0] != 0xff || data[1] != 0xd8)
        return shape;
    for (int at = 2; at + 4 <= size;) {
        if (data[at] != 0xff)
            return shape;
        const unsigned marker = data[at + 1];
        if (marker == 0xff) {  // a fill byte
            at++;
            continue;
        }
        if (marker == 0xd9 || marker == 0xda)  // the end, or a scan, before any frame header
            return shape;
        const int length = data[at + 2] << 8 | data[at + 3];
        const bool frame_header = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4
            && marker != 0xc8 && marker != 0xcc;
        if (!frame_header) {
            at += 2 + length;
            continue;
        }
        // Precision, height, width, the number of components, then three
        // bytes for each: its id, its sampling factors, its table.
        const uint8_t* header = data + at + 4;
        if (length < 8 || at + 2 + length > size)
            return shape;
        const int components = header[5];
        if (length < 8 + 3 * components)
            return shape;
        long long format = header[0] << 8 | components;
        for (int component = 0; component < components && component < 4; component++)
            format = format << 8 | header[7 + 3 * component];
        shape.width = header[3] << 8 | header[4];
        shape.height = header[1] << 8 | header[2];
        shape.format = format;
        return shape;
    }
    return shape;
}

struct InputDeleter {
    void operator()(AVFormatContext* input) const { avformat_close_input(&input); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct ParserDeleter {
    void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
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


// A packet of the stream, and the shape of its frame.
struct Held {
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    FrameShape shape;
    bool key = false;
};

// Packets held beyond the last key frame, where a stream has none for long:
// a change there is not decoded from its key frame.
constexpr std::size_t most_held = 1024;

} // namespace

struct StreamWatch::State {
    std::unique_ptr<AVFormatContext, InputDeleter> input;
    int stream = -1;
    std::unique_ptr<AVCodecContext, CodecDeleter> parsing;  // what the parser is given
    std::unique_ptr<AVCodecParserContext, ParserDeleter> parser;
    long long ahead = 1;
    bool ended = false;
    FrameShape known;  // the last size and format that a packet told

    // From the key frame at or before the next frame shown to the last
    // packet read; first is the index of the first.
    std::deque<Held> held;
    long long first = 0;
    long long shown = 0;  // the index of the next frame to show
    FrameShape reference;
    bool referenced = false;

    std::unique_ptr<AVCodecContext, CodecDeleter> decoder;
    std::unique_ptr<AVFrame, FrameDeleter> decoded{av_frame_alloc()};
    std::unique_ptr<SwsContext, ScaleDeleter> scale;
    cv::Mat converted;  // what libswscale writes, with room to spare
    long long fed = 0;      // the index of the next packet for the decoder
    long long dropped = 0;  // frames still to decode before the next shown
    bool flushed = false;

    long long end() const { return first + static_cast<long long>(held.size()); }

    // The next packet of the stream onto held; false at its end.
    bool read_more()
    {
        Held next;
        next.packet.reset(av_packet_alloc());
        if (!next.packet)
            return false;
        while (!ended) {
            if (av_read_frame(input.get(), next.packet.get()) < 0) {
                ended = true;
                break;
            }
            if (next.packet->stream_index != stream) {
                av_packet_unref(next.packet.get());
                continue;
            }
            const FrameShape told = shape_of(next.packet.get());
            if (told.width > 0 && told.height > 0) {
                known.width = told.width;
                known.height = told.height;
            }
            if (told.format >= 0)
                known.format = told.format;
            next.shape = known;
            next.key = next.packet->flags & AV_PKT_FLAG_KEY;
            held.push_back(std::move(next));
            if (held.size() > most_held) {
                held.pop_front();
                first++;
            }
            return true;
        }
        return false;
    }

    FrameShape shape_of(AVPacket* packet)
    {
        if (input->streams[stream]->codecpar->codec_id == AV_CODEC_ID_MJPEG)
            return jpeg_shape(packet->data, packet->size);
        FrameShape shape;
        if (!parser)
            return shape;
        uint8_t* out = nullptr;
        int out_size = 0;
        av_parser_parse2(parser.get(), parsing.get(), &out, &out_size, packet->data, packet->size,
                         packet->pts, packet->dts, packet->pos);
        shape.width = parser->width;
        shape.height = parser->height;
        shape.format = parser->format;
        return shape;
    }

    // Drops the packets before the last key frame at or before index.
    void keep_from(long long index)
    {
        long long key = first;
        for (long long at = first; at <= index && at < end(); at++)
            if (held[static_cast<std::size_t>(at - first)].key)
                key = at;
        while (first < key) {
            held.pop_front();
            first++;
        }
    }

    bool convert(cv::Mat& frame)
    {
        const AVFrame* picture = decoded.get();
        if (picture->width <= 0 || picture->height <= 0)
            return false;
        const auto format = static_cast<AVPixelFormat>(picture->format);
        SwsContext* made = sws_getCachedContext(scale.release(), picture->width, picture->height,
                                                format, picture->width, picture->height,
                                                AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr,
                                                nullptr);
        scale.reset(made);
        if (!made)
            return false;
        // The colour matrix and range as OpenCV's capture sets them.
        if (picture->colorspace != AVCOL_SPC_UNSPECIFIED
            && (picture->color_range == AVCOL_RANGE_MPEG || picture->color_range == AVCOL_RANGE_JPEG)) {
            const int* coefficients = sws_getCoefficients(picture->colorspace);
            sws_setColorspaceDetails(made, coefficients, picture->color_range == AVCOL_RANGE_JPEG,
                                     coefficients, 0, 0, 1 << 16, 1 << 16);
        }
        // libswscale's SIMD code writes whole blocks of pixels, past the end
        // of a row whose width is not a multiple of 16 (600 pixels, say), and
        // of the last row: it converts into rows 64 pixels wide at a time,
        // with a spare row, and the frame is copied out of them.
        const int aligned_width = (picture->width + 63) / 64 * 64;
        try {
            converted.create(picture->height + 1, aligned_width, CV_8UC3);
        } catch (const cv::Exception&) {
            return false;
        }
        uint8_t* planes[4] = {converted.data, nullptr, nullptr, nullptr};
        int strides[4] = {static_cast<int>(converted.step), 0, 0, 0};
        if (sws_scale(made, picture->data, picture->linesize, 0, picture->height, planes, strides)
            != picture->height)
            return false;
        try {
            converted(cv::Rect(0, 0, picture->width, picture->height)).copyTo(frame);
        } catch (const cv::Exception&) {
            return false;
        }
        return true;
    }
};

StreamWatch::StreamWatch() = default;
StreamWatch::~StreamWatch() = default;

bool StreamWatch::is_open() const
{
    return state_ != nullptr;
}

void StreamWatch::close()
{
    state_.reset();
}

bool StreamWatch::open(const std::string& path, int decoder_threads)
{
    close();
    auto state = std::make_unique<State>();
    if (!state->decoded)
        return false;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0)
        return false;
    state->input.reset(input);
    // Streams that only show up in the packets (an MPEG program stream's)
    // need a look at them first.
    const auto video_stream = [&]() {
        for (unsigned index = 0; index < input->nb_streams; index++) {
            const AVStream* stream = input->streams[index];
            if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO
                && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
                return static_cast<int>(index);
        }
        return -1;
    };
    state->stream = video_stream();
    if (state->stream < 0) {
        if (avformat_find_stream_info(input, nullptr) < 0)
            return false;
        state->stream = video_stream();
        if (state->stream < 0)
            return false;
    }
    const AVCodecParameters* video = input->streams[state->stream]->codecpar;
    if (video->codec_id != AV_CODEC_ID_MJPEG) {
        state->parser.reset(av_parser_init(video->codec_id));
        state->parsing.reset(avcodec_alloc_context3(nullptr));
        if (state->parser && (!state->parsing
                              || avcodec_parameters_to_context(state->parsing.get(), video) < 0))
            return false;
        if (state->parser)
            state->parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    }
    // A decoder without threads of frames or frames held back (Motion-JPEG)
    // takes the packet of the frame it shows and no other; one with them
    // takes up to one packet for each thread but one, and up to 16 held back.
    const AVCodec* codec = avcodec_find_decoder(video->codec_id);
    if (codec && codec->capabilities & (AV_CODEC_CAP_DELAY | AV_CODEC_CAP_FRAME_THREADS))
        state->ahead = std::max(decoder_threads, 1) + 16;
    state_ = std::move(state);
    return true;
}

bool StreamWatch::changes_ahead()
{
    if (!state_)
        return false;
    State& state = *state_;
    while (state.end() <= state.shown + state.ahead && state.read_more()) {
    }
    state.keep_from(state.shown);
    if (state.shown < state.first || state.shown >= state.end())
        return false;
    if (!state.referenced) {
        state.reference = state.held[static_cast<std::size_t>(state.shown - state.first)].shape;
        state.referenced = true;
    }
    for (long long at = state.shown; at < state.end(); at++)
        if (state.held[static_cast<std::size_t>(at - state.first)].shape != state.reference)
            return true;
    return false;
}

void StreamWatch::pass()
{
    if (!state_)
        return;
    state_->shown++;
    state_->keep_from(state_->shown);
}

bool StreamWatch::take_over()
{
    if (!state_)
        return false;
    State& state = *state_;
    const AVCodecParameters* video = state.input->streams[state.stream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(video->codec_id);
    if (!codec)
        return false;
    state.decoder.reset(avcodec_alloc_context3(codec));
    if (!state.decoder || avcodec_parameters_to_context(state.decoder.get(), video) < 0
        || avcodec_open2(state.decoder.get(), codec, nullptr) < 0) {
        state.decoder.reset();
        return false;
    }
    // From the last key frame, the frames before the next one shown dropped.
    state.fed = state.first;
    state.dropped = std::max(0LL, state.shown - state.first);
    return true;
}

bool StreamWatch::read(cv::Mat& frame)
{
    if (!state_ || !state_->decoder)
        return false;
    State& state = *state_;
    // A frame that does not decode is left out, as the capture leaves it
    // out, up to a limit.
    constexpr int most_failures = 256;
    for (int failures = 0; failures < most_failures;) {
        const int received = avcodec_receive_frame(state.decoder.get(), state.decoded.get());
        if (received == 0) {
            const bool wanted = state.dropped == 0;
            const bool converted = wanted && state.convert(frame);
            av_frame_unref(state.decoded.get());
            if (!wanted) {
                state.dropped--;
                continue;
            }
            if (converted)
                return true;
            failures++;
            continue;
        }
        if (received == AVERROR_EOF)
            return false;
        if (received != AVERROR(EAGAIN)) {
            failures++;
            continue;
        }
        // The decoder wants more: the next packet, or at the end the signal
        // to give what it still holds.
        if (state.fed < state.first)
            state.fed = state.first;
        if (state.fed < state.end() || state.read_more()) {
            const Held& next = state.held[static_cast<std::size_t>(state.fed - state.first)];
            const int sent = avcodec_send_packet(state.decoder.get(), next.packet.get());
            if (sent != AVERROR(EAGAIN)) {
                state.fed++;
                while (state.first < state.fed) {
                    state.held.pop_front();
                    state.first++;
                }
            }
            if (sent < 0 && sent != AVERROR(EAGAIN))
                failures++;
        } else if (!state.flushed) {
            state.flushed = true;
            avcodec_send_packet(state.decoder.get(), nullptr);
        } else {
            return false;
        }
    }
    return false;
}
