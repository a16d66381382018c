#include "Falloff.h"

#include <algorithm>
#include <cmath>

namespace bisphere {

namespace {
constexpr double kStepsPerDegree = 4.0;
// Field angles mapped: beyond the widest lenses made (the rest is black).
constexpr double kWidestDegrees = 130.0;
constexpr double kMinimumTransmission = 0.2;
}  // namespace

double falloffTransmission(double k, double thetaDegrees) {
    const double x = thetaDegrees / 90.0;
    return std::max(kMinimumTransmission, 1.0 - k * x * x * x * x);
}

LensRadii::LensRadii(const AfnGrid& grid, bool lensA, int width, int height) {
    if (grid.columns < 2 || grid.rows < 2 || width < 2 || height < 2) return;
    // Frame pixels of a point of the lens's table at field angle theta.
    auto frameAt = [&](double s, double thetaDegrees) {
        const double t = lensA ? thetaDegrees / 180.0 : 1.0 - thetaDegrees / 180.0;
        const SquarePoint p = interpolate(grid, s, t);
        const double x = (lensA ? 0.5 + p.x / 2 : p.x / 2) * width - 0.5;
        return std::pair<double, double>(x, p.y * height - 0.5);
    };
    constexpr int kAround = 64;
    // The circle's centre: the middle of the ring at 90 degrees, which a
    // small mounting error of the lens moves least.
    for (int i = 0; i < kAround; ++i) {
        const auto p = frameAt((i + 0.5) / kAround, 90.0);
        _cx += p.first / kAround;
        _cy += p.second / kAround;
    }
    const int steps = static_cast<int>(kWidestDegrees * kStepsPerDegree) + 1;
    _radius.resize(static_cast<std::size_t>(steps));
    double last = 0;
    for (int j = 0; j < steps; ++j) {
        double sum = 0;
        for (int i = 0; i < kAround; ++i) {
            const auto p = frameAt((i + 0.5) / kAround, j / kStepsPerDegree);
            sum += std::hypot(p.first - _cx, p.second - _cy);
        }
        last = j == 0 ? 0.0 : std::max(last, sum / kAround);
        _radius[static_cast<std::size_t>(j)] = last;
    }
}

double LensRadii::angleAt(double pixels) const {
    if (_radius.empty()) return 0;
    const auto it = std::lower_bound(_radius.begin(), _radius.end(), pixels);
    if (it == _radius.begin()) return 0;
    if (it == _radius.end()) return (_radius.size() - 1) / kStepsPerDegree;
    const std::size_t j = static_cast<std::size_t>(it - _radius.begin());
    const double r0 = _radius[j - 1], r1 = _radius[j];
    const double f = r1 > r0 ? (pixels - r0) / (r1 - r0) : 0.0;
    return (static_cast<double>(j - 1) + f) / kStepsPerDegree;
}

double LensRadii::angleOf(double x, double y) const {
    return angleAt(std::hypot(x - _cx, y - _cy));
}

FrameRadii frameRadii(const AfnGrid& lensA, const AfnGrid& lensB, int width, int height) {
    return {LensRadii(lensA, true, width, height), LensRadii(lensB, false, width, height), width,
            height};
}

}  // namespace bisphere
