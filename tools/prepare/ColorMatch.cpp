#include "ColorMatch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "RadialFalloff.h"

namespace bisphere {

// A fall-off measured on the picture is taken when it is this many standard
// errors from none, its error is below kPictureMostError, and undoing it
// leaves the seam band's pairs no more than kBandTolerance times as far from
// flat as they were.
constexpr double kPictureErrors = 3.0;
constexpr double kPictureMostError = 0.06;
constexpr double kBandTolerance = 1.02;

const std::array<float, 256>& linearTable() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) t[i] = static_cast<float>(srgbToLinear(i / 255.0));
        return t;
    }();
    return table;
}

namespace {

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

namespace {

// The pairs, `along` of them per row of the band; toA and toB give the
// frame position of a lens's square point.
template <typename ToA, typename ToB>
std::vector<SeamPair> pairsAcross(const AfnGrid& lensA, const AfnGrid& lensB,
                                  const FrameRadii& radii, int along, double halfBandDegrees,
                                  ToA toA, ToB toB) {
    std::vector<SeamPair> pairs;
    // About one pair per output pixel along the seam's two meridians, on
    // rows a quarter of a degree apart across the band.
    const int across = std::max(1, static_cast<int>(std::lround(halfBandDegrees / 0.25)));
    pairs.reserve(static_cast<std::size_t>(along) * (2 * across + 1));
    for (int k = -across; k <= across; ++k) {
        const double t = 0.5 + (k * halfBandDegrees / std::max(across, 1)) / 180.0;
        for (int i = 0; i < along; ++i) {
            const double s = (i + 0.5) / along;
            const SquarePoint a = interpolate(lensA, s, t), b = interpolate(lensB, s, t);
            SeamPair pair;
            toA(a, pair.ax, pair.ay);
            toB(b, pair.bx, pair.by);
            pair.thetaA = static_cast<float>(radii.a.angleOf(pair.ax, pair.ay));
            pair.thetaB = static_cast<float>(radii.b.angleOf(pair.bx, pair.by));
            auto outward = [](const LensRadii& lens, float x, float y, float& ox, float& oy) {
                const double dx = x - lens.centerX(), dy = y - lens.centerY();
                const double r = std::hypot(dx, dy);
                const double f = r > 0 ? (r + 2.0) / r : 1.0;
                ox = static_cast<float>(lens.centerX() + dx * f);
                oy = static_cast<float>(lens.centerY() + dy * f);
            };
            outward(radii.a, pair.ax, pair.ay, pair.axOut, pair.ayOut);
            outward(radii.b, pair.bx, pair.by, pair.bxOut, pair.byOut);
            pairs.push_back(pair);
        }
    }
    return pairs;
}

}  // namespace

std::vector<SeamPair> seamPairs(const AfnGrid& lensA, const AfnGrid& lensB, int width, int height,
                                double halfBandDegrees) {
    if (lensA.columns < 2 || lensB.columns < 2 || width < 4 || height < 4) return {};
    const FrameRadii radii = frameRadii(lensA, lensB, width, height);
    // Lens A fills the right half of the frame, lens B the left one.
    return pairsAcross(
        lensA, lensB, radii, std::max(64, width), halfBandDegrees,
        [&](const SquarePoint& p, float& x, float& y) {
            x = static_cast<float>((0.5 + p.x / 2) * width - 0.5);
            y = static_cast<float>(p.y * height - 0.5);
        },
        [&](const SquarePoint& p, float& x, float& y) {
            x = static_cast<float>(p.x / 2 * width - 0.5);
            y = static_cast<float>(p.y * height - 0.5);
        });
}

std::vector<SeamPair> seamPairs(const AfnGrid& lensA, const AfnGrid& lensB,
                                const FrameLayout& layout, double halfBandDegrees) {
    if (lensA.columns < 2 || lensB.columns < 2 || layout.width < 4 || layout.height < 4) return {};
    const FrameRadii radii = frameRadii(lensA, lensB, layout);
    auto in = [](const LensSquare& square) {
        return [square](const SquarePoint& p, float& x, float& y) {
            x = static_cast<float>(square.left + p.x * square.side - 0.5);
            y = static_cast<float>(square.top + p.y * square.side - 0.5);
        };
    };
    return pairsAcross(lensA, lensB, radii, std::max(64, 2 * panoramaHeight(layout)),
                       halfBandDegrees, in(layout.a), in(layout.b));
}

LensGains estimateLensGains(const Image& frame, const std::vector<SeamPair>& pairs,
                            const GainOptions& options) {
    return estimateLensGains(frame.rgb.data(), frame.width, frame.height, pairs, options);
}

namespace {

// A pair both of whose samples can be trusted, in linear light.
struct Usable {
    float a[3], b[3];
    float thetaA, thetaB;
};

double logTransmission(double k, double theta) {
    return std::log(falloffTransmission(k, theta));
}

// The pairs' overall brightness ratios across the band, and how far they are
// from flat once a fall-off k is undone.
class PairSpread {
  public:
    explicit PairSpread(const std::vector<Usable>& usable) {
        // A few thousand pairs tell k as well as all of them.
        constexpr std::size_t kMostPairs = 6000;
        const std::size_t stride = std::max<std::size_t>(1, usable.size() / kMostPairs);
        std::vector<double> spread;
        for (std::size_t i = 0; i < usable.size(); i += stride) {
            const Usable& u = usable[i];
            _y.push_back(std::log((u.a[0] + u.a[1] + u.a[2]) / (u.b[0] + u.b[1] + u.b[2])));
            _thetaA.push_back(u.thetaA);
            _thetaB.push_back(u.thetaB);
            const double pa = std::pow(u.thetaA / 90.0, 4), pb = std::pow(u.thetaB / 90.0, 4);
            spread.push_back(pa - pb);
        }
        // The band must reach far enough to either side to tell k from an
        // exposure difference: (theta/90)^4 must differ by 0.1 between the
        // pairs at its tenth and ninetieth percentiles (about 1.2 degrees
        // each way of the seam).
        std::sort(spread.begin(), spread.end());
        _wide =
            !spread.empty() && spread[spread.size() * 9 / 10] - spread[spread.size() / 10] >= 0.1;
        _r.resize(_y.size());
    }
    bool wide() const { return _wide; }
    // The mean truncated absolute deviation from the median: a pair off by
    // more than 20 % (a moving thing, parallax on texture) counts no more
    // than that.
    double operator()(double k) {
        for (std::size_t i = 0; i < _y.size(); ++i)
            _r[i] = _y[i] - (logTransmission(k, _thetaA[i]) - logTransmission(k, _thetaB[i]));
        std::vector<double> sorted = _r;
        const double centre = median(sorted);
        double sum = 0;
        for (double v : _r) sum += std::min(std::abs(v - centre), 0.2);
        return sum / static_cast<double>(_r.size());
    }

