// Rotations as unit quaternions, in the stitcher's panorama frame (lens/Sphere.h:
// y up, the panorama's centre along -x, turning right moves towards -z), and
// their yaw, pitch and roll as Blender::setOrientation takes them.
#pragma once

#include "lens/Sphere.h"

namespace bisphere::motion {

inline Vec3 operator-(Vec3 a, Vec3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vec3 cross(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double norm(Vec3 a) {
    return std::sqrt(dot(a, a));
}

// A rotation: w + xi + yj + zk, of unit length.
struct Quat {
    double w = 1, x = 0, y = 0, z = 0;
};

Quat operator*(const Quat& a, const Quat& b);
Quat conjugate(const Quat& q);
Quat normalized(const Quat& q);
// The vector turned by q.
Vec3 rotate(const Quat& q, Vec3 v);

// The rotation by |v| radians about v (the identity for a zero vector), and
// back: the rotation vector of q, of length at most pi.
Quat fromRotationVector(Vec3 v);
Vec3 rotationVector(const Quat& q);
// The angle of q in degrees, 0 to 180.
double angleDegrees(const Quat& q);
// The rotation that turns a onto b (unit vectors) by the shortest way.
Quat between(Vec3 a, Vec3 b);

// How the camera was turned, in degrees, as Blender::setOrientation takes it:
// roll about its forward axis, then pitch, then yaw about the vertical. The
// camera-to-world rotation.
struct YawPitchRoll {
    double yaw = 0, pitch = 0, roll = 0;
};
Quat fromYawPitchRoll(const YawPitchRoll& a);
YawPitchRoll yawPitchRoll(const Quat& q);
// The rotation about the vertical by `yawDegrees` (the camera's front to the
// right).
Quat yawRotation(double yawDegrees);

// A camera's own axes, as motion sensors report them (x right, y up, z out of
// the back, the camera looking along -z), in the panorama frame.
Vec3 fromCameraAxes(Vec3 v);
Vec3 toCameraAxes(Vec3 v);

}  // namespace bisphere::motion
