// The stitch options: one table of every option of `bisphere stitch`, read
// by the tool and, for each task, by a cluster's workers, so that both take
// and refuse the same command lines.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jobs/LensOptions.h"
#include "jobs/MotionPlan.h"
#include "stitch/Stitcher.h"
#include "video/ClipStitch.h"

namespace bisphere::jobs {

struct StitchOptions {
    std::vector<std::string> inputs;
    std::string output, outDir, format = "jpg", afnA, afnB, engine = "auto", seam = "auto";
    bool flip = false, force = false, swapLenses = false, quiet = false;
    bool noColorMatch = false, level = false, autoCalibrate = false;
    bool recursive = false, skipExisting = false;
    stitch::StitchSettings settings;
    int quality = 92;
    // --falloff: the lenses' fall-off as given (k of lens/Falloff.h).
    std::optional<double> falloff;
    // --layout, --size and --width.
    std::string layout, size;
    int width = 0;
    LensOptions lens;
    // --lens: "auto" fits the lens model to a photo whose seams the default
    // model misaligns, "ideal" keeps the default model. Whether any lens
    // setting (lens options, a camera profile, tables) was given.
    std::string lensChoice = "auto";
    bool lensGiven = false;
    // --recalibrate: fit anew rather than start from a camera's kept fit.
    bool recalibrate = false;
    video::VideoOptions video;
    MotionOptions motion;
};

// One photo or video and the panorama made of it.
struct Job {
    std::string input, output;
    bool video = false;
};

// The stitch command and its options on `app`.
std::pair<CLI::App*, std::shared_ptr<StitchOptions>> addStitchOptions(CLI::App& app);

// The options of a stitch command line (without "bisphere stitch") as a
// cluster's workers take them: those the tool takes, less what a cluster does
// its own way (-o, --at, --start, --duration, --frames, --keep-partial,
// --skip-existing). Throws UsageError, in the tool's words, for the rest.
StitchOptions parseStitchArguments(const std::vector<std::string>& arguments);

// Options that only a video output reads, and --at, that only a video input
// reads, given where no panorama of the run reads them: UsageError.
void refuseUnreadOptions(const CLI::App& command, const std::vector<Job>& jobs);

// Why a --size text is not a panorama size the CPU engine makes; empty when
// it is one.
std::string panoramaSizeProblem(const std::string& text);

}  // namespace bisphere::jobs