  private:
    std::vector<double> _y, _thetaA, _thetaB, _r;
    bool _wide = false;
};

// The fall-off that leaves the lenses' brightness ratio flattest across the
// band (module comment in the header).
std::optional<double> fitFalloff(PairSpread& cost) {
    if (!cost.wide()) return std::nullopt;
    constexpr double kGrid = 0.01;
    double best = 0, bestCost = cost(0);
    const double none = bestCost;
    for (double k = kGrid; k <= kMaxFalloff + 1e-9; k += kGrid) {
        const double c = cost(k);
        if (c < bestCost) best = k, bestCost = c;
    }
    // Golden-section refinement within one grid step either side.
    double lo = std::max(0.0, best - kGrid), hi = std::min(kMaxFalloff, best + kGrid);
    const double g = (std::sqrt(5.0) - 1) / 2;
    double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo);
    double c1 = cost(x1), c2 = cost(x2);
    for (int i = 0; i < 20; ++i) {
        if (c1 < c2) {
            hi = x2, x2 = x1, c2 = c1;
            x1 = hi - g * (hi - lo), c1 = cost(x1);
        } else {
            lo = x1, x1 = x2, c1 = c2;
            x2 = lo + g * (hi - lo), c2 = cost(x2);
        }
    }
    const double k = (lo + hi) / 2, kCost = cost(k);
    if (kCost < bestCost) best = k, bestCost = kCost;
    // The band tells the fall-off's slope near 90 degrees, not its shape
    // further in, which the model assumes. A fit is trusted only where the
    // corrected pairs agree closely (the lenses are well aligned, the scene
    // far); otherwise any trend across the band is as likely misalignment or
    // parallax, and the frame keeps its fall-off (a camera profile or
    // --falloff can give it). A fit that explains next to nothing is none.
    constexpr double kMostDisagreement = 0.05;
    if (!(bestCost < kMostDisagreement)) return std::nullopt;
    return bestCost < 0.97 * none ? best : 0.0;
}

}  // namespace

