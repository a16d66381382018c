/*
 * Wraps a libavcodec decoder for one stream. The constructor copies the stream's parameters and
 * sets pkt_timebase, so the timestamps come out in the stream's time base. send and receive follow
 * libavcodec's send/receive loop, counting invalid data in `_refused` and damaged frames in
 * `_flawed` instead of throwing.
 */
#include "Decoder.h"

namespace bisphere::video {

VideoDecoder::VideoDecoder(const AVStream& stream, int threads) {
    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (!codec)
        throw AvError(std::string("no decoder for the video codec '") +
                      avcodec_get_name(stream.codecpar->codec_id) + "'");
    _context.reset(avcodec_alloc_context3(codec));
    if (!_context) throw AvError("out of memory for the video decoder");
    check(avcodec_parameters_to_context(_context.get(), stream.codecpar),
          "cannot set up the video decoder");
    _context->pkt_timebase = stream.time_base;
    _context->thread_count = threads;
    // Both frame and slice threading are allowed, and the codec uses whichever it supports.
    _context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    check(avcodec_open2(_context.get(), codec, nullptr),
          std::string("cannot open the ") + codec->name + " decoder");
}

void VideoDecoder::send(const AVPacket* packet) {
    const int code = avcodec_send_packet(_context.get(), packet);
    // An invalid packet is dropped and counted, and decoding goes on.
    if (code == AVERROR_INVALIDDATA) {
        ++_refused;
        return;
    }
    // After the drain packet, a second one answers EOF: nothing to do.
    if (code == AVERROR_EOF) return;
    check(code, "video decoding failed");
}

bool VideoDecoder::receive(AVFrame* frame) {
    for (;;) {
        const int code = avcodec_receive_frame(_context.get(), frame);
        if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return false;
        // Counted, then the loop tries again for the next frame.
        if (code == AVERROR_INVALIDDATA) {
            ++_refused;
            continue;
        }
        check(code, "video decoding failed");
        if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags) ++_flawed;
        return true;
    }
}

}  // namespace bisphere::video
