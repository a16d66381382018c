// bisphere stitch for videos: a dual-fisheye video in, an equirectangular
// 360-degree video out (or one panorama out of it), through FFmpeg's
// libraries: the options, the messages and the wiring of the video room's
// clip reader and pipeline (tools/video/StitchPipeline.h says how the frames
// go through the threads). How each frame is prepared and stitched is the
// caller's, in the stages it hands over.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "Stitcher.h"
#include "lens/Image.h"
#include "video/StitchPipeline.h"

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
// Everything else takes the picture path and its errors. Without `byName`,
// only the content counts (a text file's .txt names a demuxer too): for
// picking the videos out of a folder.
bool isVideoInput(const std::string& path, bool byName = true);

// Whether an output name asks for a video (.mp4, .m4v, .mov, .mkv).
bool isVideoOutput(const std::string& path);

// The output of a video named after its input: NAME-pano.mp4 in `folder`
// (.mov and .mkv inputs keep their container).
std::string videoOutputName(const std::string& input, const std::string& folder);

// Frames a video's lenses are calibrated on by default.
constexpr int kCalibrationFrames = 8;

// `count` frames of a video spread evenly over it (the middles of `count`
// equal parts; the first frame alone when the video states no duration),
// each decoded at full size from the key frame before it, as RGB. Throws
// with one line for a file that is no video, has no video stream or frames
// that are not 2:1, or has no frame that decodes.
std::vector<Image> videoFramesForCalibration(const std::string& path, int count);

struct VideoJob {
    std::string input, output;
    bool force = false;
    int quality = 92;  // JPEG quality of a panorama taken with --at
    VideoOptions options;
    bool quiet = false;  // errors only
};

// Stitches the video into `job.output` (a video, or a picture of the frame at
// --at): each frame goes through `stages` (prepared on the decoding thread,
// stitched on the calling thread); `stitcher` says which frame sizes its
// engine takes. Returns 0, or 128 + the signal's number when a signal stopped
// the run (the output is then left out, or kept with --keep-partial). Throws
// for bad input or a failed write; no output file is left behind either way.
int stitchVideo(const VideoJob& job, Stitcher& stitcher, const video::StitchStages& stages);

}  // namespace bisphere::cli
