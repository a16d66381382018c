// The calibration's measure: the frames' pyramid, the overlap band unrolled
// into a strip, each lens's view of it, and the windowed correlation of the
// two views.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>

#include "CalibrationInternal.h"

namespace bisphere::calibration {

namespace {

// Values of a window with less spread than this (grey levels) barely count.
constexpr double kTextureSpread = 2.0;

// r(theta) / R of one projection and field of view, tabulated: by cos(theta)
// away from the axis (where that index is fine enough) and by theta near it.
class RadiusTable {
  public:
    // Fills both tables from a lens of radius 1, so each entry is r/R and callers multiply it by
    // the radius in pixels. Entry i of the cosine table sits at cos(theta) = -1 + 2i/kEntries, so
    // entry 0 is at theta = pi. Entry i of the angle table sits at theta = pi * i / kEntries.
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

    // Compares projection and field of view exactly; measure uses this to let lens B share lens
    // A's table when both are equal.
    bool serves(const LensParams& p) const {
        return p.projection == _projection && p.fovDegrees == _fov;
    }

    // For a direction at cos(theta) = z, sin(theta) = lean from the axis.
    double operator()(double z, double lean) const {
        // Where |cos(theta)| < 0.95, even steps in cosine are fine enough. Near either axis the
        // cosine flattens, steps in it would stretch, and the angle table takes over.
        if (std::abs(z) < 0.95) {
            // Maps z from [-1, 1] onto [0, kEntries]. For example, z = 0 (90 degrees) gives t =
            // 1024, exactly an entry. Because |z| < 0.95 here, i + 1 stays within the table.
            const double t = (z + 1.0) * (kEntries / 2.0);
            const int i = static_cast<int>(t);
            return _byCosine[i] + (t - i) * (_byCosine[i + 1] - _byCosine[i]);
        }
        // atan2 with a lean that is not negative gives theta in [0, pi], so t lies in [0,
        // kEntries]. Clamping i to kEntries - 1 lets theta = pi interpolate with t - i = 1 onto
        // the last entry.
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
void viewLens(const LensModel& lens, const RadiusTable& table, const GreyImage& image,
              const LensSquare& square, const Strip& strip, int first, int rows, LensView& view) {
    // Each sample's direction is split along the lens's right, down and forward axes. Its radius
    // is looked up in the table and scaled to pixels, and the point is placed from the circle's
    // centre within the square. The view holds rows * width samples, starting at index 0 rather
    // than at `begin`.
    const LensParams& p = lens.params();
    const Vec3 right = lens.right(), down = lens.down(), forward = lens.forward();
    const std::size_t begin = static_cast<std::size_t>(first) * strip.width;
    const std::size_t n = static_cast<std::size_t>(rows) * strip.width;
    view.value.resize(n);
    view.weight.resize(n);
    const double left = square.left, top = square.top, side = square.side;
    // The radius and centre are fractions of the square's side; multiplying by the side gives
    // pixels of this level's square.
    const double radius = p.radius * side;
    // The usable radius is the circle less a share of its radius and a fixed count of pixels.
    const double usable = radius * (1 - kRimMarginOfRadius) - kRimMarginPixels;
    const double cx = p.centerX * side, cy = p.centerY * side;
    // The part of the square within the frame, in the square's pixels.
    const double x0 = std::max(0.0, -left), x1 = std::min(side, image.width - left);
    const double y0 = std::max(0.0, -top), y1 = std::min(side, image.height - top);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3& d = strip.directions[begin + i];
        const double x = dot(d, right), y = dot(d, down), z = dot(d, forward);
        // lean is the length of the part of the direction across the lens axis. scale stretches
        // that part to a pixel offset of length r, and directions on the axis, where lean is near
        // 0, land on the centre.
        const double lean = std::sqrt(x * x + y * y);
        const double r = radius * table(z, lean);
        const double scale = lean > 1e-12 ? r / lean : 0.0;
        const double px = cx + x * scale, py = cy + y * scale;
        // Distance in pixels to the edge of the part of the square the frame covers, less one
        // pixel, so the bilinear neighbours at +1 stay inside the frame.
        const double fromEdge = std::min({px - x0 - 1, x1 - 1 - px, py - y0 - 1, y1 - 1 - py});
        // The clamp makes a one-pixel ramp at the usable rim and at the frame edge. E.g. a sample
        // 0.4 pixels inside both gets 0.4 times the strip weight, and any sample outside gets 0.
        const double w =
            strip.weight[begin + i] * std::clamp(std::min(usable - r, fromEdge), 0.0, 1.0);
        view.weight[i] = static_cast<float>(w);
        if (w > 0) {
            // Bilinear; a sample with weight lies a pixel inside the frame.
            const double fx = left + px - 0.5, fy = top + py - 0.5;
            const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
            const float ax = static_cast<float>(fx - x0), ay = static_cast<float>(fy - y0);
            const float* p0 = &image.values[static_cast<std::size_t>(y0) * image.width + x0];
            const float* p1 = p0 + image.width;
            const float top = p0[0] + ax * (p0[1] - p0[0]);
            const float bottom = p1[0] + ax * (p1[1] - p1[0]);
            view.value[i] = top + ay * (bottom - top);
        } else {
            // Zero is written rather than left alone, because resize keeps the values from earlier
            // calls.
            view.value[i] = 0.0f;
        }
    }
}

// Over views of `rows` rows of strips `width` samples wide.
Agreement agree(const LensView& a, const LensView& b, int width, int rows, int half,
                Workspace& work) {
    // Sums, over every window of (2 half + 1) by (2 half + 1) samples, the weighted correlation of
    // the two views, its weight, the covered share and the detailed share. Windows whose joint
    // weight is below half of a full window are left out. Box sums keep each window's six totals
    // at a constant cost: a running sum along each row that wraps in azimuth, then a running sum
    // down the columns. The column sum is clipped at the first and last rows, not wrapped. Needs
    // half < width for the wrap.
    const int w = width, h = rows;
    // Per sample, with wt the product of both weights: wt, wt a, wt b, wt a a,
    // wt b b, wt a b; summed over windows along each row (wrapping around in
    // azimuth), then down the columns a window of rows at a time.
    constexpr int kQ = 6;
    const std::size_t rowSize = static_cast<std::size_t>(w) * kQ;
    // A sign of -1 removes a sample as it leaves the window. A sample where either weight is 0
    // adds nothing.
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
        // The window for i = 0 covers samples -half to half.
        for (int i = -half; i <= half; ++i) accumulate(row + wrap(i), 1, running);
        // After the window centred on i is stored, adding i + half + 1 and removing i - half
        // centres it on i + 1. With half = 2, the window -2..2 becomes -1..3.
        for (int i = 0; i < w; ++i) {
            std::copy(running, running + kQ, out + static_cast<std::size_t>(i) * kQ);
            accumulate(row + wrap(i + half + 1), 1, running);
            accumulate(row + wrap(i - half), -1, running);
        }
    }
    std::vector<double>& running = work.running;
    // The vertical window for row 0 holds only rows 0 to half, because there are no rows above the
    // strip. The min guards strips with fewer than half + 1 rows.
    running.assign(rowSize, 0.0);
    for (int j = 0; j <= std::min(half, h - 1); ++j)
        for (std::size_t k = 0; k < rowSize; ++k) running[k] += rowSums[j * rowSize + k];
    // The weight of a window lying fully inside, with both weights 1. E.g. half = 3 gives 49.
    const double full = double(2 * half + 1) * (2 * half + 1);
    Agreement result;
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            const double* q = &running[static_cast<std::size_t>(i) * kQ];
            const double sw = q[0];
            // Skips windows with less than half a full window of joint weight, such as those at
            // the edges of the band or at the rims.
            if (sw < 0.5 * full) continue;
            const double ma = q[1] / sw, mb = q[2] / sw;
            // The max with 0 stops rounding from making a variance slightly negative.
            const double va = std::max(0.0, q[3] / sw - ma * ma);
            const double vb = std::max(0.0, q[4] / sw - mb * mb);
            const double cov = q[5] / sw - ma * mb;
            const double sa = std::sqrt(va), sb = std::sqrt(vb);
            const double spread = std::min(sa, sb);
            const double cover = sw / full;
            // Each window is weighted by its cover and its texture. A spread of 2 grey levels
            // counts half, a spread of 18 counts 0.9, and a flat window counts 0.
            const double weight = cover * spread / (spread + kTextureSpread);
            // The 1e-9 keeps a flat window from dividing by zero; such a window's weight is
            // already 0.
            result.correlation += weight * cov / (sa * sb + 1e-9);
            result.weight += weight;
            result.covered += cover;
            if (spread >= kDetailSpread) result.detailed += cover;
        }
        // Slides the window down for row j + 1: adds row j + half + 1 and removes row j - half,
        // each only when that row exists.
        if (j + half + 1 < h)
            for (std::size_t k = 0; k < rowSize; ++k)
                running[k] += rowSums[(j + half + 1) * rowSize + k];
        if (j - half >= 0)
            for (std::size_t k = 0; k < rowSize; ++k)
                running[k] -= rowSums[(j - half) * rowSize + k];
    }
    return result;
}

