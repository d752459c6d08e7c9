// SPDX-License-Identifier: MIT
#include "still_clip.hpp"

#include "codec_handles.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include <turbojpeg.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/version.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
}

namespace {

constexpr int io_buffer_size = 1 << 16;

// The error number of the write or seek that failed, for the writer's reason.
int system_error = 0;

// The bytes the muxer hands over to be written: const from FFmpeg 7
// (libavformat 61) on.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using OutgoingBytes = const uint8_t*;
#else
using OutgoingBytes = uint8_t*;
#endif

// The muxer writes through these to the descriptor; it seeks back to finish
// the header and the index.
int write_bytes(void* opaque, OutgoingBytes data, int size)
{
    const int descriptor = *static_cast<int*>(opaque);
    for (int left = size; left > 0;) {
        const ssize_t done = write(descriptor, data, static_cast<std::size_t>(left));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            system_error = done < 0 ? errno : EIO;
            return AVERROR(system_error);
        }
        data += done;
        left -= static_cast<int>(done);
    }
    return size;
}

int64_t seek_bytes(void* opaque, int64_t offset, int whence)
{
    const int descriptor = *static_cast<int*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
        struct stat file;
        return fstat(descriptor, &file) == 0 ? file.st_size : AVERROR(system_error = errno);
    }
    const off_t at = lseek(descriptor, offset, whence);
    return at < 0 ? AVERROR(system_error = errno) : at;
}

// Whether the picture is a JPEG that the Motion-JPEG decoders take: 8-bit,
// grey or three components sampled 4:4:4, 4:2:2, 4:2:0 or 4:4:0, from the
// sampling factors in its frame header (marker SOF0 to SOF15). The AVI holds
// no pixel format of its own: readers learn the subsampling from each frame's
// header, so the picture's header is the only place that states it.
bool motion_jpeg_picture(const std::vector<unsigned char>& jpeg)
{
    if (jpeg.size() < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8)
        return false;
    for (std::size_t at = 2; at + 4 <= jpeg.size();) {
        if (jpeg[at] != 0xff)
            return false;
        const unsigned marker = jpeg[at + 1];
        if (marker == 0xff) {  // a fill byte
            at++;
            continue;
        }
        if (marker == 0xd9 || marker == 0xda)  // the end, or a scan, before any frame header
            return false;
        const std::size_t length = static_cast<std::size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
        const bool frame_header = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4
            && marker != 0xc8 && marker != 0xcc;
        if (!frame_header) {
            at += 2 + length;
            continue;
        }
        // Precision, height, width, the number of components, then three
        // bytes for each: its id, its sampling factors (h << 4 | v), its table.
        const unsigned char* header = jpeg.data() + at + 4;
        if (length < 8 || at + 2 + length > jpeg.size() || header[0] != 8)
            return false;
        if (header[5] == 1)
            return true;
        if (header[5] != 3 || length < 8 + 3 * 3 || header[10] != 0x11 || header[13] != 0x11)
            return false;
        const unsigned luma = header[7];
        return luma == 0x11 || luma == 0x21 || luma == 0x22 || luma == 0x12;
    }
    return false;
}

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

// Sums of squared differences of blue, green and red.
using ChannelErrors = std::array<uint64_t, 3>;

// The qualities tried below 100, lowest first.
constexpr int lower_qualities[] = {95, 98};
// Within 1 dB: a squared error at most 10^0.1 times quality 100's.
constexpr double within_one_decibel = 1.2589254117941673;
// 48 dB: a mean squared error of at most 255^2 / 10^4.8.
constexpr double least_decibels_error = 255.0 * 255.0 / 63095.734448019325;
// The pixels of a band of rows tried at a time: a megabyte or two of JPEG
// and of decoded rows.
constexpr int band_pixels = 1 << 18;

