// Writes RGB pictures as a video file (H.264 or HEVC, yuv420p), optionally
// with a sine tone as its AAC sound track: how the tests and benchmarks make
// their dual-fisheye clips from synthesized frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Av.h"
#include "ColorConvert.h"
#include "Encoder.h"
#include "Muxer.h"
#include "lens/Image.h"

namespace bisphere::video {

struct ClipSettings {
    int width = 0, height = 0;
    // Time base of the frames' timestamps, and the nominal frame rate.
    AVRational timeBase{1, 30};
    AVRational frameRate{30, 1};
    VideoCodec codec = VideoCodec::H264;
    double crf = 18;
    std::string preset = "veryfast";
    ColorDescription color;
    // A sound track: a sine tone of this frequency, 48 kHz stereo AAC.
    bool tone = true;
    double toneHz = 440;
    // A display rotation in degrees (counter-clockwise), as cameras record it.
    std::optional<double> rotation;
    // MP4: the index before the media data (else after it, as cameras write it).
    bool indexFirst = true;
};

class ClipWriter {
  public:
    // `path`: .mp4, .mov or .mkv. AvError when it cannot be written.
    ClipWriter(const std::string& path, const ClipSettings& settings);
    ~ClipWriter();
    ClipWriter(const ClipWriter&) = delete;
    ClipWriter& operator=(const ClipWriter&) = delete;

    // Adds a picture of the clip's size shown at `pts` for `duration` ticks of
    // the time base; timestamps must grow.
    void add(const Image& picture, std::int64_t pts, std::int64_t duration);

    // Flushes the encoders (the tone runs to the end of the last picture) and
    // writes the trailer.
    void finish();

  private:
    void writeTone(double until);
    void drainVideo();
    void drainAudio();

    ClipSettings _settings;
    Muxer _muxer;
    std::unique_ptr<VideoEncoder> _video;
    FrameFromRgb _toYuv;
    FramePtr _frame;
    PacketPtr _packet;
    std::vector<std::uint8_t> _rgb;
    CodecContextPtr _audio;
    FramePtr _samples;
    std::int64_t _samplesWritten = 0;
    int _videoStream = -1, _audioStream = -1;
    bool _finished = false;
};

}  // namespace bisphere::video
