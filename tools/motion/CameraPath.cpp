#include "CameraPath.h"

#include <algorithm>
#include <cmath>

namespace bisphere::motion {

namespace {

const Vec3 kUp{0, 1, 0};

// Accelerometer samples further than this share from standard gravity are
// the camera being moved, not gravity: they do not level it.
constexpr double kGravityTolerance = 0.2;

// Still periods for the gyroscope's bias: windows of this length whose rate
// varies by less than kStillSpread (rad/s, RMS) about a mean under kMaxBias.
constexpr double kStillWindow = 0.5;
constexpr double kStillSpread = 0.005;
constexpr double kMaxBias = 0.02;

Quat slerp(const Quat& a, const Quat& b, double t) {
    return a * fromRotationVector(t * rotationVector(conjugate(a) * b));
}

}  // namespace

OrientationTracker::OrientationTracker(const TrackerSettings& settings) : _settings(settings) {}

void OrientationTracker::advance(double time) {
    if (!_started) {
        _started = true;
        _time = time;
        return;
    }
    if (time <= _time) return;
    _q = normalized(_q * fromRotationVector((time - _time) * (_rate - _settings.gyroBias)));
    _time = time;
}

void OrientationTracker::addGyro(const VectorSample& sample) {
    advance(sample.time);
    _rate = sample.value;
}

void OrientationTracker::addAccel(const VectorSample& sample) {
    advance(sample.time);
    const double g = norm(sample.value);
    if (!(std::fabs(g - kGravity) < kGravityTolerance * kGravity)) return;
    // Where the measured up points in the world now, and the turn that would
    // bring it to the world's up: taken at once the first time, then a little
    // at a time.
    const Vec3 up = rotate(_q, (1.0 / g) * sample.value);
    const Quat level = between(up, kUp);
    if (!_gravity || !_lastAccel) {
        _q = normalized(level * _q);
    } else {
        const double dt = std::max(0.0, sample.time - *_lastAccel);
        const double k = std::min(1.0, dt / std::max(1e-6, _settings.gravitySeconds));
        _q = normalized(fromRotationVector(k * rotationVector(level)) * _q);
    }
    _gravity = true;
    _lastAccel = sample.time;
}

void OrientationTracker::addOrientation(const OrientationSample& sample) {
    _turns.push_back(sample);
}

Quat OrientationTracker::at(double time) {
    if (!_turns.empty()) {
        // Keep the last sample at or before `time`, and those after it.
        std::size_t before = 0;
        while (before + 1 < _turns.size() && _turns[before + 1].time <= time) ++before;
        _turns.erase(_turns.begin(), _turns.begin() + static_cast<long>(before));
        const OrientationSample& a = _turns.front();
        if (_turns.size() == 1 || time <= a.time) return a.value;
        const OrientationSample& b = _turns[1];
        const double span = b.time - a.time;
        return span > 0 ? slerp(a.value, b.value, (time - a.time) / span) : b.value;
    }
    advance(time);
    return _q;
}

Vec3 estimateGyroBias(const std::vector<VectorSample>& gyro) {
    Vec3 sum;
    double count = 0;
    std::size_t begin = 0;
    while (begin < gyro.size()) {
        std::size_t end = begin;
        while (end < gyro.size() && gyro[end].time < gyro[begin].time + kStillWindow) ++end;
        const double n = static_cast<double>(end - begin);
        if (end == gyro.size() && gyro.back().time - gyro[begin].time < kStillWindow / 2) break;
        Vec3 mean;
        for (std::size_t i = begin; i < end; ++i) mean = mean + gyro[i].value;
        mean = (1.0 / n) * mean;
        double spread = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const Vec3 d = gyro[i].value - mean;
            spread += dot(d, d);
        }
        if (n >= 4 && std::sqrt(spread / n) < kStillSpread && norm(mean) < kMaxBias) {
            sum = sum + n * mean;
            count += n;
        }
        // Half-overlapping windows.
        std::size_t next = begin;
        while (next < end && gyro[next].time < gyro[begin].time + kStillWindow / 2) ++next;
        begin = std::max(next, begin + 1);
    }
    return count > 0 ? (1.0 / count) * sum : Vec3{};
}

CameraPath cameraPath(const MotionSamples& samples, const std::vector<double>& frameTimes) {
    TrackerSettings settings;
    settings.gyroBias = estimateGyroBias(samples.gyro);
    OrientationTracker tracker(settings);
    CameraPath path;
    std::size_t g = 0, a = 0, o = 0;
    for (double t : frameTimes) {
        // The gyroscope and accelerometer samples up to the frame, in time
        // order across the two kinds.
        for (;;) {
            const double tg = g < samples.gyro.size() ? samples.gyro[g].time : INFINITY;
            const double ta = a < samples.accel.size() ? samples.accel[a].time : INFINITY;
            if (!(std::min(tg, ta) <= t)) break;
            if (tg <= ta)
                tracker.addGyro(samples.gyro[g++]);
            else
                tracker.addAccel(samples.accel[a++]);
        }
        // The orientation samples up to it and the first after it, to
        // interpolate between.
        const std::vector<OrientationSample>& turns = samples.orientation;
        while (o < turns.size() && (turns[o].time <= t || o == 0 || turns[o - 1].time <= t))
            tracker.addOrientation(turns[o++]);
        path.times.push_back(t);
        path.orientations.push_back(tracker.at(t));
    }
    path.gravity = tracker.hasGravity() && samples.orientation.empty();
    return path;
}

LiveStabilizer::LiveStabilizer(const SteadySettings& settings, bool gravity)
    : _settings(settings), _gravity(gravity) {}

SteadyFrame LiveStabilizer::next(double time, const Quat& camera) {
    Quat raw = camera;
    Quat user = fromYawPitchRoll(_settings.user);
    if (_settings.horizonLock) {
        user = yawRotation(_settings.user.yaw);
        if (!_started) _first = camera;
        if (!_gravity)
            raw = normalized(fromYawPitchRoll({0, _settings.user.pitch, _settings.user.roll}) *
                             conjugate(_first) * camera);
    }
    // A critically damped tracking filter of natural period smoothSeconds.
    const double dt = _started ? std::max(1e-6, time - _time) : 0;
    const double x = dt / std::max(1e-3, _settings.smoothSeconds);
    const double alpha = std::min(1.0, 2 * x), beta = std::min(1.0, x * x);
    if (_settings.horizonLock) {
        double yaw = yawPitchRoll(raw).yaw;
        if (!_started) {
            _yaw = _lastYaw = yaw;
        } else {
            yaw = _lastYaw + std::remainder(yaw - _lastYaw, 360.0);
            _lastYaw = yaw;
            const double predicted = _yaw + _yawRate * dt;
            const double error = yaw - predicted;
            _yaw = predicted + alpha * error;
            _yawRate += beta * error / dt;
        }
        _smooth = yawRotation(_yaw);
    } else if (!_started) {
        _smooth = raw;
    } else {
        const Quat predicted = normalized(_smooth * fromRotationVector(dt * _rate));
        const Vec3 error = rotationVector(conjugate(predicted) * raw);
        _smooth = normalized(predicted * fromRotationVector(alpha * error));
        _rate = _rate + (beta / dt) * error;
    }
    _started = true;
    _time = time;
    return {time, raw, _smooth, normalized(user * conjugate(_smooth) * raw)};
}

}  // namespace bisphere::motion
