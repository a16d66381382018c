#include "core/RemapGeometry.h"

#include <algorithm>
#include <cmath>

namespace Bisphere {

namespace {
constexpr double kPi = 3.14159265358979323846;
}

LensGrid::LensGrid(const std::vector<VertexData>& vertices, Vector2i size) {
    const std::size_t count = static_cast<std::size_t>(std::max(size.x, 0)) *
                              static_cast<std::size_t>(std::max(size.y, 0));
    if (size.x < 2 || size.y < 2 || vertices.size() < count) return;
    _cols = size.x;
    _rows = size.y;
    _u.resize(count);
    _v.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        _u[i] = vertices[i].texcoord.x;
        _v[i] = vertices[i].texcoord.y;
    }
}

void LensGrid::lookup(double s, double t, double& u, double& v) const {
    const double gx = std::clamp(s, 0.0, 1.0) * (_cols - 1);
    const double gy = std::clamp(t, 0.0, 1.0) * (_rows - 1);
    const int c = std::min(static_cast<int>(gx), _cols - 2);
    const int r = std::min(static_cast<int>(gy), _rows - 2);
    const double fx = gx - c, fy = gy - r;
    const std::size_t i00 = static_cast<std::size_t>(r) * _cols + c;
    const std::size_t i10 = i00 + 1, i01 = i00 + _cols, i11 = i01 + 1;
    // The strip's two triangles per cell: (c, r+1), (c, r), (c+1, r+1) holds
    // the points with fy >= fx; (c, r), (c+1, r+1), (c+1, r) the others.
    auto interpolate = [&](const std::vector<float>& p) {
        if (fy >= fx) return p[i00] + fx * (p[i11] - p[i01]) + fy * (p[i01] - p[i00]);
        return p[i00] + fx * (p[i10] - p[i00]) + fy * (p[i11] - p[i10]);
    };
    u = interpolate(_u);
    v = interpolate(_v);
}

MapPoint mapPoint(const Geometry& g, const LensGrid& lensA, const LensGrid& lensB, double x,
                  double y) {
    // The panel coordinate of the output point; upside-down mode draws the
    // panel mirrored, so the first row comes from its far end.
    const double s = (x + 0.5) / g.width;
    double t = (y + 0.5) / g.height;
    if (g.vflip) t = 1.0 - t;
    const double theta0 = kPi / 2 - kPi * t;
    const double phi0 = 2 * kPi * s;
    const double d[3] = {std::cos(theta0) * std::cos(phi0), std::sin(theta0),
                         std::cos(theta0) * std::sin(phi0)};
    double p[3];
    for (int k = 0; k < 3; ++k)
        p[k] = g.rotation[k][0] * d[0] + g.rotation[k][1] * d[1] + g.rotation[k][2] * d[2];
    const double theta = std::asin(std::clamp(p[1], -1.0, 1.0));
    double qs = std::atan2(p[2], p[0]) / (2 * kPi);
    if (qs < 0) qs += 1.0;
    if (qs >= 1.0) qs -= 1.0;
    const double qt = 0.5 - theta / kPi;

    MapPoint m;
    lensSource(g, lensA, Lens::A, qs, qt, m.xA, m.yA);
    lensSource(g, lensB, Lens::B, qs, qt, m.xB, m.yB);
    m.qs = qs;
    m.qt = qt;
    // The seam pass: lens A on the first half of the joined sphere, lens B on
    // the second, blended linearly across blendWidth around the middle.
    m.ramp = 0.5 + (qt - 0.5) / g.blendWidth;
    return m;
}

void lensSource(const Geometry& g, const LensGrid& grid, Lens lens, double qs, double qt, double& x,
                double& y) {
    double u = 0, v = 0;
    if (!grid.empty()) grid.lookup(qs, qt, u, v);
    if (!g.placed) {
        if (g.vflip) v = 1.0 - v;
        x = u * g.frameWidth - 0.5;
        y = v * g.frameHeight - 0.5;
        return;
    }
    const LensToFrame& f = lens == Lens::A ? g.lensA : g.lensB;
    x = f.x0 + f.xu * u;
    y = f.y0 + f.yv * v;
}

}  // namespace Bisphere
