#include "Calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "GreyImage.h"
#include "ImageCircle.h"

namespace bisphere {

namespace {

constexpr int kMinFrameHeight = 128;
// Values of a window with less spread than this (grey levels) barely count.
constexpr double kTextureSpread = 2.0;
// A window "has detail" when both lenses spread at least this much.
constexpr double kDetailSpread = 4.0;
// Below this fraction of the band with detail, the fit is refused.
constexpr double kMinOverlapDetail = 0.04;
// Rim left out of each lens's view: its last pixels are dim and soft.
constexpr double kRimMarginOfRadius = 0.005;
// Lens B's yaw and pitch are first searched on a grid this many degrees
// either way; the search never takes lens B's mounting further than
// kMaxMounting degrees from lens A's.
constexpr int kMountingReach = 4;
constexpr double kMaxMounting = 6.0;
// The mounting grid runs where the overlap band is at least this wide and the
// image circles at least kMinGridRadius pixels in radius.
constexpr double kMinBandPixels = 12;
constexpr double kMinGridRadius = 96;
// Starting points refined on the coarsest level.
constexpr std::size_t kCoarseStarts = 3;
// Another projection replaces the first one tried only when it leaves less
// than this share of the first one's disagreement.
constexpr double kProjectionMargin = 0.75;
constexpr double kMinProjectionBand = 10.0;

// ---------------------------------------------------------------------------
// Frames and their pyramids.

struct Pyramid {
    // levels[frame][level]; level k is 2^k times smaller than the frame.
    std::vector<std::vector<GreyImage>> levels;
    double side = 0;  // lens square side in pixels of the frames
    int count = 0;    // levels per frame

    double sideAt(int level) const { return side / (1 << level); }
};

Pyramid buildPyramid(const std::vector<Image>& frames) {
    Pyramid p;
    p.side = frames.front().height;
    p.count = 1;
    while (frames.front().height >> p.count >= 48) ++p.count;
    for (const Image& frame : frames) {
        std::vector<GreyImage> levels;
        levels.push_back(greyOf(frame));
        for (int k = 1; k < p.count; ++k) levels.push_back(halved(levels.back()));
        p.levels.push_back(std::move(levels));
    }
    return p;
}

// The level whose frames are at most `height` pixels high.
int levelAtMost(const Pyramid& p, double height) {
    int level = 0;
    while (level + 1 < p.count && p.sideAt(level) > height) ++level;
    return level;
}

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
Strip makeStrip(int width, int rows, double theta0, double dTheta, double lowestLatitude) {
    Strip s;
    s.width = width;
    s.rows = rows;
    s.dTheta = dTheta;
    s.dPhi = 2 * kPi / width;
    s.theta0 = theta0;
    s.directions.resize(static_cast<std::size_t>(width) * rows);
    s.weight.resize(s.directions.size());
    const Vec3 front{-1, 0, 0}, right{0, 0, -1}, down{0, -1, 0};
    for (int j = 0; j < rows; ++j) {
        const double theta = theta0 + j * dTheta;
        for (int i = 0; i < width; ++i) {
            const double phi = (i + 0.5) * s.dPhi;
            const std::size_t k = static_cast<std::size_t>(j) * width + i;
            s.directions[k] = std::cos(theta) * front +
                              std::sin(theta) * (std::cos(phi) * right + std::sin(phi) * down);
            const double latitude = std::asin(std::clamp(s.directions[k].y, -1.0, 1.0));
            s.weight[k] = static_cast<float>(
                std::clamp((latitude - lowestLatitude) / radians(10.0) + 0.5, 0.0, 1.0));
        }
    }
    return s;
}

// A strip for one level: about one sample per frame pixel at the rim, over
// `halfWidth` radians either side of 90 degrees from lens A's axis.
Strip bandStrip(double radiusPixels, double fovRadians, double halfWidth, double lowestLatitude) {
    const double perRadian = radiusPixels / (fovRadians / 2);
    const int rows = std::max(4, static_cast<int>(std::ceil(2 * halfWidth * perRadian)));
    const int width = std::max(64, static_cast<int>(std::ceil(2 * kPi * perRadian * kPi / 2)));
    const double dTheta = 2 * halfWidth / rows;
    return makeStrip(width, rows, kPi / 2 - halfWidth + dTheta / 2, dTheta, lowestLatitude);
}

// One lens's view of the strip: luminance and how far each sample can be
// trusted (0 outside the image circle's usable part or off its square).
struct LensView {
    std::vector<float> value, weight;
};

// r(theta) / R of one projection and field of view, tabulated: by cos(theta)
// away from the axis (where that index is fine enough) and by theta near it.
class RadiusTable {
  public:
    RadiusTable(Projection projection, double fovDegrees)
        : _projection(projection),
          _fov(fovDegrees),
          _byCosine(kEntries + 1),
          _byAngle(kEntries + 1) {
        LensParams p;
        p.projection = projection;
        p.fovDegrees = fovDegrees;
        p.radius = 1;
        const LensModel unit(LensId::A, p);
        for (int i = 0; i <= kEntries; ++i) {
            _byCosine[i] = unit.radiusForAngle(std::acos(-1.0 + 2.0 * i / kEntries));
            _byAngle[i] = unit.radiusForAngle(kPi * i / kEntries);
        }
    }

