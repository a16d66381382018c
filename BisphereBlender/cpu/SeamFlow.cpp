#include "SeamFlow.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "WorkerPool.h"

namespace Bisphere {
namespace cpu {

namespace {

// Rows either side of the seam that are compared (degrees), and the largest
// move of each lens (degrees): lenses 3 cm apart see a thing 0.6 m away
// 1.4 degrees apart each way.
constexpr double kWindowDegrees = 2.5;
constexpr double kReachDegrees = 1.5;
// Samples along the seam per measured stretch, and the stretch's half-width
// in samples (its windows overlap).
constexpr int kBlock = 4;
constexpr int kHalfSpan = 8;
// Smoothing along the seam (stretches), and the confidence (grey levels of
// contrast) that a stretch must reach to move noticeably on its own.
constexpr double kSmoothing = 3.0;
constexpr double kPrior = 1.5;
// How far a video's move goes towards each new frame's.
constexpr double kFollow = 0.3;
constexpr int kLeastWidth = 480;

// Grey (red + 2 green + blue) of a tap, in 1/(4 * 128 * 128) levels.
template <std::size_t kBpp, std::size_t kFirst>
std::uint32_t greyOf(const std::uint8_t* frame, std::size_t rowBytes, std::uint32_t pixel,
                     std::uint32_t fx, std::uint32_t fy) {
    const std::uint8_t* p = frame + static_cast<std::size_t>(pixel) * kBpp + kFirst;
    auto grey = [](const std::uint8_t* q) { return q[0] + 2u * q[1] + q[2]; };
    const std::uint32_t top = grey(p) * (128 - fx) + grey(p + kBpp) * fx;
    const std::uint32_t bottom = grey(p + rowBytes) * (128 - fx) + grey(p + rowBytes + kBpp) * fx;
    return top * (128 - fy) + bottom * fy;
}

}  // namespace

bool SeamFlow::prepare(const Geometry& g, const LensGrid& lensA, const LensGrid& lensB) {
    _along = 0;
    _prepared = false;
    _followed = false;
    unshade();
    _width = g.frameWidth;
    _height = g.frameHeight;
    // Half the panorama's resolution from 1440 pixels wide on, its own below.
    // Under 480 pixels a sample spans more than three quarters of a degree,
    // too coarse to tell a move from the overlap's few degrees: nothing moves.
    if (g.width < kLeastWidth) {
        for (auto* v : {&_measured, &_confidence, &_move}) std::vector<double>().swap(*v);
        _prepared = true;
        return true;
    }
    const int along = (g.width >= 1440 ? g.width / 2 : g.width) / kBlock * kBlock;
    const double stepDegrees = 360.0 / along;
    _rowStep = stepDegrees / 180.0;
    _window = std::max(2, static_cast<int>(std::lround(kWindowDegrees / stepDegrees)));
    _reach = std::max(2, static_cast<int>(std::lround(kReachDegrees / stepDegrees)));
    _rows = _window + _reach;
    const std::size_t count = static_cast<std::size_t>(2 * _rows + 1) * along;
    const std::size_t blocks = static_cast<std::size_t>(along / kBlock);
    try {
        for (auto* v : {&_tapA, &_tapB}) v->assign(count, Tap{0, 0, 0});
        for (auto* v : {&_greyA, &_greyB}) v->assign(count, 0.0f);
        _cost.assign(static_cast<std::size_t>(2 * _reach + 1) * along, 0.0f);
        for (auto* v : {&_measured, &_confidence, &_move}) v->assign(blocks, 0.0);
    } catch (const std::bad_alloc&) {
        for (auto* v : {&_tapA, &_tapB}) std::vector<Tap>().swap(*v);
        for (auto* v : {&_greyA, &_greyB, &_cost}) std::vector<float>().swap(*v);
        return false;
    }
    auto tap = [&](double x, double y) {
        x = std::clamp(x, 0.0, static_cast<double>(_width - 1));
        y = std::clamp(y, 0.0, static_cast<double>(_height - 1));
        const int x0 = std::min(static_cast<int>(x), _width - 2);
        const int y0 = std::min(static_cast<int>(y), _height - 2);
        return Tap{static_cast<std::uint32_t>(static_cast<std::size_t>(y0) * _width + x0),
                   static_cast<std::uint16_t>(std::lround((x - x0) * 128)),
                   static_cast<std::uint16_t>(std::lround((y - y0) * 128))};
    };
    // The samples' places in the frame do not depend on the panorama's
    // rotation: only on the lenses and the frame.
    for (int j = -_rows; j <= _rows; ++j) {
        const double qt = 0.5 + j * _rowStep;
        for (int i = 0; i < along; ++i) {
            const double qs = (i + 0.5) / along;
            const std::size_t k = static_cast<std::size_t>(j + _rows) * along + i;
            double x = 0, y = 0;
            lensSource(g, lensA, Lens::A, qs, qt, x, y);
            _tapA[k] = tap(x, y);
            lensSource(g, lensB, Lens::B, qs, qt, x, y);
            _tapB[k] = tap(x, y);
        }
    }
    _along = along;
    _prepared = true;
    return true;
}

void SeamFlow::measure(const std::uint8_t* frame, bool argb, bool follow, WorkerPool* pool) {
    if (_along == 0) return;
    const std::size_t rowBytes = static_cast<std::size_t>(_width) * (argb ? 4 : 3);
    constexpr float kScale = 1.0f / (4 * 128 * 128);
    // Across the band, then along the seam: each sample's pixels lie next to
    // the last one's in the frame.
    const int stretches = 64;
    auto sampleStretch = [&](int t, int) {
        const std::size_t along = static_cast<std::size_t>(_along);
        const std::size_t begin = along * static_cast<std::size_t>(t) / stretches;
        const std::size_t end = along * static_cast<std::size_t>(t + 1) / stretches;
        for (std::size_t i = begin; i < end; ++i) {
            for (std::size_t k = i; k < _tapA.size(); k += along) {
                const Tap& a = _tapA[k];
                const Tap& b = _tapB[k];
                if (argb) {
                    _greyA[k] = kScale * greyOf<4, 1>(frame, rowBytes, a.pixel, a.fx, a.fy);
                    _greyB[k] = kScale * greyOf<4, 1>(frame, rowBytes, b.pixel, b.fx, b.fy);
                } else {
                    _greyA[k] = kScale * greyOf<3, 0>(frame, rowBytes, a.pixel, a.fx, a.fy);
                    _greyB[k] = kScale * greyOf<3, 0>(frame, rowBytes, b.pixel, b.fx, b.fy);
                }
                if (!_shadeA.empty()) {
                    _greyA[k] = _shadeA[k] * _gainA * (_greyA[k] + 14.0f) - 14.0f;
                    _greyB[k] = _shadeB[k] * _gainB * (_greyB[k] + 14.0f) - 14.0f;
                }
            }
        }
    };
    if (pool) {
        pool->run(stretches, sampleStretch);
    } else {
        for (int t = 0; t < stretches; ++t) sampleStretch(t, 0);
    }

    // Per half-move m and sample along the seam: how far lens A's rows
    // j + m are from lens B's rows j - m over the compared rows.
    const int moves = 2 * _reach + 1;
    const std::size_t along = static_cast<std::size_t>(_along);
    std::vector<float>& cost = _cost;
    std::fill(cost.begin(), cost.end(), 0.0f);
    for (int m = -_reach; m <= _reach; ++m) {
        float* c = &cost[static_cast<std::size_t>(m + _reach) * along];
        for (int j = -_window; j <= _window; ++j) {
            const float* a = &_greyA[static_cast<std::size_t>(j + m + _rows) * along];
            const float* b = &_greyB[static_cast<std::size_t>(j - m + _rows) * along];
            for (std::size_t i = 0; i < along; ++i) c[i] += std::abs(a[i] - b[i]);
        }
    }
    const int blocks = _along / kBlock;
    const double cells = static_cast<double>(2 * kHalfSpan + 1) * (2 * _window + 1);
    std::vector<double> sum(static_cast<std::size_t>(moves));
    for (int b = 0; b < blocks; ++b) {
        const int centre = b * kBlock + kBlock / 2;
        for (int m = 0; m < moves; ++m) {
            const float* c = &cost[static_cast<std::size_t>(m) * along];
            double s = 0;
            for (int i = centre - kHalfSpan; i <= centre + kHalfSpan; ++i)
                s += c[static_cast<std::size_t>((i + _along) % _along)];
            sum[static_cast<std::size_t>(m)] = s;
        }
        const auto best = std::min_element(sum.begin(), sum.end()) - sum.begin();
        double mean = 0;
        for (double s : sum) mean += s / moves;
        double confidence = (mean - sum[static_cast<std::size_t>(best)]) / cells;
        double offset = 0;
        if (best == 0 || best == moves - 1) {
            // At the end of the reach: the true move may lie beyond it.
            confidence = 0;
        } else {
            const double l = sum[static_cast<std::size_t>(best - 1)];
            const double c = sum[static_cast<std::size_t>(best)];
            const double r = sum[static_cast<std::size_t>(best + 1)];
            const double curve = l - 2 * c + r;
            if (curve > 0) offset = std::clamp(0.5 * (l - r) / curve, -0.5, 0.5);
        }
        const double half = static_cast<double>(best - _reach) + offset;
        _measured[static_cast<std::size_t>(b)] = 2 * half * _rowStep;
        _confidence[static_cast<std::size_t>(b)] = std::max(0.0, confidence);
    }

    // Smoothed along the seam circle, weighted by confidence, pulled towards
    // no move where nothing is sure.
    const int radius = static_cast<int>(std::ceil(3 * kSmoothing));
    std::vector<double> weight(static_cast<std::size_t>(radius) + 1);
    for (int k = 0; k <= radius; ++k)
        weight[static_cast<std::size_t>(k)] = std::exp(-0.5 * k * k / (kSmoothing * kSmoothing));
    const bool keep = follow && _followed;
    for (int b = 0; b < blocks; ++b) {
        double num = 0, den = 0, total = 0;
        for (int k = -radius; k <= radius; ++k) {
            const std::size_t n = static_cast<std::size_t>((b + k + blocks) % blocks);
            const double w = weight[static_cast<std::size_t>(std::abs(k))];
            num += w * _confidence[n] * _measured[n];
            den += w * _confidence[n];
            total += w;
        }
        const double move = num / (den + kPrior * total);
        double& out = _move[static_cast<std::size_t>(b)];
        out = keep ? out + kFollow * (move - out) : move;
    }
    _followed = true;
}

double SeamFlow::moveAt(double qs) const {
    if (_along == 0) return 0;
    const int blocks = _along / kBlock;
    double p = (qs * _along - 0.5 - kBlock / 2.0) / kBlock;
    p -= std::floor(p / blocks) * blocks;
    const int b0 = std::min(static_cast<int>(p), blocks - 1);
    const int b1 = (b0 + 1) % blocks;
    const double f = p - b0;
    return _move[static_cast<std::size_t>(b0)] +
           f * (_move[static_cast<std::size_t>(b1)] - _move[static_cast<std::size_t>(b0)]);
}

double SeamFlow::shiftAt(double qs, double qt) const {
    const double fade = 1.0 - std::abs(qt - 0.5) / kBand;
    return fade > 0 ? fade * moveAt(qs) / 2 : 0.0;
}

}  // namespace cpu
}  // namespace Bisphere
