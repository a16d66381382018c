/*
 * Finds a lens's image circle in two stages, then checks it across frames. A coarse stage works on
 * copies halved until the square is at most 256 pixels across: it reads each frame's dark and lit
 * levels, casts 360 rays to where each ends in a dark run, and fits the pooled rim points first by
 * random triples and then by a Tukey-weighted fit, twice. A fine stage at full size casts 720 rays
 * around that circle, puts each rim at the steepest lit-to-dark fall, and refits twice with a
 * narrower search. fitImageCircles runs this for lens A, then lens B, on all frames pooled and
 * then on each frame alone.
 */
#include "ImageCircle.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>

#include "CalibrationInternal.h"
#include "lens/Sphere.h"

namespace bisphere {

namespace {

struct Point {
    double x = 0, y = 0;
};

struct Circle {
    double cx = 0, cy = 0, r = 0;
};

// The part of the frame a lens's rays may cross: its square, cut by the frame.
struct Box {
    double x0, y0, x1, y1;
};

// Brightness of the surround and of the lit disc in one frame's square.
struct Levels {
    // Set by squareLevels: black is the sampled box's 2nd percentile, lit the median of its
    // middle.
    float black = 0, lit = 0;
    // True when the brighter fifth of the middle stands at least 20 above black; frames that are
    // not usable add no rim points at either stage.
    bool usable = false;
    // Values at or below this count as the dark surround.
    float dark() const { return black + std::max(4.0f, 0.15f * (lit - black)); }
};

// Takes its argument by value so nth_element may reorder it; an even count gives the upper of the
// two middle values (index size/2), and no values give 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// Samples the box on a grid of about 160 per side at most, using the box's width as its side: a
// width of 240 gives step 1, 480 gives step 3.
Levels squareLevels(const GreyImage& g, const Box& box) {
    std::vector<double> all, centre;
    const double cx = (box.x0 + box.x1) / 2, cy = (box.y0 + box.y1) / 2;
    const double side = box.x1 - box.x0;
    const int step = std::max(1, static_cast<int>(side / 160));
    for (int y = static_cast<int>(box.y0); y < static_cast<int>(box.y1); y += step) {
        for (int x = static_cast<int>(box.x0); x < static_cast<int>(box.x1); x += step) {
            const double v = g.at(x, y);
            all.push_back(v);
            // Only samples within 0.3 of the side from the box's centre count as the middle that
            // sets the lit level.
            if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) < 0.3 * side) centre.push_back(v);
        }
    }
    Levels levels;
    // A box with no samples, or none near its centre, gives default levels with usable false.
    if (all.empty() || centre.empty()) return levels;
    // The sample at index size/50, the 2nd percentile, sets black, so a few stray darker samples
    // cannot set it.
    const auto low = all.begin() + static_cast<std::ptrdiff_t>(all.size() / 50);
    std::nth_element(all.begin(), low, all.end());
    levels.black = static_cast<float>(*low);
    levels.lit = static_cast<float>(median(centre));
    // The brighter part of the middle shows whether anything is lit at all (a
    // scene may be dark on one side, and its median with it).
    const auto bright = centre.begin() + static_cast<std::ptrdiff_t>(centre.size() * 4 / 5);
    std::nth_element(centre.begin(), bright, centre.end());
    levels.usable = *bright - levels.black >= 20;
    return levels;
}

// Distance along the ray from c in direction (dx, dy) to where it leaves the box.
double exitDistance(Point c, double dx, double dy, const Box& b) {
    // Takes the nearest box side that each moving component heads towards; components within 1e-12
    // of zero are skipped so an axis-aligned ray never divides by almost nothing.
    double t = 1e300;
    if (dx > 1e-12) t = std::min(t, (b.x1 - c.x) / dx);
    if (dx < -1e-12) t = std::min(t, (b.x0 - c.x) / dx);
    if (dy > 1e-12) t = std::min(t, (b.y1 - c.y) / dy);
    if (dy < -1e-12) t = std::min(t, (b.y0 - c.y) / dy);
    return t;
}

