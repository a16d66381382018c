/*
 * Maps the codec choice to FFmpeg names, fills EncoderSettings from a decoded input, and wraps a
 * libx264 or libx265 encoder. VideoEncoder keeps each sent frame's duration under its pts, because
 * frames may come out reordered. It then sets that duration on the packet carrying the same pts
 * and drops the entry.
 */
#include "Encoder.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace bisphere::video {

const char* codecName(VideoCodec codec) {
    return codec == VideoCodec::Hevc ? "hevc" : "h264";
}

const char* encoderName(VideoCodec codec) {
    return codec == VideoCodec::Hevc ? "libx265" : "libx264";
}

// The list is terminated by nullptr, so callers walk it to the end without a count.
const char* const* presetNames() {
    static const char* const names[] = {"ultrafast", "superfast", "veryfast", "faster",
                                        "fast",      "medium",    "slow",     "slower",
                                        "veryslow",  "placebo",   nullptr};
    return names;
}

// The first decoded frame gives the size, aspect and colour. The stream's header fills in only the
// colour fields the frame leaves unspecified.
void matchInput(EncoderSettings& settings, const AVStream& stream, const AVFrame& first,
                AVRational frameRate) {
    settings.width = first.width;
    settings.height = first.height;
    settings.timeBase = stream.time_base;
    settings.frameRate = frameRate;
    settings.sampleAspect = first.sample_aspect_ratio;
    settings.color = colorOf(first);
    // What the frame leaves unsaid, the stream's header may state.
    const AVCodecParameters& par = *stream.codecpar;
    ColorDescription& c = settings.color;
    if (c.range == AVCOL_RANGE_UNSPECIFIED) c.range = par.color_range;
    if (c.matrix == AVCOL_SPC_UNSPECIFIED) c.matrix = par.color_space;
    if (c.primaries == AVCOL_PRI_UNSPECIFIED) c.primaries = par.color_primaries;
    if (c.transfer == AVCOL_TRC_UNSPECIFIED) c.transfer = par.color_trc;
    // H.264's header and MP4's colour box carry the range only with a matrix,
    // primaries or transfer: a range with none of them gets the matrix the
    // frames are converted with (BT.601, as for an unspecified one), so that
    // it is not lost.
    if (c.range != AVCOL_RANGE_UNSPECIFIED && c.matrix == AVCOL_SPC_UNSPECIFIED &&
        c.primaries == AVCOL_PRI_UNSPECIFIED && c.transfer == AVCOL_TRC_UNSPECIFIED)
        c.matrix = AVCOL_SPC_SMPTE170M;
}

VideoEncoder::VideoEncoder(const EncoderSettings& s) : _settings(s) {
    const char* name = encoderName(s.codec);
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) throw AvError(std::string("FFmpeg's libraries here have no ") + name + " encoder");
    _context.reset(avcodec_alloc_context3(codec));
    if (!_context) throw AvError("out of memory for the video encoder");
    AVCodecContext* c = _context.get();
    c->width = s.width;
    c->height = s.height;
    // Always yuv420p, the format FrameFromRgb produces.
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = s.timeBase;
    c->framerate = s.frameRate;
    c->sample_aspect_ratio = s.sampleAspect;
    c->color_range = s.color.range;
    c->colorspace = s.color.matrix;
    c->color_primaries = s.color.primaries;
    c->color_trc = s.color.transfer;
    c->thread_count = s.threads;
    // This is set before avcodec_open2, which is the only time it is read.
    if (s.globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (s.bitrate > 0) c->bit_rate = s.bitrate;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", s.preset.c_str(), 0);
    // crf is optional. std::to_string gives, for example, "18.000000".
    if (s.crf) av_dict_set(&options, "crf", std::to_string(*s.crf).c_str(), 0);
    // libx265 writes its own lines to standard error unless told not to.
    if (s.codec == VideoCodec::Hevc) av_dict_set(&options, "x265-params", "log-level=none", 0);
    const int opened = avcodec_open2(c, codec, &options);
    // Freed whether or not the open succeeded, including any options the encoder left unused.
    av_dict_free(&options);
    check(opened, std::string("cannot open the ") + name + " encoder (preset " + s.preset + ")");
}

void VideoEncoder::send(AVFrame* frame, std::int64_t duration) {
    // A repeated pts overwrites the earlier duration.
    if (frame) _durations[frame->pts] = duration;
    const int code = avcodec_send_frame(_context.get(), frame);
    // Flushing again after EOF is accepted. EOF on a real frame throws.
    if (code == AVERROR_EOF && !frame) return;
    check(code, "video encoding failed");
}

bool VideoEncoder::receive(AVPacket* packet) {
    const int code = avcodec_receive_packet(_context.get(), packet);
    if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return false;
    check(code, "video encoding failed");
    // A packet with no matching pts keeps the duration the encoder gave it.
    const auto it = _durations.find(packet->pts);
    if (it != _durations.end()) {
        packet->duration = it->second;
        _durations.erase(it);
    }
    return true;
}

}  // namespace bisphere::video
