// The projection: the other projections, from the matching field of view, on
// the two finest levels. The fits are compared over the part of the band they
// all cover, and another projection replaces the first only when the lenses
// agree clearly better under it: the projections differ only in how the scale
// changes across the band, and the first is the better guess when that barely
// shows. In a band narrower than kMinProjectionBand degrees it does not show
// at all, and the first is kept without trying the others.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "CalibrationInternal.h"
#include "InParallel.h"

namespace bisphere::calibration {

namespace {

// Another projection replaces the first one tried only when it leaves less
// than this share of the first one's disagreement.
constexpr double kProjectionMargin = 0.75;
constexpr double kMinProjectionBand = 10.0;

// The field of view under `to` that puts the direction at 90 degrees from the
// axis at the same radius as `from` with field of view `fov` does.
double matchingFov(Projection from, double fov, Projection to) {
    LensParams p;
    p.projection = from;
    p.fovDegrees = fov;
    const double x = LensModel(LensId::A, p).radiusForAngle(kPi / 2) / p.radius;
    const double s = std::clamp(x, 0.3, 0.999);
    switch (to) {
        case Projection::Equidistant:
            return 180.0 / s;
        case Projection::Equisolid:
            return degrees(4 * std::asin(std::min(1.0, std::sin(kPi / 4) / s)));
        case Projection::Stereographic:
            return degrees(4 * std::atan(1.0 / s));
    }
    return fov;
}

}  // namespace

void chooseProjection(const Fit& fit, const CoarseFit& coarse, const Model& model,
                      CalibrationResult& result) {
    const CalibrationOptions& options = fit.options();
    const int fine = fit.fine();
    std::vector<Model> fits = {model};
    // A field of view given is of the first projection: the others are not
    // tried. Each other one is refined on a thread of its own.
    const bool wideEnough = model.fov - 180 >= kMinProjectionBand && !model.holdFov;
    if (wideEnough && options.projections.size() > 1) {
        fits.resize(options.projections.size());
        inParallel(fits.size() - 1, calibrationThreads(), [&](std::size_t i, std::size_t) {
            Model m = model;
            m.projection = options.projections[i + 1];
            m.fov = matchingFov(model.projection, model.fov, m.projection);
            double value;
            for (int level = std::min(fine + 1, coarse.level); level >= fine; --level)
                m = refine(fit.costAt(level, m.fov), m, 0.25 * (1 << (level - fine)), 120, value);
            fits[i + 1] = m;
        });
    }
    double widest = 0;
    for (const Model& m : fits) widest = std::max(widest, m.fov);
    const BandCost finalCost = fit.costAt(fine, widest);
    std::vector<LensPair> pairs;
    for (const Model& m : fits) pairs.push_back({finalCost.lensA(m), finalCost.lensB(m)});
    const std::vector<double> values = finalCost.compare(pairs);
    std::size_t chosen = 0;
    CalibrationReport& report = result.report;
    for (std::size_t k = 0; k < fits.size(); ++k) {
        report.trials.push_back({fits[k].projection, fits[k].fov, values[k]});
        if (k > 0 && values[k] < values[chosen] && values[k] < kProjectionMargin * values[0])
            chosen = k;
    }
    result.lensA = pairs[chosen].a;
    result.lensB = pairs[chosen].b;
    const LensParams defaults;
    const std::vector<double> beforeAfter =
        finalCost.compare({{defaults, defaults}, pairs[chosen]});
    report.disagreementBefore = beforeAfter[0];
    report.disagreementAfter = beforeAfter[1];
}

}  // namespace bisphere::calibration