// Coarse rim along one ray: the start of the dark run that lasts to where the
// ray leaves the box. None when the ray ends lit (the circle is cut there) or
// has no lit part.
bool coarseRim(const GreyImage& g, Point c, double angle, double rMin, const Box& box,
               const Levels& levels, double minTail, double& rim) {
    const double dx = std::cos(angle), dy = std::sin(angle);
    // Sampling stops half a pixel before the ray leaves the box.
    const double rEnd = exitDistance(c, dx, dy, box) - 0.5;
    constexpr double kStep = 0.5;
    // Under 2 pixels between rMin and the exit leaves no run worth judging.
    if (rEnd - rMin < 4 * kStep) return false;
    const int n = static_cast<int>((rEnd - rMin) / kStep) + 1;
    std::vector<float> raw(n), p(n);
    for (int i = 0; i < n; ++i) {
        const double r = rMin + i * kStep;
        raw[i] = g.sample(c.x + r * dx, c.y + r * dy);
    }
    // Three-sample moving average, the ends repeating their own sample, so one noisy sample cannot
    // end the dark run.
    for (int i = 0; i < n; ++i)
        p[i] = (raw[std::max(i - 1, 0)] + raw[i] + raw[std::min(i + 1, n - 1)]) / 3;
    const float dark = levels.dark();
    // Walks back from the ray's end over dark samples; i stops on the last lit one.
    int i = n - 1;
    while (i >= 0 && p[i] <= dark) --i;
    // A ray that leaves the box still lit, or whose dark tail is shorter than minTail, is dropped
    // as cut.
    if (i < 0 || (n - 1 - i) * kStep < minTail) return false;
    // Linear crossing of the dark level between samples i and i + 1, which exists because the tail
    // is non-empty: p[i] 50, p[i+1] 30 and dark 38.5 give t = 0.575 and rim = rMin + (i + 0.575) ×
    // 0.5.
    const double t = (p[i] - dark) / std::max(1e-6f, p[i] - p[i + 1]);
    rim = rMin + (i + t) * kStep;
    return true;
}

// Fine rim along one ray near radius `guess`: the steepest fall from lit to
// dark, placed where the value crosses halfway between the two sides.
bool fineRim(const GreyImage& g, Point c, double angle, double guess, double reach, const Box& box,
             const Levels& levels, double& rim) {
    const double dx = std::cos(angle), dy = std::sin(angle);
    // Quarter-pixel samples; the two levels are read 2.5 to 6 pixels either side of the edge, so
    // the window reaches kFar beyond guess ± reach.
    constexpr double kStep = 0.25, kNear = 2.5, kFar = 6.0;
    const double r0 = guess - reach - kFar, r1 = guess + reach + kFar;
    // The whole window must lie on the ray inside the box, so rays whose window reaches the centre
    // or past the box edge give no point.
    if (r0 <= 0 || r1 > exitDistance(c, dx, dy, box) - 0.5) return false;
    const int n = static_cast<int>((r1 - r0) / kStep) + 1;
    std::vector<float> p(n);
    for (int i = 0; i < n; ++i) {
        const double r = r0 + i * kStep;
        p[i] = g.sample(c.x + r * dx, c.y + r * dy);
    }
    // The steepest fall is sought only over guess ± reach, leaving kFar (24 samples) at each end
    // for the levels.
    const int lo = static_cast<int>(kFar / kStep), hi = n - 1 - lo;
    const int span = 4;  // one pixel either side
    int steepest = -1;
    float fall = 0;
    for (int i = std::max(lo, span); i <= std::min(hi, n - 1 - span); ++i) {
        // Fall across 8 samples, 2 pixels, centred on i; only a positive fall, lit inward and dark
        // outward, can be chosen.
        const float f = p[i - span] - p[i + span];
        if (f > fall) {
            fall = f;
            steepest = i;
        }
    }
    if (steepest < 0) return false;
    // Median of the samples from `from` to `to` pixels relative to the steepest point, indices
    // kept inside the window.
    auto levelOver = [&](double from, double to) {
        std::vector<double> v;
        for (int i = steepest + static_cast<int>(from / kStep);
             i <= steepest + static_cast<int>(to / kStep); ++i)
            if (i >= 0 && i < n) v.push_back(p[i]);
        return median(v);
    };
    const double inside = levelOver(-kFar, -kNear), outside = levelOver(kNear, kFar);
    const double contrast = levels.lit - levels.black;
    // Outside must be near black and inside well above it: black 10, lit 200 allow outside at most
    // 76.5 and need a step of at least max(8, 28.5) = 28.5.
    if (outside > levels.black + 0.35 * contrast) return false;
    if (inside - outside < std::max(8.0, 0.15 * contrast)) return false;
    const double half = (inside + outside) / 2;
    const int near = static_cast<int>(kNear / kStep);
    double best = 1e300;
    // Among the downward half-level crossings within 2.5 pixels of the steepest point, keeps the
    // one nearest it, interpolated linearly between samples.
    for (int i = steepest - near; i < steepest + near; ++i) {
        if (p[i] >= half && p[i + 1] < half) {
            const double r = r0 + (i + (p[i] - half) / (p[i] - p[i + 1])) * kStep;
            if (std::abs(r - (r0 + steepest * kStep)) < std::abs(best - (r0 + steepest * kStep)))
                best = r;
        }
    }
    // No crossing in that span means this ray shows no clean edge.
    if (best > 1e299) return false;
    rim = best;
    return true;
}

