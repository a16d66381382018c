// The motion track of a media file, read through FFmpeg's demuxer as a data
// stream: a camera motion metadata track (sample entry `camm`) or a GPMF
// telemetry track (`gpmd`), with the times of the video stream's frames.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "MotionData.h"

namespace bisphere::motion {

struct ClipMotion {
    MotionSamples samples;  // sorted by time
    // The video stream's frames, in seconds on the file's timeline, growing.
    std::vector<double> frameTimes;
    std::string format;        // "camm" or "gpmd"
    int packets = 0;           // motion packets read
    int refused = 0;           // of which malformed and left out
    std::string firstRefusal;  // why the first of them was
};

// Reads the whole motion track of `path` and the times of its video stream
// `videoStream` (packets only: nothing is decoded). Nothing when the file has
// no motion track. Throws std::runtime_error naming the file when it cannot be
// read.
std::optional<ClipMotion> readClipMotion(const std::string& path, int videoStream);

}  // namespace bisphere::motion