LensGains estimateLensGains(const std::uint8_t* rgb, int width, int height,
                            const std::vector<SeamPair>& pairs, const GainOptions& options,
                            const FrameRadii* radii) {
    const FrameView frame{rgb, width, height};
    // Dark pixels are mostly noise (and the black outside an image circle);
    // near-white ones may be clipped in one lens.
    constexpr float kDark = 0.01f, kBright = 0.85f;
    // Edges: neighbours more than this many codes apart.
    constexpr float kEdge = 24.0f;
    std::vector<Usable> usable;
    for (const SeamPair& pair : pairs) {
        Sample a, b;
        if (!sampleAt(frame, pair.ax, pair.ay, a) || !sampleAt(frame, pair.bx, pair.by, b))
            continue;
        if (a.contrast > kEdge || b.contrast > kEdge) continue;
        // Not on either circle's rim.
        Sample outA, outB;
        if (!sampleAt(frame, pair.axOut, pair.ayOut, outA) ||
            !sampleAt(frame, pair.bxOut, pair.byOut, outB))
            continue;
        bool ok = true;
        for (int c = 0; c < 3 && ok; ++c)
            ok = outA.linear[c] > kDark / 2 && outB.linear[c] > kDark / 2;
        for (int c = 0; c < 3; ++c)
            ok = ok && a.linear[c] > kDark && b.linear[c] > kDark && a.linear[c] < kBright &&
                 b.linear[c] < kBright;
        if (!ok) continue;
        Usable u;
        for (int c = 0; c < 3; ++c) u.a[c] = a.linear[c], u.b[c] = b.linear[c];
        u.thetaA = pair.thetaA;
        u.thetaB = pair.thetaB;
        usable.push_back(u);
    }
    LensGains gains;
    if (static_cast<int>(usable.size()) < kMinimumPairs) return gains;
    gains.samples = static_cast<int>(usable.size());
    if (options.fitFalloff) {
        PairSpread spread(usable);
        std::optional<double> fitted = fitFalloff(spread);
        if (!fitted && radii) {
            // The band cannot tell it: the lenses' own pictures, as long as
            // the band does not speak against them (undoing it must not make
            // the lenses agree less across the band than leaving it).
            const std::optional<PictureFalloff> picture =
                falloffFromPicture(rgb, width, height, *radii);
            if (picture && picture->k > kPictureErrors * picture->error &&
                picture->error < kPictureMostError &&
                (!spread.wide() || spread(picture->k) <= kBandTolerance * spread(0))) {
                fitted = picture->k;
                gains.falloffFromPicture = true;
            }
        }
        gains.falloffMeasured = fitted.has_value();
        gains.falloff = fitted.value_or(0.0);
    } else {
        gains.falloff = std::clamp(options.falloff, 0.0, kMaxFalloff);
    }
    // The colours from the pairs within 2 degrees of the seam, where the
    // picture is joined.
    constexpr float kColourBand = 2.0f;
    std::array<std::vector<double>, 3> ratios;
    for (const Usable& u : usable) {
        if (std::abs(u.thetaA - u.thetaB) > 2 * kColourBand + 0.01f) continue;
        const double shading = gains.falloff > 0 ? logTransmission(gains.falloff, u.thetaA) -
                                                       logTransmission(gains.falloff, u.thetaB)
                                                 : 0.0;
        for (int c = 0; c < 3; ++c) ratios[c].push_back(std::log(u.a[c] / u.b[c]) - shading);
    }
    if (static_cast<int>(ratios[0].size()) < kMinimumPairs) return LensGains{};
    for (int c = 0; c < 3; ++c) {
        // A / B = r: A is divided by sqrt(r), B multiplied by it.
        const double half = median(ratios[c]) / 2;
        gains.a[c] = std::exp(-half);
        gains.b[c] = std::exp(half);
    }
    return gains;
}

