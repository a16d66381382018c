// Small dual-fisheye clips made at test time from the turning test scene, and
// what a video file holds, read back through libavformat and libavcodec.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lens/Image.h"
#include "scenes/TurningScene.h"
#include "video/ClipWriter.h"

extern "C" {
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
}

namespace bisphere::test {

struct ClipOptions {
    int frames = 12;
    // Frame timing in ticks of 1/90000 s: when variable, the frames last one,
    // one, two and half a frame of 30 fps in turn.
    bool variableRate = true;
    video::VideoCodec codec = video::VideoCodec::H264;
    video::ColorDescription color;
    std::optional<double> rotation;
    bool tone = true;
    bool indexFirst = true;
    // Applied to each frame before it is encoded (e.g. one lens metering brighter).
    std::function<Image(const Image&)> alter;
};

constexpr int kClipTicksPerSecond = 90000;

// Writes frames 0 .. options.frames - 1 of `scene` (H.264 unless told otherwise,
// with a 440 Hz AAC tone) to `path`; returns each frame's time in seconds.
std::vector<double> writeClip(const std::string& path, const TurningScene& scene,
                              const ClipOptions& options = {});

// The same picture (any size) `frames` times at 30 fps, without sound.
void writeStill(const std::string& path, const Image& picture, int frames);

// A copy of `from` with only its sound stream.
void writeSoundOnly(const std::string& from, const std::string& to);

// Every stream of each file of `from`, in that order, copied packet for packet
// into `to`; `edit` (may be empty) may change each output stream's parameters
// and tags before the header is written. `to`: .mp4, .mov, .mkv, or MPEG-TS
// for any other name.
void remux(const std::vector<std::string>& from, const std::string& to,
           const std::function<void(AVStream&)>& edit = {});

struct StreamInfo {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codec = AV_CODEC_ID_NONE;
    std::uint32_t codecTag = 0;
    int width = 0, height = 0;
    int format = -1;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    std::optional<AVSphericalProjection> projection;
    std::optional<AVStereo3DType> stereo;
    std::optional<double> rotation;
    std::string language;  // the stream's language tag, if any
    int disposition = 0;
};

struct PacketInfo {
    int stream = 0;
    double pts = 0;  // seconds
    std::vector<std::uint8_t> data;
};

struct MediaInfo {
    std::string container;
    std::vector<StreamInfo> streams;
    std::vector<PacketInfo> packets;  // in file order
    // The packets of the first stream of a type, in file order.
    std::vector<PacketInfo> packetsOf(AVMediaType type) const;
    const StreamInfo* first(AVMediaType type) const;
};

MediaInfo probe(const std::string& path);

struct DecodedFrame {
    double seconds = 0;
    Image picture;
};

// Every frame of the file's video, converted to RGB with the stream's own
// matrix and range.
std::vector<DecodedFrame> decodeVideo(const std::string& path);

// PSNR in dB over all three channels.
double psnr(const Image& a, const Image& b);

}  // namespace bisphere::test
