/*
 * Computes the built-in test scene's colour for a direction. The base is a sky-to-ground gradient
 * with a soft 15-degree grid, and each of the six label discs and its letter is blended over it.
 * Letters are polylines whose coverage is a smoothstep of the distance to the nearest segment,
 * measured on the disc's tangent plane in the reading frame from kFrames. kFrames lines up index
 * by index with sceneLabels(). detailedScene multiplies the result by four octaves of value noise.
 */
#include "TestScene.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace bisphere {

namespace {

struct Point2 {
    double x, y;
};

// Letters as polylines in a box 0.6 wide and 1 high, y up.
struct Letter {
    char letter;
    std::vector<std::vector<Point2>> strokes;
};

// Built once on first use. Each stroke is one polyline; 'F', for example, has the stem and top bar
// as one stroke and the middle bar as another.
const std::vector<Letter>& letters() {
    static const std::vector<Letter> kLetters = {
        {'F', {{{0, 0}, {0, 1}, {0.6, 1}}, {{0, 0.52}, {0.45, 0.52}}}},
        {'B',
         {{{0, 0}, {0, 1}, {0.42, 1}, {0.55, 0.88}, {0.55, 0.64}, {0.42, 0.52}, {0, 0.52}},
          {{0.42, 0.52}, {0.6, 0.40}, {0.6, 0.12}, {0.47, 0}, {0, 0}}}},
        {'L', {{{0, 1}, {0, 0}, {0.6, 0}}}},
        {'R',
         {{{0, 0}, {0, 1}, {0.42, 1}, {0.57, 0.86}, {0.57, 0.66}, {0.42, 0.52}, {0, 0.52}},
          {{0.25, 0.52}, {0.6, 0}}}},
        {'U', {{{0, 1}, {0, 0.15}, {0.15, 0}, {0.45, 0}, {0.6, 0.15}, {0.6, 1}}}},
        {'D', {{{0, 0}, {0, 1}, {0.35, 1}, {0.6, 0.75}, {0.6, 0.25}, {0.35, 0}, {0, 0}}}},
    };
    return kLetters;
}

// Reading frame of each label as seen from the centre of the sphere.
struct LabelFrame {
    Vec3 right, up;
};

// Indexed in the same order as sceneLabels(), with right and up both perpendicular to that label's
// direction. For example, front looks along -x with right along -z, matching the panorama's turn
// to the right towards -z.
constexpr std::array<LabelFrame, 6> kFrames = {{
    {{0, 0, -1}, {0, 1, 0}},   // front
    {{0, 0, 1}, {0, 1, 0}},    // back
    {{-1, 0, 0}, {0, 1, 0}},   // left
    {{1, 0, 0}, {0, 1, 0}},    // right
    {{0, 0, -1}, {1, 0, 0}},   // up: seen facing the front and looking up
    {{0, 0, -1}, {-1, 0, 0}},  // down: seen facing the front and looking down
}};

// edge0 may exceed edge1 to give a falling edge, so inputs below edge1 give 1. The letter and disc
// edges use it that way.
double smoothstep(double edge0, double edge1, double x) {
    const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

Color mix(Color a, Color b, double t) {
    const float s = static_cast<float>(t);
    return {a.r + s * (b.r - a.r), a.g + s * (b.g - a.g), a.b + s * (b.b - a.b)};
}

double distanceToSegment(Point2 p, Point2 a, Point2 b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    // Projection parameter of p onto the segment, clamped to its ends. The segment's ends must
    // differ, since its squared length is the divisor.
    const double t =
        std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy);
}

// Coverage (0..1) of a letter at point p of its box.
double letterCoverage(char letter, Point2 p) {
    constexpr double kHalfStroke = 0.09, kSoftness = 0.05;
    for (const Letter& l : letters()) {
        if (l.letter != letter) continue;
        double nearest = 1e9;
        for (const auto& stroke : l.strokes)
            for (std::size_t i = 1; i < stroke.size(); ++i)
                nearest = std::min(nearest, distanceToSegment(p, stroke[i - 1], stroke[i]));
        // Coverage is 1 within 0.04 of a stroke's centre line and 0 beyond 0.14, blending smoothly
        // in between. A letter missing from the table falls through to 0.
        return smoothstep(kHalfStroke + kSoftness, kHalfStroke - kSoftness, nearest);
    }
    return 0.0;
}

Color background(const Vec3& d) {
    const double lat = std::asin(std::clamp(d.y, -1.0, 1.0));
    const Color zenith{0.30f, 0.50f, 0.85f}, skyHorizon{0.80f, 0.86f, 0.92f};
    const Color groundHorizon{0.66f, 0.60f, 0.50f}, nadir{0.32f, 0.27f, 0.22f};
    const Color sky = mix(skyHorizon, zenith, std::max(0.0, std::sin(lat)));
    const Color ground = mix(groundHorizon, nadir, std::max(0.0, -std::sin(lat)));
    // The sky and ground gradients meet over three degrees centred on the horizon.
    Color c = mix(ground, sky, smoothstep(radians(-1.5), radians(1.5), lat));

    // Grid lines every 15 degrees, drawn as soft dark lines about a degree
    // wide. Meridians fade out near the poles, where they crowd together.
    const double step = radians(15.0), width = radians(0.7);
    const double latOff = std::remainder(lat, step);
    const double lon = std::atan2(d.z, d.x);
    const double lonOff = std::remainder(lon, step);
    // Angular distance to the nearest meridian. The longitude offset is scaled by cos(lat), so
    // lines keep their width on the sphere as they near the poles.
    const double meridianDistance = std::asin(std::abs(std::sin(lonOff)) * std::cos(lat));
    const double parallel = std::exp(-(latOff / width) * (latOff / width));
    const double meridian = std::exp(-(meridianDistance / width) * (meridianDistance / width)) *
                            smoothstep(radians(80.0), radians(70.0), std::abs(lat));
    const double line = std::max(parallel, meridian);
    return mix(c, {0.15f, 0.15f, 0.18f}, 0.6 * line);
}

// Value noise: a pseudo-random value (0..1) at every integer lattice point of
// space, blended smoothly in between.
double latticeValue(int x, int y, int z) {
    // Hashes the three lattice coordinates. Negative coordinates wrap through the unsigned
    // conversion, so every integer point gets a value.
    std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^
                      static_cast<std::uint32_t>(y) * 19349663u ^
                      static_cast<std::uint32_t>(z) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    // The low 16 bits map to 0..1 inclusive.
    return (h & 0xffffu) / 65535.0;
}

double valueNoise(double x, double y, double z) {
    const double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    const int xi = static_cast<int>(fx), yi = static_cast<int>(fy), zi = static_cast<int>(fz);
    // The smoothstep weights make the blend flat at lattice points. The eight corner weights sum
    // to 1, so the result stays within 0..1.
    const double u = smoothstep(0, 1, x - fx), v = smoothstep(0, 1, y - fy),
                 w = smoothstep(0, 1, z - fz);
    double sum = 0;
    for (int corner = 0; corner < 8; ++corner) {
        // Bits 0, 1 and 2 of corner pick the x, y and z neighbour.
        const int a = corner & 1, b = (corner >> 1) & 1, c = corner >> 2;
        sum += (a ? u : 1 - u) * (b ? v : 1 - v) * (c ? w : 1 - w) *
               latticeValue(xi + a, yi + b, zi + c);
    }
    return sum;
}

}  // namespace

