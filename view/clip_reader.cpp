// SPDX-License-Identifier: MIT
#include "clip_reader.hpp"

#include "codec_handles.hpp"
#include "reasons.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <netdb.h>
#include <turbojpeg.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

using Clock = std::chrono::steady_clock;

const char* const not_a_clip = "not a clip that FFmpeg can read";
const char* const nothing_in_time = "nothing came from this address in time";

// A network stream's frame that comes this much later than the earliest
// that its frames have come, against its time stamp, is late: there is a
// newer one behind it. The source's clock may run slower than this
// machine's, and every frame then comes a little later than the one
// before: so the earliest is taken anew every part_s, from the frames
// waited for in the part just ended, and in between it grows as it grew
// from one part to the next (by at most fastest_drift of the time). A
// frame that comes earlier still is the earliest at once. Until a packet
// has had to be waited for, no frame is known to have come on time (the
// stream may have been behind from its start), and every frame whose
// packet was there already is late. A read passes over late frames for
// this long at most, and then gives the one it has, so that a decoder
// slower than the stream still shows something.
constexpr double late_s = 0.05;
constexpr double part_s = 0.5;
constexpr double fastest_drift = 0.05;
constexpr auto longest_pass = std::chrono::milliseconds(500);
// A packet's read that takes this long has waited for the source: what
// came before it has all been read.
constexpr auto waiting = std::chrono::milliseconds(2);
// One that takes this long has waited through a hold-up on the way, after
// which what was held may all come at once: its frame tells nothing of how
// the stream's time stamps run against this machine's clock.
constexpr auto held_up = std::chrono::milliseconds(100);
// A frame this much later than the earliest, or earlier, is on another
// time line (time stamps that jump, or wrap), from which lateness is
// measured anew.
constexpr double time_line_jump_s = 3;

// Frames of this many pixels and more are converted on libswscale's own
// threads, as many as it chooses for the processors: at 11520x2160 the
// conversion then takes a third of its time on one thread. Below, the
// threads' hand-over costs more than they save.
constexpr long long threaded_pixels = 4 << 20;

// The pixel formats that libswscale 6 (FFmpeg 5.1) converts to BGR24 on its
// slow path, one pixel at a time, but to planar GBR on its fast one, whose
// planes are then interleaved: 4:4:4 (H.264, HEVC and VP9 4:4:4).
bool converted_through_gbr(int format)
{
    return format == AV_PIX_FMT_YUV444P || format == AV_PIX_FMT_YUVJ444P;
}

// A decoder that fails this many times in a row with no packet given in
// between is making no progress: the stream ends there. Each failure is
// otherwise one frame that did not decode, passed over.
constexpr int failures_without_a_packet = 64;

