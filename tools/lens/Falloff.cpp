/*
 * Models a lens's light fall-off as a loss rising with the fourth power of field angle, and turns
 * frame pixels back into field angles so that loss can be found per pixel. LensRadii walks a lens
 * table on rings of equal field angle at quarter-degree steps, takes the ring centre at 90
 * degrees, and stores each step's mean pixel radius, kept non-decreasing so it can be inverted by
 * binary search. LensSplit gives, per row, the columns of lens B and of lens A: either the frame's
 * halves or the half-plane nearer each lens's circle centre. frameRadii bundles both lenses' radii
 * with that split.
 */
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

// Transmission is 1 - k(theta/90)^4, floored at 0.2: with k = 0.36 it is 0.64 at 90 degrees, and
// at 120 degrees 1 - 0.36 * 3.16 is below zero, so 0.2.
double falloffTransmission(double k, double thetaDegrees) {
    const double x = thetaDegrees / 90.0;
    return std::max(kMinimumTransmission, 1.0 - k * x * x * x * x);
}

template <typename ToFrame>
void LensRadii::measure(const AfnGrid& grid, bool lensA, ToFrame toFrame) {
    if (grid.columns < 2 || grid.rows < 2) return;
    // Frame pixels of a point of the lens's table at field angle theta.
    auto frameAt = [&](double s, double thetaDegrees) {
        // Lens A's table starts at its centre at t = 0 and lens B's at t = 1, so lens B counts
        // theta back from 1.
        const double t = lensA ? thetaDegrees / 180.0 : 1.0 - thetaDegrees / 180.0;
        return toFrame(interpolate(grid, s, t));
    };
    constexpr int kAround = 64;
    // The circle's centre: the middle of the ring at 90 degrees, which a
    // small mounting error of the lens moves least.
    for (int i = 0; i < kAround; ++i) {
        const auto p = frameAt((i + 0.5) / kAround, 90.0);
        _cx += p.first / kAround;
        _cy += p.second / kAround;
    }
    // 130 * 4 + 1 = 521 steps; step j holds the radius at j / 4 degrees.
    const int steps = static_cast<int>(kWidestDegrees * kStepsPerDegree) + 1;
    _radius.resize(static_cast<std::size_t>(steps));
    double last = 0;
    for (int j = 0; j < steps; ++j) {
        double sum = 0;
        for (int i = 0; i < kAround; ++i) {
            const auto p = frameAt((i + 0.5) / kAround, j / kStepsPerDegree);
            sum += std::hypot(p.first - _cx, p.second - _cy);
        }
        // Step 0 is forced to 0 and later steps kept by a running maximum, so the table is sorted
        // for lower_bound in angleAt.
        last = j == 0 ? 0.0 : std::max(last, sum / kAround);
        _radius[static_cast<std::size_t>(j)] = last;
    }
}

LensRadii::LensRadii(const AfnGrid& grid, bool lensA, int width, int height) {
    if (width < 2 || height < 2) return;
    // Frame pixels of a point of the lens's square.
    measure(grid, lensA, [&](const SquarePoint& p) {
        // Lens A fills the right half; the 0.5 puts pixel centres at whole numbers.
        const double x = (lensA ? 0.5 + p.x / 2 : p.x / 2) * width - 0.5;
        return std::pair<double, double>(x, p.y * height - 0.5);
    });
}

LensRadii::LensRadii(const AfnGrid& grid, bool lensA, const LensSquare& square) {
    // A square with no positive side, NaN included, leaves the table empty, and angleAt then gives
    // 0.
    if (!(square.side > 0)) return;
    measure(grid, lensA, [&](const SquarePoint& p) {
        return std::pair<double, double>(square.left + p.x * square.side - 0.5,
                                         square.top + p.y * square.side - 0.5);
    });
}

double LensRadii::angleAt(double pixels) const {
    if (_radius.empty()) return 0;
    // Radii 100 at step 40 and 103 at step 41 give, for 101.5 pixels, f = 0.5 and 40.5 / 4 =
    // 10.125 degrees; past the last step the answer is 130 degrees.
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

void LensSplit::lensB(int y, int width, int& begin, int& end) const {
    begin = 0;
    end = width;
    if (halves) {
        end = width / 2;
        return;
    }
    const double yc = y + 0.5;
    // With a horizontal split line the row is all lens B or none of it.
    if (std::abs(nx) < 1e-12) {
        if (!(ny * yc < c)) end = 0;
        return;
    }
    // Lens B where x + 0.5 lies on its side of t.
    const double t = (c - ny * yc) / nx - 0.5;
    const double bound = std::clamp(t, -1.0, width + 1.0);
    // For nx > 0 lens B is the columns below t; for nx < 0 those above it.
    if (nx > 0) {
        end = std::clamp(static_cast<int>(std::ceil(bound)), 0, width);
    } else {
        begin = std::clamp(static_cast<int>(std::floor(bound)) + 1, 0, width);
        if (begin == 0) end = width;
    }
}

void LensSplit::lensA(int y, int width, int& begin, int& end) const {
    int b = 0, e = 0;
    lensB(y, width, b, e);
    // Lens A takes the rest of the row: after B's span when B starts at column 0, otherwise before
    // it.
    if (b == 0) {
        begin = e;
        end = width;
    } else {
        begin = 0;
        end = b;
    }
}

LensSplit splitBetween(const FrameLayout& layout) {
    // Nearer lens B's centre: |p - B|^2 < |p - A|^2, a half-plane.
    const double ax = layout.a.centerX(), ay = layout.a.centerY();
    const double bx = layout.b.centerX(), by = layout.b.centerY();
    LensSplit split;
    split.halves = false;
    // Expanding the inequality gives 2(A - B) . p < |A|^2 - |B|^2, which these three fields hold.
    split.nx = 2 * (ax - bx);
    split.ny = 2 * (ay - by);
    split.c = ax * ax + ay * ay - bx * bx - by * by;
    return split;
}

FrameRadii frameRadii(const AfnGrid& lensA, const AfnGrid& lensB, const FrameLayout& layout) {
    FrameRadii radii{LensRadii(lensA, true, layout.a), LensRadii(lensB, false, layout.b),
                     layout.width, layout.height, splitBetween(layout)};
    return radii;
}

FrameRadii frameRadii(const AfnGrid& lensA, const AfnGrid& lensB, int width, int height) {
    return {LensRadii(lensA, true, width, height), LensRadii(lensB, false, width, height), width,
            height, LensSplit{}};
}

}  // namespace bisphere
