// The parts of the lens calibration (Calibration.h) and what they share.
// Internal to the lens library: not installed.
//
// calibrateLenses() runs these phases in turn, each in its own file:
//
//   ImageCircle.cpp       fitImageCircles: each lens's image circle
//   CoarseSearch.cpp      searchCoarse: the field of view with the lenses back
//                         to back, then lens B's yaw and pitch on a grid
//   Refinement.cpp        refineFit: the best starting points of the grid,
//                         refined by the downhill simplex method (NelderMead.h)
//                         on every finer level
//   ProjectionChoice.cpp  chooseProjection: the other projections tried, and
//                         the disagreement before and after
//   SeamMisalignment.cpp  measureSeamMisalignment: patch matching around the
//                         seam, with the default and the fitted lenses
//
// OverlapBand.cpp holds what they measure on: the frames' pyramid, the band
// both lenses see unrolled into a strip, each lens's view of it, and how well
// two views agree.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "Calibration.h"
#include "GreyImage.h"
#include "lens/FrameLayout.h"
#include "lens/Image.h"
#include "lens/LensModel.h"

namespace bisphere::calibration {

// A window or patch "has detail" when both lenses spread at least this much.
constexpr double kDetailSpread = 4.0;
// Rim left out of each lens's view: its last pixels are dim and soft.
constexpr double kRimMarginOfRadius = 0.005;
constexpr double kRimMarginPixels = 1.5;
// The search never takes lens B's mounting further than this many degrees
// from lens A's.
constexpr double kMaxMounting = 10.0;
// A fit that ends this close to a limit of the search (degrees of mounting,
// of field of view) is reported as stopped by it.
constexpr double kMountingLimitMargin = 0.25;
constexpr double kFovLimitMargin = 1.0;

// ---------------------------------------------------------------------------
// Frames and their pyramids.

struct Pyramid {
    // levels[frame][level]; level k is 2^k times smaller than the frame.
    std::vector<std::vector<GreyImage>> levels;
    // The lenses' squares in the frames.
    FrameLayout layout;
    // The mean side of the two lenses' squares, in pixels of the frames: the
    // scale the search measures its steps and levels in.
    double side = 0;
    int count = 0;  // levels per frame

    double sideAt(int level) const { return side / (1 << level); }
    // A lens's square on one level.
    LensSquare squareAt(LensId lens, int level) const;
};

// The pyramids of the frames' luminance.
Pyramid buildPyramid(std::vector<GreyImage> frames, const FrameLayout& layout);

// The level whose frames are at most `height` pixels high.
int levelAtMost(const Pyramid& p, double height);

// ---------------------------------------------------------------------------
// The overlap band, unrolled: rows of constant angle from lens A's ideal axis
// (the panorama's front), columns of constant azimuth around it.

struct Strip {
    int width = 0, rows = 0;
    std::vector<Vec3> directions;
    // How much each direction counts (0 in the parts of the band left out).
    std::vector<float> weight;
    double dTheta = 0;  // radians per row
    double dPhi = 0;    // radians per column
    double theta0 = 0;  // angle of row 0's centre
};

// A strip whose directions below `lowestLatitude` (radians) do not count, with
// a ramp 10 degrees wide.
Strip makeStrip(int width, int rows, double theta0, double dTheta, double lowestLatitude);

// A strip for one level: about one sample per frame pixel at the rim, over
// `halfWidth` radians either side of 90 degrees from lens A's axis.
Strip bandStrip(double radiusPixels, double fovRadians, double halfWidth, double lowestLatitude);

// One lens's view of the strip: luminance and how far each sample can be
// trusted (0 outside the image circle's usable part or off its square).
struct LensView {
    std::vector<float> value, weight;
};

// The lens's view of the whole strip, from its square of `image` (the part
// of the square within the frame).
void viewLens(const LensModel& lens, const GreyImage& image, const LensSquare& square,
              const Strip& strip, LensView& view);

// Correlation of two views over small windows centred on every sample.
// Windows at least half covered by both lenses count, each weighed by its
// cover and by how much detail it holds.
struct Agreement {
    double correlation = 0;  // sum of weight * correlation
    double weight = 0;
    double covered = 0;   // sum of window cover
    double detailed = 0;  // sum of cover of windows with detail in both lenses
};

// Buffers reused from one evaluation to the next.
struct Workspace {
    LensView a, b;
    std::vector<double> rowSums, running;
};

// ---------------------------------------------------------------------------
// The model being fitted.

struct Circles {
    LensParams a, b;  // only the circle fields are used
};

struct Model {
    Projection projection = Projection::Equidistant;
    double fov = 190;
    double yaw = 0, pitch = 0, roll = 0;  // lens B
    // Parameters the refinement leaves as they are: lens B's yaw and pitch
    // (its tilt), its roll.
    bool holdTilt = false, holdRoll = false;
    bool holdFov = false;
};

// A model of both lenses.
struct LensPair {
    LensParams a, b;
};

// Disagreement of the lenses over one pyramid level of every frame.
class BandCost {
  public:
    BandCost(const Pyramid& pyramid, int level, Strip strip, const Circles& circles,
             const CalibrationOptions& options);

