// Directions on the unit sphere and the two equirectangular layouts they meet.
//
// World directions use the stitcher's panorama frame: y is up, and the output
// panorama pixel at (u, v) (both 0..1, v = 0 on the first row) looks along
//   lat = pi/2 - pi*v,  lon = 2*pi*u,
//   d = (cos lat cos lon, sin lat, cos lat sin lon).
// So the panorama's centre (front) is d = (-1, 0, 0), its left and right edges
// (back) d = (1, 0, 0), its first row the zenith, and turning right from the
// front moves towards -z.
#pragma once

#include <cmath>

namespace bisphere {

constexpr double kPi = 3.14159265358979323846;

inline double degrees(double radians) {
    return radians * 180.0 / kPi;
}
inline double radians(double degrees) {
    return degrees * kPi / 180.0;
}

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

inline Vec3 operator+(Vec3 a, Vec3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Vec3 operator*(double s, Vec3 a) {
    return {s * a.x, s * a.y, s * a.z};
}
inline double dot(Vec3 a, Vec3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vec3 normalized(Vec3 a) {
    return (1.0 / std::sqrt(dot(a, a))) * a;
}

// Point of the output panorama, u and v in 0..1 (v = 0 first row).
struct PanoramaPoint {
    double u = 0, v = 0;
};

inline Vec3 directionAt(PanoramaPoint p) {
    const double lat = kPi / 2 - kPi * p.v;
    const double lon = 2 * kPi * p.u;
    return {std::cos(lat) * std::cos(lon), std::sin(lat), std::cos(lat) * std::sin(lon)};
}

inline PanoramaPoint panoramaPointOf(Vec3 d) {
    d = normalized(d);
    double u = std::atan2(d.z, d.x) / (2 * kPi);
    if (u < 0) u += 1.0;
    const double v = 0.5 - std::asin(std::fmax(-1.0, std::fmin(1.0, d.y))) / kPi;
    return {u, v};
}

// The stitcher first warps each lens into an intermediate equirectangular image
// whose poles are the two optical axes, then turns that sphere a quarter turn
// into the panorama. Point (ui, vi) of the intermediate image (vi = 0 on its
// first texture row, lens A's pole) is the world direction returned here.
inline Vec3 directionAtIntermediate(double ui, double vi) {
    const double lat = kPi * (0.5 - vi);
    const double lon = 2 * kPi * ui;
    const Vec3 p{std::cos(lat) * std::cos(lon), std::sin(lat), std::cos(lat) * std::sin(lon)};
    // The quarter turn maps a panorama direction d to p = (d.y, -d.x, d.z).
    return {-p.y, p.x, p.z};
}

}  // namespace bisphere