// Keeps the circle's other fields and replaces the projection, the field of view and the
// orientation.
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

}  // namespace

// Needs at least one frame, and the first frame's size decides the level count for all frames.
// Levels are added while the smaller of the mean square side and the frame's shorter side, shifted
// right by the count, stays at least 48. With a shorter side of 1920 and a larger square, 1920 >>
// 5 = 60 passes and 1920 >> 6 = 30 stops, giving six levels, 0 to 5.
Pyramid buildPyramid(std::vector<GreyImage> frames, const FrameLayout& layout) {
    Pyramid p;
    p.layout = layout;
    p.side = (layout.a.side + layout.b.side) / 2;
    p.count = 1;
    const int frameSide = std::min(frames.front().width, frames.front().height);
    while (std::min(static_cast<int>(p.side), frameSide) >> p.count >= 48) ++p.count;
    for (GreyImage& frame : frames) {
        std::vector<GreyImage> levels;
        // Level 0 is the frame itself, moved in; each further level is halved from the one before.
        levels.push_back(std::move(frame));
        for (int k = 1; k < p.count; ++k) levels.push_back(halved(levels.back()));
        p.levels.push_back(std::move(levels));
    }
    return p;
}

LensSquare Pyramid::squareAt(LensId lens, int level) const {
    const LensSquare& s = lens == LensId::A ? layout.a : layout.b;
    // Level k divides the layout's square by 2^k; e.g. level 2 divides it by 4.
    const double scale = 1 << level;
    return {s.left / scale, s.top / scale, s.side / scale};
}

