#include "SteadyPath.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "L1Path.h"

namespace bisphere::motion {

namespace {

// The Gaussian window reaches this many time constants each way.
constexpr double kWindowSigmas = 3.0;

// The value at offset 0 of the straight line fitted, with Gaussian weights of
// width `sigma`, to values(j) at offsets tau(j), j in [first, last].
template <typename Value, typename Tau, typename Values>
Value localLine(int first, int last, double sigma, Tau tau, Values values) {
    double s0 = 0, s1 = 0, s2 = 0;
    Value t0{}, t1{};
    for (int j = first; j <= last; ++j) {
        const double d = tau(j);
        const double w = std::exp(-d * d / (2 * sigma * sigma));
        const Value v = values(j);
        s0 += w;
        s1 += w * d;
        s2 += w * d * d;
        t0 = t0 + w * v;
        t1 = t1 + (w * d) * v;
    }
    const double det = s0 * s2 - s1 * s1;
    if (det <= 1e-12 * s0 * s0 * (1 + s2)) return (1.0 / s0) * t0;
    return (1.0 / det) * ((s2 * t0) + (-s1 * t1));
}

// Headings (degrees), unwrapped so that they change by less than half a turn
// from one frame to the next.
std::vector<double> headings(const std::vector<Quat>& orientations) {
    std::vector<double> h;
    for (const Quat& q : orientations) {
        double yaw = yawPitchRoll(q).yaw;
        if (!h.empty()) yaw = h.back() + std::remainder(yaw - h.back(), 360.0);
        h.push_back(yaw);
    }
    return h;
}

// The rotation vector of q (radians) that is nearest `near` among those that
// give the same rotation (the angle taken modulo a whole turn), so that a
// turn of more than half a circle goes on growing.
Vec3 unwrapped(const Quat& q, Vec3 near) {
    const Vec3 r = rotationVector(q);
    const double angle = norm(r);
    Vec3 axis;
    if (angle > 1e-12)
        axis = (1.0 / angle) * r;
    else if (norm(near) > 1e-12)
        axis = (1.0 / norm(near)) * near;
    else
        return r;
    const double turns = std::round((dot(near, axis) - angle) / (2 * kPi));
    return (angle + 2 * kPi * turns) * axis;
}

// The median spacing of the frame times, seconds.
double frameSpacing(const std::vector<double>& t) {
    std::vector<double> d;
    for (std::size_t i = 1; i < t.size(); ++i) d.push_back(t[i] - t[i - 1]);
    if (d.empty()) return 1;
    std::nth_element(d.begin(), d.begin() + static_cast<long>(d.size() / 2), d.end());
    const double mid = d[d.size() / 2];
    return mid > 0 ? mid : 1;
}

}  // namespace

std::vector<SteadyFrame> steadyPath(const CameraPath& path, const SteadySettings& s) {
    const std::size_t n = path.orientations.size();
    std::vector<SteadyFrame> frames(n);
    if (n == 0) return frames;
    // The orientations the steadying works on, and the user's turn after it.
    std::vector<Quat> raw = path.orientations;
    Quat user = fromYawPitchRoll(s.user);
    if (s.horizonLock) {
        user = yawRotation(s.user.yaw);
        if (!path.gravity) {
            // Level is where the user's pitch and roll put the first frame.
            const Quat level = fromYawPitchRoll({0, s.user.pitch, s.user.roll}) *
                               conjugate(path.orientations.front());
            for (Quat& q : raw) q = normalized(level * q);
        }
    }
    const double sigma = std::max(1e-3, s.smoothSeconds);
    const double frameTime = frameSpacing(path.times);
    const std::vector<double>& t = path.times;
    const std::vector<double> heading = s.horizonLock ? headings(raw) : std::vector<double>{};
    // The local line at each frame: the fallback, and the reference the
    // shake's width is measured from.
    std::vector<Quat> local(n);
    int first = 0, last = 0;
    for (std::size_t i = 0; i < n; ++i) {
        while (t[static_cast<std::size_t>(first)] < t[i] - kWindowSigmas * sigma) ++first;
        while (last + 1 < static_cast<int>(n) &&
               t[static_cast<std::size_t>(last) + 1] <= t[i] + kWindowSigmas * sigma)
            ++last;
        auto tau = [&](int j) { return t[static_cast<std::size_t>(j)] - t[i]; };
        if (s.horizonLock) {
            const double yaw = localLine<double>(first, last, sigma, tau, [&](int j) {
                return heading[static_cast<std::size_t>(j)];
            });
            local[i] = yawRotation(yaw);
        } else {
            const Quat inverse = conjugate(raw[i]);
            const Vec3 offset = localLine<Vec3>(first, last, sigma, tau, [&](int j) {
                return rotationVector(inverse * raw[static_cast<std::size_t>(j)]);
            });
            local[i] = normalized(raw[i] * fromRotationVector(offset));
        }
    }
    // The steadied path: in degrees of heading, or per axis of the turn from
    // the first frame (degrees, unwrapped).
    std::vector<Quat> smooth = local;
    const double perFrame = sigma / frameTime;
    if (s.horizonLock) {
        std::vector<double> reference(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double yaw = yawPitchRoll(local[i]).yaw;
            reference[i] = heading[i] + std::remainder(yaw - heading[i], 360.0);
        }
        if (const auto steady = l1Path(heading, reference, perFrame))
            for (std::size_t i = 0; i < n; ++i) smooth[i] = yawRotation((*steady)[i]);
    } else {
        const Quat origin = conjugate(raw.front());
        std::vector<double> axes[3], references[3];
        Vec3 u, v;
        for (std::size_t i = 0; i < n; ++i) {
            u = unwrapped(origin * raw[i], u);
            v = unwrapped(origin * local[i], u);
            const double a[3] = {u.x, u.y, u.z}, b[3] = {v.x, v.y, v.z};
            for (int k = 0; k < 3; ++k) {
                axes[k].push_back(a[k] * 180 / kPi);
                references[k].push_back(b[k] * 180 / kPi);
            }
        }
        std::optional<std::vector<double>> steady[3];
        bool solved = true;
        for (int k = 0; k < 3 && solved; ++k) {
            steady[k] = l1Path(axes[k], references[k], perFrame);
            solved = steady[k].has_value();
        }
        if (solved)
            for (std::size_t i = 0; i < n; ++i) {
                const Vec3 w{(*steady[0])[i], (*steady[1])[i], (*steady[2])[i]};
                smooth[i] = normalized(raw.front() * fromRotationVector((kPi / 180) * w));
            }
    }
    for (std::size_t i = 0; i < n; ++i)
        frames[i] = {t[i], raw[i], smooth[i], normalized(user * conjugate(smooth[i]) * raw[i])};
    return frames;
}

}  // namespace bisphere::motion
