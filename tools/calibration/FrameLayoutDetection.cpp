// Finding both image circles anywhere in a frame. On a copy at most 320 pixels
// a side, every point of the rim (lit on one side, as dark as the surround on
// the other) votes for the centres along its inward normal; the two strongest
// centres apart from each other, each with the radius its rim points agree on,
// are then measured at full size by findImageCircle (ImageCircle.h).
#include "FrameLayoutDetection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "ImageCircle.h"
#include "prepare/ColorMatch.h"

namespace bisphere {

namespace {

constexpr int kMinSide = 64, kMaxSide = 8192;
constexpr int kCoarseSide = 320;

struct RimPoint {
    double x, y;    // position, coarse pixels
    double ux, uy;  // unit normal towards the lit side
};

struct Estimate {
    double cx = 0, cy = 0, r = 0;
    int support = 0;  // rim points on it
    int octants = 0;  // eighths of the circle holding two of them or more
};

float percentile(std::vector<float> v, double q) {
    const auto at = v.begin() + static_cast<std::ptrdiff_t>(q * (v.size() - 1));
    std::nth_element(v.begin(), at, v.end());
    return *at;
}

// The brightest value of each pixel over the frames (the surround is dark in
// all of them, the picture lit in most), halved `halvings` times.
GreyImage brightest(const std::vector<const GreyImage*>& frames, int halvings) {
    GreyImage out;
    for (const GreyImage* frame : frames) {
        GreyImage g = halvings > 0 ? halved(*frame) : *frame;
        for (int k = 1; k < halvings; ++k) g = halved(g);
        if (out.values.empty()) {
            out = std::move(g);
        } else {
            for (std::size_t i = 0; i < out.values.size(); ++i)
                out.values[i] = std::max(out.values[i], g.values[i]);
        }
    }
    return out;
}

// Points where a lit picture meets a surround as dark as the frame's darkest
// part.
std::vector<RimPoint> rimPoints(const GreyImage& g, float dark, float lit) {
    std::vector<RimPoint> points;
    for (int y = 1; y + 1 < g.height; ++y) {
        for (int x = 1; x + 1 < g.width; ++x) {
            const float gx = g.at(x + 1, y - 1) + 2 * g.at(x + 1, y) + g.at(x + 1, y + 1) -
                             g.at(x - 1, y - 1) - 2 * g.at(x - 1, y) - g.at(x - 1, y + 1);
            const float gy = g.at(x - 1, y + 1) + 2 * g.at(x, y + 1) + g.at(x + 1, y + 1) -
                             g.at(x - 1, y - 1) - 2 * g.at(x, y - 1) - g.at(x + 1, y - 1);
            const double magnitude = std::hypot(gx, gy);
            if (magnitude < 4 * (lit - dark) / 3) continue;
            const double ux = gx / magnitude, uy = gy / magnitude;
            const double px = x + 0.5, py = y + 0.5;
            // The surround is dark for a while, not a thin shadow.
            if (g.sample(px - 1.5 * ux, py - 1.5 * uy) > dark ||
                g.sample(px - 3 * ux, py - 3 * uy) > dark ||
                g.sample(px + 1.5 * ux, py + 1.5 * uy) < lit)
                continue;
            points.push_back({px, py, ux, uy});
        }
    }
    return points;
}

// Votes of every rim point for the centres between rMin and rMax along its
// normal, on a grid reaching `margin` pixels past each edge of the frame,
// smoothed over 3 x 3 cells.
struct Votes {
    int width = 0, height = 0, margin = 0;
    std::vector<float> count;
    float at(int i, int j) const { return count[static_cast<std::size_t>(j) * width + i]; }
};

Votes vote(const std::vector<RimPoint>& points, int frameWidth, int frameHeight, double rMin,
           double rMax) {
    Votes v;
    v.margin = std::max(frameWidth, frameHeight) / 4;
    v.width = frameWidth + 2 * v.margin;
    v.height = frameHeight + 2 * v.margin;
    std::vector<float> raw(static_cast<std::size_t>(v.width) * v.height, 0.0f);
    for (const RimPoint& p : points) {
        for (double t = rMin; t <= rMax; t += 1.0) {
            const int i = static_cast<int>(std::floor(p.x + t * p.ux)) + v.margin;
            const int j = static_cast<int>(std::floor(p.y + t * p.uy)) + v.margin;
            if (i < 0 || j < 0 || i >= v.width || j >= v.height) break;
            raw[static_cast<std::size_t>(j) * v.width + i] += 1;
        }
    }
    v.count.assign(raw.size(), 0.0f);
    for (int j = 1; j + 1 < v.height; ++j)
        for (int i = 1; i + 1 < v.width; ++i) {
            float sum = 0;
            for (int dj = -1; dj <= 1; ++dj)
                for (int di = -1; di <= 1; ++di)
                    sum += raw[static_cast<std::size_t>(j + dj) * v.width + i + di];
            v.count[static_cast<std::size_t>(j) * v.width + i] = sum;
        }
    return v;
}

// The radius the rim points whose normals pass the centre agree on.
Estimate radiusAround(const std::vector<RimPoint>& points, double cx, double cy, double rMin,
                      double rMax) {
    const int bins = static_cast<int>(rMax) + 2;
    std::vector<double> histogram(static_cast<std::size_t>(bins), 0.0);
    std::vector<double> along(points.size(), -1.0);
    for (std::size_t k = 0; k < points.size(); ++k) {
        const RimPoint& p = points[k];
        const double dx = cx - p.x, dy = cy - p.y;
        const double a = dx * p.ux + dy * p.uy;
        const double off = std::abs(dx * p.uy - dy * p.ux);
        if (a < rMin || a > rMax || off > 1.5 + 0.02 * a) continue;
        along[k] = a;
        histogram[static_cast<std::size_t>(a)] += 1;
    }
    int best = 0;
    double bestCount = 0;
    for (int b = 1; b + 1 < bins; ++b) {
        const double c = histogram[b - 1] + 2 * histogram[b] + histogram[b + 1];
        if (c > bestCount) {
            bestCount = c;
            best = b;
        }
    }
    Estimate e{cx, cy, 0, 0, 0};
    double sum = 0;
    int perOctant[8] = {};
    for (std::size_t k = 0; k < points.size(); ++k) {
        const double a = along[k];
        if (a < 0 || std::abs(a - (best + 0.5)) > 2.5) continue;
        sum += a;
        ++e.support;
        const double angle = std::atan2(points[k].y - cy, points[k].x - cx) + 3.14159265358979;
        ++perOctant[std::min(7, static_cast<int>(angle / (2 * 3.14159265358979) * 8))];
    }
    e.r = e.support > 0 ? sum / e.support : 0;
    e.octants = static_cast<int>(
        std::count_if(std::begin(perOctant), std::end(perOctant), [](int n) { return n >= 2; }));
    return e;
}

// The centre within `reach` pixels of (cx, cy) that the most rim points
// agree on, with its radius.
Estimate bestAround(const std::vector<RimPoint>& points, double cx, double cy, double reach,
                    double rMin, double rMax) {
    Estimate best = radiusAround(points, cx, cy, rMin, rMax);
    const int steps = static_cast<int>(reach);
    for (int j = -steps; j <= steps; ++j)
        for (int i = -steps; i <= steps; ++i) {
            const Estimate e = radiusAround(points, cx + i, cy + j, rMin, rMax);
            if (e.support > best.support) best = e;
        }
    return best;
}

// The strongest centre at least `apart` pixels from (x, y) (none: any).
bool strongestCentre(const Votes& v, double x, double y, double apart, double& cx, double& cy) {
    float best = 0;
    for (int j = 0; j < v.height; ++j)
        for (int i = 0; i < v.width; ++i) {
            const double px = i - v.margin + 0.5, py = j - v.margin + 0.5;
            if (apart > 0 && std::hypot(px - x, py - y) < apart) continue;
            if (v.at(i, j) > best) {
                best = v.at(i, j);
                cx = px;
                cy = py;
            }
        }
    return best > 0;
}

// Enough of the rim to stand on: a sixth of the circle and a dozen points at
// least, over three eighths of it or more.
bool supported(const Estimate& e) {
    return e.r >= 4 && e.support >= std::max(12.0, 2 * 3.14159265358979 * e.r / 6) &&
           e.octants >= 3;
}

}  // namespace

bool detectFrameLayout(const std::vector<const GreyImage*>& frames, FrameLayout& layout,
                       std::string& why) {
    if (frames.empty()) {
        why = "no frames";
        return false;
    }
    const int width = frames.front()->width, height = frames.front()->height;
    for (const GreyImage* f : frames)
        if (f->width != width || f->height != height) {
            why = "the frames differ in size";
            return false;
        }
    if (std::min(width, height) < kMinSide || std::max(width, height) > kMaxSide) {
        why = "frames must be " + std::to_string(kMinSide) + " to " + std::to_string(kMaxSide) +
              " pixels a side";
        return false;
    }
    int halvings = 0;
    while (std::max(width, height) >> halvings > kCoarseSide) ++halvings;
    const double scale = 1 << halvings;
    const GreyImage g = brightest(frames, halvings);

    const float black = percentile(g.values, 0.02), bright = percentile(g.values, 0.98);
    const float contrast = bright - black;
    if (contrast < 20) {
        why = "no lit picture";
        return false;
    }
    const float dark = black + std::max(4.0f, 0.08f * contrast);
    const float lit = dark + std::max(8.0f, 0.1f * contrast);
    const std::vector<RimPoint> points = rimPoints(g, dark, lit);
    const double rMin = 4, rMax = 0.75 * std::max(g.width, g.height);
    const Votes votes = vote(points, g.width, g.height, rMin, rMax);

    Estimate found[2];
    double cx = 0, cy = 0;
    // The vote's peak may lie a few pixels off where scene edges crowd it.
    constexpr double kReach = 6;
    if (!strongestCentre(votes, 0, 0, 0, cx, cy) ||
        !supported(found[0] = bestAround(points, cx, cy, kReach, rMin, rMax))) {
        why = "no image circle on a dark surround";
        return false;
    }
    if (!strongestCentre(votes, found[0].cx, found[0].cy, 0.9 * found[0].r, cx, cy) ||
        !supported(found[1] = bestAround(points, cx, cy, kReach, rMin, rMax))) {
        why = "only one image circle";
        return false;
    }

    // Measured at full size, each in a square a little larger than its own.
    ImageCircle circles[2];
    for (int k = 0; k < 2; ++k) {
        const Estimate& e = found[k];
        const double x = e.cx * scale, y = e.cy * scale, r = e.r * scale;
        std::string reason;
        if (!findImageCircle(frames, squareAround(x, y, r), squareAround(x, y, 1.25 * r + 16),
                             circles[k], reason)) {
            char text[200];
            std::snprintf(text, sizeof text, "%sno image circle near (%.0f, %.0f): %s",
                          k == 1 ? "only one image circle; " : "", x, y, reason.c_str());
            why = text;
            return false;
        }
    }
    const ImageCircle& first = circles[0];
    const ImageCircle& second = circles[1];
    const double across = second.centerX - first.centerX, down = second.centerY - first.centerY;
    const bool secondIsB =
        std::abs(across) >= std::abs(down) ? across < 0 : down < 0;  // left, or above
    const ImageCircle& b = secondIsB ? second : first;
    const ImageCircle& a = secondIsB ? first : second;
    layout.width = width;
    layout.height = height;
    layout.a = squareAround(a.centerX, a.centerY, a.radius);
    layout.b = squareAround(b.centerX, b.centerY, b.radius);
    return true;
}

FrameLayout circleLayout(const FrameLayout& layout, const LensParams& a, const LensParams& b) {
    auto around = [](const LensSquare& s, const LensParams& p) {
        return squareAround(s.left + p.centerX * s.side, s.top + p.centerY * s.side,
                            p.radius * s.side);
    };
    FrameLayout out = layout;
    out.a = around(layout.a, a);
    out.b = around(layout.b, b);
    return out;
}

Image frameInHalves(const Image& frame, const FrameLayout& layout, int height) {
    Image out(2 * height, height);
    auto value = [&](int x, int y, int k) -> double {
        if (x < 0 || y < 0 || x >= frame.width || y >= frame.height) return 0;
        return frame.rgb[(static_cast<std::size_t>(y) * frame.width + x) * 3 + k];
    };
    for (int half = 0; half < 2; ++half) {
        const LensSquare& square = half == 0 ? layout.b : layout.a;
        const double step = square.side / height;
        for (int j = 0; j < height; ++j) {
            const double fy = square.top + (j + 0.5) * step - 0.5;
            const int y0 = static_cast<int>(std::floor(fy));
            const double ay = fy - y0;
            for (int i = 0; i < height; ++i) {
                const double fx = square.left + (i + 0.5) * step - 0.5;
                const int x0 = static_cast<int>(std::floor(fx));
                const double ax = fx - x0;
                std::uint8_t* p = out.pixel(half * height + i, j);
                for (int k = 0; k < 3; ++k) {
                    const double top =
                        value(x0, y0, k) + ax * (value(x0 + 1, y0, k) - value(x0, y0, k));
                    const double bottom = value(x0, y0 + 1, k) +
                                          ax * (value(x0 + 1, y0 + 1, k) - value(x0, y0 + 1, k));
                    p[k] = static_cast<std::uint8_t>(std::lround(top + ay * (bottom - top)));
                }
            }
        }
    }
    return out;
}

std::optional<double> measureLayoutFalloff(const std::vector<Image>& frames,
                                           const FrameLayout& layout, const LensParams& a,
                                           const LensParams& b, int maxHeight) {
    if (layout.isHalves()) return measureFalloff(frames, a, b);
    const int height = static_cast<int>(
        std::lround(std::min(double(maxHeight), std::max(layout.a.side, layout.b.side))));
    std::vector<Image> redrawn;
    for (const Image& frame : frames) redrawn.push_back(frameInHalves(frame, layout, height));
    return measureFalloff(redrawn, a, b);
}

}  // namespace bisphere
