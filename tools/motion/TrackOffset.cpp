/*
 * Estimates how far a motion track's sample times run behind the video frames by comparing the
 * frame-to-frame turns seen in the picture with the turns the track's samples give at shifted
 * times. trackLag first measures how fast the picture turns and gives up early when it barely
 * turns. Otherwise it tries lags on a 2 ms grid and refines the best one with a parabola.
 * withoutLag shifts every sample back by a lag once it is known.
 */
#include "TrackOffset.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace bisphere::motion {

namespace {

// The turns from each frame to the next, in the camera's frame (radians).
std::vector<Vec3> turns(const std::vector<Quat>& orientations) {
    std::vector<Vec3> d;
    // n orientations give n - 1 turns, each the relative rotation expressed in the earlier frame's
    // camera frame.
    for (std::size_t i = 1; i < orientations.size(); ++i)
        d.push_back(rotationVector(conjugate(orientations[i - 1]) * orientations[i]));
    return d;
}

// The samples within [from, to].
MotionSamples within(const MotionSamples& s, double from, double to) {
    MotionSamples out;
    auto keep = [&](const auto& in, auto& into) {
        for (const auto& x : in)
            if (x.time >= from && x.time <= to) into.push_back(x);
    };
    keep(s.gyro, out.gyro);
    keep(s.accel, out.accel);
    keep(s.orientation, out.orientation);
    return out;
}

}  // namespace

MotionSamples withoutLag(const MotionSamples& samples, double lag) {
    MotionSamples out = samples;
    for (auto& x : out.gyro) x.time -= lag;
    for (auto& x : out.accel) x.time -= lag;
    for (auto& x : out.orientation) x.time -= lag;
    return out;
}

std::optional<TrackLag> trackLag(const MotionSamples& samples, const CameraPath& seen,
                                 double most) {
    const std::vector<double>& t = seen.times;
    if (t.size() < 3) return std::nullopt;
    const std::vector<Vec3> picture = turns(seen.orientations);
    double energy = 0;
    for (const Vec3& d : picture) energy += dot(d, d);
    const double span = t.back() - t.front();
    // RMS turn per frame in degrees, times frames per second: an RMS of 0.1 degree per turn at 30
    // turns a second gives 3 degrees per second.
    const double rate =
        span > 0 ? degrees(std::sqrt(energy / picture.size())) * (picture.size() / span) : 0;
    TrackLag found;
    found.rate = rate;
    // Seconds stays 0 and unexplained stays 1, so trusted() is false.
    if (!(energy > 0) || rate < TrackLag::kLeastRate) return found;
    // A second of margin beyond the largest lag keeps the samples needed at the shifted ends.
    const MotionSamples near = within(samples, t.front() - most - 1, t.back() + most + 1);
    // What the track leaves unexplained at `lag`.
    auto unexplained = [&](double lag) {
        std::vector<double> at(t);
        for (double& x : at) x += lag;
        const std::vector<Vec3> track = turns(cameraPath(near, at).orientations);
        double sum = 0;
        for (std::size_t i = 0; i < picture.size(); ++i) {
            const Vec3 e = picture[i] - track[i];
            sum += dot(e, e);
        }
        return sum / energy;
    };
    // Every 2 ms, then a parabola through the best and its neighbours.
    constexpr double kStep = 0.002;
    const int steps = static_cast<int>(std::ceil(most / kStep));
    std::vector<double> cost;
    // With most = 0.5 this is 250 steps each way, 501 lags.
    for (int k = -steps; k <= steps; ++k) cost.push_back(unexplained(k * kStep));
    const std::size_t best =
        static_cast<std::size_t>(std::min_element(cost.begin(), cost.end()) - cost.begin());
    double lag = (static_cast<double>(best) - steps) * kStep;
    if (best > 0 && best + 1 < cost.size()) {
        const double a = cost[best - 1], b = cost[best], c = cost[best + 1];
        const double curve = a - 2 * b + c;
        // Vertex of the parabola, clamped to half a step: a = 0.3, b = 0.1, c = 0.2 gives curve
        // 0.3 and an offset of 0.167 step, about +0.33 ms.
        if (curve > 0) lag += kStep * std::clamp(0.5 * (a - c) / curve, -0.5, 0.5);
    }
    found.seconds = lag;
    found.unexplained = unexplained(lag);
    return found;
}

}  // namespace bisphere::motion
