#include "ColorMatch.h"

#include <algorithm>
#include <cmath>

namespace bisphere {

namespace {

// Linear value of every 8-bit sRGB code.
const std::array<float, 256>& linearTable() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) t[i] = static_cast<float>(srgbToLinear(i / 255.0));
        return t;
    }();
    return table;
}

struct Sample {
    float linear[3];
    float contrast;  // largest difference to a neighbour, 0..255
};

// Bilinear sample at (x, y) in linear light, with the local contrast of the
// four pixels around it. False outside the frame.
struct FrameView {
    const std::uint8_t* rgb;
    int width, height;
    const std::uint8_t* pixel(int x, int y) const {
        return rgb + (static_cast<std::size_t>(y) * width + x) * 3;
    }
};

bool sampleAt(const FrameView& frame, float x, float y, Sample& s) {
    if (!(x >= 1 && y >= 1 && x <= frame.width - 3 && y <= frame.height - 3)) return false;
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const float fx = x - x0, fy = y - y0;
    const std::uint8_t* p[4] = {frame.pixel(x0, y0), frame.pixel(x0 + 1, y0),
                                frame.pixel(x0, y0 + 1), frame.pixel(x0 + 1, y0 + 1)};
    const float w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    const auto& lin = linearTable();
    s.contrast = 0;
    for (int c = 0; c < 3; ++c) {
        float v = 0;
        int lo = 255, hi = 0;
        for (int k = 0; k < 4; ++k) {
            v += w[k] * lin[p[k][c]];
            lo = std::min<int>(lo, p[k][c]);
            hi = std::max<int>(hi, p[k][c]);
        }
        s.linear[c] = v;
        s.contrast = std::max(s.contrast, static_cast<float>(hi - lo));
    }
    return true;
}

double median(std::vector<double>& v) {
    const auto middle = v.begin() + static_cast<long>(v.size() / 2);
    std::nth_element(v.begin(), middle, v.end());
    return *middle;
}

// Too few pairs to trust: a quarter of a percent of a typical seam's pairs.
constexpr int kMinimumPairs = 40;

}  // namespace

double srgbToLinear(double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double linearToSrgb(double v) {
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

std::vector<SeamPair> seamPairs(const AfnGrid& lensA, const AfnGrid& lensB, int width, int height,
                                double halfBandDegrees) {
    std::vector<SeamPair> pairs;
    if (lensA.columns < 2 || lensB.columns < 2 || width < 4 || height < 4) return pairs;
    // About one pair per output pixel along the seam's two meridians, on
    // rows a quarter of a degree apart across the band.
    const int along = std::max(64, width);
    const int across = std::max(1, static_cast<int>(std::lround(halfBandDegrees / 0.25)));
    pairs.reserve(static_cast<std::size_t>(along) * (2 * across + 1));
    for (int k = -across; k <= across; ++k) {
        const double t = 0.5 + (k * halfBandDegrees / std::max(across, 1)) / 180.0;
        for (int i = 0; i < along; ++i) {
            const double s = (i + 0.5) / along;
            const SquarePoint a = interpolate(lensA, s, t), b = interpolate(lensB, s, t);
            // Lens A fills the right half of the frame, lens B the left one.
            pairs.push_back({static_cast<float>((0.5 + a.x / 2) * width - 0.5),
                             static_cast<float>(a.y * height - 0.5),
                             static_cast<float>(b.x / 2 * width - 0.5),
                             static_cast<float>(b.y * height - 0.5)});
        }
    }
    return pairs;
}

LensGains estimateLensGains(const Image& frame, const std::vector<SeamPair>& pairs) {
    return estimateLensGains(frame.rgb.data(), frame.width, frame.height, pairs);
}

LensGains estimateLensGains(const std::uint8_t* rgb, int width, int height,
                            const std::vector<SeamPair>& pairs) {
    const FrameView frame{rgb, width, height};
    // Dark pixels are mostly noise (and the black outside an image circle);
    // near-white ones may be clipped in one lens.
    constexpr float kDark = 0.01f, kBright = 0.85f;
    // Edges: neighbours more than this many codes apart.
    constexpr float kEdge = 24.0f;
    std::array<std::vector<double>, 3> ratios;
    for (const SeamPair& pair : pairs) {
        Sample a, b;
        if (!sampleAt(frame, pair.ax, pair.ay, a) || !sampleAt(frame, pair.bx, pair.by, b))
            continue;
        if (a.contrast > kEdge || b.contrast > kEdge) continue;
        bool usable = true;
        for (int c = 0; c < 3; ++c)
            usable = usable && a.linear[c] > kDark && b.linear[c] > kDark &&
                     a.linear[c] < kBright && b.linear[c] < kBright;
        if (!usable) continue;
        for (int c = 0; c < 3; ++c) ratios[c].push_back(std::log(a.linear[c] / b.linear[c]));
    }
    LensGains gains;
    if (static_cast<int>(ratios[0].size()) < kMinimumPairs) return gains;
    gains.samples = static_cast<int>(ratios[0].size());
    for (int c = 0; c < 3; ++c) {
        // A / B = r: A is divided by sqrt(r), B multiplied by it.
        const double half = median(ratios[c]) / 2;
        gains.a[c] = std::exp(-half);
        gains.b[c] = std::exp(half);
    }
    return gains;
}

LensGainTables::LensGainTables(const LensGains& gains) {
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 256; ++i) {
            const double linear = srgbToLinear(i / 255.0);
            auto code = [&](double gain) {
                const double v = linearToSrgb(std::min(1.0, linear * gain));
                return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
            };
            _a[c][i] = code(gains.a[c]);
            _b[c][i] = code(gains.b[c]);
        }
    }
}

void LensGainTables::apply(std::uint8_t* rgb, int width, int height) const {
    // Lens B's half of each row, then lens A's.
    const std::size_t half = static_cast<std::size_t>(width / 2);
    auto run = [](const auto& t, std::uint8_t* p, std::size_t pixels) {
        for (std::uint8_t* end = p + 3 * pixels; p != end; p += 3) {
            p[0] = t[0][p[0]];
            p[1] = t[1][p[1]];
            p[2] = t[2][p[2]];
        }
    };
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = rgb + static_cast<std::size_t>(y) * width * 3;
        run(_b, row, half);
        run(_a, row + 3 * half, static_cast<std::size_t>(width) - half);
    }
}

LensGainTracker::LensGainTracker(std::vector<SeamPair> pairs, int interval, double settle)
    : _pairs(std::move(pairs)),
      _interval(std::max(1, interval)),
      _weight(1.0 - std::exp(-1.0 / std::max(settle, 1e-3))) {}

void LensGainTracker::correct(std::uint8_t* rgb, int width, int height) {
    if (_frames++ % _interval == 0) {
        const LensGains estimate = estimateLensGains(rgb, width, height, _pairs);
        if (estimate.samples > 0) {
            for (int c = 0; c < 3; ++c) {
                const double logRatio = std::log(estimate.b[c] / estimate.a[c]);
                _logRatio[c] =
                    _started ? _logRatio[c] + _weight * (logRatio - _logRatio[c]) : logRatio;
                _gains.a[c] = std::exp(-_logRatio[c] / 2);
                _gains.b[c] = std::exp(_logRatio[c] / 2);
            }
            _gains.samples = estimate.samples;
            _started = true;
            _tables = LensGainTables(_gains);
        }
    }
    _tables.apply(rgb, width, height);
}

}  // namespace bisphere
