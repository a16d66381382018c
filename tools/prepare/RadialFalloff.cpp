#include "RadialFalloff.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "prepare/ColorMatch.h"

namespace bisphere {

namespace {

// Rings from this field angle out: further in, fall-off hardly tilts a
// gradient.
constexpr double kInnermost = 20.0;
// A ring is used with at least this many gradients, and a fit needs this
// many rings beyond kOuter degrees.
constexpr long kRingGradients = 200;
constexpr int kOuterRings = 10;
constexpr double kOuter = 60.0;
// Log brightness below this linear luma is mostly noise (and the black
// around a circle); codes from this one up may be clipped.
constexpr float kDark = 0.02f;
constexpr int kClipped = 250;
// Gradients further than this (log brightness per pixel) from a ring's centre
// count no more than this: edges.
constexpr float kEdge = 0.01f;
// Every kStride-th pixel of every kStride-th row is a gradient's centre.
constexpr int kStride = 2;
// Log luma in 1/kLevels steps of linear luma.
constexpr int kLevels = 1 << 14;

// Per degree of field angle, a histogram of the radial gradients (log
// brightness per pixel, in kBins bins across +-kRange, those beyond in the
// end bins) and the degrees a pixel spans there.
constexpr int kBins = 400;
constexpr float kRange = 0.1f;
struct Rings {
    std::vector<std::array<std::uint32_t, kBins>> histogram;
    std::vector<double> perPixel;
    std::vector<long> count;
};

// The centre of a ring's gradients: a Huber M-estimate of location (the
// mean of the gradients clipped to kEdge either side of the centre, found
// by iteration), which a symmetric spread of scene gradients does not move.
double centre(const std::array<std::uint32_t, kBins>& h) {
    const double width = 2.0 * kRange / kBins;
    auto value = [&](int bin) { return -kRange + (bin + 0.5) * width; };
    double c = 0;
    for (int iteration = 0; iteration < 20; ++iteration) {
        double sum = 0, n = 0;
        for (int b = 0; b < kBins; ++b) {
            if (!h[static_cast<std::size_t>(b)]) continue;
            const double v = std::clamp(value(b), c - kEdge, c + kEdge);
            sum += h[static_cast<std::size_t>(b)] * v;
            n += h[static_cast<std::size_t>(b)];
        }
        const double next = n > 0 ? sum / n : 0;
        if (std::fabs(next - c) < 1e-7) return next;
        c = next;
    }
    return c;
}

class LogLuma {
  public:
    LogLuma() : _log(kLevels + 1) {
        for (int i = 0; i <= kLevels; ++i)
            _log[static_cast<std::size_t>(i)] =
                static_cast<float>(std::log(std::max(i, 1) / static_cast<double>(kLevels)));
    }
    // The row's log luma, and whether each pixel is usable (not dark, not
    // clipped).
    void row(const std::uint8_t* rgb, int width, std::vector<float>& out,
             std::vector<std::uint8_t>& usable) const {
        const std::array<float, 256>& lin = linearTable();
        out.resize(static_cast<std::size_t>(width));
        usable.resize(static_cast<std::size_t>(width));
        for (int x = 0; x < width; ++x, rgb += 3) {
            const float y = 0.2126f * lin[rgb[0]] + 0.7152f * lin[rgb[1]] + 0.0722f * lin[rgb[2]];
            out[static_cast<std::size_t>(x)] = _log[static_cast<std::size_t>(y * kLevels + 0.5f)];
            usable[static_cast<std::size_t>(x)] =
                y > kDark && rgb[0] < kClipped && rgb[1] < kClipped && rgb[2] < kClipped;
        }
    }

