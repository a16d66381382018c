// The refinement: the coarse search's starting points, each refined on its
// level by the downhill simplex method in field of view and lens B's yaw,
// pitch and roll; the best refined again on every finer level, with steps
// shrinking with the level.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "CalibrationInternal.h"
#include "InParallel.h"
#include "NelderMead.h"

namespace bisphere::calibration {

namespace {

// Half-widths of the overlap band (degrees) under which lens B's tilt is
// poorly told apart from the field of view and the noise of the band...
constexpr double kThinBand = 5.0;
// ... and where it is fitted only when it leaves less than this share of the
// disagreement the lenses back to back leave.
constexpr double kTiltGain = 0.9;

}  // namespace

// Field of view, lens B's yaw, pitch and roll: the parameters by number.
double& parameter(Model& m, int k) {
    switch (k) {
        case 0:
            return m.fov;
        case 1:
            return m.yaw;
        case 2:
            return m.pitch;
        default:
            return m.roll;
    }
}

Model refine(const BandCost& cost, Model start, double step, int maxEvaluations, double& value) {
    // The parameters the simplex moves: field of view, then what is not held.
    std::vector<int> free;
    if (!start.holdFov) free.push_back(0);
    if (!start.holdTilt) free.insert(free.end(), {1, 2});
    if (!start.holdRoll) free.push_back(3);
    std::vector<double> x0, steps;
    for (int k : free) {
        x0.push_back(parameter(start, k));
        steps.push_back(k == 0 ? 2 * step : step);
    }
    auto f = [&](const std::vector<double>& x) {
        Model m = start;
        for (std::size_t k = 0; k < x.size(); ++k) parameter(m, free[k]) = x[k];
        return cost(m);
    };
    if (free.empty()) {
        value = cost(start);
        return start;
    }
    const SimplexMinimum best = nelderMead(f, x0, steps, maxEvaluations, 0.02);
    value = best.value;
    for (std::size_t k = 0; k < free.size(); ++k) parameter(start, free[k]) = best.point[k];
    return start;
}

namespace {

// Refined from the starts on the coarse level, the best of them on every
// finer one.
Model refineFrom(const Fit& fit, const CoarseFit& coarse, const std::vector<Model>& starts) {
    Model model = starts.front();
    double bestValue = 3;
    const BandCost startCost = fit.costAt(coarse.level, coarse.starts.front().fov);
    // Each start refined on a thread of its own, with its own workspace.
    std::vector<Model> refined(starts.size());
    std::vector<double> values(starts.size());
    const std::size_t workers = calibrationThreads();
    std::vector<BandCost> costs(std::min(workers, starts.size()), startCost);
    inParallel(starts.size(), workers, [&](std::size_t i, std::size_t worker) {
        refined[i] = refine(costs[worker], starts[i], 1.0, 160, values[i]);
    });
    for (std::size_t i = 0; i < starts.size(); ++i)
        if (values[i] < bestValue) {
            bestValue = values[i];
            model = refined[i];
        }
    double value = 1;
    for (int level = coarse.level - 1; level >= fit.fine(); --level)
        model = refine(fit.costAt(level, model.fov), model, 0.25 * (1 << (level - fit.fine())), 160,
                       value);
    return model;
}

}  // namespace

Model refineFit(const Fit& fit, const CoarseFit& coarse, CalibrationReport& report) {
    const Model tilted = refineFrom(fit, coarse, coarse.starts);
    if (tilted.holdTilt) return tilted;
    const double tilt = std::max(std::abs(tilted.yaw), std::abs(tilted.pitch));
    // A band clearly wide enough by the fit itself needs no second fit.
    const double fittedBand = tilted.fov / 2 - 90;
    if (fittedBand >= kThinBand + 1 && tilt < fittedBand - 1) return tilted;
    // The same with lens B's tilt held at zero, from the lenses back to back.
    Model start = coarse.starts.back();
    start.yaw = start.pitch = 0;
    start.holdTilt = true;
    const Model level = refineFrom(fit, coarse, {start});
    // Half the width of the band the lenses overlap in, back to back.
    const double band = level.fov / 2 - 90;
    if (band >= kThinBand && tilt < band) return tilted;
    const BandCost cost = fit.costAt(fit.fine(), std::max(tilted.fov, level.fov));
    const std::vector<double> values = cost.compare(
        {{cost.lensA(tilted), cost.lensB(tilted)}, {cost.lensA(level), cost.lensB(level)}});
    char text[300];
    if (tilt < band && values[0] < kTiltGain * values[1]) return tilted;
    if (tilt >= band)
        std::snprintf(text, sizeof text,
                      "the overlap is %.1f degrees either side of the seam; tilting lens B by "
                      "%.1f degrees would leave one side none",
                      band, tilt);
    else
        std::snprintf(text, sizeof text,
                      "the overlap is %.1f degrees either side of the seam, and tilting lens B "
                      "made the lenses agree little better (disagreement %.3f, %.3f untilted)",
                      band, values[0], values[1]);
    report.held = {"yaw", "pitch"};
    report.whyHeld = text;
    return level;
}

}  // namespace bisphere::calibration