bool circleThrough(Point a, Point b, Point c, Circle& out) {
    // d is twice the signed cross product of the three points; near zero they are collinear and no
    // circle passes through them.
    const double d = 2 * (a.x * (b.y - c.y) + b.x * (c.y - a.y) + c.x * (a.y - b.y));
    if (std::abs(d) < 1e-9) return false;
    const double a2 = a.x * a.x + a.y * a.y, b2 = b.x * b.x + b.y * b.y, c2 = c.x * c.x + c.y * c.y;
    out.cx = (a2 * (b.y - c.y) + b2 * (c.y - a.y) + c2 * (a.y - b.y)) / d;
    out.cy = (a2 * (c.x - b.x) + b2 * (a.x - c.x) + c2 * (b.x - a.x)) / d;
    out.r = std::hypot(a.x - out.cx, a.y - out.cy);
    return true;
}

// Solves the 3 x 3 system m x = v; false when it is singular.
bool solve3(double m[3][3], double v[3], double x[3]) {
    // Gaussian elimination with partial pivoting; m and v are overwritten in place.
    for (int col = 0; col < 3; ++col) {
        int pivot = col;
        for (int row = col + 1; row < 3; ++row)
            if (std::abs(m[row][col]) > std::abs(m[pivot][col])) pivot = row;
        // Even the largest remaining entry of the column being below 1e-12 marks the system
        // singular.
        if (std::abs(m[pivot][col]) < 1e-12) return false;
        std::swap(m[col], m[pivot]);
        std::swap(v[col], v[pivot]);
        for (int row = col + 1; row < 3; ++row) {
            const double f = m[row][col] / m[col][col];
            for (int k = col; k < 3; ++k) m[row][k] -= f * m[col][k];
            v[row] -= f * v[col];
        }
    }
    // Back substitution from the last row, so each row reads only entries of x already set.
    for (int row = 2; row >= 0; --row) {
        double s = v[row];
        for (int k = row + 1; k < 3; ++k) s -= m[row][k] * x[k];
        x[row] = s / m[row][row];
    }
    return true;
}

