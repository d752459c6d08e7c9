// SPDX-License-Identifier: MIT
#pragma once

// FFmpeg's objects and libjpeg-turbo's handles, each held in a
// std::unique_ptr that frees it by its library's own call: one deleter for
// each type, shared by the viewer's reader (view/clip_reader.cpp) and the
// writer's clip (clip/still_clip.cpp).

#include <memory>

#include <turbojpeg.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

struct InputDeleter {
    void operator()(AVFormatContext* input) const { avformat_close_input(&input); }
};
// An output whose I/O context, if any, is the caller's own
// (avio_alloc_context on a buffer of av_malloc's): the muxer frees neither.
struct OutputDeleter {
    void operator()(AVFormatContext* output) const
    {
        if (output->pb) {
            av_freep(&output->pb->buffer);
            avio_context_free(&output->pb);
        }
        avformat_free_context(output);
    }
};
// An I/O context that avio_open2 opened.
struct IoDeleter {
    void operator()(AVIOContext* io) const { avio_closep(&io); }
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
struct TurboDeleter {
    void operator()(tjhandle turbo) const { tjDestroy(turbo); }
};

using Input = std::unique_ptr<AVFormatContext, InputDeleter>;
using Output = std::unique_ptr<AVFormatContext, OutputDeleter>;
using OpenedIo = std::unique_ptr<AVIOContext, IoDeleter>;
using Codec = std::unique_ptr<AVCodecContext, CodecDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Turbo = std::unique_ptr<void, TurboDeleter>;