namespace {

// The 8-bit code of a linear value: the code whose interval (between the
// linear values of the half codes) holds it, as rounding its sRGB value does.
std::uint8_t codeOfLinear(double linear) {
    static const std::array<double, 255> kBounds = [] {
        std::array<double, 255> b{};
        for (int i = 0; i < 255; ++i) b[i] = srgbToLinear((i + 0.5) / 255.0);
        return b;
    }();
    return static_cast<std::uint8_t>(std::upper_bound(kBounds.begin(), kBounds.end(), linear) -
                                     kBounds.begin());
}

}  // namespace

LensGainTables::LensGainTables(const LensGains& gains) {
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 256; ++i) {
            const double linear = srgbToLinear(i / 255.0);
            auto code = [&](double gain) {
                const double v = linearToSrgb(std::min(1.0, linear * gain));
                return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
            };
            _plain[0][c][i] = code(gains.a[c]);
            _plain[1][c][i] = code(gains.b[c]);
        }
    }
}

LensGainTables::LensGainTables(const LensGains& gains, const FrameRadii& radii)
    : LensGainTables(gains) {
    _split = radii.split;
    if (!(gains.falloff > 0) || radii.a.empty() || radii.b.empty()) return;
    _falloff = true;
    const std::array<float, 256>& linear = linearTable();
    for (int l = 0; l < 2; ++l) {
        const LensRadii& lens = l == 0 ? radii.a : radii.b;
        const std::array<double, 3>& colour = l == 0 ? gains.a : gains.b;
        Lens& out = _lens[static_cast<std::size_t>(l)];
        out.cx = lens.centerX();
        out.cy = lens.centerY();
        // Quarter pixels out to the farthest corner of the lens's half (of
        // the frame, when it is laid out otherwise).
        const bool halves = radii.split.halves;
        const int x0 = l == 0 && halves ? radii.width / 2 : 0;
        const int x1 = l == 0 || !halves ? radii.width : radii.width / 2;
        double far = 0;
        for (int x : {x0, x1})
            for (double y : {0.0, static_cast<double>(radii.height)})
                far = std::max(far, std::hypot(x - out.cx, y - out.cy));
        const std::size_t quarters = static_cast<std::size_t>(far * 4) + 2;
        // Correction 1 / V in steps of 0.4 %, or coarser where the lens's
        // largest correction needs more than 256 steps.
        const double largest = -logTransmission(gains.falloff, lens.angleAt(far));
        const double step = std::max(0.004, largest / 255.0);
        out.stepAt.resize(quarters);
        int steps = 1;
        for (std::size_t i = 0; i < quarters; ++i) {
            const double correction = -logTransmission(gains.falloff, lens.angleAt(i / 4.0));
            const int q = std::clamp(static_cast<int>(std::lround(correction / step)), 0, 255);
            out.stepAt[i] = static_cast<std::uint8_t>(q);
            steps = std::max(steps, q + 1);
        }
        out.ring.assign(static_cast<std::size_t>(steps), {0.0f, 0.0f});
        for (std::size_t i = 0; i < quarters; ++i) {
            // Quarter pixel i holds the distances that round to it.
            auto& ring = out.ring[out.stepAt[i]];
            const float low = std::max(0.0f, (static_cast<float>(i) - 0.5f) / 4.0f);
            const float high = (static_cast<float>(i) + 0.5f) / 4.0f;
            if (ring[0] == ring[1]) ring[0] = low * low;
            ring[1] = i + 1 == quarters ? std::numeric_limits<float>::max() : high * high;
        }
        out.steps.resize(static_cast<std::size_t>(steps));
        for (int q = 0; q < steps; ++q) {
            const double gain = std::exp(q * step);
            for (int c = 0; c < 3; ++c)
                for (int i = 0; i < 256; ++i)
                    out.steps[static_cast<std::size_t>(q)][c][i] =
                        codeOfLinear(linear[i] * colour[c] * gain);
        }
        findRuns(out, l == 0, radii.split, radii.width, radii.height);
    }
    _width = radii.width;
    _height = radii.height;
}