// The level whose frames are at most `height` pixels high.
int levelAtMost(const Pyramid& p, double height) {
    // Starts at the finest level and moves coarser while sideAt is above height. It stops at the
    // coarsest level even if that level is still higher.
    int level = 0;
    while (level + 1 < p.count && p.sideAt(level) > height) ++level;
    return level;
}

// A strip whose directions below `lowestLatitude` (radians) do not count, with
// a ramp 10 degrees wide.
Strip makeStrip(int width, int rows, double theta0, double dTheta, double lowestLatitude) {
    // Row j lies at theta = theta0 + j dTheta from lens A's axis (front, -x). Column i lies at
    // azimuth (i + 0.5) dPhi around that axis, so the columns go once round it.
    Strip s;
    s.width = width;
    s.rows = rows;
    s.dTheta = dTheta;
    s.dPhi = 2 * kPi / width;
    s.theta0 = theta0;
    s.directions.resize(static_cast<std::size_t>(width) * rows);
    s.weight.resize(s.directions.size());
    // These three vectors are orthonormal, so every direction is a unit vector.
    const Vec3 front{-1, 0, 0}, right{0, 0, -1}, down{0, -1, 0};
    for (int j = 0; j < rows; ++j) {
        const double theta = theta0 + j * dTheta;
        for (int i = 0; i < width; ++i) {
            const double phi = (i + 0.5) * s.dPhi;
            const std::size_t k = static_cast<std::size_t>(j) * width + i;
            s.directions[k] = std::cos(theta) * front +
                              std::sin(theta) * (std::cos(phi) * right + std::sin(phi) * down);
            // asin of the y component gives the latitude; the clamp stops rounding from pushing it
            // past ±1.
            const double latitude = std::asin(std::clamp(s.directions[k].y, -1.0, 1.0));
            // The weight is 0 at 5 degrees below lowestLatitude, 0.5 at it, and 1 from 5 degrees
            // above it.
            s.weight[k] = static_cast<float>(
                std::clamp((latitude - lowestLatitude) / radians(10.0) + 0.5, 0.0, 1.0));
        }
    }
    return s;
}

