// bisphere stitch --stabilize / --horizon-lock for videos: the camera's path
// read from the file's motion track or seen in the picture (a first pass over
// the whole clip at low resolution), steadied, and the orientation each frame
// is stitched with.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "motion/Rotation.h"
#include "prepare/FramePreparer.h"
#include "stitch/Stitcher.h"
#include "video/ClipReader.h"

namespace bisphere::jobs {

using stitch::LensTable;

struct MotionOptions {
    bool stabilize = false, horizonLock = false;
    double smooth = 1.0;          // seconds
    std::string source = "auto";  // auto, metadata or visual
    std::string log;              // CSV of the per-frame orientations
    // How far the motion track's times run behind the frames': "auto"
    // (measured on the picture) or seconds.
    std::string trackLag = "auto";
    bool wanted() const { return stabilize || horizonLock; }
};

// Registers the options on the stitch command, in a group of their own.
void addMotionOptions(CLI::App& command, MotionOptions& options);

// Whether this build sees motion in the picture (OpenCV).
bool visualMotionBuiltIn();

// The orientation each frame of a video is stitched with, by its time on the
// file's timeline.
class MotionPlan {
  public:
    MotionPlan(std::vector<double> times, std::vector<prepare::Orientation> applied);
    // The orientation of the frame nearest `fileSeconds`.
    prepare::Orientation at(double fileSeconds) const;
    std::size_t frames() const { return _times.size(); }
    const std::vector<double>& times() const { return _times; }
    const std::vector<prepare::Orientation>& applied() const { return _applied; }

  private:
    std::vector<double> _times;
    std::vector<prepare::Orientation> _applied;
};

// What the first pass needs to stitch frames as the run will.
struct MotionInput {
    std::string path;
    LensTable lensA, lensB;
    bool flip = false, swapLenses = false;
    // The user's --yaw, --pitch and --roll, which come after the steadying.
    motion::YawPitchRoll user;
    bool force = false;  // --motion-log may replace a file
    // Where the lenses lie in frames that are not 2:1 halves (Stitcher.h).
    LayoutChoice layout;
    // The frames stitched (--start, --duration, --frames): the picture's pass
    // looks at those only.
    video::ClipCut cut;
};

// Works the plan out, says on `note` where the motion came from, and writes
// --motion-log. Throws std::runtime_error with one line (no motion track with
// --motion metadata; no frame; a log that cannot be written).
std::shared_ptr<const MotionPlan> planMotion(const MotionOptions& options, const MotionInput& input,
                                             const std::function<void(const std::string&)>& note);

}  // namespace bisphere::jobs