std::optional<LensCorrections> lensCorrections(const LensGains& gains, const FrameRadii& radii) {
    if (gains.samples <= 0) return std::nullopt;
    LensCorrections out;
    const bool falloff = gains.falloff > 0 && !radii.a.empty() && !radii.b.empty();
    for (int l = 0; l < 2; ++l) {
        LensCorrection& c = l == 0 ? out.a : out.b;
        const std::array<double, 3>& colour = l == 0 ? gains.a : gains.b;
        for (int k = 0; k < 3; ++k)
            c.gain[static_cast<std::size_t>(k)] = static_cast<float>(colour[k]);
        if (!falloff) continue;
        const LensRadii& lens = l == 0 ? radii.a : radii.b;
        // The radii count pixel centres from 0.
        c.centerX = lens.centerX() + 0.5;
        c.centerY = lens.centerY() + 0.5;
        c.step = 1;
        // Out to the frame's farthest corner from the centre.
        double far = 0;
        for (double x : {0.0, static_cast<double>(radii.width)})
            for (double y : {0.0, static_cast<double>(radii.height)})
                far = std::max(far, std::hypot(x - c.centerX, y - c.centerY));
        c.falloff.resize(static_cast<std::size_t>(std::ceil(far)) + 2);
        for (std::size_t i = 0; i < c.falloff.size(); ++i)
            c.falloff[i] = static_cast<float>(
                1.0 / falloffTransmission(gains.falloff, lens.angleAt(static_cast<double>(i))));
    }
    return out;
}

void LensGainTables::findRuns(Lens& lens, bool lensA, const LensSplit& split, int width,
                              int height) {
    lens.rowRuns.assign(static_cast<std::size_t>(height) + 1, 0);
    lens.runs.clear();
    const float cx = static_cast<float>(lens.cx);
    const float last = static_cast<float>(lens.stepAt.size() - 1);
    for (int y = 0; y < height; ++y) {
        lens.rowRuns[static_cast<std::size_t>(y)] = lens.runs.size();
        int begin = 0, end = 0;
        if (lensA)
            split.lensA(y, width, begin, end);
        else
            split.lensB(y, width, begin, end);
        if (begin >= end) continue;
        const float dy = static_cast<float>(y - lens.cy);
        // The step changes only where a pixel crosses into another ring:
        // most pixels compare their squared distance with the ring's.
        float low = 1.0f, high = 0.0f;
        int q = -1;
        for (int x = begin; x < end; ++x) {
            const float dx = static_cast<float>(x) - cx;
            const float r2 = dx * dx + dy * dy;
            if (r2 >= low && r2 < high) continue;
            const auto quarter =
                static_cast<std::size_t>(std::min(std::sqrt(r2) * 4.0f + 0.5f, last));
            const int step = lens.stepAt[quarter];
            low = lens.ring[static_cast<std::size_t>(step)][0];
            high = lens.ring[static_cast<std::size_t>(step)][1];
            if (step == q) continue;
            // The run before ends here.
            if (q >= 0) lens.runs.push_back(static_cast<std::uint32_t>(x) << 8 | q);
            q = step;
        }
        if (q >= 0) lens.runs.push_back(static_cast<std::uint32_t>(end) << 8 | q);
    }
    lens.rowRuns[static_cast<std::size_t>(height)] = lens.runs.size();
}

void LensGainTables::apply(std::uint8_t* rgb, int width, int height) const {
    // Lens B's part of each row, then lens A's.
    if (!_falloff) {
        auto run = [](const Table& t, std::uint8_t* p, std::size_t pixels) {
            for (std::uint8_t* end = p + 3 * pixels; p != end; p += 3) {
                p[0] = t[0][p[0]];
                p[1] = t[1][p[1]];
                p[2] = t[2][p[2]];
            }
        };
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = rgb + static_cast<std::size_t>(y) * width * 3;
            int begin = 0, end = 0;
            _split.lensB(y, width, begin, end);
            run(_plain[1], row + 3 * static_cast<std::size_t>(begin),
                static_cast<std::size_t>(end - begin));
            _split.lensA(y, width, begin, end);
            run(_plain[0], row + 3 * static_cast<std::size_t>(begin),
                static_cast<std::size_t>(end - begin));
        }
        return;
    }
    if (width != _width || height != _height) return;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = rgb + static_cast<std::size_t>(y) * width * 3;
        for (int l = 0; l < 2; ++l) {
            const Lens& lens = _lens[static_cast<std::size_t>(l)];
            int x = 0, unused = 0;
            if (l == 0)
                _split.lensA(y, width, x, unused);
            else
                _split.lensB(y, width, x, unused);
            const std::size_t first = lens.rowRuns[static_cast<std::size_t>(y)];
            const std::size_t last = lens.rowRuns[static_cast<std::size_t>(y) + 1];
            for (std::size_t k = first; k < last; ++k) {
                const int runEnd = static_cast<int>(lens.runs[k] >> 8);
                const Table& t = lens.steps[lens.runs[k] & 0xFF];
                std::uint8_t* p = row + 3 * static_cast<std::size_t>(x);
                for (std::uint8_t* stop = row + 3 * static_cast<std::size_t>(runEnd); p != stop;
                     p += 3) {
                    p[0] = t[0][p[0]];
                    p[1] = t[1][p[1]];
                    p[2] = t[2][p[2]];
                }
                x = runEnd;
            }
        }
    }
}

