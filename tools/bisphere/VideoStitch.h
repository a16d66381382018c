// bisphere stitch for videos: a dual-fisheye video in, an equirectangular
// 360-degree video out (or one panorama out of it), through FFmpeg's
// libraries.
//
// Decoding, stitching and encoding run on three threads joined by queues of a
// few frames: the decoding thread reads the file, decodes the video, turns
// each frame into RGB and copies the packets of the other streams to the
// output; the calling thread stitches (so a GL engine keeps its context on
// it); the encoding thread turns panoramas back into YUV, encodes them and
// writes them. Memory stays bounded by the queues whatever the video's length.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "Stitcher.h"

namespace bisphere::cli {

struct VideoOptions {
    std::string codec = "h264";  // or "hevc"
    double crf = -1;             // < 0: the encoder's default
    std::string preset = "medium";
    std::string bitrate;              // FFmpeg's form: "8M", "2500k"
    std::string start, duration, at;  // FFmpeg's time forms: "90", "1:30", "00:01:30.5"
    std::int64_t frames = 0;          // 0: all
    bool keepPartial = false;
};

// Registers the video options on the stitch command, in a group of their own.
void addVideoOptions(CLI::App& command, VideoOptions& options);

// Whether an input is opened as a video: a regular file (or a missing one)
// that is neither named as a picture (.jpg, .jpeg, .png) nor starts like a
// JPEG or PNG file, and whose content or name libavformat recognises.
// Everything else takes the picture path and its errors.
bool isVideoInput(const std::string& path);

// Whether an output name asks for a video (.mp4, .m4v, .mov, .mkv).
bool isVideoOutput(const std::string& path);

// The output of a video named after its input: NAME-pano.mp4 in `folder`
// (.mov and .mkv inputs keep their container).
std::string videoOutputName(const std::string& input, const std::string& folder);

// One decoded frame on its way to the stitcher, for a correction that must be
// applied before stitching (exposure or colour matching between the lenses).
struct FrameView {
    std::uint8_t* rgb;  // width * height pixels, 3 bytes each, rows packed
    int width, height;
    std::int64_t index;  // frames of the run before this one
    double seconds;      // presentation time in the output
};
// Called on one thread, in presentation order, with every frame of a run.
using FrameCorrection = std::function<void(const FrameView&)>;

struct VideoJob {
    std::string input, output;
    bool force = false;
    int quality = 92;  // JPEG quality of a panorama taken with --at
    VideoOptions options;
    FrameCorrection correction;  // may be empty
    bool quiet = false;          // errors only
};

// Stitches the video into `job.output` (a video, or a picture of the frame at
// --at). Returns 0, or 128 + the signal's number when a signal stopped the run
// (the output is then left out, or kept with --keep-partial). Throws for bad
// input or a failed write; no output file is left behind either way.
int stitchVideo(const VideoJob& job, Stitcher& stitcher);

}  // namespace bisphere::cli
