#include "Rotation.h"

#include <algorithm>

namespace bisphere::motion {

Quat operator*(const Quat& a, const Quat& b) {
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
            a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

Quat conjugate(const Quat& q) {
    return {q.w, -q.x, -q.y, -q.z};
}

Quat normalized(const Quat& q) {
    const double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    if (!(n > 0)) return {};
    return {q.w / n, q.x / n, q.y / n, q.z / n};
}

Vec3 rotate(const Quat& q, Vec3 v) {
    const Quat p = q * Quat{0, v.x, v.y, v.z} * conjugate(q);
    return {p.x, p.y, p.z};
}

Quat fromRotationVector(Vec3 v) {
    const double angle = norm(v);
    if (angle < 1e-12) return normalized({1, v.x / 2, v.y / 2, v.z / 2});
    const double s = std::sin(angle / 2) / angle;
    return {std::cos(angle / 2), s * v.x, s * v.y, s * v.z};
}

Vec3 rotationVector(const Quat& q0) {
    Quat q = normalized(q0);
    if (q.w < 0) q = {-q.w, -q.x, -q.y, -q.z};
    const double s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    if (s < 1e-12) return {2 * q.x, 2 * q.y, 2 * q.z};
    const double angle = 2 * std::atan2(s, q.w);
    return (angle / s) * Vec3{q.x, q.y, q.z};
}

double angleDegrees(const Quat& q) {
    return degrees(norm(rotationVector(q)));
}

Quat between(Vec3 a, Vec3 b) {
    const Vec3 axis = cross(a, b);
    const double s = norm(axis), c = dot(a, b);
    if (s < 1e-12) {
        if (c > 0) return {};
        // Half a turn about any axis square to a.
        Vec3 other = std::fabs(a.x) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
        return fromRotationVector(kPi * bisphere::normalized(cross(a, other)));
    }
    return fromRotationVector((std::atan2(s, c) / s) * axis);
}

namespace {

// The three turns of core/Orientation: the yaw turns the forward axis (-x)
// towards the right (-z), about -y; the pitch turns it up, about -z; the roll
// turns the up axis towards the right, about -x.
const Vec3 kYawAxis{0, -1, 0}, kPitchAxis{0, 0, -1}, kRollAxis{-1, 0, 0};

}  // namespace

Quat yawRotation(double yawDegrees) {
    return fromRotationVector(radians(yawDegrees) * kYawAxis);
}

Quat fromYawPitchRoll(const YawPitchRoll& a) {
    return yawRotation(a.yaw) * fromRotationVector(radians(a.pitch) * kPitchAxis) *
           fromRotationVector(radians(a.roll) * kRollAxis);
}

YawPitchRoll yawPitchRoll(const Quat& q) {
    // The forward axis after the turn: (-cos p cos y, sin p, -cos p sin y).
    const Vec3 f = rotate(q, {-1, 0, 0});
    YawPitchRoll a;
    a.pitch = degrees(std::asin(std::clamp(f.y, -1.0, 1.0)));
    a.yaw = degrees(std::atan2(-f.z, -f.x));
    // What is left once yaw and pitch are undone is the roll: it takes the up
    // axis to (0, cos r, -sin r).
    const Quat yp = yawRotation(a.yaw) * fromRotationVector(radians(a.pitch) * kPitchAxis);
    const Vec3 up = rotate(conjugate(yp) * q, {0, 1, 0});
    a.roll = degrees(std::atan2(-up.z, up.y));
    return a;
}

Vec3 fromCameraAxes(Vec3 v) {
    // right -> -z, up -> y, back -> +x.
    return {v.z, v.y, -v.x};
}

Vec3 toCameraAxes(Vec3 v) {
    return {-v.z, v.y, v.x};
}

}  // namespace bisphere::motion