std::optional<double> measureFalloff(const std::vector<Image>& frames, const LensParams& lensA,
                                     const LensParams& lensB) {
    const std::vector<std::uint8_t> tableA = makeAfnTable(LensModel(LensId::A, lensA));
    const std::vector<std::uint8_t> tableB = makeAfnTable(LensModel(LensId::B, lensB));
    const AfnGrid a = decodeAfnTable(tableA.data(), tableA.size());
    const AfnGrid b = decodeAfnTable(tableB.data(), tableB.size());
    std::vector<double> measured;
    for (const Image& frame : frames) {
        const FrameRadii radii = frameRadii(a, b, frame.width, frame.height);
        const LensGains gains =
            estimateLensGains(frame.rgb.data(), frame.width, frame.height,
                              seamPairs(a, b, frame.width, frame.height), {}, &radii);
        if (gains.falloffMeasured) measured.push_back(gains.falloff);
    }
    if (measured.empty()) return std::nullopt;
    std::nth_element(measured.begin(), measured.begin() + static_cast<long>(measured.size() / 2),
                     measured.end());
    return measured[measured.size() / 2];
}

LensGainFollower::LensGainFollower(double settle)
    : _weight(1.0 - std::exp(-1.0 / std::max(settle, 1e-3))) {}

bool LensGainFollower::add(const LensGains& estimate) {
    if (estimate.samples <= 0) return false;
    for (int c = 0; c < 3; ++c) {
        const double logRatio = std::log(estimate.b[c] / estimate.a[c]);
        _logRatio[c] = _started ? _logRatio[c] + _weight * (logRatio - _logRatio[c]) : logRatio;
        _gains.a[c] = std::exp(-_logRatio[c] / 2);
        _gains.b[c] = std::exp(_logRatio[c] / 2);
    }
    // The fall-off follows as smoothly as the colours.
    _falloff = _started ? _falloff + _weight * (estimate.falloff - _falloff) : estimate.falloff;
    _gains.falloff = _falloff;
    _gains.samples = estimate.samples;
    _started = true;
    return true;
}

LensGainTracker::LensGainTracker(std::vector<SeamPair> pairs, int interval, double settle,
                                 const GainOptions& options, FrameRadii radii)
    : _pairs(std::move(pairs)),
      _options(options),
      _radii(std::move(radii)),
      _shared(std::make_shared<const FrameRadii>(_radii)),
      _interval(std::max(1, interval)),
      _follower(settle) {}

LensGains LensGainTracker::estimate(const std::uint8_t* rgb, int width, int height) const {
    return estimateLensGains(rgb, width, height, _pairs, _options,
                             _radii.a.empty() ? nullptr : &_radii);
}

void LensGainTracker::correct(std::uint8_t* rgb, int width, int height) {
    if (_frames++ % _interval == 0 && _follower.add(estimate(rgb, width, height)))
        _tables = LensGainTables(_follower.gains(), _radii);
    _tables.apply(rgb, width, height);
}

void LensGainTracker::follow(const std::uint8_t* rgb, int width, int height) {
    if (_frames++ % _interval == 0) _follower.add(estimate(rgb, width, height));
}

void LensGainTracker::apply(const LensGains& gains, std::uint8_t* rgb, int width, int height) {
    // Gains of no samples are the identity the tables start with.
    if (gains.samples > 0 && (gains.a != _applied.a || gains.b != _applied.b ||
                              gains.falloff != _applied.falloff || _applied.samples == 0)) {
        _tables = LensGainTables(gains, _radii);
        _applied = gains;
    }
    _tables.apply(rgb, width, height);
}

}  // namespace bisphere