// Geometric least-squares circle with Tukey weights (iteratively reweighted
// Gauss-Newton) from a starting circle. `kept` receives which points carry
// weight; `residual` their root mean square distance.
Circle robustCircle(const std::vector<Point>& points, Circle circle, double minScale,
                    std::vector<bool>& kept, double& residual) {
    const std::size_t n = points.size();
    std::vector<double> e(n);
    kept.assign(n, false);
    for (int iteration = 0; iteration < 30; ++iteration) {
        for (std::size_t i = 0; i < n; ++i)
            e[i] = std::hypot(points[i].x - circle.cx, points[i].y - circle.cy) - circle.r;
        std::vector<double> magnitudes(n);
        for (std::size_t i = 0; i < n; ++i) magnitudes[i] = std::abs(e[i]);
        // 1.4826 times the median absolute residual estimates a normal standard deviation;
        // minScale floors it so a near-perfect arc keeps a finite cutoff, e.g. minScale 0.5 gives
        // at least 2.34 pixels.
        const double cutoff = 4.685 * std::max(minScale, 1.4826 * median(magnitudes));
        double m[3][3] = {}, v[3] = {};
        for (std::size_t i = 0; i < n; ++i) {
            const double u = e[i] / cutoff;
            // Points at or beyond the cutoff get no weight in this step; kept ends up holding the
            // last iteration's choice.
            kept[i] = std::abs(u) < 1;
            if (!kept[i]) continue;
            const double w = (1 - u * u) * (1 - u * u);
            const double dx = points[i].x - circle.cx, dy = points[i].y - circle.cy;
            const double d = std::max(1e-9, std::hypot(dx, dy));
            // Derivatives of the residual by cx, cy and r; d is floored so a point at the centre
            // does not divide by zero.
            const double j[3] = {-dx / d, -dy / d, -1};
            // Accumulates the weighted normal equations JᵀWJ · step = −JᵀWe.
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) m[a][b] += w * j[a] * j[b];
                v[a] -= w * j[a] * e[i];
            }
        }
        double step[3];
        // A singular system, such as one with no weighted points, ends the iterations with the
        // circle as it stands.
        if (!solve3(m, v, step)) break;
        circle.cx += step[0];
        circle.cy += step[1];
        circle.r += step[2];
        if (std::abs(step[0]) + std::abs(step[1]) + std::abs(step[2]) < 1e-7) break;
    }
    // The final residual uses the last circle but the kept set from the weighting before its step.
    double sum = 0;
    int count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = std::hypot(points[i].x - circle.cx, points[i].y - circle.cy) - circle.r;
        if (kept[i]) {
            sum += d * d;
            ++count;
        }
    }
    residual = count > 0 ? std::sqrt(sum / count) : 0;
    return circle;
}

// Number of the twelve 30-degree sectors around the circle holding at least
// three kept points: arcs on one side only leave the circle undetermined.
int sectorsCovered(const std::vector<Point>& points, const std::vector<bool>& kept,
                   const Circle& c) {
    std::array<int, 12> counts{};
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!kept[i]) continue;
        double a = std::atan2(points[i].y - c.cy, points[i].x - c.cx);
        if (a < 0) a += 2 * kPi;
        // atan2 is mapped to [0, 2π) and min(11, …) catches an angle rounding to 2π; a point at
        // 100 degrees falls in sector 3.
        ++counts[std::min(11, static_cast<int>(a / (2 * kPi) * 12))];
    }
    return static_cast<int>(
        std::count_if(counts.begin(), counts.end(), [](int k) { return k >= 3; }));
}

// Best circle through random triples of points, counting the points within
// `tolerance` of it; then the robust fit from there.
bool ransacCircle(const std::vector<Point>& points, double tolerance, double minRadius,
                  double maxRadius, Point centreNear, double centreReach, Circle& best) {
    if (points.size() < 3) return false;
    // A fixed seed makes the same points give the same circle on every run.
    std::mt19937 random(20240613u);
    std::uniform_int_distribution<std::size_t> pick(0, points.size() - 1);
    int bestCount = 0;
    for (int trial = 0; trial < 500; ++trial) {
        Circle c;
        const std::size_t i = pick(random), j = pick(random), k = pick(random);
        // Triples repeating a point or lying on one line are skipped but still use up a trial.
        if (i == j || j == k || i == k || !circleThrough(points[i], points[j], points[k], c))
            continue;
        // Candidates with a radius outside the limits, or a centre beyond centreReach of
        // centreNear, are not counted.
        if (c.r < minRadius || c.r > maxRadius ||
            std::hypot(c.cx - centreNear.x, c.cy - centreNear.y) > centreReach)
            continue;
        int count = 0;
        for (const Point& p : points)
            if (std::abs(std::hypot(p.x - c.cx, p.y - c.cy) - c.r) < tolerance) ++count;
        // Strict comparison keeps the earliest of equally supported circles; best is left
        // untouched when no candidate qualifies.
        if (count > bestCount) {
            bestCount = count;
            best = c;
        }
    }
    return bestCount >= 3;
}

}  // namespace

