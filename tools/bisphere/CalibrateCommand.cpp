// bisphere calibrate: the lens model of a camera, fitted to its frames and
// written as a camera profile.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Commands.h"
#include "calibration/FrameLayoutDetection.h"
#include "calibration/ProfileReport.h"
#include "imageio/AtomicFile.h"
#include "imageio/ImageIO.h"
#include "imageio/OutputFiles.h"
#include "jobs/CalibrationText.h"
#include "jobs/OptionChecks.h"
#include "lens/AfnTable.h"
#include "lens/CameraProfile.h"
#include "lens/Falloff.h"
#include "prepare/ColorMatch.h"
#include "video/ClipStitch.h"

namespace bisphere::cli {

using namespace jobs;
using video::isVideoInput;
using video::kCalibrationFrames;
using video::videoFramesForCalibration;

namespace {

// Filled by CLI11 in addCalibrateCommand and read once by runCalibrate.
struct CalibrateOptions {
    std::vector<std::string> inputs;
    // A projection of auto leaves the fit's own list of projections; an empty layout leaves the
    // layout to detection.
    std::string output, projection = "auto", layout;
    // Only video inputs use it; each still image gives one frame.
    int frames = kCalibrationFrames;  // of each video input
    bool force = false;
    // Settings known beforehand, held by the fit: empty when not given.
    std::vector<double> fov, rotateB;
};

std::string sizeText(const Image& image) {
    return bisphere::sizeText(image.width, image.height);
}

// Image circles and the seam's patches need no more than this many rows: a
// taller JPEG (an 8K or 16K frame) is decoded at a half, a quarter or an
// eighth of its size, which takes a fraction of the time and memory. The
// profile's circles are then in pixels of the decoded frame, whose size it
// records: the stitcher scales them to its frames.
constexpr int kCalibrationMaxHeight = 2880;

// Refuses an existing output before decoding anything. It then gathers every frame, fits, prints
// the findings, measures fall-off and writes the profile; any failure is thrown for the caller to
// print.
int runCalibrate(const CalibrateOptions& o) {
    refuseExisting(o.output, o.force);
    std::vector<Image> frames;
    for (const std::string& input : o.inputs) {
        std::vector<Image> taken;
        // A video gives o.frames frames. A still image is decoded with its height capped, so the
        // sizes compared below are decoded sizes.
        if (isVideoInput(input))
            taken = videoFramesForCalibration(input, o.frames);
        else
            taken.push_back(readImage(input, kCalibrationMaxHeight));
        for (Image& frame : taken) {
            // Every frame must match the first one's size; for example, a 5760x2880 photo after
            // 3840x1920 video frames is refused, and the message names both inputs.
            if (!frames.empty() &&
                (frame.width != frames.front().width || frame.height != frames.front().height))
                throw ImageError("'" + input + "' is " + sizeText(frame) + ", '" +
                                 o.inputs.front() + "' " + sizeText(frames.front()) +
                                 ": the frames must come from one camera at one size");
            frames.push_back(std::move(frame));
        }
    }
    CalibrationOptions options;
    if (o.projection != "auto") options.projections = {parseProjection(o.projection)};
    // One value holds the field of view by making the search range a single point.
    if (!o.fov.empty()) options.minFovDegrees = options.maxFovDegrees = o.fov.front();
    if (!o.rotateB.empty()) {
        options.mountingBKnown = true;
        // The option takes exactly three comma-separated values, in yaw, pitch, roll order.
        options.yawB = o.rotateB[0];
        options.pitchB = o.rotateB[1];
        options.rollB = o.rotateB[2];
    }
    if (!o.layout.empty()) {
        LayoutKind kind = LayoutKind::SideBySide;
        // kind starts as side-by-side; the layout is then built from the first frame's size.
        parseLayoutKind(o.layout, kind);
        options.layout = defaultLayout(kind, frames.front().width, frames.front().height);
    }
    const CalibrationResult result = calibrateLenses(frames, options);
    if (result.status != CalibrationStatus::Ok) {
        std::string message = "cannot calibrate: " + result.message;
        // The hint is added only when no layout was found in the frames and none was given.
        if (result.report.layout.width == 0 && !options.layout)
            message += "; pass --layout side-by-side or --layout stacked to say where they lie";
        throw std::runtime_error(message);
    }
    std::printf("layout: %s%s\n",
                describeLayout(circleLayout(result.layout, result.lensA, result.lensB)).c_str(),
                result.report.layoutGiven      ? " (as given)"
                : result.report.layoutDetected ? ""
                                               : " (the frame's halves: the circles could not be "
                                                 "told apart in it)");
    std::fputs(calibrationText(result).c_str(), stdout);

    // Fall-off is measured over the same frames with the same height cap; it may come back empty,
    // which the branch below reports.
    CameraProfile profile{result.lensA, result.lensB,
                          measureLayoutFalloff(frames, result.layout, result.lensA, result.lensB,
                                               kCalibrationMaxHeight),
                          result.layout};
    if (profile.falloff) {
        std::printf("light fall-off: k %.3f (%.0f %% of the light left at 90 degrees)\n",
                    *profile.falloff, 100 * falloffTransmission(*profile.falloff, 90.0));
    } else {
        std::printf(
            "light fall-off: not measured (the lenses do not agree closely enough at the seam "
            "to tell it; 'bisphere stitch' estimates it per photo, or takes --falloff)\n");
    }
    const std::string json = cameraProfileJson(profile, result.report);
    // The file may appear after refuseExisting, so the write refuses again and the message gains
    // the --force hint.
    try {
        writeFileAtomically(o.output, std::vector<std::uint8_t>(json.begin(), json.end()), o.force);
    } catch (const FileExistsError& e) {
        throw FileExistsError(std::string(e.what()) + " (use --force to replace it)");
    }
    std::printf("camera profile: %s\n", absolute(o.output).c_str());
    return 0;
}

}  // namespace

Command addCalibrateCommand(CLI::App& app) {
    // Shared so the options outlive this call: the run lambda keeps them alive along with the
    // Command.
    auto options = std::make_shared<CalibrateOptions>();
    // CLI11 writes through this reference into the same object runCalibrate reads.
    CalibrateOptions& calibrate = *options;
    CLI::App* command = app.add_subcommand(
        "calibrate",
        "Fit the lens model to dual-fisheye frames of one camera: each lens's image circle, the "
        "field of view, the projection and lens B's mounting against lens A, so that the two "
        "lenses agree where both see the scene. Writes a camera profile for --camera. More "
        "frames give a better fit.");
    command
        ->add_option("inputs", calibrate.inputs,
                     "dual-fisheye frames (JPEG or PNG, any size), or videos of them")
        ->required();
    command
        ->add_option("--layout", calibrate.layout,
                     "where the lenses' pictures lie, when the frames do not show it clearly: "
                     "side-by-side (lens B left) or stacked (lens B on top); the circles are "
                     "then looked for near the largest each half holds. Without it the layout "
                     "is found in the frames")
        ->check(CLI::IsMember({"side-by-side", "stacked"}));
    command->add_option("-o,--output", calibrate.output, "camera profile file to write (JSON)")
        ->required();
    command
        ->add_option("--projection", calibrate.projection,
                     "the lenses' projection; auto tries all three and keeps equidistant unless "
                     "another fits clearly better")
        ->check(CLI::IsMember({"auto", "equidistant", "equisolid", "stereographic"}))
        ->capture_default_str();
    command
        ->add_option("--frames", calibrate.frames,
                     "frames taken from each video, spread evenly over it")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    // expected(1) takes one value; the field is a vector so that an absent option stays empty.
    command
        ->add_option("--fov", calibrate.fov,
                     "the lenses' field of view in degrees, when known: held, not searched "
                     "(only the first projection is then tried)")
        ->expected(1)
        ->check(CLI::Range(90.0, 359.99));
    // With ',' as delimiter, '--rotate-b 10,0,-2' gives the three values.
    command
        ->add_option("--rotate-b", calibrate.rotateB,
                     "lens B's mounting against lens A, yaw, pitch, roll in degrees, when known: "
                     "held, not searched")
        ->delimiter(',')
        ->expected(3)
        ->check(CLI::Range(-360.0, 360.0));
    command->add_flag("--force", calibrate.force, kForceHelp);
    return {command, [options] { return runCalibrate(*options); }};
}

}  // namespace bisphere::cli