    bool serves(const LensParams& p) const {
        return p.projection == _projection && p.fovDegrees == _fov;
    }

    // For a direction at cos(theta) = z, sin(theta) = lean from the axis.
    double operator()(double z, double lean) const {
        if (std::abs(z) < 0.95) {
            const double t = (z + 1.0) * (kEntries / 2.0);
            const int i = static_cast<int>(t);
            return _byCosine[i] + (t - i) * (_byCosine[i + 1] - _byCosine[i]);
        }
        const double t = std::atan2(lean, z) * (kEntries / kPi);
        const int i = std::min(static_cast<int>(t), kEntries - 1);
        return _byAngle[i] + (t - i) * (_byAngle[i + 1] - _byAngle[i]);
    }

  private:
    static constexpr int kEntries = 2048;
    Projection _projection;
    double _fov;
    std::vector<double> _byCosine, _byAngle;
};

// One lens's view of `rows` rows of the strip from row `first`, through the
// lens model (whose projection and field of view `table` holds).
void viewLens(const LensModel& lens, const RadiusTable& table, const GreyImage& image, double left,
              double side, const Strip& strip, int first, int rows, LensView& view) {
    const LensParams& p = lens.params();
    const Vec3 right = lens.right(), down = lens.down(), forward = lens.forward();
    const std::size_t begin = static_cast<std::size_t>(first) * strip.width;
    const std::size_t n = static_cast<std::size_t>(rows) * strip.width;
    view.value.resize(n);
    view.weight.resize(n);
    const double radius = p.radius * side;
    const double usable = radius * (1 - kRimMarginOfRadius) - 1.5;
    const double cx = p.centerX * side, cy = p.centerY * side;
    const double height = image.height;
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3& d = strip.directions[begin + i];
        const double x = dot(d, right), y = dot(d, down), z = dot(d, forward);
        const double lean = std::sqrt(x * x + y * y);
        const double r = radius * table(z, lean);
        const double scale = lean > 1e-12 ? r / lean : 0.0;
        const double px = cx + x * scale, py = cy + y * scale;
        const double fromEdge = std::min({px - 1, side - 1 - px, py - 1, height - 1 - py});
        const double w =
            strip.weight[begin + i] * std::clamp(std::min(usable - r, fromEdge), 0.0, 1.0);
        view.weight[i] = static_cast<float>(w);
        if (w > 0) {
            // Bilinear; a sample with weight lies a pixel inside the frame.
            const double fx = left + px - 0.5, fy = py - 0.5;
            const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
            const float ax = static_cast<float>(fx - x0), ay = static_cast<float>(fy - y0);
            const float* p0 = &image.values[static_cast<std::size_t>(y0) * image.width + x0];
            const float* p1 = p0 + image.width;
            const float top = p0[0] + ax * (p0[1] - p0[0]);
            const float bottom = p1[0] + ax * (p1[1] - p1[0]);
            view.value[i] = top + ay * (bottom - top);
        } else {
            view.value[i] = 0.0f;
        }
    }
}

// The whole strip.
void viewLens(const LensModel& lens, const GreyImage& image, double left, double side,
              const Strip& strip, LensView& view) {
    const LensParams& p = lens.params();
    viewLens(lens, RadiusTable(p.projection, p.fovDegrees), image, left, side, strip, 0, strip.rows,
             view);
}

// Correlation of two views over (2 half + 1)^2 windows centred on every
// sample. Windows at least half covered by both lenses count, each weighed by
// its cover and by how much detail it holds.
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

// Over views of `rows` rows of strips `width` samples wide.
Agreement agree(const LensView& a, const LensView& b, int width, int rows, int half,
                Workspace& work) {
    const int w = width, h = rows;
    // Per sample, with wt the product of both weights: wt, wt a, wt b, wt a a,
    // wt b b, wt a b; summed over windows along each row (wrapping around in
    // azimuth), then down the columns a window of rows at a time.
    constexpr int kQ = 6;
    const std::size_t rowSize = static_cast<std::size_t>(w) * kQ;
    auto accumulate = [&](std::size_t k, double sign, double* sum) {
        const double wt = sign * a.weight[k] * b.weight[k];
        if (wt == 0) return;
        const double va = a.value[k], vb = b.value[k];
        sum[0] += wt;
        sum[1] += wt * va;
        sum[2] += wt * vb;
        sum[3] += wt * va * va;
        sum[4] += wt * vb * vb;
        sum[5] += wt * va * vb;
    };
    auto wrap = [w](int i) { return i < 0 ? i + w : i >= w ? i - w : i; };
    std::vector<double>& rowSums = work.rowSums;
    rowSums.resize(rowSize * h);
    for (int j = 0; j < h; ++j) {
        const std::size_t row = static_cast<std::size_t>(j) * w;
        double* out = &rowSums[j * rowSize];
        double running[kQ] = {};
        for (int i = -half; i <= half; ++i) accumulate(row + wrap(i), 1, running);
        for (int i = 0; i < w; ++i) {
            std::copy(running, running + kQ, out + static_cast<std::size_t>(i) * kQ);
            accumulate(row + wrap(i + half + 1), 1, running);
            accumulate(row + wrap(i - half), -1, running);
        }
    }
    std::vector<double>& running = work.running;
    running.assign(rowSize, 0.0);
    for (int j = 0; j <= std::min(half, h - 1); ++j)
        for (std::size_t k = 0; k < rowSize; ++k) running[k] += rowSums[j * rowSize + k];
    const double full = double(2 * half + 1) * (2 * half + 1);
    Agreement result;
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            const double* q = &running[static_cast<std::size_t>(i) * kQ];
            const double sw = q[0];
            if (sw < 0.5 * full) continue;
            const double ma = q[1] / sw, mb = q[2] / sw;
            const double va = std::max(0.0, q[3] / sw - ma * ma);
            const double vb = std::max(0.0, q[4] / sw - mb * mb);
            const double cov = q[5] / sw - ma * mb;
            const double sa = std::sqrt(va), sb = std::sqrt(vb);
            const double spread = std::min(sa, sb);
            const double cover = sw / full;
            const double weight = cover * spread / (spread + kTextureSpread);
            result.correlation += weight * cov / (sa * sb + 1e-9);
            result.weight += weight;
            result.covered += cover;
            if (spread >= kDetailSpread) result.detailed += cover;
        }
        if (j + half + 1 < h)
            for (std::size_t k = 0; k < rowSize; ++k)
                running[k] += rowSums[(j + half + 1) * rowSize + k];
        if (j - half >= 0)
            for (std::size_t k = 0; k < rowSize; ++k)
                running[k] -= rowSums[(j - half) * rowSize + k];
    }
    return result;
}