bool findImageCircle(const std::vector<const GreyImage*>& frames, double left, double side,
                     ImageCircle& circle, std::string& why) {
    const LensSquare square{left, 0, side};
    return findImageCircle(frames, square, square, circle, why);
}

bool findImageCircle(const std::vector<const GreyImage*>& frames, const LensSquare& square,
                     const LensSquare& searched, ImageCircle& circle, std::string& why) {
    const double left = square.left, top = square.top, side = square.side;
    // The part of the frame searched, at a scale.
    auto searchBox = [&](double scale, const GreyImage& g) {
        return Box{std::max(0.0, searched.left * scale), std::max(0.0, searched.top * scale),
                   std::min((searched.left + searched.side) * scale, double(g.width)),
                   std::min((searched.top + searched.side) * scale, double(g.height))};
    };
    // An empty frame list or a square under 16 pixels is rejected before any halving.
    if (frames.empty() || side < 16) {
        why = "the frame is too small";
        return false;
    }
    // Coarse stage on a copy about 200 pixels high.
    int halvings = 0;
    while (side / (1 << halvings) > 256) ++halvings;
    // Side 1920 needs 3 halvings: scale 1/8 and a coarse side s of 240.
    const double scale = 1.0 / (1 << halvings);
    std::vector<GreyImage> coarse;
    std::vector<Levels> levels;
    for (const GreyImage* frame : frames) {
        GreyImage g = *frame;
        for (int k = 0; k < halvings; ++k) g = halved(g);
        const Box box = searchBox(scale, g);
        // A searched box under 4 coarse pixels in either direction on any frame fails the whole
        // search.
        if (box.x1 - box.x0 < 4 || box.y1 - box.y0 < 4) {
            why = "the square lies off the frame";
            return false;
        }
        levels.push_back(squareLevels(g, box));
        coarse.push_back(std::move(g));
    }
    // One usable frame is enough; unusable ones are skipped when casting rays.
    if (std::none_of(levels.begin(), levels.end(), [](const Levels& l) { return l.usable; })) {
        why = "no lit picture with a dark surround";
        return false;
    }

    const double s = side * scale;
    // Starts from the circle inscribed in `square`; the RANSAC centre limit is measured from that
    // square's centre in both passes, while rays start from c.
    Circle c{(left + side / 2) * scale, (top + side / 2) * scale, 0.5 * s};
    const Point squareCentre{c.cx, c.cy};
    constexpr int kCoarseRays = 360;
    std::vector<Point> points;
    std::vector<bool> kept;
    double residual = 0;
    // The second coarse pass casts its rays from the first pass's fitted centre.
    for (int pass = 0; pass < 2; ++pass) {
        points.clear();
        for (std::size_t f = 0; f < coarse.size(); ++f) {
            if (!levels[f].usable) continue;
            const Box box = searchBox(scale, coarse[f]);
            for (int i = 0; i < kCoarseRays; ++i) {
                const double a = 2 * kPi * (i + 0.5) / kCoarseRays;
                double rim;
                // With s = 240, rays start 48 pixels out and need a dark tail of max(2, 3.6) = 3.6
                // pixels.
                if (coarseRim(coarse[f], {c.cx, c.cy}, a, 0.2 * s, box, levels[f],
                              std::max(2.0, 0.015 * s), rim))
                    points.push_back({c.cx + rim * std::cos(a), c.cy + rim * std::sin(a)});
            }
        }
        Circle found;
        // With s = 240: inlier tolerance 1.92 pixels, radius 72 to 192 pixels, centre within 48
        // pixels of the square's centre.
        if (!ransacCircle(points, std::max(1.0, 0.008 * s), 0.3 * s, 0.8 * s, squareCentre, 0.2 * s,
                          found)) {
            why = "no circle through its " + std::to_string(points.size()) + " rim points";
            return false;
        }
        // The robust fit starts from the RANSAC circle but weighs every rim point, with a scale
        // floor of half a coarse pixel.
        c = robustCircle(points, found, 0.5, kept, residual);
    }
    const int coarseKept = static_cast<int>(std::count(kept.begin(), kept.end(), true));
    // The coarse circle must rest on at least 24 kept points spread over 4 of the 12 sectors, and
    // stay within the radius limits after the robust fit.
    if (coarseKept < 24 || sectorsCovered(points, kept, c) < 4 || c.r < 0.3 * s || c.r > 0.8 * s) {
        why = "only " + std::to_string(coarseKept) + " rim points on one circle";
        return false;
    }

    // Fine stage at full size, twice: the second pass starts from the first.
    c = {c.cx / scale, c.cy / scale, c.r / scale};
    // The line above maps the coarse circle back to full-size pixels, exact because halving halves
    // every position.
    constexpr int kFineRays = 720;
    int rays = 0;
    for (int pass = 0; pass < 2; ++pass) {
        // The first fine pass searches ± max(8, 1.5 coarse pixels + 1 % of r) about the radius:
        // scale 1/8 and r = 900 give ± 21 pixels; the second pass ± 4.
        const double reach = pass == 0 ? std::max(8.0, 1.5 / scale + 0.01 * c.r) : 4.0;
        points.clear();
        // rays ends up counting the rim points of the last pass only.
        rays = 0;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            // Usability and levels come from the coarse copies; the same frames are skipped at
            // full size.
            if (!levels[f].usable) continue;
            const GreyImage& g = *frames[f];
            const Box box = searchBox(1.0, g);
            for (int i = 0; i < kFineRays; ++i) {
                const double a = 2 * kPi * (i + 0.5) / kFineRays;
                double rim;
                if (fineRim(g, {c.cx, c.cy}, a, c.r, reach, box, levels[f], rim)) {
                    points.push_back({c.cx + rim * std::cos(a), c.cy + rim * std::sin(a)});
                    ++rays;
                }
            }
        }
        if (points.size() < 24) {
            why = "only " + std::to_string(points.size()) + " sharp rim points";
            return false;
        }
        // A scale floor of 0.2 pixels lets the cutoff tighten further at full size.
        c = robustCircle(points, c, 0.2, kept, residual);
    }
    circle.centerX = c.cx;
    circle.centerY = c.cy;
    circle.radius = c.r;
    // The counts and residual are written to `circle` even when the check below fails.
    circle.rimPoints = static_cast<int>(std::count(kept.begin(), kept.end(), true));
    circle.rays = rays;
    circle.residual = residual;
    if (circle.rimPoints < 24 || sectorsCovered(points, kept, c) < 4) {
        why = "only " + std::to_string(circle.rimPoints) + " rim points on one circle";
        return false;
    }
    return true;
}

}  // namespace bisphere

