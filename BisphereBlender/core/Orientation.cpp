#include "core/Orientation.h"

#include <cmath>

namespace Bisphere {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Directions of the level camera in the panorama's frame (y up; the
// panorama's centre looks along -x; turning right moves towards -z).
constexpr double kForward[3] = {-1, 0, 0};
constexpr double kUp[3] = {0, 1, 0};
constexpr double kRight[3] = {0, 0, -1};

// Turns `a` towards `b` (orthonormal) by `degrees`, leaving their normal fixed:
// I + sin t (b a' - a b') + (cos t - 1)(a a' + b b').
Rotation turn(const double a[3], const double b[3], double degrees) {
    const double t = degrees * kPi / 180.0;
    const double s = std::sin(t), c = std::cos(t) - 1.0;
    Rotation r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r.m[i][j] += s * (b[i] * a[j] - a[i] * b[j]) + c * (a[i] * a[j] + b[i] * b[j]);
    return r;
}

Rotation product(const Rotation& x, const Rotation& y) {
    Rotation r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            r.m[i][j] = 0;
            for (int k = 0; k < 3; ++k) r.m[i][j] += x.m[i][k] * y.m[k][j];
        }
    return r;
}

Rotation transposed(const Rotation& x) {
    Rotation r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = x.m[j][i];
    return r;
}

}  // namespace

Rotation cameraOrientation(double yawDegrees, double pitchDegrees, double rollDegrees) {
    return product(turn(kForward, kRight, yawDegrees),
                   product(turn(kForward, kUp, pitchDegrees), turn(kUp, kRight, rollDegrees)));
}

Matrix3x3 fixedTilt() {
    return Matrix3x3::rotateRoll(-1.5707964f);
}

Rotation glTilt() {
    const Matrix3x3 tilt = fixedTilt();
    Rotation r;
    for (int i = 0; i < 3; ++i) {
        r.m[i][0] = tilt.rows[i].x;
        r.m[i][1] = tilt.rows[i].y;
        r.m[i][2] = tilt.rows[i].z;
    }
    return r;
}

Rotation joinedFromPanorama(const Rotation& orientation) {
    return product(glTilt(), transposed(orientation));
}

Matrix3x3 tiltFor(double yawDegrees, double pitchDegrees, double rollDegrees) {
    if (yawDegrees == 0 && pitchDegrees == 0 && rollDegrees == 0) return fixedTilt();
    const Rotation r = joinedFromPanorama(cameraOrientation(yawDegrees, pitchDegrees, rollDegrees));
    auto f = [](double v) { return static_cast<float>(v); };
    return Matrix3x3(f(r.m[0][0]), f(r.m[0][1]), f(r.m[0][2]), f(r.m[1][0]), f(r.m[1][1]),
                     f(r.m[1][2]), f(r.m[2][0]), f(r.m[2][1]), f(r.m[2][2]));
}

}  // namespace Bisphere