// ---------------------------------------------------------------------------
// The model being fitted.

struct Circles {
    LensParams a, b;  // only the circle fields are used
};

struct Model {
    Projection projection = Projection::Equidistant;
    double fov = 190;
    double yaw = 0, pitch = 0, roll = 0;  // lens B
};

LensParams lensParams(const LensParams& circle, Projection projection, double fov, double yaw,
                      double pitch, double roll) {
    LensParams p = circle;
    p.projection = projection;
    p.fovDegrees = fov;
    p.yawDegrees = yaw;
    p.pitchDegrees = pitch;
    p.rollDegrees = roll;
    return p;
}

// A model of both lenses.
struct LensPair {
    LensParams a, b;
};

// Disagreement of the lenses over one pyramid level of every frame.
class BandCost {
  public:
    BandCost(const Pyramid& pyramid, int level, Strip strip, const Circles& circles,
             const CalibrationOptions& options)
        : _pyramid(pyramid),
          _level(level),
          _strip(std::move(strip)),
          _circles(circles),
          _options(options) {}

    const Strip& strip() const { return _strip; }

    Agreement measure(const LensParams& a, const LensParams& b) const {
        Agreement total;
        if (!(a.fovDegrees > 0 && a.fovDegrees < 360 && b.fovDegrees > 0 && b.fovDegrees < 360))
            return total;
        const LensModel lensA(LensId::A, a), lensB(LensId::B, b);
        const RadiusTable tableA(a.projection, a.fovDegrees);
        const std::unique_ptr<RadiusTable> ownB =
            tableA.serves(b) ? nullptr : std::make_unique<RadiusTable>(b.projection, b.fovDegrees);
        const RadiusTable& tableB = ownB ? *ownB : tableA;
        const double side = _pyramid.sideAt(_level);
        // Only the rows where both lenses can see: from lens B's rim (turned
        // towards lens A by at most its tilt) to lens A's, a degree either way.
        const double tilt =
            std::hypot(b.yawDegrees, b.pitchDegrees) + std::hypot(a.yawDegrees, a.pitchDegrees);
        auto row = [&](double thetaDegrees) {
            return (radians(thetaDegrees) - _strip.theta0) / _strip.dTheta;
        };
        const int first =
            std::max(0, static_cast<int>(std::floor(row(180 - b.fovDegrees / 2 - tilt - 1))));
        const int end = std::min(_strip.rows,
                                 static_cast<int>(std::ceil(row(a.fovDegrees / 2 + tilt + 1))) + 1);
        if (end <= first) return total;
        for (const auto& frame : _pyramid.levels) {
            const GreyImage& image = frame[_level];
            viewLens(lensA, tableA, image, side, side, _strip, first, end - first, _work.a);
            viewLens(lensB, tableB, image, 0, side, _strip, first, end - first, _work.b);
            const Agreement one =
                agree(_work.a, _work.b, _strip.width, end - first, kWindowHalf, _work);
            total.correlation += one.correlation;
            total.weight += one.weight;
            total.covered += one.covered;
            total.detailed += one.detailed;
        }
        return total;
    }

