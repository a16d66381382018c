// Lens calibration from the pictures a camera takes.
//
// calibrateLenses() fits the lens model of both lenses to one or more
// dual-fisheye frames of the same camera:
//
//   0. The frame's layout: where each lens's picture lies (FrameLayout.h),
//      given, or found (detectFrameLayout): two circles side by side or
//      stacked, between black bars or cut by the frame's edges. A 2:1 frame
//      whose circles fill its halves is measured in its halves, as the
//      stitcher takes it without a layout; so is a 2:1 frame whose circles
//      cannot be told apart (they overlap at the middle, say).
//   1. Each lens's image circle (centre and radius) is the edge between its lit
//      disc and the dark surround, found along rays and fitted robustly; arcs
//      cut off by the frame or by the square's sides are simply left out.
//   2. The field of view and lens B's mounting against lens A (yaw, pitch,
//      roll) are fitted so that the two lenses agree where both see the scene:
//      the band around the seam, beyond 90 degrees from each axis (its part
//      below lowestLatitudeDegrees left out). Agreement is the normalised
//      cross-correlation of small windows of luminance, so the exposure
//      difference between the lenses does not pull the fit. The search goes
//      coarse to fine over a pyramid of the frames: grids over the field of
//      view and lens B's yaw and pitch on coarse levels, then the downhill
//      simplex method on each finer one.
//   3. The projection (equidistant, equisolid or stereographic) is the first
//      of CalibrationOptions::projections unless the lenses agree clearly
//      better under another; in an overlap band narrower than 10 degrees the
//      projections cannot be told apart and the first is kept.
//
// Both lenses are taken to be of one design: they share the projection and the
// field of view, and each has its own image circle. Lens A keeps the ideal
// mounting (the camera's own orientation cannot be seen in the overlap); lens
// B's mounting is fitted relative to it, up to 10 degrees each way. Where the
// overlap is too narrow to tell lens B's yaw and pitch, they are held at zero
// (report.held); a setting that ends at a limit of the search is reported
// (report.limits); a setting known beforehand can be given and is held.
//
// The fit is never worse than the default lens model: unless it aligns the
// seams better, overall and on each seam, the result holds the default model
// (report.defaultKept, with the fitted lenses in report.fittedA/fittedB).
//
// More frames give a better fit: rim points and overlap windows of all frames
// are pooled, and each frame's own circles must agree with the pooled ones.
// The fit works on frames of any size from 128 to 8192 pixels a side.
//
// Everything here is CPU only and single-threaded, and keeps no state between
// calls; one call on one 1920x960 frame takes one to two seconds.
// docs/calibration.md describes the method and what it reaches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lens/FrameLayout.h"
#include "lens/Image.h"
#include "lens/LensModel.h"

