// The coarse search: the field of view with the lenses back to back, on the
// coarsest level where a band 4 degrees wide (a 184-degree lens) still spans
// kMinBandPixels / 1.5 pixels; then lens B's yaw and pitch on a grid (a lens
// turned by a degree or two takes away most of a narrow band on one side,
// where a local search would lose its way), on the coarsest level where the
// band found is at least kMinBandPixels wide.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <utility>
#include <vector>

#include "CalibrationInternal.h"
#include "InParallel.h"

namespace bisphere::calibration {

namespace {

// Below this fraction of the band with detail, the fit is refused.
constexpr double kMinOverlapDetail = 0.04;
// Lens B's yaw and pitch are first searched on a grid this many degrees
// either way (within kMaxMounting).
constexpr int kMountingReach = 4;
// The mounting grid runs where the overlap band is at least this wide and the
// image circles at least kMinGridRadius pixels in radius.
constexpr double kMinBandPixels = 12;
constexpr double kMinGridRadius = 96;
// The field of view is searched in steps that move the rim by about this many
// pixels of the level searched.
constexpr double kFovStepPixels = 1.0;
// Starting points taken from the grid, besides the lenses back to back.
constexpr std::size_t kCoarseStarts = 3;

// The cost of every model of a grid, on all cores (each with a copy of the
// cost's workspace).
std::vector<double> evaluate(const BandCost& cost, const std::vector<Model>& grid) {
    std::vector<double> values(grid.size());
    const std::size_t workers = calibrationThreads();
    std::vector<BandCost> costs(std::min(workers, grid.size()), cost);
    inParallel(grid.size(), workers,
               [&](std::size_t i, std::size_t worker) { values[i] = costs[worker](grid[i]); });
    return values;
}

// The field of view, lenses back to back, in steps of 2 degrees over the
// options' range.
Model searchFieldOfView(const Fit& fit) {
    const Pyramid& pyramid = fit.pyramid();
    const CalibrationOptions& options = fit.options();
    int coarse = fit.fine();
    while (coarse + 1 < pyramid.count &&
           fit.meanRadius() * pyramid.sideAt(coarse + 1) * 4 / 92 >= kMinBandPixels / 1.5)
        ++coarse;
    Model model;
    model.projection = options.projections.front();
    model.holdFov = !(options.maxFovDegrees > options.minFovDegrees);
    if (options.mountingBKnown) {
        model.yaw = options.yawB;
        model.pitch = options.pitchB;
        model.roll = options.rollB;
        model.holdTilt = model.holdRoll = true;
    }
    const BandCost wide = fit.costAt(coarse, options.maxFovDegrees);
    // A narrow band's minimum is sharp: the step moves the rim by at most
    // about a pixel of the level (a 185-degree lens's minimum is missed by
    // steps of 2 degrees at 480 pixels).
    const double step =
        std::clamp(kFovStepPixels * 180 / (fit.meanRadius() * pyramid.sideAt(coarse)), 0.5, 2.0);
    std::vector<Model> grid;
    for (double fov = options.minFovDegrees; fov <= options.maxFovDegrees + 1e-9; fov += step) {
        grid.push_back(model);
        grid.back().fov = fov;
    }
    const std::vector<double> values = evaluate(wide, grid);
    double squareValue = 3;
    for (std::size_t i = 0; i < grid.size(); ++i)
        if (values[i] < squareValue) {
            squareValue = values[i];
            model = grid[i];
        }
    return model;
}

// The coarsest level where the circles are at least kMinGridRadius pixels in
// radius and the band of `square` at least kMinBandPixels wide.
int gridLevel(const Fit& fit, const Model& square) {
    const Pyramid& pyramid = fit.pyramid();
    auto bandPixels = [&](int level) {
        return (square.fov - 180) * fit.meanRadius() * pyramid.sideAt(level) / (square.fov / 2);
    };
    int grid = pyramid.count - 1;
    while (grid > fit.fine() && (fit.meanRadius() * pyramid.sideAt(grid) < kMinGridRadius ||
                                 bandPixels(grid) < kMinBandPixels))
        --grid;
    return grid;
}

}  // namespace

bool searchCoarse(const Fit& fit, CalibrationResult& result, CoarseFit& coarse) {
    const Model square = searchFieldOfView(fit);
    coarse.level = gridLevel(fit, square);

    // A band as wide as lens B turned to the end of the grid needs.
    const BandCost cost = fit.costAt(coarse.level, square.fov + 2 * (kMountingReach + 2));
    // A known mounting or field of view is not searched.
    const int reach = square.holdTilt ? 0 : kMountingReach;
    std::vector<double> fovs = {square.fov};
    if (!square.holdFov) fovs = {square.fov - 2, square.fov, square.fov + 2};
    std::vector<Model> grid;
    for (int yaw = -reach; yaw <= reach; ++yaw) {
        for (int pitch = -reach; pitch <= reach; ++pitch) {
            for (double fov : fovs) {
                Model m = square;
                m.fov = fov;
                m.yaw += yaw;
                m.pitch += pitch;
                grid.push_back(m);
            }
        }
    }
    const std::vector<double> values = evaluate(cost, grid);
    std::vector<std::pair<double, Model>> tried;
    for (std::size_t i = 0; i < grid.size(); ++i) tried.emplace_back(values[i], grid[i]);
    std::sort(tried.begin(), tried.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    const Model& best = tried.front().second;
    CalibrationReport& report = result.report;
    const Agreement g = cost.measure(cost.lensA(best), cost.lensB(best));
    report.overlapDetail = g.covered > 0 ? g.detailed / g.covered : 0;
    if (g.covered <= 0 || report.overlapDetail < kMinOverlapDetail) {
        result.status = CalibrationStatus::TooLittleTexture;
        char text[200];
        std::snprintf(text, sizeof text,
                      "too little detail where the lenses overlap (%.0f%% of the band, %.0f%% "
                      "needed): calibrate on a frame with more detail around the camera's "
                      "sides",
                      100 * report.overlapDetail, 100 * kMinOverlapDetail);
        result.message = text;
        return false;
    }
    // The best few distinct points, and the lenses back to back (as most
    // cameras nearly are).
    coarse.starts.clear();
    for (const auto& entry : tried) {
        const Model& m = entry.second;
        const bool distinct =
            std::all_of(coarse.starts.begin(), coarse.starts.end(), [&](const Model& s) {
                return std::abs(s.fov - m.fov) > 3 || std::abs(s.yaw - m.yaw) > 1.5 ||
                       std::abs(s.pitch - m.pitch) > 1.5;
            });
        if (distinct) coarse.starts.push_back(m);
        if (coarse.starts.size() == kCoarseStarts) break;
    }
    coarse.starts.push_back(square);
    return true;
}

}  // namespace bisphere::calibration