    // The disagreement (1 - weighted mean correlation) of each model over the
    // samples that every model's lenses cover, so that none looks better
    // merely by overlapping less.
    std::vector<double> compare(const std::vector<LensPair>& models) const {
        const double side = _pyramid.sideAt(_level);
        const std::size_t n = _strip.directions.size();
        std::vector<LensView> a(models.size()), b(models.size());
        std::vector<double> correlation(models.size(), 0.0), weight(models.size(), 0.0);
        std::vector<float> common(n);
        for (const auto& frame : _pyramid.levels) {
            const GreyImage& image = frame[_level];
            std::fill(common.begin(), common.end(), 1.0f);
            for (std::size_t m = 0; m < models.size(); ++m) {
                viewLens(LensModel(LensId::A, models[m].a), image, side, side, _strip, a[m]);
                viewLens(LensModel(LensId::B, models[m].b), image, 0, side, _strip, b[m]);
                for (std::size_t i = 0; i < n; ++i)
                    common[i] = std::min(common[i], a[m].weight[i] * b[m].weight[i]);
            }
            for (std::size_t m = 0; m < models.size(); ++m) {
                a[m].weight = common;
                std::fill(b[m].weight.begin(), b[m].weight.end(), 1.0f);
                const Agreement g =
                    agree(a[m], b[m], _strip.width, _strip.rows, kWindowHalf, _work);
                correlation[m] += g.correlation;
                weight[m] += g.weight;
            }
        }
        std::vector<double> result(models.size(), 1.0);
        for (std::size_t m = 0; m < models.size(); ++m)
            if (weight[m] > 0) result[m] = 1 - correlation[m] / weight[m];
        return result;
    }

    LensParams lensA(const Model& m) const {
        return lensParams(_circles.a, m.projection, m.fov, 0, 0, 0);
    }
    LensParams lensB(const Model& m) const {
        return lensParams(_circles.b, m.projection, m.fov, m.yaw, m.pitch, m.roll);
    }

    // 1 - the weighted mean correlation; 2 outside the search range.
    double operator()(const Model& m) const {
        if (m.fov < _options.minFovDegrees - 4 || m.fov > _options.maxFovDegrees + 4 ||
            std::abs(m.yaw) > kMaxMounting || std::abs(m.pitch) > kMaxMounting ||
            std::abs(m.roll) > kMaxMounting)
            return 2.0;
        const Agreement g = measure(lensA(m), lensB(m));
        return g.weight > 0 ? 1.0 - g.correlation / g.weight : 2.0;
    }

  private:
    static constexpr int kWindowHalf = 3;
    const Pyramid& _pyramid;
    int _level;
    Strip _strip;
    Circles _circles;
    const CalibrationOptions& _options;
    mutable Workspace _work;
};

// ---------------------------------------------------------------------------
// Downhill simplex (Nelder-Mead) minimisation.

using Vector = std::vector<double>;

Vector nelderMead(const std::function<double(const Vector&)>& function, const Vector& start,
                  const Vector& steps, int maxEvaluations, double tolerance, double& best) {
    int evaluations = 0;
    auto f = [&](const Vector& x) {
        ++evaluations;
        return function(x);
    };
    const std::size_t n = start.size();
    std::vector<Vector> simplex(n + 1, start);
    std::vector<double> values(n + 1);
    for (std::size_t i = 0; i < n; ++i) simplex[i + 1][i] += steps[i];
    for (std::size_t i = 0; i <= n; ++i) values[i] = f(simplex[i]);
    std::vector<std::size_t> order(n + 1);
    while (evaluations < maxEvaluations) {
        for (std::size_t i = 0; i <= n; ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t x, std::size_t y) { return values[x] < values[y]; });
        const std::size_t lo = order[0], hi = order[n], second = order[n - 1];
        // Converged when every vertex is within `tolerance` steps of the best.
        double extent = 0;
        for (std::size_t i = 0; i <= n; ++i)
            for (std::size_t k = 0; k < n; ++k)
                extent = std::max(extent, std::abs(simplex[i][k] - simplex[lo][k]) / steps[k]);
        if (extent < tolerance) break;
        Vector centroid(n, 0.0);
        for (std::size_t i = 0; i <= n; ++i)
            if (i != hi)
                for (std::size_t k = 0; k < n; ++k) centroid[k] += simplex[i][k] / n;
        // The point at t along the line from the centroid through the worst
        // vertex (t = -1 reflects it, -2 expands, +-0.5 contracts).
        auto along = [&](double t) {
            Vector p(n);
            for (std::size_t k = 0; k < n; ++k)
                p[k] = centroid[k] + t * (simplex[hi][k] - centroid[k]);
            return p;
        };
        auto replaceWorst = [&](const Vector& p, double v) {
            simplex[hi] = p;
            values[hi] = v;
        };
        const Vector reflected = along(-1);
        const double fr = f(reflected);
        if (fr < values[lo]) {
            const Vector expanded = along(-2);
            const double fe = f(expanded);
            if (fe < fr)
                replaceWorst(expanded, fe);
            else
                replaceWorst(reflected, fr);
        } else if (fr < values[second]) {
            replaceWorst(reflected, fr);
        } else {
            const Vector contracted = along(fr < values[hi] ? -0.5 : 0.5);
            const double fc = f(contracted);
            if (fc < std::min(fr, values[hi])) {
                replaceWorst(contracted, fc);
            } else {
                // Shrink every vertex towards the best one.
                for (std::size_t i = 0; i <= n; ++i) {
                    if (i == lo) continue;
                    for (std::size_t k = 0; k < n; ++k)
                        simplex[i][k] = simplex[lo][k] + 0.5 * (simplex[i][k] - simplex[lo][k]);
                    values[i] = f(simplex[i]);
                }
            }
        }
    }
    const std::size_t lo =
        static_cast<std::size_t>(std::min_element(values.begin(), values.end()) - values.begin());
    best = values[lo];
    return simplex[lo];
}