// A strip for one level: about one sample per frame pixel at the rim, over
// `halfWidth` radians either side of 90 degrees from lens A's axis.
Strip bandStrip(double radiusPixels, double fovRadians, double halfWidth, double lowestLatitude) {
    // Pixels per radian at the rim: the radius divided by half the field of view. The rows cover 2
    // halfWidth at that density, at least 4 of them. The columns cover the 90-degree circle, 2 pi
    // perRadian pi/2 samples, at least 64. E.g. a radius of 500 pixels, a 190-degree field of view
    // and a halfWidth of 6 degrees give about 301.6 per radian, 64 rows and 2977 columns.
    const double perRadian = radiusPixels / (fovRadians / 2);
    const int rows = std::max(4, static_cast<int>(std::ceil(2 * halfWidth * perRadian)));
    const int width = std::max(64, static_cast<int>(std::ceil(2 * kPi * perRadian * kPi / 2)));
    const double dTheta = 2 * halfWidth / rows;
    // The first row's centre is half a row in from the band's edge, so the row centres lie
    // symmetric about 90 degrees.
    return makeStrip(width, rows, kPi / 2 - halfWidth + dTheta / 2, dTheta, lowestLatitude);
}

// The whole strip.
void viewLens(const LensModel& lens, const GreyImage& image, const LensSquare& square,
              const Strip& strip, LensView& view) {
    // Builds a table for this call only.
    const LensParams& p = lens.params();
    viewLens(lens, RadiusTable(p.projection, p.fovDegrees), image, square, strip, 0, strip.rows,
             view);
}

BandCost::BandCost(const Pyramid& pyramid, int level, Strip strip, const Circles& circles,
                   const CalibrationOptions& options)
    : _pyramid(pyramid),
      _level(level),
      _strip(std::move(strip)),
      _circles(circles),
      _options(options) {}

// Returns an empty Agreement, with weight 0, for a field of view outside (0, 360) or when no rows
// remain; operator() turns that into 2.0.
Agreement BandCost::measure(const LensParams& a, const LensParams& b) const {
    Agreement total;
    if (!(a.fovDegrees > 0 && a.fovDegrees < 360 && b.fovDegrees > 0 && b.fovDegrees < 360))
        return total;
    const LensModel lensA(LensId::A, a), lensB(LensId::B, b);
    const RadiusTable tableA(a.projection, a.fovDegrees);
    // A second table is built only when lens B's projection or field of view differs from lens
    // A's.
    const std::unique_ptr<RadiusTable> ownB =
        tableA.serves(b) ? nullptr : std::make_unique<RadiusTable>(b.projection, b.fovDegrees);
    const RadiusTable& tableB = ownB ? *ownB : tableA;
    const LensSquare squareA = _pyramid.squareAt(LensId::A, _level);
    const LensSquare squareB = _pyramid.squareAt(LensId::B, _level);
    // Only the rows where both lenses can see: from lens B's rim (turned
    // towards lens A by at most its tilt) to lens A's, a degree either way.
    const double tilt =
        std::hypot(b.yawDegrees, b.pitchDegrees) + std::hypot(a.yawDegrees, a.pitchDegrees);
    auto row = [&](double thetaDegrees) {
        return (radians(thetaDegrees) - _strip.theta0) / _strip.dTheta;
    };
    // row() gives a fractional row index. Lens B faces away from lens A and sees from 180 - fovB/2
    // degrees. E.g. both lenses at 190 degrees with no tilt give rows from 84 to 96 degrees,
    // clipped to the strip.
    const int first =
        std::max(0, static_cast<int>(std::floor(row(180 - b.fovDegrees / 2 - tilt - 1))));
    const int end =
        std::min(_strip.rows, static_cast<int>(std::ceil(row(a.fovDegrees / 2 + tilt + 1))) + 1);
    if (end <= first) return total;
    // Sums over every frame at this level. The views go into _work, which each call of measure or
    // compare overwrites, so calls on one BandCost must not overlap.
    for (const auto& frame : _pyramid.levels) {
        const GreyImage& image = frame[_level];
        viewLens(lensA, tableA, image, squareA, _strip, first, end - first, _work.a);
        viewLens(lensB, tableB, image, squareB, _strip, first, end - first, _work.b);
        const Agreement one =
            agree(_work.a, _work.b, _strip.width, end - first, kWindowHalf, _work);
        total.correlation += one.correlation;
        total.weight += one.weight;
        total.covered += one.covered;
        total.detailed += one.detailed;
    }
    return total;
}

