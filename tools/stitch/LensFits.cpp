/*
 * Chooses a lens model for a frame or a set of frames: keep the default, reuse a fit made earlier
 * for frames of the same size, or fit a new one. It keeps each new fit in _fits for later frames.
 * choose measures seam misalignment with measureLenses under the default lenses, tries each stored
 * fit whose layout matches the frame's size, and calls calibrateLenses only if none passes. fitOf
 * turns lens parameters into the tables the stitcher takes, and describe turns a LensChoice into
 * the line reported after a frame's name. _fits only grows, so the indices in LensChoice::fit stay
 * valid.
 */
#include "stitch/LensFits.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "calibration/Calibration.h"
#include "lens/CameraProfile.h"

namespace bisphere::stitch {

namespace {

// The default model's misalignment as reported: 90 degrees when no patch
// found its match under it.
double medianOrWorst(const Misalignment& m) {
    // With no matched patch there is no median. 90 is reported, which also sets the reuse
    // threshold in choose to max(0.5, 45) = 45 degrees.
    return m.matched > 0 ? m.medianDegrees : 90.0;
}

}  // namespace

LensFits::Fit LensFits::fitOf(const FrameLayout& layout, const LensParams& a, const LensParams& b,
                              const std::string& from) {
    // A 2:1 frame's lenses in its halves, as the stitcher takes them by
    // default; other frames keep their layout.
    const CameraProfile halves = profileInHalves(CameraProfile{a, b, std::nullopt, layout});
    Fit fit{layout, a, b,
            tablesFromModel(LensModel(LensId::A, halves.lensA), LensModel(LensId::B, halves.lensB)),
            from};
    // Overrides tablesFromModel's "lens model" label so that messages show where these lenses came
    // from.
    fit.tables.a.source = fit.tables.b.source = "calibration";
    if (halves.layout) fit.tables.layout = layout;
    return fit;
}

LensChoice LensFits::choose(const Image& frame, const std::string& name, bool swapLenses) {
    return choose(std::vector<Image>{frame}, name, swapLenses);
}

LensChoice LensFits::choose(const std::vector<Image>& given, const std::string& name,
                            bool swapLenses) {
    LensChoice choice;
    // With no frames the outcome stays Default, with before and after 0 and fit -1.
    if (given.empty()) return choice;
    std::vector<Image> swapped;
    if (swapLenses) {
        // Only the first frame's shape is checked; a frame that is not 2:1 keeps the default when
        // swapping is asked for.
        if (given.front().width != 2 * given.front().height) return choice;
        // Swaps a copy, so the caller's images stay untouched.
        swapped = given;
        for (Image& frame : swapped) swapHalves(frame);
    }
    const std::vector<Image>& frames = swapLenses ? swapped : given;
    const Image& frame = frames.front();
    const CalibrationResult ideal = measureLenses(frames, LensParams{}, LensParams{});
    const Misalignment& before = ideal.report.before;
    // Keeps the default when measurement fails, when no patch lies near the seams, or when the
    // median is already within kFitAboveDegrees; before stays 0 then. Patches with none matched go
    // on to fitting, with before = 90.
    if (ideal.status != CalibrationStatus::Ok || before.patches == 0 ||
        (before.matched > 0 && before.medianDegrees <= kFitAboveDegrees))
        return choice;
    choice.before = medianOrWorst(before);
    for (std::size_t i = 0; i < _fits.size(); ++i) {
        const Fit& fit = _fits[i];
        // Only fits for frames of exactly this size are tried, in the order they were added. The
        // first that passes is taken, even if a later one would align better.
        if (fit.layout.width != frame.width || fit.layout.height != frame.height) continue;
        CalibrationOptions options;
        options.layout = fit.layout;
        const CalibrationResult again = measureLenses(frames, fit.a, fit.b, options);
        const Misalignment& m = again.report.before;
        if (again.status == CalibrationStatus::Ok && m.matched > 0 &&
            m.medianDegrees <= std::max(kFitAboveDegrees, 0.5 * choice.before)) {
            choice.outcome = LensChoice::Outcome::Reused;
            choice.after = m.medianDegrees;
            choice.fit = static_cast<int>(i);
            return choice;
        }
    }
    const CalibrationResult fit = calibrateLenses(frames);
    // defaultKept means calibration found no model better than the default, so nothing is stored.
    if (fit.status != CalibrationStatus::Ok || fit.report.defaultKept) {
        choice.outcome = LensChoice::Outcome::NotFitted;
        choice.why = fit.status != CalibrationStatus::Ok
                         ? "no lens model could be fitted: " + fit.message
                         : "no fit does better: " + fit.report.whyDefaultKept;
        return choice;
    }
    // Appended last, so its index is size - 1; the quoted name is what describe prints when a
    // later frame reuses the fit.
    _fits.push_back(fitOf(fit.layout, fit.lensA, fit.lensB, "'" + name + "'"));
    choice.outcome = LensChoice::Outcome::Fitted;
    choice.after = fit.report.after.medianDegrees;
    choice.fit = static_cast<int>(_fits.size()) - 1;
    return choice;
}

std::string LensFits::describe(const LensChoice& choice, const std::string& frame) const {
    // snprintf truncates anything longer than 400 bytes, such as a very long frame name.
    char text[400];
    switch (choice.outcome) {
        case LensChoice::Outcome::Default:
            return {};
        case LensChoice::Outcome::Reused:
            std::snprintf(text, sizeof text, "the lens model fitted to %s (seams %.2f degrees)",
                          (*this)[choice.fit].from.c_str(), choice.after);
            return text;
        case LensChoice::Outcome::Fitted: {
            // Only lens A's projection and field of view are reported.
            const LensParams& a = (*this)[choice.fit].a;
            std::snprintf(text, sizeof text,
                          "the default lens model misaligns the seams by %.2f degrees: fitted the "
                          "lens model to %s (%s, field of view %.1f degrees; seams %.2f degrees)",
                          choice.before, frame.c_str(), projectionName(a.projection), a.fovDegrees,
                          choice.after);
            return text;
        }
        case LensChoice::Outcome::NotFitted:
            std::snprintf(text, sizeof text,
                          "the default lens model misaligns the seams by %.2f degrees, and ",
                          choice.before);
            // why is appended after formatting, so the 400-byte limit does not apply to it.
            return text + choice.why;
    }
    // Reached only for a value outside the enumerators; it keeps every path returning a string.
    return {};
}

}  // namespace bisphere::stitch