// Refines the field of view and lens B's mounting on one level.
Model refine(const BandCost& cost, Model start, double step, int maxEvaluations, double& value) {
    auto f = [&](const Vector& x) {
        Model m = start;
        m.fov = x[0];
        m.yaw = x[1];
        m.pitch = x[2];
        m.roll = x[3];
        return cost(m);
    };
    const Vector x = nelderMead(f, {start.fov, start.yaw, start.pitch, start.roll},
                                {2 * step, step, step, step}, maxEvaluations, 0.02, value);
    start.fov = x[0];
    start.yaw = x[1];
    start.pitch = x[2];
    start.roll = x[3];
    return start;
}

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

// ---------------------------------------------------------------------------
// Patch matching, for the misalignment figures.

struct Patch {
    int i0 = 0, j0 = 0, width = 0, height = 0;
};

// Zero-mean normalised correlation of a patch of view a with the same patch of
// view b shifted by (di, dj), over the samples both views cover; NaN when they
// cover less than 60% of the patch together.
double patchCorrelation(const LensView& a, const LensView& b, const Strip& s, const Patch& p,
                        int di, int dj) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    int n = 0;
    for (int j = 0; j < p.height; ++j) {
        const int ja = p.j0 + j, jb = ja + dj;
        if (jb < 0 || jb >= s.rows) continue;
        for (int i = 0; i < p.width; ++i) {
            const int ia = (p.i0 + i) % s.width, ib = ((ia + di) % s.width + s.width) % s.width;
            const std::size_t ka = static_cast<std::size_t>(ja) * s.width + ia;
            const std::size_t kb = static_cast<std::size_t>(jb) * s.width + ib;
            if (a.weight[ka] < 0.5f || b.weight[kb] < 0.5f) continue;
            const double va = a.value[ka], vb = b.value[kb];
            sa += va;
            sb += vb;
            saa += va * va;
            sbb += vb * vb;
            sab += va * vb;
            ++n;
        }
    }
    if (n < 0.6 * p.width * p.height) return nan;
    const double ma = sa / n, mb = sb / n;
    const double va = saa / n - ma * ma, vb = sbb / n - mb * mb;
    if (va <= 0 || vb <= 0) return nan;
    return (sab / n - ma * mb) / std::sqrt(va * vb);
}

// The shift of b within `reach` samples that matches the patch best, refined
// to a fraction of a sample by a parabola through the peak and its
// neighbours. False when nothing correlates well or the best is on the border
// of the search.
bool bestShift(const LensView& a, const LensView& b, const Strip& s, const Patch& p, int reach,
               double& si, double& sj) {
    double peak = -2;
    int bi = 0, bj = 0;
    for (int dj = -reach; dj <= reach; ++dj) {
        for (int di = -reach; di <= reach; ++di) {
            const double c = patchCorrelation(a, b, s, p, di, dj);
            if (c > peak) {
                peak = c;
                bi = di;
                bj = dj;
            }
        }
    }
    if (peak < 0.5 || std::abs(bi) == reach || std::abs(bj) == reach) return false;
    auto vertex = [](double m, double z, double p) {
        const double d = m - 2 * z + p;
        return std::isfinite(d) && d < 0 ? std::clamp(0.5 * (m - p) / d, -0.5, 0.5) : 0.0;
    };
    si = bi + vertex(patchCorrelation(a, b, s, p, bi - 1, bj), peak,
                     patchCorrelation(a, b, s, p, bi + 1, bj));
    sj = bj + vertex(patchCorrelation(a, b, s, p, bi, bj - 1), peak,
                     patchCorrelation(a, b, s, p, bi, bj + 1));
    return true;
}

// Spread (standard deviation) of a view over the part of a patch it covers;
// `cover` is that part's share.
double spreadOf(const LensView& v, const Strip& s, const Patch& p, double& cover) {
    double sum = 0, sum2 = 0;
    int n = 0;
    for (int j = p.j0; j < p.j0 + p.height; ++j) {
        for (int i = p.i0; i < p.i0 + p.width; ++i) {
            const std::size_t k = static_cast<std::size_t>(j) * s.width + (i % s.width);
            if (v.weight[k] < 0.5f) continue;
            sum += v.value[k];
            sum2 += double(v.value[k]) * v.value[k];
            ++n;
        }
    }
    cover = double(n) / (double(p.width) * p.height);
    if (n == 0) return 0;
    return std::sqrt(std::max(0.0, sum2 / n - (sum / n) * (sum / n)));
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    const auto at = v.begin() + static_cast<std::ptrdiff_t>(q * (v.size() - 1) + 0.5);
    std::nth_element(v.begin(), at, v.end());
    return *at;
}