// Views each model over the whole strip, and counts only samples that every model sees: common is
// the minimum, over models, of the product of the two weights. Lens A's weight is set to common
// and lens B's to 1, so every model is scored over the same samples. The result is 1 - correlation
// / weight for each model, or 1.0 when nothing counted.
std::vector<double> BandCost::compare(const std::vector<LensPair>& models) const {
    const LensSquare squareA = _pyramid.squareAt(LensId::A, _level);
    const LensSquare squareB = _pyramid.squareAt(LensId::B, _level);
    const std::size_t n = _strip.directions.size();
    std::vector<LensView> a(models.size()), b(models.size());
    std::vector<double> correlation(models.size(), 0.0), weight(models.size(), 0.0);
    std::vector<float> common(n);
    for (const auto& frame : _pyramid.levels) {
        const GreyImage& image = frame[_level];
        std::fill(common.begin(), common.end(), 1.0f);
        for (std::size_t m = 0; m < models.size(); ++m) {
            viewLens(LensModel(LensId::A, models[m].a), image, squareA, _strip, a[m]);
            viewLens(LensModel(LensId::B, models[m].b), image, squareB, _strip, b[m]);
            for (std::size_t i = 0; i < n; ++i)
                common[i] = std::min(common[i], a[m].weight[i] * b[m].weight[i]);
        }
        for (std::size_t m = 0; m < models.size(); ++m) {
            a[m].weight = common;
            std::fill(b[m].weight.begin(), b[m].weight.end(), 1.0f);
            const Agreement g = agree(a[m], b[m], _strip.width, _strip.rows, kWindowHalf, _work);
            correlation[m] += g.correlation;
            weight[m] += g.weight;
        }
    }
    std::vector<double> result(models.size(), 1.0);
    for (std::size_t m = 0; m < models.size(); ++m)
        if (weight[m] > 0) result[m] = 1 - correlation[m] / weight[m];
    return result;
}

// Lens A always has zero yaw, pitch and roll; only lens B's orientation is fitted.
LensParams BandCost::lensA(const Model& m) const {
    return lensParams(_circles.a, m.projection, m.fov, 0, 0, 0);
}

LensParams BandCost::lensB(const Model& m) const {
    return lensParams(_circles.b, m.projection, m.fov, m.yaw, m.pitch, m.roll);
}

// The disagreement, 1 - correlation / weight, lies between about 0 and 2. A parameter that is not
// held and is out of range gets 2.0, the worst value: a field of view more than 4 degrees outside
// the options' range, or an angle beyond kMaxMounting. A measure with no weight also gets 2.0.
double BandCost::operator()(const Model& m) const {
    if ((!m.holdFov &&
         (m.fov < _options.minFovDegrees - 4 || m.fov > _options.maxFovDegrees + 4)) ||
        (!m.holdTilt && (std::abs(m.yaw) > kMaxMounting || std::abs(m.pitch) > kMaxMounting)) ||
        (!m.holdRoll && std::abs(m.roll) > kMaxMounting))
        return 2.0;
    const Agreement g = measure(lensA(m), lensB(m));
    return g.weight > 0 ? 1.0 - g.correlation / g.weight : 2.0;
}

// _fine is the finest level at most 800 pixels high, as levelAtMost finds it.
Fit::Fit(const Pyramid& pyramid, const Circles& circles, const CalibrationOptions& options)
    : _pyramid(pyramid),
      _circles(circles),
      _options(options),
      // Each radius in fractions of the pyramid's side (for squares of one
      // side, exactly their mean).
      _meanRadius(0.5 * (circles.a.radius * (pyramid.layout.a.side / pyramid.side) +
                         circles.b.radius * (pyramid.layout.b.side / pyramid.side))),
      _fine(levelAtMost(pyramid, 800)) {}

// The band's half-width is the part of half the field of view past 90 degrees, plus one degree,
// clamped to 4 to 30 degrees. E.g. 190 degrees gives 6, and 180 gives the minimum of 4.
BandCost Fit::costAt(int level, double fov) const {
    const double halfWidth =
        std::clamp(radians(fov / 2 - 90) + radians(1.0), radians(4.0), radians(30.0));
    return BandCost(_pyramid, level,
                    bandStrip(_meanRadius * _pyramid.sideAt(level), radians(fov), halfWidth,
                              radians(_options.lowestLatitudeDegrees)),
                    _circles, _options);
}

}  // namespace bisphere::calibration