namespace bisphere::calibration {

namespace {

// Each frame's circle must lie within this share of the square's side (and
// at least kMinCircleAgreement pixels) of the circle all frames give.
constexpr double kCircleAgreement = 0.004;
constexpr double kMinCircleAgreement = 2.0;

// Centre and radius in units of the square's side, from its top-left corner: left 1920, side 1920
// and centreX 2880 give 0.5.
CircleReport circleReport(const ImageCircle& c, const LensSquare& square) {
    CircleReport r;
    r.centerX = (c.centerX - square.left) / square.side;
    r.centerY = (c.centerY - square.top) / square.side;
    r.radius = c.radius / square.side;
    r.radiusPixels = c.radius;
    r.rimPoints = c.rimPoints;
    r.rays = c.rays;
    r.residualPixels = c.residual;
    return r;
}

// "lens A's (right) half" for the halves of a 2:1 frame, else "lens A's
// (right) circle", "lens B's (top) circle"...
std::string lensPlace(const FrameLayout& layout, LensId id) {
    const bool a = id == LensId::A;
    if (layout.isHalves())
        return std::string("lens ") + lensName(id) + "'s (" + (a ? "right" : "left") + ") half";
    const char* place =
        layout.kind() == LayoutKind::Stacked ? (a ? "bottom" : "top") : (a ? "right" : "left");
    return std::string("lens ") + lensName(id) + "'s (" + place + ") circle";
}

}  // namespace

// Uses each frame's full-size pyramid level; lens A is fitted and checked before lens B, so a
// failure on A leaves B's report and circle as they were.
bool fitImageCircles(const Pyramid& pyramid, CalibrationResult& result, Circles& circles) {
    const FrameLayout& layout = pyramid.layout;
    std::vector<const GreyImage*> full;
    for (const auto& levels : pyramid.levels) full.push_back(&levels[0]);
    for (LensId id : {LensId::A, LensId::B}) {
        const LensSquare& square = id == LensId::A ? layout.a : layout.b;
        const double side = square.side;
        // The halves of a 2:1 frame are searched as they are; other squares,
        // which hug their circles, with room around them.
        const LensSquare searched =
            layout.isHalves() ? square
                              : squareAround(square.centerX(), square.centerY(), 0.625 * side + 16);
        ImageCircle found;
        std::string why;
        if (!findImageCircle(full, square, searched, found, why)) {
            result.status = CalibrationStatus::NoImageCircle;
            result.message = "no image circle in " + lensPlace(layout, id) + ": " + why +
                             "; a dual-fisheye frame shows each lens's picture as a lit circle "
                             "on a dark surround";
            return false;
        }
        CircleReport& r = id == LensId::A ? result.report.circleA : result.report.circleB;
        r = circleReport(found, square);
        // Each frame's own circle must agree with the pooled one: frames of
        // one camera show the same circles.
        double& spread =
            id == LensId::A ? result.report.circleSpreadA : result.report.circleSpreadB;
        spread = 0;
        // Per-frame fits run only with two or more frames; a lone frame is its own pooled fit.
        for (std::size_t k = 0; full.size() > 1 && k < full.size(); ++k) {
            ImageCircle own;
            const std::string where = lensPlace(layout, id) + " of frame " + std::to_string(k + 1);
            if (!findImageCircle({full[k]}, square, searched, own, why)) {
                result.status = CalibrationStatus::NoImageCircle;
                result.message = "no image circle in " + where + ": " + why;
                return false;
            }
            const double off =
                std::max(std::hypot(own.centerX - found.centerX, own.centerY - found.centerY),
                         std::abs(own.radius - found.radius));
            // spread keeps the worst offset so far and is recorded before the tolerance check.
            spread = std::max(spread, off);
            // At least 2 pixels, else 0.4 % of the side: side 1920 allows 7.68 pixels, side 400
            // allows 2.
            const double tolerance = std::max(kMinCircleAgreement, kCircleAgreement * side);
            if (off > tolerance) {
                char text[300];
                std::snprintf(text, sizeof text,
                              "the frames' image circles differ: the circle in %s is %.1f px "
                              "from the one all frames give (%.1f px allowed); calibrate on "
                              "frames of one camera at one size",
                              where.c_str(), off, tolerance);
                result.status = CalibrationStatus::BadFrames;
                result.message = text;
                return false;
            }
        }
        // Circles gets each lens's normalised centre and radius, relative to its own square.
        LensParams& p = id == LensId::A ? circles.a : circles.b;
        p.centerX = r.centerX;
        p.centerY = r.centerY;
        p.radius = r.radius;
    }
    return true;
}

}  // namespace bisphere::calibration
