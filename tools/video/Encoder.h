// Encodes yuv420p frames with libavcodec's H.264 (libx264) or HEVC (libx265)
// encoder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Av.h"
#include "ColorConvert.h"

namespace bisphere::video {

enum class VideoCodec { H264, Hevc };

// "h264" or "hevc"; the name of FFmpeg's encoder for it.
const char* codecName(VideoCodec codec);
const char* encoderName(VideoCodec codec);

// The encoders' preset names, fastest first.
const char* const* presetNames();

struct EncoderSettings {
    VideoCodec codec = VideoCodec::H264;
    int width = 0, height = 0;
    // The time base of the frames' timestamps, and the nominal frame rate
    // ({0, 1} when unknown).
    AVRational timeBase{1, 30};
    AVRational frameRate{0, 1};
    AVRational sampleAspect{0, 1};
    ColorDescription color;
    // Constant quality (0..51, lower is better) or an average bit rate in bits
    // per second; neither: the encoder's default (CRF 23 for H.264, 28 for HEVC).
    std::optional<double> crf;
    std::int64_t bitrate = 0;
    std::string preset = "medium";
    // The encoder's threads; 0: its own choice.
    int threads = 0;
    // Codec configuration in the stream header instead of in the key frames
    // (what MP4, MOV and Matroska want).
    bool globalHeader = false;
};

// Makes the output keep what a stream's picture is: the size, pixel aspect
// and colour description of `first` (a frame decoded from `stream`, the
// stream's header filling in what the frame leaves unspecified), the stream's
// time base and `frameRate`. A range stated with no matrix, primaries or
// transfer gets the BT.601 matrix the frames are converted with, as most
// output headers carry a range only with a colour description.
void matchInput(EncoderSettings& settings, const AVStream& stream, const AVFrame& first,
                AVRational frameRate);

class VideoEncoder {
  public:
    // AvError when the encoder is missing from FFmpeg's build or refuses the
    // settings.
    explicit VideoEncoder(const EncoderSettings& settings);

    // Feeds a frame whose pts is in the settings' time base and which lasts
    // `duration` ticks of it; null flushes the encoder at the end.
    void send(AVFrame* frame, std::int64_t duration);

    // The next packet, timestamps and duration in the settings' time base;
    // false when the encoder wants more frames or is drained.
    bool receive(AVPacket* packet);

    const AVCodecContext& context() const { return *_context; }
    const EncoderSettings& settings() const { return _settings; }

  private:
    EncoderSettings _settings;
    CodecContextPtr _context;
    // The duration of each frame in the encoder, by presentation time.
    std::map<std::int64_t, std::int64_t> _durations;
};

}  // namespace bisphere::video