  private:
    std::vector<float> _log;
};

// Adds one lens's radial slopes (log brightness per degree) to the rings.
void addLens(const std::uint8_t* rgb, int width, int height, const LensRadii& lens, bool lensA,
             const LensSplit& split, const LogLuma& logLuma, Rings& rings) {
    std::array<std::vector<float>, 3> luma;
    std::array<std::vector<std::uint8_t>, 3> usable;
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    auto load = [&](int y, int slot) {
        logLuma.row(rgb + static_cast<std::size_t>(y) * stride, width, luma[slot], usable[slot]);
    };
    const double cx = lens.centerX(), cy = lens.centerY();
    for (int y = 1; y + 1 < height; y += kStride) {
        int begin = 0, end = 0;
        if (lensA)
            split.lensA(y, width, begin, end);
        else
            split.lensB(y, width, begin, end);
        begin = std::max(begin, 1);
        end = std::min(end, width - 1);
        if (begin >= end) continue;
        load(y - 1, 0);
        load(y, 1);
        load(y + 1, 2);
        for (int x = begin; x < end; x += kStride) {
            const auto i = static_cast<std::size_t>(x);
            if (!usable[1][i] || !usable[1][i - 1] || !usable[1][i + 1] || !usable[0][i] ||
                !usable[2][i])
                continue;
            const double dx = x - cx, dy = y - cy, r = std::hypot(dx, dy);
            if (r < 2) continue;
            const double theta = lens.angleAt(r);
            if (theta < kInnermost) continue;
            // Not near the circle's rim: the pixel three further out is lit.
            const int ox = static_cast<int>(std::lround(x + 3 * dx / r));
            const int oy = static_cast<int>(std::lround(y + 3 * dy / r));
            if (ox < 0 || oy < 0 || ox >= width || oy >= height) continue;
            const std::uint8_t* o =
                rgb + static_cast<std::size_t>(oy) * stride + 3 * static_cast<std::size_t>(ox);
            const std::array<float, 256>& lin = linearTable();
            if (0.2126f * lin[o[0]] + 0.7152f * lin[o[1]] + 0.0722f * lin[o[2]] < kDark) continue;
            // The degrees one pixel outwards spans here.
            const double perPixel = lens.angleAt(r + 0.5) - lens.angleAt(r - 0.5);
            if (!(perPixel > 1e-6)) continue;
            const float gx = (luma[1][i + 1] - luma[1][i - 1]) / 2;
            const float gy = (luma[2][i] - luma[0][i]) / 2;
            const float radial = static_cast<float>((gx * dx + gy * dy) / r);
            const auto ring = static_cast<std::size_t>(theta);
            if (ring >= rings.count.size()) continue;
            const int bin = std::clamp(static_cast<int>((radial + kRange) / (2 * kRange) * kBins),
                                       0, kBins - 1);
            ++rings.histogram[ring][static_cast<std::size_t>(bin)];
            rings.perPixel[ring] += perPixel;
            ++rings.count[ring];
        }
    }
}

// The slope of log V at theta, per degree.
double slope(double k, double theta) {
    return std::log(falloffTransmission(k, theta + 0.5)) -
           std::log(falloffTransmission(k, theta - 0.5));
}

}  // namespace

std::optional<PictureFalloff> falloffFromPicture(const std::uint8_t* rgb, int width, int height,
                                                 const FrameRadii& radii) {
    if (radii.a.empty() || radii.b.empty() || width < 3 || height < 3) return std::nullopt;
    if (radii.width != width || radii.height != height) return std::nullopt;
    const LogLuma logLuma;
    Rings rings;
    rings.histogram.assign(181, {});
    rings.perPixel.assign(181, 0.0);
    rings.count.assign(181, 0);
    addLens(rgb, width, height, radii.a, true, radii.split, logLuma, rings);
    addLens(rgb, width, height, radii.b, false, radii.split, logLuma, rings);
    std::vector<double> theta, measured, weight;
    PictureFalloff f;
    int outer = 0;
    for (std::size_t b = 0; b < rings.count.size(); ++b) {
        if (rings.count[b] < kRingGradients) continue;
        theta.push_back(static_cast<double>(b) + 0.5);
        const double perPixel = rings.perPixel[b] / static_cast<double>(rings.count[b]);
        measured.push_back(centre(rings.histogram[b]) / perPixel);
        weight.push_back(static_cast<double>(rings.count[b]));
        f.gradients += rings.count[b];
        if (theta.back() >= kOuter) ++outer;
    }
    f.rings = static_cast<int>(theta.size());
    if (outer < kOuterRings) return std::nullopt;
    auto spread = [&](double k) {
        double sum = 0, total = 0;
        for (std::size_t i = 0; i < theta.size(); ++i) {
            const double e = measured[i] - slope(k, theta[i]);
            sum += weight[i] * e * e;
            total += weight[i];
        }
        return std::sqrt(sum / total);
    };
    f.none = spread(0);
    double best = 0, bestSpread = f.none;
    for (double k = 0.005; k <= kMaxFalloff + 1e-9; k += 0.005) {
        const double s = spread(k);
        if (s < bestSpread) best = k, bestSpread = s;
    }
    f.k = best;
    f.residual = bestSpread;
    // k's standard error, each ring one observation of its slope: the rings'
    // scatter about the fit over how fast the slopes change with k.
    const double lo = std::max(0.0, best - 0.01), hi = best + 0.01;
    double change = 0, scatter = 0;
    for (std::size_t i = 0; i < theta.size(); ++i) {
        const double g = (slope(hi, theta[i]) - slope(lo, theta[i])) / (hi - lo);
        change += g * g;
        scatter += std::pow(measured[i] - slope(best, theta[i]), 2);
    }
    f.error = std::sqrt(scatter / static_cast<double>(theta.size() - 1) / change);
    return f;
}

}  // namespace bisphere