// The misalignment of several models over one set of patches: the patches of
// the band `band` radians either side of 90 degrees from lens A's axis (on a
// level at most 640 pixels high, about 256 samples each) that every model
// covers and that show detail in both lenses under every model. Each lens A
// patch is matched in lens B's view within 12 samples either way.
std::vector<Misalignment> misalignments(const Pyramid& pyramid, const std::vector<LensPair>& models,
                                        double band, double lowestLatitude,
                                        double pixelsPerDegree) {
    const int level = levelAtMost(pyramid, 640);
    const double side = pyramid.sideAt(level);
    constexpr int kReach = 12;
    // Sampled at about the last model's scale at its rim.
    const LensPair& scale = models.back();
    const double halfFov = radians(0.5 * (scale.a.fovDegrees + scale.b.fovDegrees)) / 2;
    const double perRadian = 0.5 * (scale.a.radius + scale.b.radius) * side / halfFov;
    const int bandRows = std::max(1, static_cast<int>(2 * band * perRadian));
    const int patchHeight = std::clamp(bandRows, 6, 16);
    const int patchWidth = std::max(16, 256 / patchHeight);
    const int columns = std::max(8, static_cast<int>(2 * kPi * perRadian / patchWidth));
    const int patchRows = std::max(1, bandRows / patchHeight);
    const int rows = patchRows * patchHeight + 2 * kReach;
    const double dTheta = 1 / perRadian;
    const Strip strip = makeStrip(columns * patchWidth, rows,
                                  kPi / 2 - (patchRows * patchHeight / 2.0 + kReach - 0.5) * dTheta,
                                  dTheta, lowestLatitude);
    std::vector<Misalignment> results(models.size());
    std::vector<std::vector<double>> shifts(models.size());
    std::vector<LensView> viewsA(models.size()), viewsB(models.size());
    for (const auto& frame : pyramid.levels) {
        for (std::size_t m = 0; m < models.size(); ++m) {
            viewLens(LensModel(LensId::A, models[m].a), frame[level], side, side, strip, viewsA[m]);
            viewLens(LensModel(LensId::B, models[m].b), frame[level], 0, side, strip, viewsB[m]);
        }
        for (int pj = 0; pj < patchRows; ++pj) {
            for (int pi = 0; pi < columns; ++pi) {
                const Patch p{pi * patchWidth, kReach + pj * patchHeight, patchWidth, patchHeight};
                bool usable = true;
                for (std::size_t m = 0; m < models.size() && usable; ++m) {
                    double coverA, coverB;
                    const double spreadA = spreadOf(viewsA[m], strip, p, coverA);
                    const double spreadB = spreadOf(viewsB[m], strip, p, coverB);
                    usable = coverA >= 0.75 && coverB >= 0.75 &&
                             std::min(spreadA, spreadB) >= kDetailSpread;
                }
                if (!usable) continue;
                const double theta = strip.theta0 + (p.j0 + p.height / 2.0) * dTheta;
                for (std::size_t m = 0; m < models.size(); ++m) {
                    ++results[m].patches;
                    double si, sj;
                    if (!bestShift(viewsA[m], viewsB[m], strip, p, kReach, si, sj)) continue;
                    ++results[m].matched;
                    shifts[m].push_back(
                        degrees(std::hypot(si * strip.dPhi * std::sin(theta), sj * dTheta)));
                }
            }
        }
    }
    for (std::size_t m = 0; m < models.size(); ++m) {
        Misalignment& r = results[m];
        r.bandDegrees = degrees(patchRows * patchHeight / 2.0 * dTheta);
        r.medianDegrees = percentile(shifts[m], 0.5);
        r.p90Degrees = percentile(shifts[m], 0.9);
        r.medianPixels = r.medianDegrees * pixelsPerDegree;
        r.p90Pixels = r.p90Degrees * pixelsPerDegree;
    }
    return results;
}

// Pixels of the frame per degree of view at the rim of a lens of the model.
double pixelsPerDegreeAtRim(const LensParams& p, double side) {
    const LensModel lens(LensId::A, p);
    const double theta = kPi / 2;
    const double dr = lens.radiusForAngle(theta + 1e-4) - lens.radiusForAngle(theta - 1e-4);
    return dr / 2e-4 * side * kPi / 180;
}

std::string checkFrames(const std::vector<Image>& frames) {
    if (frames.empty()) return "no frames";
    for (const Image& f : frames) {
        if (f.width < 0 || f.height < 0 ||
            f.rgb.size() != static_cast<std::size_t>(f.width) * f.height * 3)
            return "a frame's pixels do not match its size";
        if (f.width != 2 * f.height)
            return std::to_string(f.width) + "x" + std::to_string(f.height) +
                   " is not a 2:1 dual-fisheye frame";
        if (f.width != frames.front().width)
            return "the frames differ in size (" + std::to_string(frames.front().width) + "x" +
                   std::to_string(frames.front().height) + " and " + std::to_string(f.width) + "x" +
                   std::to_string(f.height) + ")";
        if (f.height < kMinFrameHeight)
            return "frames under " + std::to_string(kMinFrameHeight) +
                   " pixels high are too small to calibrate";
    }
    return {};
}

