// Decodes one video stream with libavcodec, counting the damaged packets and
// frames instead of stopping at them.
#pragma once

#include "Av.h"

namespace bisphere::video {

class VideoDecoder {
  public:
    // A decoder for the stream's codec, with `threads` threads (0: FFmpeg's
    // choice, one per core and then some). AvError when FFmpeg has no decoder
    // for it.
    explicit VideoDecoder(const AVStream& stream, int threads = 0);

    // Feeds one packet of the stream; null drains the decoder at the end. A
    // packet the decoder refuses as invalid is counted and skipped.
    void send(const AVPacket* packet);

    // The next decoded frame, with its presentation time in the stream's time
    // base in best_effort_timestamp; false when the decoder wants more input
    // or is drained. A frame the decoder marks as decoded with errors is
    // returned and counted.
    bool receive(AVFrame* frame);

    // Packets the decoder refused (their frames are missing) and frames it
    // decoded with errors, so far.
    int refused() const { return _refused; }
    int flawed() const { return _flawed; }

    const AVCodecContext& context() const { return *_context; }

  private:
    CodecContextPtr _context;
    int _refused = 0, _flawed = 0;
};

}  // namespace bisphere::video
