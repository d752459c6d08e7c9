#include "still_clip.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace {

struct OutputDeleter {
    void operator()(AVFormatContext* output) const
    {
        if (output->pb)
            avio_closep(&output->pb);
        avformat_free_context(output);
    }
};

struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

using Output = std::unique_ptr<AVFormatContext, OutputDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

// The picture as a reference-counted packet, so that each frame is one more
// reference to the same bytes rather than a copy of them.
Packet picture_packet(const std::vector<unsigned char>& jpeg)
{
    Packet packet(av_packet_alloc());
    if (!packet || av_new_packet(packet.get(), static_cast<int>(jpeg.size())) < 0)
        return nullptr;
    std::memcpy(packet->data, jpeg.data(), jpeg.size());
    packet->flags |= AV_PKT_FLAG_KEY;
    return packet;
}

} // namespace

bool write_still_clip(const std::string& path, const std::vector<unsigned char>& jpeg, int width,
                      int height, int frames, int frames_per_second,
                      const std::function<void(int)>& written)
{
    if (jpeg.empty() || jpeg.size() > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
        return false;
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "avi", path.c_str()) < 0)
        return false;
    Output output(raw);

    AVStream* stream = avformat_new_stream(output.get(), nullptr);
    if (!stream)
        return false;
    const AVRational frame_time{1, frames_per_second};
    stream->time_base = frame_time;
    stream->avg_frame_rate = av_inv_q(frame_time);
    AVCodecParameters* video = stream->codecpar;
    video->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codec_id = AV_CODEC_ID_MJPEG;
    video->codec_tag = MKTAG('M', 'J', 'P', 'G');
    video->width = width;
    video->height = height;
    video->format = AV_PIX_FMT_YUVJ420P;

    if (avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) < 0
        || avformat_write_header(output.get(), nullptr) < 0)
        return false;

    const Packet picture = picture_packet(jpeg);
    const Packet frame(av_packet_alloc());
    if (!picture || !frame)
        return false;
    for (int index = 0; index < frames; index++) {
        if (av_packet_ref(frame.get(), picture.get()) < 0)
            return false;
        frame->stream_index = stream->index;
        frame->pts = frame->dts = av_rescale_q(index, frame_time, stream->time_base);
        frame->duration = av_rescale_q(1, frame_time, stream->time_base);
        const int result = av_write_frame(output.get(), frame.get());
        av_packet_unref(frame.get());
        if (result < 0 || output->pb->error < 0)
            return false;
        written(index);
    }

    if (av_write_trailer(output.get()) < 0 || output->pb->error < 0)
        return false;
    return avio_closep(&output->pb) >= 0;
}
