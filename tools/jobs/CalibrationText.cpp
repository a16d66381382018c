/*
 * Runs the lens calibration and turns its result into terminal text. calibrateFrames fits the
 * lenses, refuses a failed fit and re-expresses lens circles in the halves of a 2:1 frame where it
 * can. calibrationText builds a report of several lines from the CalibrationReport, and
 * calibrationSummary builds a single line from the same report. All numbers go through format, a
 * printf-style helper that cuts off any text past 511 characters.
 */
#include "jobs/CalibrationText.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "lens/CameraProfile.h"

namespace bisphere::jobs {

namespace {

std::string format(const char* pattern, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

// The centre's position in pixels is the square's corner plus the fraction times its side: with
// left 0, side 2000 and centerX 0.5, it is 1000 px.
std::string circleLine(const char* lens, const CircleReport& c, const LensSquare& square) {
    return format(
        "lens %s: image circle centre (%.1f, %.1f) px, radius %.1f px = %.4f, %.4f, %.4f of its "
        "square (%d rim points, %.2f px RMS)\n",
        lens, square.left + c.centerX * square.side, square.top + c.centerY * square.side,
        c.radiusPixels, c.centerX, c.centerY, c.radius, c.rimPoints, c.residualPixels);
}

// The name is padded to 19 columns so the two lines line up. With no match there is one short
// line; otherwise the line adds "all matched" or "k of n matched".
std::string misalignmentLine(const char* name, const Misalignment& m) {
    if (m.matched == 0) return format("  %-19s no patch matched within the search\n", name);
    std::string line = format("  %-19s %.2f degrees (%.1f px), 90%% within %.2f degrees; ", name,
                              m.medianDegrees, m.medianPixels, m.p90Degrees);
    line += m.matched == m.patches ? "all matched\n"
                                   : format("%d of the %d matched\n", m.matched, m.patches);
    return line;
}

// There are three cases: no patches at all, patches but none matched, or a median over the matched
// ones.
std::string seamFigure(const Misalignment::Seam& s) {
    if (s.patches == 0) return "no patch";
    if (s.matched == 0) return format("none of %d patches matched", s.patches);
    return format("%.2f degrees (%.1f px, %d of %d matched)", s.medianDegrees, s.medianPixels,
                  s.matched, s.patches);
}

std::string seamLine(const Misalignment& m, const char* name) {
    return format("  per seam, %s: right side %s, left side %s\n", name,
                  seamFigure(m.right).c_str(), seamFigure(m.left).c_str());
}

// The option of 'bisphere calibrate' that gives the setting.
const char* optionFor(FittedSetting setting) {
    // Only FieldOfView is told apart; any other setting gets the lens-B mounting option.
    return setting == FittedSetting::FieldOfView ? "--fov DEGREES" : "--rotate-b YAW,PITCH,ROLL";
}

// The value is printed to two decimals and the limit to none, so a limit of 90 reads "90".
std::string searchLimitLine(const SearchLimit& l) {
    return format(
        "search limit: %s ended at %.2f degrees, at or past the search's limit of %.0f: the "
        "lenses may lie beyond it; if the %s is known, give it to 'bisphere calibrate' with %s\n",
        fittedSettingName(l.setting), l.value, l.limit,
        l.setting == FittedSetting::FieldOfView ? "field of view" : "mounting of lens B",
        optionFor(l.setting));
}

}  // namespace

CalibrationResult calibrateFrames(const std::vector<Image>& frames,
                                  const CalibrationOptions& options, const std::string& source) {
    // A status other than Ok becomes an exception whose message starts with `source`, e.g.
    // "'x.jpg': cannot calibrate: ...".
    CalibrationResult result = calibrateLenses(frames, options);
    if (result.status != CalibrationStatus::Ok)
        throw std::runtime_error(source + "cannot calibrate: " + result.message);
    // Circles found elsewhere in a 2:1 frame, as fractions of its halves.
    const CameraProfile halves =
        profileInHalves(CameraProfile{result.lensA, result.lensB, std::nullopt, result.layout});
    // An empty layout from profileInHalves is taken to mean the lenses now lie in the frame's
    // halves. They are then kept with the default side-by-side layout for the same width and
    // height; otherwise the fitted lenses and layout stay as they are.
    if (!halves.layout) {
        result.lensA = halves.lensA;
        result.lensB = halves.lensB;
        result.layout =
            defaultLayout(LayoutKind::SideBySide, result.layout.width, result.layout.height);
    }
    return result;
}

std::string calibrationText(const CalibrationResult& result) {
    const CalibrationReport& r = result.report;
    std::string text =
        circleLine("A", r.circleA, r.layout.a) + circleLine("B", r.circleB, r.layout.b);
    // The spread of the circles across frames means something only when more than one frame was
    // fitted.
    if (r.frames > 1)
        text += format(
            "frames: %d, their image circles each within %.1f px (lens A) and %.1f px (lens B) "
            "of these\n",
            r.frames, r.circleSpreadA, r.circleSpreadB);
    const LensParams &fitA = r.fittedA, &fitB = r.fittedB;
    text += format("projection: %s, field of view %.2f degrees (disagreement of the fits:",
                   projectionName(fitA.projection), fitA.fovDegrees);
    // Each trial ends with a comma, except the last, which closes the parenthesis; the last is
    // found by comparing addresses.
    for (const ProjectionTrial& t : r.trials)
        text += format(" %s %.3f at %.2f%s", projectionName(t.projection), t.disagreement,
                       t.fovDegrees, &t == &r.trials.back() ? ")\n" : ",");
    text += format("lens B against lens A: yaw %.2f, pitch %.2f, roll %.2f degrees\n",
                   fitB.yawDegrees, fitB.pitchDegrees, fitB.rollDegrees);
    if (!r.held.empty()) {
        std::string names;
        // Held names are joined with " and ", e.g. "yaw and roll".
        for (const std::string& h : r.held) names += (names.empty() ? "" : " and ") + h;
        text += "held, not fitted: lens B's " + names + ": " + r.whyHeld + "\n";
    }
    // overlapDetail is a fraction, so 0.83 prints as "83%".
    text +=
        format("overlap: detail in %.0f%% of the band both lenses see\n", 100 * r.overlapDetail);
    text += format(
        "seam misalignment, median over %d patches with detail within %.1f degrees of "
        "the seam:\n",
        r.after.patches, r.after.bandDegrees);
    text += misalignmentLine("default lens model:", r.before);
    text += misalignmentLine("calibrated:", r.after);
    text += seamLine(r.before, "default lens model");
    text += seamLine(r.after, "calibrated");
    for (const SearchLimit& limit : r.limits) text += searchLimitLine(limit);
    if (r.defaultKept) text += "kept the default lens model: " + r.whyDefaultKept + "\n";
    return text;
}

std::string calibrationSummary(const CalibrationResult& result) {
    const CalibrationReport& r = result.report;
    std::string limits;
    // Search limits are gathered first as a suffix that each of the three returns appends.
    for (const SearchLimit& l : r.limits)
        limits += format(
            "; %s at the search's limit (%.2f, limit %.0f degrees; give it to "
            "'bisphere calibrate' with %s)",
            fittedSettingName(l.setting), l.value, l.limit, optionFor(l.setting));
    // The kept default is reported with the fitted projection and field of view taken from the
    // report, since result.lensA holds the default.
    if (r.defaultKept)
        return "kept the default lens model: " + r.whyDefaultKept + limits +
               format(" (fitted: %s, field of view %.2f degrees)",
                      projectionName(r.fittedA.projection), r.fittedA.fovDegrees);
    // The model in use comes from result.lensA.
    std::string line = format("%s, field of view %.2f degrees; seam misalignment ",
                              projectionName(result.lensA.projection), result.lensA.fovDegrees);
    // A fit that stands has matched patches; the default model may have none.
    if (r.before.matched > 0)
        return line +
               format("%.2f -> %.2f degrees", r.before.medianDegrees, r.after.medianDegrees) +
               limits;
    // This case is reached when the default model matched no patch, so there is no "before" figure
    // to show.
    return line +
           format("%.2f degrees (none measured with the default lens model)",
                  r.after.medianDegrees) +
           limits;
}

}  // namespace bisphere::jobs
