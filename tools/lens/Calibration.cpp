// calibrateLenses(): the phases of CalibrationInternal.h in turn.
#include "Calibration.h"

#include <cmath>
#include <exception>
#include <new>
#include <string>

#include "CalibrationInternal.h"

namespace bisphere {

namespace {

using calibration::buildPyramid;
using calibration::Circles;
using calibration::CoarseFit;
using calibration::Fit;
using calibration::Model;
using calibration::Pyramid;

// checkFrames refuses frames lower than this.
constexpr int kMinFrameHeight = 128;

// Returns the first problem found, or an empty string when every frame passes. Because each frame
// must be 2:1 and as wide as the first, all heights match too; a 3840x1920 frame passes, and
// 256x128 is the smallest that does.
std::string checkFrames(const std::vector<Image>& frames) {
    if (frames.empty()) return "no frames";
    for (const Image& f : frames) {
        // The pixel buffer must hold exactly three bytes per pixel; a 4x2 frame needs 24.
        if (f.width < 0 || f.height < 0 ||
            f.rgb.size() != static_cast<std::size_t>(f.width) * f.height * 3)
            return "a frame's pixels do not match its size";
        if (f.width != 2 * f.height)
            return std::to_string(f.width) + "x" + std::to_string(f.height) +
                   " is not a 2:1 dual-fisheye frame";
        if (f.width != frames.front().width)
            return "the frames differ in size (" + std::to_string(frames.front().width) + "x" +
                   std::to_string(frames.front().height) + " and " + std::to_string(f.width) + "x" +
                   std::to_string(f.height) + ")";
        if (f.height < kMinFrameHeight)
            return "frames under " + std::to_string(kMinFrameHeight) +
                   " pixels high are too small to calibrate";
    }
    return {};
}

// False, with the result's status and message set, when the frames or the
// options cannot be calibrated.
bool checkInput(const std::vector<Image>& frames, const CalibrationOptions& options,
                CalibrationResult& result) {
    if (const std::string problem = checkFrames(frames); !problem.empty()) {
        result.status = CalibrationStatus::BadFrames;
        result.message = problem;
        return false;
    }
    // The negated comparisons also reject NaN settings. Lens B's yaw, pitch and roll are bounded
    // to 360 degrees only when its mounting is given as known.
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
    // The field of view is read from lens A alone and is skipped when the model held it fixed,
    // since it was then not searched.
    const double fov = result.lensA.fovDegrees;
    if (!model.holdFov) {
        if (fov <= options.minFovDegrees + calibration::kFovLimitMargin)
            limits.push_back({FittedSetting::FieldOfView, fov, options.minFovDegrees});
        else if (fov >= options.maxFovDegrees - calibration::kFovLimitMargin)
            limits.push_back({FittedSetting::FieldOfView, fov, options.maxFovDegrees});
    }
    // A mounting angle counts as at its limit when its magnitude is within the margin of
    // kMaxMounting; the reported limit takes the value's sign, so -179.9 against a limit of 180
    // reports -180.
    auto mounting = [&](FittedSetting setting, double value, bool held) {
        const double limit = calibration::kMaxMounting;
        if (!held && std::abs(value) >= limit - calibration::kMountingLimitMargin)
            limits.push_back({setting, value, value < 0 ? -limit : limit});
    };
    // Yaw and pitch are both held by holdTilt, while roll has its own flag.
    mounting(FittedSetting::YawB, result.lensB.yawDegrees, model.holdTilt);
    mounting(FittedSetting::PitchB, result.lensB.pitchDegrees, model.holdTilt);
    mounting(FittedSetting::RollB, result.lensB.rollDegrees, model.holdRoll);
}

// The phases run in order, each from what the earlier ones produced. A phase that returns false
// ends the run with the result as it then stands, and only the last step sets the status to Ok.
CalibrationResult calibrate(const std::vector<Image>& frames, const CalibrationOptions& options) {
    CalibrationResult result;
    if (!checkInput(frames, options, result)) return result;
    // The frame size is taken from the first frame; checkFrames has made every frame the same
    // size.
    result.report.frames = static_cast<int>(frames.size());
    result.report.frameWidth = frames.front().width;
    result.report.frameHeight = frames.front().height;

    const Pyramid pyramid = buildPyramid(frames);
    Circles circles;
    if (!calibration::fitImageCircles(pyramid, result, circles)) return result;
    const Fit fit(pyramid, circles, options);
    CoarseFit coarse;
    if (!calibration::searchCoarse(fit, result, coarse)) return result;
    const Model model = calibration::refineFit(fit, coarse, result.report);
    calibration::chooseProjection(fit, coarse, model, result);
    // This reads the fitted lens settings in the result, so it must come after the fitting phases.
    reportSearchLimits(model, options, result);
    if (!calibration::measureSeamMisalignment(pyramid, options, result)) return result;
    result.status = CalibrationStatus::Ok;
    return result;
}

}  // namespace

// std::bad_alloc is caught first because it derives from std::exception and gets its own message;
// any other standard exception passes its what() text on as the message of a Failed result.
CalibrationResult calibrateLenses(const std::vector<Image>& frames,
                                  const CalibrationOptions& options) noexcept {
    try {
        return calibrate(frames, options);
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

// The "?" covers a value outside the enumerators, such as one cast from an integer.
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
