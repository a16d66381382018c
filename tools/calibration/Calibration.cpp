// calibrateLenses(): the phases of CalibrationInternal.h in turn.
#include "Calibration.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "CalibrationInternal.h"
#include "FrameLayoutDetection.h"

namespace bisphere {

namespace {

using calibration::buildPyramid;
using calibration::Circles;
using calibration::CoarseFit;
using calibration::Fit;
using calibration::Model;
using calibration::Pyramid;

// The shorter side of every frame must reach kMinFrameSide and the longer must not pass
// kMaxFrameSide; chooseLayout also takes kMaxFrameSide as the scale for the largest lens square it
// accepts.
constexpr int kMinFrameSide = 128;
constexpr int kMaxFrameSide = 8192;
// Lens squares smaller than this (pixels) are too small to measure.
constexpr double kMinSquareSide = 96;

// Returns the first problem found as one line, or an empty string when all frames can be measured;
// every frame is held to the first frame's size, so the first frame sets the size that all the
// others must match.
std::string checkFrames(const std::vector<Image>& frames) {
    if (frames.empty()) return "no frames";
    for (const Image& f : frames) {
        // Negative sizes are rejected before the pixel count is multiplied out; the buffer must
        // hold exactly three bytes per pixel.
        if (f.width < 0 || f.height < 0 ||
            f.rgb.size() != static_cast<std::size_t>(f.width) * f.height * 3)
            return "a frame's pixels do not match its size";
        if (f.width != frames.front().width || f.height != frames.front().height)
            return "the frames differ in size (" +
                   sizeText(frames.front().width, frames.front().height) + " and " +
                   sizeText(f.width, f.height) + ")";
        // The word names the short side: a 200x100 frame (width x height) is "100 pixels high", a
        // 100x200 frame "100 pixels wide".
        if (std::min(f.width, f.height) < kMinFrameSide)
            return "frames under " + std::to_string(kMinFrameSide) + " pixels " +
                   (f.height <= f.width ? "high" : "wide") + " are too small to calibrate";
        if (std::max(f.width, f.height) > kMaxFrameSide)
            return sizeText(f.width, f.height) + " is larger than " +
                   std::to_string(kMaxFrameSide) + " pixels a side";
    }
    return {};
}

// A 2:1 frame whose circles lie near the circles inscribed in its halves.
bool fillsHalves(const FrameLayout& layout) {
    // Only an exact 2:1 side-by-side layout qualifies; stacked or other aspect ratios keep the
    // layout as found.
    if (layout.width != 2 * layout.height || layout.kind() != LayoutKind::SideBySide) return false;
    const FrameLayout halves = defaultLayout(LayoutKind::SideBySide, layout.width, layout.height);
    const double h = layout.height;
    // Tolerances scale with the frame height: for a 1920x960 frame, each found centre must lie
    // within 96 pixels of its half's centre and each side within 192 pixels of the half's side.
    auto near = [h](const LensSquare& found, const LensSquare& half) {
        return std::hypot(found.centerX() - half.centerX(), found.centerY() - half.centerY()) <
                   0.1 * h &&
               std::abs(found.side - half.side) < 0.2 * h;
    };
    return near(layout.a, halves.a) && near(layout.b, halves.b);
}

// The squares the lenses are measured in, into the report; false, with the
// result's status and message set, when they cannot be told or do not fit.
bool chooseLayout(const std::vector<GreyImage>& greys, const CalibrationOptions& options,
                  CalibrationResult& result, FrameLayout& layout) {
    const int width = greys.front().width, height = greys.front().height;
    // A given layout wins over detection; one made for another frame size is passed to
    // scaleLayout, and only when that fails is the run refused as BadFrames.
    if (options.layout) {
        const FrameLayout& given = *options.layout;
        result.report.layoutGiven = true;
        if (given.width == width && given.height == height) {
            layout = given;
        } else if (!scaleLayout(given, width, height, layout)) {
            result.status = CalibrationStatus::BadFrames;
            result.message = "the layout given is for " + sizeText(given.width, given.height) +
                             " frames, not " + sizeText(width, height);
            return false;
        }
    } else {
        // detectFrameLayout gets pointers into `greys`, which stay alive for the whole call.
        std::vector<const GreyImage*> frames;
        for (const GreyImage& g : greys) frames.push_back(&g);
        std::string why;
        FrameLayout found;
        if (detectFrameLayout(frames, found, why)) {
            result.report.layoutDetected = true;
            // Circles that nearly fill the halves are measured in the exact halves rather than in
            // the detected squares.
            layout =
                fillsHalves(found) ? defaultLayout(LayoutKind::SideBySide, width, height) : found;
        } else if (width == 2 * height) {
            // Measured in its halves as before; the circles there say more.
            layout = defaultLayout(LayoutKind::SideBySide, width, height);
        } else {
            result.status = CalibrationStatus::NoImageCircle;
            result.message = "cannot tell where the lenses lie in the " + sizeText(width, height) +
                             " frame: " + why;
            return false;
        }
    }
    for (const LensSquare* square : {&layout.a, &layout.b}) {
        // The comparisons are negated so that a NaN side fails them too; the upper bound is 4 x
        // 8192 = 32768 pixels.
        if (!(square->side >= kMinSquareSide) || !std::isfinite(square->left) ||
            !std::isfinite(square->top) || !(square->side <= 4.0 * kMaxFrameSide)) {
            result.status = CalibrationStatus::BadFrames;
            result.message =
                "the image circles (" + describeLayout(layout) + ") are too small to calibrate: " +
                std::to_string(static_cast<int>(kMinSquareSide)) + " pixels across at least";
            return false;
        }
    }
    result.report.layout = layout;
    return true;
}

// False, with the result's status and message set, when the frames or the
// options cannot be calibrated.
bool checkInput(const std::vector<Image>& frames, const CalibrationOptions& options,
                CalibrationResult& result) {
    // Frame problems come first, so later steps may rely on a non-empty set of equally sized
    // frames.
    if (const std::string problem = checkFrames(frames); !problem.empty()) {
        result.status = CalibrationStatus::BadFrames;
        result.message = problem;
        return false;
    }
    // Negated comparisons again reject NaN. The defaults 176 to 236 pass; min equal to max passes
    // (a held field of view), while a maximum of 360 or more fails. The mounting angles are
    // checked only when they are to be held.
    if (options.projections.empty() || !(options.minFovDegrees > 0) ||
        !(options.maxFovDegrees >= options.minFovDegrees) || !(options.maxFovDegrees < 360) ||
        (options.mountingBKnown &&
         !(std::abs(options.yawB) <= 360 && std::abs(options.pitchB) <= 360 &&
           std::abs(options.rollB) <= 360))) {
        result.status = CalibrationStatus::Failed;
        result.message = "the calibration options are inconsistent";
        return false;
    }
    return true;
}

// The fitted settings that ended at, or within a small margin of, a limit of
// the search, into the report.
void reportSearchLimits(const Model& model, const CalibrationOptions& options,
                        CalibrationResult& result) {
    std::vector<SearchLimit>& limits = result.report.limits;
    // Lens A's field of view is the one read for the whole fit.
    const double fov = result.lensA.fovDegrees;
    // A held field of view never counts as a search limit; otherwise it is reported against
    // whichever end it lies within kFovLimitMargin of.
    if (!model.holdFov) {
        if (fov <= options.minFovDegrees + calibration::kFovLimitMargin)
            limits.push_back({FittedSetting::FieldOfView, fov, options.minFovDegrees});
        else if (fov >= options.maxFovDegrees - calibration::kFovLimitMargin)
            limits.push_back({FittedSetting::FieldOfView, fov, options.maxFovDegrees});
    }
    // The mounting range is symmetric: the value's sign picks -kMaxMounting or +kMaxMounting as
    // the limit reached. Yaw and pitch are exempt together under holdTilt, roll under holdRoll.
    auto mounting = [&](FittedSetting setting, double value, bool held) {
        const double limit = calibration::kMaxMounting;
        if (!held && std::abs(value) >= limit - calibration::kMountingLimitMargin)
            limits.push_back({setting, value, value < 0 ? -limit : limit});
    };
    mounting(FittedSetting::YawB, result.lensB.yawDegrees, model.holdTilt);
    mounting(FittedSetting::PitchB, result.lensB.pitchDegrees, model.holdTilt);
    mounting(FittedSetting::RollB, result.lensB.rollDegrees, model.holdRoll);
}

// The frames checked, their layout chosen and their pyramid built; empty,
// with the result's status and message set, when they cannot be measured.
std::optional<Pyramid> framePyramid(const std::vector<Image>& frames,
                                    const CalibrationOptions& options, CalibrationResult& result) {
    // checkInput runs first, so frames.front() below is valid.
    if (!checkInput(frames, options, result)) return std::nullopt;
    // The frame count and size go into the report before the layout is chosen, so a layout failure
    // still reports them.
    result.report.frames = static_cast<int>(frames.size());
    result.report.frameWidth = frames.front().width;
    result.report.frameHeight = frames.front().height;
    std::vector<GreyImage> greys;
    for (const Image& frame : frames) greys.push_back(greyOf(frame));
    FrameLayout layout;
    if (!chooseLayout(greys, options, result, layout)) return std::nullopt;
    result.layout = layout;
    // The grey frames are moved into the pyramid only after chooseLayout, which reads them, is
    // done.
    return buildPyramid(std::move(greys), layout);
}

// The phases run in a fixed order, each needing the previous one's output: circles from the
// pyramid, the Fit from pyramid and circles, the coarse search, refinement, the projection choice,
// then the limits and the seam measurement on the chosen lenses.
CalibrationResult calibrate(const std::vector<Image>& frames, const CalibrationOptions& options) {
    // The status starts as Failed, so any early return below leaves Failed unless the step that
    // stopped set another status; Ok is set only after every phase.
    CalibrationResult result;
    const std::optional<Pyramid> levels = framePyramid(frames, options, result);
    if (!levels) return result;
    const Pyramid& pyramid = *levels;
    Circles circles;
    if (!calibration::fitImageCircles(pyramid, result, circles)) return result;
    const Fit fit(pyramid, circles, options);
    CoarseFit coarse;
    if (!calibration::searchCoarse(fit, result, coarse)) return result;
    const Model model = calibration::refineFit(fit, coarse, result.report);
    calibration::chooseProjection(fit, coarse, model, result);
    // This reads result.lensA and lensB, so it must follow chooseProjection, which fills them in.
    reportSearchLimits(model, options, result);
    if (!calibration::measureSeamMisalignment(pyramid, options, result)) return result;
    result.status = CalibrationStatus::Ok;
    return result;
}

// Checks the frames and chooses the layout as a fit does, but fits no circles: the given lenses
// are copied into the result only once the pyramid exists, then measured once.
CalibrationResult measure(const std::vector<Image>& frames, const LensParams& a,
                          const LensParams& b, const CalibrationOptions& options) {
    CalibrationResult result;
    const std::optional<Pyramid> pyramid = framePyramid(frames, options, result);
    if (!pyramid) return result;
    result.lensA = a;
    result.lensB = b;
    result.report.before = calibration::measureLenses(*pyramid, options, a, b);
    result.status = CalibrationStatus::Ok;
    return result;
}

// The result of `run`, or Failed with why when it throws.
template <typename Run>
CalibrationResult guarded(Run run) noexcept {
    // bad_alloc is caught before std::exception, from which it derives, so running out of memory
    // gives the fixed message; any other std::exception passes its what() text on as the message.
    try {
        return run();
    } catch (const std::bad_alloc&) {
        CalibrationResult result;
        result.status = CalibrationStatus::Failed;
        result.message = "out of memory";
        return result;
    } catch (const std::exception& e) {
        CalibrationResult result;
        result.status = CalibrationStatus::Failed;
        result.message = e.what();
        return result;
    }
}

}  // namespace

// The guarded wrapper turns exceptions into a Failed result, which lets this keep its noexcept
// promise for anything derived from std::exception.
CalibrationResult measureLenses(const std::vector<Image>& frames, const LensParams& lensA,
                                const LensParams& lensB,
                                const CalibrationOptions& options) noexcept {
    return guarded([&] { return measure(frames, lensA, lensB, options); });
}

CalibrationResult calibrateLenses(const std::vector<Image>& frames,
                                  const CalibrationOptions& options) noexcept {
    return guarded([&] { return calibrate(frames, options); });
}

// Every enumerator returns in the switch; "?" is reached only for a value outside the enumeration.
const char* fittedSettingName(FittedSetting setting) {
    switch (setting) {
        case FittedSetting::FieldOfView:
            return "field of view";
        case FittedSetting::YawB:
            return "lens B's yaw";
        case FittedSetting::PitchB:
            return "lens B's pitch";
        case FittedSetting::RollB:
            return "lens B's roll";
    }
    return "?";
}

// As above: "?" only for a value that is none of the five statuses.
const char* calibrationStatusName(CalibrationStatus status) {
    switch (status) {
        case CalibrationStatus::Ok:
            return "ok";
        case CalibrationStatus::BadFrames:
            return "bad frames";
        case CalibrationStatus::NoImageCircle:
            return "no image circle";
        case CalibrationStatus::TooLittleTexture:
            return "too little texture";
        case CalibrationStatus::Failed:
            return "failed";
    }
    return "?";
}

}  // namespace bisphere