// The sums of squared differences of blue, green and red between the picture
// and the picture encoded at quality and decoded, or none when a sum passes
// its limit (the rest of the picture is then not tried) or the encoder or the
// decoder fails. The picture is encoded and decoded a band of rows at a time,
// each band a whole number of 8-row blocks high: in 4:4:4 every 8x8 block is
// encoded and decoded on its own, and only the picture's foot is padded, so
// each band decodes to exactly the rows that the whole picture would.
std::optional<ChannelErrors> squared_errors(const BgrPicture& picture, int quality,
                                            const ChannelErrors& limits)
{
    const Turbo encoder(tjInitCompress());
    const Turbo decoder(tjInitDecompress());
    if (!encoder || !decoder)
        return std::nullopt;
    const int band = std::max(8, band_pixels / picture.width / 8 * 8);
    const int band_rows = std::min(band, picture.height);
    const unsigned long room = tjBufSize(picture.width, band_rows, TJSAMP_444);
    if (room == static_cast<unsigned long>(-1))
        return std::nullopt;
    std::vector<unsigned char> jpeg(room);
    const std::size_t row_bytes = 3 * static_cast<std::size_t>(picture.width);
    std::vector<unsigned char> decoded(row_bytes * static_cast<std::size_t>(band_rows));

    ChannelErrors errors{};
    for (int top = 0; top < picture.height; top += band) {
        const int rows = std::min(band, picture.height - top);
        const unsigned char* const first
            = picture.pixels + static_cast<std::size_t>(top) * picture.step;
        unsigned char* bytes = jpeg.data();
        unsigned long size = room;
        if (tjCompress2(encoder.get(), first, picture.width, static_cast<int>(picture.step), rows,
                        TJPF_BGR, &bytes, &size, TJSAMP_444, quality,
                        TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC)
                != 0
            || tjDecompress2(decoder.get(), bytes, size, decoded.data(), picture.width,
                             static_cast<int>(row_bytes), rows, TJPF_BGR, TJFLAG_ACCURATEDCT)
                != 0)
            return std::nullopt;
        for (int y = 0; y < rows; y++) {
            const unsigned char* wanted = first + static_cast<std::size_t>(y) * picture.step;
            const unsigned char* got = decoded.data() + static_cast<std::size_t>(y) * row_bytes;
            for (int x = 0; x < picture.width; x++, wanted += 3, got += 3)
                for (int channel = 0; channel < 3; channel++) {
                    const int difference = wanted[channel] - got[channel];
                    errors[channel] += static_cast<uint64_t>(difference * difference);
                }
        }
        for (int channel = 0; channel < 3; channel++)
            if (errors[channel] > limits[channel])
                return std::nullopt;
    }
    return errors;
}

} // namespace

std::vector<unsigned char> encode_jpeg(const BgrPicture& picture, int quality)
{
    std::vector<unsigned char> jpeg;
    const Turbo encoder(tjInitCompress());
    if (!encoder)
        return jpeg;
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(encoder.get(), picture.pixels, picture.width,
                                   static_cast<int>(picture.step), picture.height, TJPF_BGR,
                                   &bytes, &size, TJSAMP_444, quality, TJFLAG_ACCURATEDCT);
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> held(bytes, tjFree);
    if (failed == 0)
        jpeg.assign(bytes, bytes + size);
    return jpeg;
}

int still_clip_quality(const BgrPicture& picture)
{
    // Squared errors are compared rather than PSNR, which is infinite where
    // a picture comes back exact (an all-black one): only an exact
    // picture is then within 1 dB of it. The 48 dB comes first, so that a
    // grainy picture, which 95 and 98 fall short of within a few bands, is
    // never tried at 100 at all.
    const auto floor = static_cast<uint64_t>(static_cast<double>(picture.width)
                                             * picture.height * least_decibels_error);
    ChannelErrors limits = {floor, floor, floor};
    std::optional<ChannelErrors> best;
    for (const int quality : lower_qualities) {
        const std::optional<ChannelErrors> errors = squared_errors(picture, quality, limits);
        if (!errors)
            continue;
        if (!best) {
            constexpr ChannelErrors no_limits = {UINT64_MAX, UINT64_MAX, UINT64_MAX};
            best = squared_errors(picture, 100, no_limits);
            if (!best)
                return 100;
            for (std::size_t channel = 0; channel < 3; channel++)
                limits[channel] = std::min(limits[channel], static_cast<uint64_t>(
                    static_cast<double>((*best)[channel]) * within_one_decibel));
        }
        if (std::equal(errors->begin(), errors->end(), limits.begin(), std::less_equal<>()))
            return quality;
    }
    return 100;
}

bool clip_size_playable(int width, int height)
{
    return av_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                               nullptr) == 0;
}

int still_clip_system_error()
{
    return system_error;
}

bool write_still_clip(int descriptor, const std::vector<unsigned char>& jpeg, int width,
                      int height, int frames, int frames_per_second,
                      const std::function<void(int)>& written)
{
    if (!motion_jpeg_picture(jpeg) || jpeg.size() > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE
        || !clip_size_playable(width, height))
        return false;
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "avi", nullptr) < 0)
        return false;
    Output output(raw);
    auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_size));
    if (!buffer)
        return false;
    output->pb = avio_alloc_context(buffer, io_buffer_size, 1, &descriptor, nullptr, write_bytes,
                                    seek_bytes);
    if (!output->pb) {
        av_free(buffer);
        return false;
    }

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

    if (avformat_write_header(output.get(), nullptr) < 0)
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

    if (av_write_trailer(output.get()) < 0)
        return false;
    avio_flush(output->pb);
    return output->pb->error >= 0;
}