std::string ffmpeg_text(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

struct ScaleDeleter {
    void operator()(SwsContext* scale) const { sws_freeContext(scale); }
};

// The host of a network address: what lies between "://" (less any
// "user@") and the port or the path; empty for none (udp://@:1234).
std::string address_host(const std::string& path)
{
    const std::size_t start = path.find("://") + 3;
    std::string authority = path.substr(start, path.find_first_of("/?#", start) - start);
    if (const auto at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    if (!authority.empty() && authority[0] == '[')
        return authority.substr(1, authority.find(']') - 1);
    return authority.substr(0, authority.find(':'));
}

// A look-up of a host's name, on the C library's own thread
// (getaddrinfo_a): FFmpeg looks names up with getaddrinfo, which nothing
// interrupts. One that is still under way when its wait gives up is kept
// here, and waited on again by the next look-up of the same name, so that
// a resolver that never answers costs one at a time.
struct NameLookup {
    std::string host;
    addrinfo hints{};
    gaicb request{};

    explicit NameLookup(std::string name) : host(std::move(name))
    {
        hints.ai_family = AF_UNSPEC;
        request.ar_name = host.c_str();
        request.ar_request = &hints;
    }
    ~NameLookup() { freeaddrinfo(request.ar_result); }
};

std::unique_ptr<NameLookup> lookup_under_way;

// 0 when the host's name resolves, else getaddrinfo's error, or EAI_INPROGRESS
// when the deadline (if timed) came first.
int look_up(const std::string& host, bool timed, Clock::time_point deadline)
{
    if (!lookup_under_way || lookup_under_way->host != host) {
        if (lookup_under_way && gai_cancel(&lookup_under_way->request) != EAI_NOTCANCELED)
            lookup_under_way.reset();
        // One still on the C library's thread is left to it.
        lookup_under_way.release();
        lookup_under_way = std::make_unique<NameLookup>(host);
        gaicb* list[] = {&lookup_under_way->request};
        if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
            lookup_under_way.reset();
            return 0;  // FFmpeg's own look-up says what it finds
        }
    }
    for (;;) {
        const int state = gai_error(&lookup_under_way->request);
        if (state != EAI_INPROGRESS) {
            lookup_under_way.reset();
            return state;
        }
        const auto left = deadline - Clock::now();
        if (timed && left <= Clock::duration::zero())
            return EAI_INPROGRESS;
        const auto wait = timed ? std::min<Clock::duration>(left, std::chrono::seconds(1))
                                : Clock::duration(std::chrono::seconds(1));
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        const timespec slice{static_cast<time_t>(nanoseconds / 1000000000),
                             static_cast<long>(nanoseconds % 1000000000)};
        const gaicb* const list[] = {&lookup_under_way->request};
        gai_suspend(list, 1, &slice);
    }
}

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
    OpenedIo io;  // a file's, opened here; closed after input
    Input input;
    int stream = -1;
    Codec decoder;
    Packet packet{av_packet_alloc()};
    Frame decoded{av_frame_alloc()};
    std::unique_ptr<SwsContext, ScaleDeleter> scale;
    Turbo turbo;
    bool draining = false;
    bool ended = false;
    int failures = 0;  // the decoder's, since it was last given a packet
    const char* last_decoder = "";
    cv::Mat converted;  // what libswscale writes, with room to spare
    cv::Mat interleaved;  // planar GBR made BGR
    cv::Mat jpeg_frame; // what libjpeg-turbo writes

    // Network inputs: the time by which the current opening or read gives
    // up. The first read after the opening shares its time.
    int read_timeout_ms = 0;
    Clock::time_point deadline;
    bool timed = false;
    mutable bool gave_up = false;  // the deadline came
    bool first_read = true;

    // Network inputs, read live: the least that a frame has come after its
    // time stamp, in seconds on the steady clock (the frames' own clock is
    // the source's), and how many frames were passed over as late.
    bool live = false;
    bool on_time = false;  // a frame has come on time, of which least_delay is
    double least_delay = 0;
    double least_at = 0;   // when that frame came
    double drift = 0;      // how much least_delay grows a second
    // The earliest of the frames waited for in this part of the stream and
    // the last, and when each came.
    bool part_has = false, last_part_has = false;
    double part_start = 0, part_least = 0, part_least_at = 0;
    double last_part_least = 0, last_part_least_at = 0;
    bool waited = false;   // for the last packet
    bool held = false;     // and through a hold-up
    double last_delay = 0;
    double last_at = 0;
    long long passed = 0;

    static int interrupted(void* state)
    {
        const auto* self = static_cast<const State*>(state);
        self->gave_up = self->gave_up || (self->timed && Clock::now() > self->deadline);
        return self->gave_up ? 1 : 0;
    }

    void time_out_in(int milliseconds)
    {
        gave_up = false;
        timed = milliseconds > 0;
        deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    }

    const AVStream* video() const { return input->streams[stream]; }

    // Whether a live frame of this time stamp is late.
    bool late(std::int64_t time_stamp)
    {
        if (time_stamp == AV_NOPTS_VALUE)
            return !waited;
        const double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
        const double delay = now - static_cast<double>(time_stamp) * av_q2d(video()->time_base);
        last_delay = delay;
        last_at = now;
        if (now - part_start >= part_s) {
            if (part_has) {
                if (last_part_has && part_least_at - last_part_least_at >= part_s / 2)
                    drift = std::clamp((part_least - last_part_least) / (part_least_at - last_part_least_at),
                                       0.0, fastest_drift);
                if (on_time) {
                    least_delay = part_least;
                    least_at = part_least_at;
                }
                last_part_least = part_least;
                last_part_least_at = part_least_at;
            }
            last_part_has = part_has;
            part_has = false;
            part_start = now;
        }
        const double least = least_delay + drift * (now - least_at);
        if (on_time && std::abs(delay - least) > time_line_jump_s) {
            on_time = false;
            drift = 0;
            part_has = last_part_has = false;
        }
        if (waited && !held && (!part_has || delay < part_least)) {
            part_has = true;
            part_least = delay;
            part_least_at = now;
        }
        if (waited && (!on_time || delay < least)) {
            on_time = true;
            least_delay = delay;
            least_at = now;
            return false;
        }
        return !on_time || delay - least > late_s;
    }

    // The next packet of the video stream into packet; false at the end of
    // the packets, or once the read has given up.
    bool next_packet()
    {
        waited = false;
        held = false;
        for (;;) {
            const auto asked = Clock::now();
            const int read = av_read_frame(input.get(), packet.get());
            waited = waited || Clock::now() - asked >= waiting;
            held = held || Clock::now() - asked >= held_up;
            if (read < 0)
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

    // A converter for the frame's size and format, to the format given, on
    // threads of its own for a large frame.
    static SwsContext* converter(const AVFrame* picture, AVPixelFormat to)
    {
        SwsContext* made = sws_alloc_context();
        const long long pixels = static_cast<long long>(picture->width) * picture->height;
        if (!made || av_opt_set_int(made, "srcw", picture->width, 0) < 0
            || av_opt_set_int(made, "srch", picture->height, 0) < 0
            || av_opt_set_int(made, "src_format", picture->format, 0) < 0
            || av_opt_set_int(made, "dstw", picture->width, 0) < 0
            || av_opt_set_int(made, "dsth", picture->height, 0) < 0
            || av_opt_set_int(made, "dst_format", to, 0) < 0
            || av_opt_set_int(made, "sws_flags", SWS_BICUBIC, 0) < 0
            || av_opt_set_int(made, "threads", pixels >= threaded_pixels ? 0 : 1, 0) < 0
            || sws_init_context(made, nullptr, nullptr) < 0) {
            sws_freeContext(made);
            return nullptr;
        }
        return made;
    }

    bool convert(cv::Mat& frame)
    {
        const AVFrame* picture = decoded.get();
        if (picture->width <= 0 || picture->height <= 0)
            return false;
        const bool through_gbr = converted_through_gbr(picture->format);
        const Made wanted{picture->width, picture->height, picture->format, picture->colorspace,
                          picture->color_range};
        if (!scale || !(wanted == made_for)) {
            made_for = Made();
            scale.reset(converter(picture, through_gbr ? AV_PIX_FMT_GBRP : AV_PIX_FMT_BGR24));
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
        // Planar GBR goes into three such planes, one above the other.
        const int aligned_width = (picture->width + 63) / 64 * 64;
        const int rows = picture->height + 1;
        try {
            converted.create(through_gbr ? 3 * rows : rows, aligned_width, through_gbr ? CV_8U : CV_8UC3);
            if (through_gbr)
                interleaved.create(picture->height, picture->width, CV_8UC3);
        } catch (const cv::Exception&) {
            return false;
        }
        // sws_scale_frame, which alone runs libswscale's threads, writes into
        // the frame's buffer, here one that frees nothing.
        Frame out{av_frame_alloc()};
        if (!out)
            return false;
        out->width = picture->width;
        out->height = picture->height;
        out->format = through_gbr ? AV_PIX_FMT_GBRP : AV_PIX_FMT_BGR24;
        out->buf[0] = av_buffer_create(converted.data, converted.total() * converted.elemSize(),
                                       [](void*, uint8_t*) {}, nullptr, 0);
        if (!out->buf[0])
            return false;
        const int plane = static_cast<int>(converted.step) * rows;
        for (int index = 0; index < (through_gbr ? 3 : 1); index++) {
            out->data[index] = converted.data + index * plane;
            out->linesize[index] = static_cast<int>(converted.step);
        }
        if (sws_scale_frame(scale.get(), out.get(), picture) < 0)
            return false;
        const cv::Rect shown(0, 0, picture->width, picture->height);
        if (through_gbr) {
            // GBR's planes in BGR's order.
            const cv::Mat planes[] = {converted.rowRange(rows, 2 * rows)(shown),
                                      converted.rowRange(0, rows)(shown),
                                      converted.rowRange(2 * rows, 3 * rows)(shown)};
            cv::merge(planes, 3, interleaved);
            frame = interleaved;
        } else {
            frame = converted(shown);
        }
        last_decoder = decoder->codec->name;
        return true;
    }
};

namespace {

bool network_address(const std::string& path)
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

} // namespace

ClipName clip_name(const std::string& path)
{
    ClipName name;
    if (network_address(path)) {
        name.kind = ClipName::Kind::network;
        return name;
    }
    name.file = path;
    if (access(path.c_str(), F_OK) == 0) {
        name.kind = ClipName::Kind::file;
        return name;
    }
    name.absent = errno;
    if (path.compare(0, 5, "file:") == 0)
        name.file = path.substr(5);
    return name;
}

void quiet_ffmpeg()
{
    // Nothing of FFmpeg's own reaches the console, and its messages are not
    // even made.
    av_log_set_level(AV_LOG_QUIET);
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

bool ClipReader::timed_out() const
{
    return state_ ? state_->gave_up : timed_out_;
}

bool ClipReader::open(const std::string& path, int open_timeout_ms, int read_timeout_ms)
{
    close();
    reason_.clear();
    timed_out_ = false;
    auto state = std::make_unique<State>();
    // Whether the opening's time ran out, however it ends.
    struct GaveUp {
        const State& state;
        bool& timed_out;
        ~GaveUp() { timed_out = timed_out || state.gave_up; }
    } gave_up{*state, timed_out_};
    AVFormatContext* input = avformat_alloc_context();
    if (!input || !state->packet || !state->decoded) {
        avformat_free_context(input);
        reason_ = ffmpeg_text(AVERROR(ENOMEM));
        return false;
    }
    input->interrupt_callback = {State::interrupted, state.get()};
    state->time_out_in(open_timeout_ms);
    const ClipName name = clip_name(path);
    const bool network = name.kind == ClipName::Kind::network;
    const int absent = name.absent;
    // The address's name, looked up where the wait can be bounded; FFmpeg's
    // own look-up, which follows, then finds it as the system's resolver
    // has just answered.
    if (const std::string host = network ? address_host(path) : ""; !host.empty()) {
        if (const int error = look_up(host, state->timed, state->deadline); error != 0) {
            avformat_free_context(input);
            timed_out_ = error == EAI_INPROGRESS;
            reason_ = error == EAI_INPROGRESS ? nothing_in_time
                : error == EAI_SYSTEM       ? system_text(errno)
                                            : gai_strerror(error);
            return false;
        }
    }
    // A file is opened here, so that what the system says of opening it is
    // told apart from what FFmpeg makes of its contents: the matroska
    // demuxer, for one, says "Input/output error" of a file cut short.
    if (name.kind == ClipName::Kind::file) {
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
            reason_ = nothing_in_time;
        else if (network || (!state->io && -error < 4096))
            reason_ = ffmpeg_text(error);
        else if (absent && error == AVERROR_PROTOCOL_NOT_FOUND)
            reason_ = system_text(absent);
        else
            reason_ = not_a_clip;
        return false;
    }
    state->input.reset(input);
    // A network stream is live, unless it is a file fetched whole (over
    // http, of a length that the server tells), which is shown frame by
    // frame as a file is.
    state->live = network && !(input->pb && avio_size(input->pb) > 0);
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
    // slices, as many as FFmpeg chooses for the processors. Each thread of
    // frames holds one back, too late for a live stream.
    decoder->thread_count = 0;
    decoder->thread_type = state->live ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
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

long long ClipReader::passed_over() const
{
    return state_ ? state_->passed : 0;
}

bool ClipReader::read(cv::Mat& frame, std::int64_t& time_stamp)
{
    if (!state_ || state_->ended)
        return false;
    State& state = *state_;
    AVCodecContext* decoder = state.decoder.get();
    // The whole wait for a frame is bounded, however many packets it takes.
    if (!state.first_read)
        state.time_out_in(state.read_timeout_ms);
    state.first_read = false;
    const auto passing_until = Clock::now() + longest_pass;
    // Whether a live frame of this time stamp is passed over. One that is
    // still late once the read has passed over frames for its whole time
    // is on time from then on: the time stamps have jumped back by less
    // than a new time line, or the decoder is slower than the stream.
    const auto late = [&](std::int64_t stamp) {
        if (!state.live || !state.late(stamp))
            return false;
        if (Clock::now() >= passing_until) {
            state.on_time = true;
            state.least_delay = state.last_delay;
            state.least_at = state.last_at;
            return false;
        }
        state.passed++;
        return true;
    };
    for (;;) {
        const int received = avcodec_receive_frame(decoder, state.decoded.get());
        if (received == 0) {
            time_stamp = state.decoded->best_effort_timestamp;
            // Behind a live source, the frames that no other refers to are
            // not even decoded until it has caught up.
            const bool behind = late(time_stamp);
            if (state.live)
                decoder->skip_frame = behind ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
            const bool converted = !behind && state.convert(frame);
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
        if (received != AVERROR(EAGAIN)) {
            if (++state.failures > failures_without_a_packet) {
                state.ended = true;
                return false;
            }
            continue;
        }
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
        // A Motion-JPEG frame needs no other: a late one is not decoded.
        if (state.turbo && late(stamp)) {
            av_packet_unref(state.packet.get());
            continue;
        }
        const bool by_turbo = state.decode_jpeg(frame);
        if (!by_turbo) {
            avcodec_send_packet(decoder, state.packet.get());  // one that fails is passed over
            state.failures = 0;
        }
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
