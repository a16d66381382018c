// Owners for FFmpeg's objects and the error they raise. Every call into
// FFmpeg's libraries that can fail goes through check(), which turns the error
// code into an AvError carrying FFmpeg's own text for it.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <stdexcept>
#include <string>

namespace bisphere::video {

class AvError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// FFmpeg's text for an error code ("Invalid data found when processing input").
std::string errorText(int code);

// Throws AvError("<what>: <FFmpeg's text>") when `code` is negative; else
// returns it.
int check(int code, const std::string& what);

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwsContextDeleter {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
// An input opened by avformat_open_input.
struct InputContextDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
// An output made by avformat_alloc_output_context2; its file is closed first.
struct OutputContextDeleter {
    void operator()(AVFormatContext* c) const {
        if (c->pb && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};

using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;
using InputContextPtr = std::unique_ptr<AVFormatContext, InputContextDeleter>;
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextDeleter>;

// New, empty objects; AvError when memory runs out.
PacketPtr makePacket();
FramePtr makeFrame();

// Seconds of a timestamp in a time base.
inline double seconds(std::int64_t ts, AVRational timeBase) {
    return static_cast<double>(ts) * av_q2d(timeBase);
}

// Keeps FFmpeg's libraries from writing their own log lines to standard error:
// the tool reports every failure itself, in one line. With BISPHERE_FFMPEG_LOG=1
// in the environment their warnings and errors are kept.
void silenceLibraryLog();

}  // namespace bisphere::video