// Directions follow the panorama frame: front is -x, back +x, left +z and right -z.
const std::array<SceneLabel, 6>& sceneLabels() {
    static const std::array<SceneLabel, 6> kLabels = {{
        {"front", 'F', {-1, 0, 0}, {0.85f, 0.15f, 0.15f}},
        {"back", 'B', {1, 0, 0}, {0.15f, 0.30f, 0.85f}},
        {"left", 'L', {0, 0, 1}, {0.15f, 0.70f, 0.25f}},
        {"right", 'R', {0, 0, -1}, {0.95f, 0.80f, 0.15f}},
        {"up", 'U', {0, 1, 0}, {0.25f, 0.85f, 0.90f}},
        {"down", 'D', {0, -1, 0}, {0.80f, 0.25f, 0.80f}},
    }};
    return kLabels;
}

Color testScene(const Vec3& d) {
    Color c = background(d);
    const double discRadius = radians(kLabelDiscRadiusDegrees), softness = radians(1.0);
    const double letterHeight = std::tan(radians(20.0));
    const auto& labels = sceneLabels();
    for (std::size_t k = 0; k < labels.size(); ++k) {
        const double cosAngle = dot(d, labels[k].direction);
        // Skips a label unless d lies within its softened disc. This also keeps cosAngle at least
        // cos 23 degrees, which is positive, for the tangent-plane divisions below.
        if (cosAngle < std::cos(discRadius + softness)) continue;
        const double angle = std::acos(std::clamp(cosAngle, -1.0, 1.0));
        c = mix(c, labels[k].color,
                smoothstep(discRadius + softness, discRadius - softness, angle));
        // Letter on the tangent plane, centred on the disc.
        const Point2 p{dot(d, kFrames[k].right) / cosAngle / letterHeight + 0.3,
                       dot(d, kFrames[k].up) / cosAngle / letterHeight + 0.5};
        c = mix(c, {0.05f, 0.05f, 0.05f}, letterCoverage(labels[k].letter, p));
    }
    return c;
}

Color detailedScene(const Vec3& d) {
    const Color c = testScene(d);
    // Octaves run at frequencies 12, 24, 48 and 96 per unit of direction, with amplitudes 0.5,
    // 0.25, 0.125 and 0.0625. The octave offset along x decorrelates them.
    double noise = 0, amplitude = 0.5, frequency = 12;
    for (int octave = 0; octave < 4; ++octave) {
        noise += amplitude *
                 valueNoise(d.x * frequency + 11.3 * octave, d.y * frequency, d.z * frequency);
        amplitude *= 0.5;
        frequency *= 2;
    }
    // noise is within 0..0.9375; the scene is darkened and brightened around it.
    const float gain = static_cast<float>(0.45 + 1.1 * noise / 0.9375);
    return {c.r * gain, c.g * gain, c.b * gain};
}

}  // namespace bisphere