    const Strip& strip() const { return _strip; }

    Agreement measure(const LensParams& a, const LensParams& b) const;

    // The disagreement (1 - weighted mean correlation) of each model over the
    // samples that every model's lenses cover, so that none looks better
    // merely by overlapping less.
    std::vector<double> compare(const std::vector<LensPair>& models) const;

    LensParams lensA(const Model& m) const;
    LensParams lensB(const Model& m) const;

    // 1 - the weighted mean correlation; 2 outside the search range.
    double operator()(const Model& m) const;

  private:
    static constexpr int kWindowHalf = 3;
    const Pyramid& _pyramid;
    int _level;
    Strip _strip;
    Circles _circles;
    const CalibrationOptions& _options;
    mutable Workspace _work;
};

// What the phases after the image circles share: the frames, the circles
// found, the options, and the levels fitted on.
class Fit {
  public:
    Fit(const Pyramid& pyramid, const Circles& circles, const CalibrationOptions& options);

    const Pyramid& pyramid() const { return _pyramid; }
    const CalibrationOptions& options() const { return _options; }
    // The mean radius of the two circles, in fractions of the pyramid's side.
    double meanRadius() const { return _meanRadius; }
    // The finest level fitted on: at most 800 pixels high.
    int fine() const { return _fine; }

    // The cost on one level, over a band as wide as lenses with the field of
    // view `fov` (degrees) overlap, and a degree more, within 4 to 30 degrees
    // either side of the seam.
    BandCost costAt(int level, double fov) const;

  private:
    const Pyramid& _pyramid;
    Circles _circles;
    const CalibrationOptions& _options;
    double _meanRadius;
    int _fine;
};

// ---------------------------------------------------------------------------
// The phases. Those that can fail return false with the result's status and
// message set.

// Each lens's image circle, into the report and `circles`.
bool fitImageCircles(const Pyramid& pyramid, CalibrationResult& result, Circles& circles);

// Where the coarse search leaves the fit.
struct CoarseFit {
    // The level the grid ran on.
    int level = 0;
    // The best point of the grid first, then the next best distinct ones, then
    // the lenses back to back at the field of view found.
    std::vector<Model> starts;
};

// The field of view, then lens B's yaw and pitch on a grid; refuses a band
// with too little detail (the report's overlapDetail says how much it has).
bool searchCoarse(const Fit& fit, CalibrationResult& result, CoarseFit& coarse);

// Refines the field of view and lens B's mounting (what `start` does not hold)
// on one level from `start`, the simplex reaching `step` degrees of mounting
// and twice that of field of view; `value` is the cost reached.
Model refine(const BandCost& cost, Model start, double step, int maxEvaluations, double& value);

// The coarse search's starting points refined on its level, and the best of
// them on every finer level down to the finest. Where the band is too narrow
// to tell lens B's tilt (kThinBand), the tilt is fitted only when it makes the
// lenses agree clearly better and leaves them an overlap on every side; else
// it is held at zero, and the report says so.
Model refineFit(const Fit& fit, const CoarseFit& coarse, CalibrationReport& report);

// The other projections tried from `model`, the one the lenses agree with
// clearly best chosen into the result's lenses, and the report's trials and
// disagreements set.
void chooseProjection(const Fit& fit, const CoarseFit& coarse, const Model& model,
                      CalibrationResult& result);

// Every patch's displacement under one model, in degrees (infinite where it
// found no match), on each seam: [0] the camera's right side, [1] its left.
using SeamShifts = std::array<std::vector<double>, 2>;

// Empty when the fitted lenses (`after`) align the seams better than the
// default lens model (`before`), over the same patches; else why not, in a few
// words. Better means: the median displacement over all patches (those
// without a match counting as infinite) is lower by more than
// kMinImprovement, or, when fewer than half match under either, more of them
// match; and neither seam's median gets worse by more than kSeamTolerance.
std::string whyFitNotBetter(const SeamShifts& before, const SeamShifts& after);

// The report's seam misalignment with the default lenses and with the
// result's; refuses a fit that too few of the patches support (lenses that
// show no common scene, or too little of it near the seam, match nowhere and
// leave the fit nothing to stand on).
bool measureSeamMisalignment(const Pyramid& pyramid, const CalibrationOptions& options,
                             CalibrationResult& result);

// The seam misalignment of one pair of lenses, over the band a fit's report
// measures (the narrower of the default model's overlap and theirs).
Misalignment measureLenses(const Pyramid& pyramid, const CalibrationOptions& options,
                           const LensParams& a, const LensParams& b);

}  // namespace bisphere::calibration