namespace bisphere {

enum class CalibrationStatus {
    Ok = 0,
    // No frames, frames of different sizes, too small to measure (under 128
    // pixels a side) or too large, or a layout that does not fit them.
    BadFrames = 1,
    // A lens's square shows no lit image circle with a dark surround, or the
    // frame's layout cannot be told (report.layout is then empty: give it).
    NoImageCircle = 2,
    // The band that both lenses see holds too little detail to align them,
    // or too few patches of it near the seam look alike in both lenses under
    // the fitted model (no common scene): no fit stands on it.
    TooLittleTexture = 3,
    // Out of memory or another internal failure; the message says what.
    Failed = 4,
};

struct CalibrationOptions {
    // Projections to try. The first is preferred: another replaces it only when
    // the lenses agree clearly better under it. Give one to fix it.
    std::vector<Projection> projections = {Projection::Equidistant, Projection::Equisolid,
                                           Projection::Stereographic};
    // Range of fields of view searched, in degrees.
    double minFovDegrees = 176.0;
    double maxFovDegrees = 236.0;
    // The band is left out below this latitude (degrees; -90 keeps all of
    // it). Near the nadir the camera's support and the ground just below it
    // are close, and the two lenses see them with the most parallax, which no
    // lens model removes and which would pull the fit.
    double lowestLatitudeDegrees = -30.0;
    // Lens B's mounting against lens A (degrees), when it is known: the fit
    // then holds it rather than searching it. The field of view is held the
    // same way by a range of one value (minFovDegrees == maxFovDegrees); the
    // first projection is then the only one tried.
    bool mountingBKnown = false;
    double yawB = 0, pitchB = 0, rollB = 0;
    // Where the lenses' pictures lie, when it is known: the image circles are
    // then looked for near the circles inscribed in its squares (a layout of
    // frames of another size with the same aspect ratio is scaled to them).
    // Without it the layout is found in the frames.
    std::optional<FrameLayout> layout;
};

// A setting the fit searches.
enum class FittedSetting { FieldOfView, YawB, PitchB, RollB };

// A setting the fit left at, or within a small margin of, a limit of its
// search: the lenses may lie beyond it, and the fit is then uncertain.
struct SearchLimit {
    FittedSetting setting = FittedSetting::FieldOfView;
    double value = 0;  // where the fit left it, degrees
    double limit = 0;  // the limit it reached, degrees
};

// One lens's image circle as found in the frames.
struct CircleReport {
    // Centre and radius as fractions of the lens square's side (as in
    // LensParams), and the radius in pixels of the frames.
    double centerX = 0, centerY = 0, radius = 0;
    double radiusPixels = 0;
    // Rim points the fit kept, out of the rays that met a rim.
    int rimPoints = 0;
    int rays = 0;
    // Root mean square distance of the kept rim points from the circle, pixels.
    double residualPixels = 0;
};

// How far apart the two lenses see the scene in the overlap band, measured by
// matching small patches of one lens's view against the other's.
struct Misalignment {
    // The patches lie within this many degrees of the seam (90 degrees from
    // both lens axes).
    double bandDegrees = 0;
    // Median and 90th percentile of the patch displacements, in degrees of
    // view and in pixels of the frame at the lens rim.
    double medianDegrees = 0, p90Degrees = 0;
    double medianPixels = 0, p90Pixels = 0;
    // Patches with enough detail in both lenses, and how many of them found
    // their match within the search reach (about 5 degrees).
    int patches = 0;
    int matched = 0;
    // The same for each seam of the panorama: the half of the band on the
    // camera's right side and the half on its left side.
    struct Seam {
        double medianDegrees = 0, medianPixels = 0;
        int patches = 0, matched = 0;
    };
    Seam right, left;
};

// The outcome of one projection's fit.
struct ProjectionTrial {
    Projection projection = Projection::Equidistant;
    double fovDegrees = 0;
    // 1 - the detail-weighted mean correlation of the lenses over the part of
    // the band that every trial covers: 0 when they agree perfectly.
    double disagreement = 1;
};

struct CalibrationReport {
    int frames = 0;
    int frameWidth = 0, frameHeight = 0;
    // The lenses' squares the circles were measured in (width 0 when none
    // could be told); layout.kind() says side by side or stacked. Given in
    // the options, found in the frames, or neither: the halves of a 2:1 frame
    // whose circles could not be told apart.
    FrameLayout layout;
    bool layoutGiven = false, layoutDetected = false;
    CircleReport circleA, circleB;
    // With several frames, how far the circle found in any one frame lies
    // from the one all frames give (centre or radius, pixels): 0 for one frame.
    double circleSpreadA = 0, circleSpreadB = 0;
    std::vector<ProjectionTrial> trials;
    // Fraction of the overlap band with detail in both lenses.
    double overlapDetail = 0;
    // Disagreement (as in ProjectionTrial) with the default lens model and
    // with the fitted one, over the part of the band both cover.
    double disagreementBefore = 1, disagreementAfter = 1;
    // The same as patch displacements.
    Misalignment before, after;
    // The lenses the fit found. When they do not make the seams better than
    // the default lens model does (see docs/calibration.md, "Never worse than
    // the default"), the result's lenses are the default model instead,
    // defaultKept is set and whyDefaultKept says why in a few words.
    LensParams fittedA, fittedB;
    bool defaultKept = false;
    std::string whyDefaultKept;
    // Lens B's settings the overlap could not tell, held at their default
    // rather than fitted ("yaw", "pitch"), and why in a few words.
    std::vector<std::string> held;
    std::string whyHeld;
    // The fitted settings that ended at a limit of the search.
    std::vector<SearchLimit> limits;
};

struct CalibrationResult {
    CalibrationStatus status = CalibrationStatus::Failed;
    // One line saying why, when the status is not Ok.
    std::string message;
    // The lens models to use: the fitted ones, or the default model when the
    // fit is not better (report.defaultKept). Their circles are fractions of
    // the layout's squares.
    LensParams lensA, lensB;
    FrameLayout layout;
    CalibrationReport report;
};

// How well the given lenses align the seams of the frames, without fitting
// anything: report.before holds the misalignment, layout and report.layout
// the squares the lenses' circles are fractions of (options.layout, or the
// layout found as calibrateLenses finds it), lensA and lensB the lenses.
// Status and message as calibrateLenses gives them for frames it cannot
// measure. A small part of a fit's cost: one pass of patch matching. Never
// throws.
CalibrationResult measureLenses(const std::vector<Image>& frames, const LensParams& lensA,
                                const LensParams& lensB,
                                const CalibrationOptions& options = {}) noexcept;

// Fits both lenses to the frames (all of one size; lens B left or on top,
// lens A right or below). Never throws.
CalibrationResult calibrateLenses(const std::vector<Image>& frames,
                                  const CalibrationOptions& options = {}) noexcept;

// "field of view", "lens B's yaw", "lens B's pitch", "lens B's roll".
const char* fittedSettingName(FittedSetting setting);

// "ok", "bad frames", "no image circle", "too little texture", "failed".
const char* calibrationStatusName(CalibrationStatus status);

}  // namespace bisphere