CircleReport circleReport(const ImageCircle& c, double left, double side) {
    CircleReport r;
    r.centerX = (c.centerX - left) / side;
    r.centerY = c.centerY / side;
    r.radius = c.radius / side;
    r.radiusPixels = c.radius;
    r.rimPoints = c.rimPoints;
    r.rays = c.rays;
    r.residualPixels = c.residual;
    return r;
}

CalibrationResult calibrate(const std::vector<Image>& frames, const CalibrationOptions& options) {
    CalibrationResult result;
    CalibrationReport& report = result.report;
    if (const std::string problem = checkFrames(frames); !problem.empty()) {
        result.status = CalibrationStatus::BadFrames;
        result.message = problem;
        return result;
    }
    if (options.projections.empty() || !(options.minFovDegrees > 0) ||
        !(options.maxFovDegrees >= options.minFovDegrees) || !(options.maxFovDegrees < 360)) {
        result.status = CalibrationStatus::Failed;
        result.message = "the calibration options are inconsistent";
        return result;
    }
    report.frames = static_cast<int>(frames.size());
    report.frameWidth = frames.front().width;
    report.frameHeight = frames.front().height;

    const Pyramid pyramid = buildPyramid(frames);
    const double side = pyramid.side;

    // 1. The image circles.
    Circles circles;
    std::vector<const GreyImage*> full;
    for (const auto& levels : pyramid.levels) full.push_back(&levels[0]);
    for (LensId id : {LensId::A, LensId::B}) {
        const double left = id == LensId::A ? side : 0;
        ImageCircle found;
        std::string why;
        if (!findImageCircle(full, left, side, found, why)) {
            result.status = CalibrationStatus::NoImageCircle;
            result.message = std::string("no image circle in lens ") + lensName(id) + "'s (" +
                             (id == LensId::A ? "right" : "left") + ") half: " + why +
                             "; a dual-fisheye frame shows each lens's picture as a lit circle "
                             "on a dark surround";
            return result;
        }
        CircleReport& r = id == LensId::A ? report.circleA : report.circleB;
        r = circleReport(found, left, side);
        LensParams& p = id == LensId::A ? circles.a : circles.b;
        p.centerX = r.centerX;
        p.centerY = r.centerY;
        p.radius = r.radius;
    }

    // 2. Coarse search: the field of view with the lenses back to back, on the
    // coarsest level where a band 4 degrees wide (a 184-degree lens) still
    // spans kMinBandPixels / 1.5 pixels; then lens B's yaw and pitch on a grid
    // (a lens turned by a degree or two takes away most of a narrow band on one
    // side, where a local search would lose its way), on the coarsest level
    // where the band found is at least kMinBandPixels wide.
    const Projection first = options.projections.front();
    const int fine = levelAtMost(pyramid, 800);
    const double meanRadius = 0.5 * (circles.a.radius + circles.b.radius);
    int coarse = fine;
    while (coarse + 1 < pyramid.count &&
           meanRadius * pyramid.sideAt(coarse + 1) * 4 / 92 >= kMinBandPixels / 1.5)
        ++coarse;
    auto levelCost = [&](int level, double fov) {
        const double halfWidth =
            std::clamp(radians(fov / 2 - 90) + radians(1.0), radians(4.0), radians(30.0));
        return BandCost(pyramid, level,
                        bandStrip(meanRadius * pyramid.sideAt(level), radians(fov), halfWidth,
                                  radians(options.lowestLatitudeDegrees)),
                        circles, options);
    };
    Model model;
    model.projection = first;
    int grid = coarse;
    {
        const BandCost wide = levelCost(coarse, options.maxFovDegrees);
        double squareValue = 3;
        for (double fov = options.minFovDegrees; fov <= options.maxFovDegrees + 1e-9; fov += 2) {
            Model m = model;
            m.fov = fov;
            const double v = wide(m);
            if (v < squareValue) {
                squareValue = v;
                model = m;
            }
        }
        const Model square = model;
        auto bandPixels = [&](int level) {
            return (square.fov - 180) * meanRadius * pyramid.sideAt(level) / (square.fov / 2);
        };
        grid = pyramid.count - 1;
        while (grid > fine && (meanRadius * pyramid.sideAt(grid) < kMinGridRadius ||
                               bandPixels(grid) < kMinBandPixels))
            --grid;

        // A band as wide as lens B turned to the end of the grid needs.
        const BandCost cost = levelCost(grid, square.fov + 2 * (kMountingReach + 2));
        std::vector<std::pair<double, Model>> tried;
        for (int yaw = -kMountingReach; yaw <= kMountingReach; ++yaw) {
            for (int pitch = -kMountingReach; pitch <= kMountingReach; ++pitch) {
                for (double fov : {square.fov - 2, square.fov, square.fov + 2}) {
                    Model m = square;
                    m.fov = fov;
                    m.yaw = yaw;
                    m.pitch = pitch;
                    tried.emplace_back(cost(m), m);
                }
            }
        }
        std::sort(tried.begin(), tried.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });
        model = tried.front().second;
        const Agreement g = cost.measure(cost.lensA(model), cost.lensB(model));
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
            return result;
        }
        // The best few distinct starting points, each refined on this level,
        // and the lenses back to back (as most cameras nearly are).
        std::vector<Model> starts;
        for (const auto& entry : tried) {
            const Model& m = entry.second;
            const bool distinct = std::all_of(starts.begin(), starts.end(), [&](const Model& s) {
                return std::abs(s.fov - m.fov) > 3 || std::abs(s.yaw - m.yaw) > 1.5 ||
                       std::abs(s.pitch - m.pitch) > 1.5;
            });
            if (distinct) starts.push_back(m);
            if (starts.size() == kCoarseStarts) break;
        }
        starts.push_back(square);
        double bestValue = 3;
        const BandCost refineCost = levelCost(grid, model.fov);
        for (const Model& start : starts) {
            double v;
            const Model m = refine(refineCost, start, 1.0, 160, v);
            if (v < bestValue) {
                bestValue = v;
                model = m;
            }
        }
    }

    // 3. Coarse to fine: the field of view and lens B's mounting.
    double value = 1;
    for (int level = grid - 1; level >= fine; --level) {
        model =
            refine(levelCost(level, model.fov), model, 0.25 * (1 << (level - fine)), 160, value);
    }

    // 4. The other projections, from the matching field of view, on the two
    // finest levels. The fits are compared over the part of the band they all
    // cover, and another projection replaces the first only when the lenses
    // agree clearly better under it: the projections differ only in how the
    // scale changes across the band, and the first is the better guess when
    // that barely shows. In a band narrower than kMinProjectionBand degrees it
    // does not show at all, and the first is kept without trying the others.
    std::vector<Model> fits = {model};
    const bool wideEnough = model.fov - 180 >= kMinProjectionBand;
    for (std::size_t k = 1; wideEnough && k < options.projections.size(); ++k) {
        Model m = model;
        m.projection = options.projections[k];
        m.fov = matchingFov(model.projection, model.fov, m.projection);
        for (int level = std::min(fine + 1, grid); level >= fine; --level)
            m = refine(levelCost(level, m.fov), m, 0.25 * (1 << (level - fine)), 120, value);
        fits.push_back(m);
    }
    double widest = 0;
    for (const Model& m : fits) widest = std::max(widest, m.fov);
    const BandCost finalCost = levelCost(fine, widest);
    std::vector<LensPair> pairs;
    for (const Model& m : fits) pairs.push_back({finalCost.lensA(m), finalCost.lensB(m)});
    const std::vector<double> values = finalCost.compare(pairs);
    std::size_t chosen = 0;
    for (std::size_t k = 0; k < fits.size(); ++k) {
        report.trials.push_back({fits[k].projection, fits[k].fov, values[k]});
        if (k > 0 && values[k] < values[chosen] && values[k] < kProjectionMargin * values[0])
            chosen = k;
    }
    result.lensA = pairs[chosen].a;
    result.lensB = pairs[chosen].b;
    {
        const LensParams defaults;
        const std::vector<double> beforeAfter =
            finalCost.compare({{defaults, defaults}, pairs[chosen]});
        report.disagreementBefore = beforeAfter[0];
        report.disagreementAfter = beforeAfter[1];
        const double perDegree = pixelsPerDegreeAtRim(result.lensA, side);
        // Both over the same band around the seam: the narrower of the two
        // models' overlaps.
        const double band = std::max(
            radians(1.0), radians(std::min(defaults.fovDegrees, result.lensA.fovDegrees) / 2 - 90));
        const auto figures =
            misalignments(pyramid, {{defaults, defaults}, {result.lensA, result.lensB}}, band,
                          radians(options.lowestLatitudeDegrees), perDegree);
        report.before = figures[0];
        report.after = figures[1];
    }
    result.status = CalibrationStatus::Ok;
    return result;
}

}  // namespace

CalibrationResult calibrateLenses(const std::vector<Image>& frames,
                                  const CalibrationOptions& options) noexcept {
    try {
        return calibrate(frames, options);
    } catch (const std::bad_alloc&) {
        CalibrationResult result;
        result.status = CalibrationStatus::Failed;
        result.message = "out of memory";
        return result;
    } catch (const std::exception& e) {
        CalibrationResult result;
        result.status = CalibrationStatus::Failed;
        result.message = e.what();
        return result;
    }
}

const char* calibrationStatusName(CalibrationStatus status) {
    switch (status) {
        case CalibrationStatus::Ok:
            return "ok";
        case CalibrationStatus::BadFrames:
            return "bad frames";
        case CalibrationStatus::NoImageCircle:
            return "no image circle";
        case CalibrationStatus::TooLittleTexture:
            return "too little texture";
        case CalibrationStatus::Failed:
            return "failed";
    }
    return "?";
}

}  // namespace bisphere
