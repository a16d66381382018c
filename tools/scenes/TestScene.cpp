#include "TestScene.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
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

constexpr std::array<LabelFrame, 6> kFrames = {{
    {{0, 0, -1}, {0, 1, 0}},   // front
    {{0, 0, 1}, {0, 1, 0}},    // back
    {{-1, 0, 0}, {0, 1, 0}},   // left
    {{1, 0, 0}, {0, 1, 0}},    // right
    {{0, 0, -1}, {1, 0, 0}},   // up: seen facing the front and looking up
    {{0, 0, -1}, {-1, 0, 0}},  // down: seen facing the front and looking down
}};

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
    Color c = mix(ground, sky, smoothstep(radians(-1.5), radians(1.5), lat));

    // Grid lines every 15 degrees, drawn as soft dark lines about a degree
    // wide. Meridians fade out near the poles, where they crowd together.
    const double step = radians(15.0), width = radians(0.7);
    const double latOff = std::remainder(lat, step);
    const double lon = std::atan2(d.z, d.x);
    const double lonOff = std::remainder(lon, step);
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
    std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^
                      static_cast<std::uint32_t>(y) * 19349663u ^
                      static_cast<std::uint32_t>(z) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return (h & 0xffffu) / 65535.0;
}

double valueNoise(double x, double y, double z) {
    const double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    const int xi = static_cast<int>(fx), yi = static_cast<int>(fy), zi = static_cast<int>(fz);
    const double u = smoothstep(0, 1, x - fx), v = smoothstep(0, 1, y - fy),
                 w = smoothstep(0, 1, z - fz);
    double sum = 0;
    for (int corner = 0; corner < 8; ++corner) {
        const int a = corner & 1, b = (corner >> 1) & 1, c = corner >> 2;
        sum += (a ? u : 1 - u) * (b ? v : 1 - v) * (c ? w : 1 - w) *
               latticeValue(xi + a, yi + b, zi + c);
    }
    return sum;
}

// The room, in metres. Everything is ray-cast: the nearest of the room's
// inside faces and the objects standing in it.

double component(const Vec3& v, int axis) {
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

Vec3 difference(const Vec3& a, const Vec3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// Several octaves of value noise over space, the finer ones nearly as strong
// as the coarse: features from about half a metre down to about 3 cm. Within
// 0..1.
double roomNoise(const Vec3& p) {
    double noise = 0, total = 0, amplitude = 1, frequency = 2;
    for (int octave = 0; octave < 5; ++octave) {
        noise += amplitude * valueNoise(p.x * frequency + 7.1 * octave, p.y * frequency,
                                        p.z * frequency - 3.7 * octave);
        total += amplitude;
        amplitude *= 0.7;
        frequency *= 2;
    }
    return noise / total;
}

enum class Material { Wall, Floor, Ceiling, RedPole, BluePole, Wood, Cabinet, Board };

struct Box {
    Vec3 low, high;
    Material material;
    // Boards only: a row of letters, their baseline's start, the direction
    // they read along and their height.
    const char* text = nullptr;
    Vec3 textOrigin{}, textRight{};
    double letterHeight = 0;
};

struct Pole {
    double x, z, radius, bottom, top;
    Material material;
};

constexpr Vec3 kRoomLow{-2.5, 0.0, -2.0}, kRoomHigh{2.5, 2.6, 2.0};

const std::vector<Box>& roomBoxes() {
    // Placed for a rig at kRoomRigCenter = (0.2, 1.45, 0.1): its seams look
    // along +z and -z from x = 0.2.
    static const std::vector<Box> kBoxes = {
        // Left seam: a board of letters just behind the pole, 0.95 m away,
        // reading from +x to -x as seen from the rig.
        {{-0.25, 1.1, 1.05},
         {0.65, 1.45, 1.07},
         Material::Board,
         "DRUF",
         {0.6, 1.15, 1.05},
         {-1, 0, 0},
         0.25},
        // Right seam: a door frame 1.35 m away, its post on the seam ...
        {{0.16, 0.0, -1.30}, {0.24, 2.1, -1.20}, Material::Wood},
        {{-0.82, 0.0, -1.30}, {-0.74, 2.1, -1.20}, Material::Wood},
        {{-0.82, 2.0, -1.30}, {0.24, 2.1, -1.20}, Material::Wood},
        // ... and a board of letters in front of it, beside the post.
        {{0.28, 1.1, -1.17},
         {1.12, 1.45, -1.15},
         Material::Board,
         "BLUR",
         {0.33, 1.15, -1.15},
         {1, 0, 0},
         0.25},
        // In front of the rig, a cabinet 1.45 m away.
        {{-1.7, 0.0, -0.5}, {-1.25, 1.0, 0.4}, Material::Cabinet},
    };
    return kBoxes;
}

const std::vector<Pole>& roomPoles() {
    static const std::vector<Pole> kPoles = {
        {0.2, 0.9, 0.03, 0.0, 2.6, Material::RedPole},    // left seam, 0.8 m away
        {1.4, -0.5, 0.04, 0.0, 2.6, Material::BluePole},  // behind the rig
    };
    return kPoles;
}

// Where the ray from o along d meets a box from outside, and along which axis
// the face it meets lies.
bool hitBox(const Vec3& o, const Vec3& d, const Vec3& low, const Vec3& high, double& t, int& axis) {
    double tNear = -1e300, tFar = 1e300;
    int nearAxis = 0;
    for (int k = 0; k < 3; ++k) {
        const double ok = component(o, k), dk = component(d, k);
        const double lo = component(low, k), hi = component(high, k);
        if (std::abs(dk) < 1e-15) {
            if (ok < lo || ok > hi) return false;
            continue;
        }
        double t0 = (lo - ok) / dk, t1 = (hi - ok) / dk;
        if (t0 > t1) std::swap(t0, t1);
        if (t0 > tNear) {
            tNear = t0;
            nearAxis = k;
        }
        tFar = std::min(tFar, t1);
    }
    if (tNear > tFar || tNear <= 0) return false;
    t = tNear;
    axis = nearAxis;
    return true;
}

// Where the ray meets a vertical pole's side from outside.
bool hitPole(const Vec3& o, const Vec3& d, const Pole& pole, double& t) {
    const double ox = o.x - pole.x, oz = o.z - pole.z;
    const double a = d.x * d.x + d.z * d.z;
    if (a < 1e-15) return false;
    const double b = 2 * (ox * d.x + oz * d.z), c = ox * ox + oz * oz - pole.radius * pole.radius;
    const double discriminant = b * b - 4 * a * c;
    if (discriminant < 0 || c < 0) return false;
    const double tNear = (-b - std::sqrt(discriminant)) / (2 * a);
    const double y = o.y + tNear * d.y;
    if (tNear <= 0 || y < pole.bottom || y > pole.top) return false;
    t = tNear;
    return true;
}

// Coverage (0..1) of a board's letters at point p.
double boardLetters(const Box& board, const Vec3& p) {
    const Vec3 offset = difference(p, board.textOrigin);
    const double along = dot(offset, board.textRight) / board.letterHeight;
    const double up = offset.y / board.letterHeight;
    constexpr double kPitch = 0.8;  // letter 0.6 wide, then a gap of 0.2
    const double slot = std::floor(along / kPitch);
    const std::size_t length = std::char_traits<char>::length(board.text);
    if (slot < 0 || slot >= static_cast<double>(length)) return 0.0;
    return letterCoverage(board.text[static_cast<std::size_t>(slot)], {along - slot * kPitch, up});
}

Color scaled(Color c, double s) {
    const float f = static_cast<float>(s);
    return {c.r * f, c.g * f, c.b * f};
}

// The colour of a material at point p with outward normal n, lit softly from
// above (the same from every viewpoint).
Color shade(Material material, const Vec3& p, const Vec3& n, const Box* box) {
    const double noise = roomNoise(p);
    const double texture = 0.35 + 1.3 * noise;
    Color c;
    switch (material) {
        case Material::Wall: {
            // Each wall its own colour, with soft vertical stripes 25 cm apart.
            const bool alongX = std::abs(n.z) > 0.5;
            const Color colors[4] = {{0.62f, 0.55f, 0.45f},   // front, -x
                                     {0.45f, 0.55f, 0.62f},   // back, +x
                                     {0.50f, 0.60f, 0.45f},   // left, +z
                                     {0.62f, 0.48f, 0.52f}};  // right, -z
            const int wall = alongX ? (n.z < 0 ? 2 : 3) : (n.x > 0 ? 0 : 1);
            const double across = alongX ? p.x : p.z;
            const double stripes = 1.0 + 0.1 * std::sin(2 * kPi * across / 0.25);
            // A darker skirting board along the floor.
            const double skirting = smoothstep(0.11, 0.09, p.y);
            c = mix(scaled(colors[wall], texture * stripes), {0.25f, 0.22f, 0.2f}, 0.8 * skirting);
            break;
        }
        case Material::Floor: {
            // Tiles 50 cm square, alternately lighter, with soft grout lines.
            const double gx = std::abs(std::remainder(p.x, 0.5)),
                         gz = std::abs(std::remainder(p.z, 0.5));
            const bool light = (static_cast<long>(std::floor(p.x / 0.5)) +
                                static_cast<long>(std::floor(p.z / 0.5))) %
                                   2 ==
                               0;
            const Color tile = light ? Color{0.58f, 0.50f, 0.40f} : Color{0.48f, 0.40f, 0.32f};
            const double grout = smoothstep(0.02, 0.008, std::min(gx, gz));
            c = mix(scaled(tile, texture), {0.8f, 0.78f, 0.72f}, 0.85 * grout);
            break;
        }
        case Material::Ceiling:
            c = scaled({0.80f, 0.80f, 0.76f}, 0.7 + 0.6 * noise);
            break;
        case Material::RedPole:
        case Material::BluePole: {
            // Bands 10 cm high with soft edges about a centimetre wide.
            const double band = smoothstep(-0.3, 0.3, std::sin(2 * kPi * p.y / 0.2));
            const Color paint =
                material == Material::RedPole ? Color{0.75f, 0.12f, 0.1f} : Color{0.1f, 0.2f, 0.7f};
            c = scaled(mix({0.85f, 0.85f, 0.82f}, paint, band), 0.8 + 0.3 * noise);
            break;
        }
        case Material::Wood: {
            // Painted wood: grain along the post.
            const double grain = valueNoise(p.x * 40, p.y * 3, p.z * 40);
            c = scaled({0.78f, 0.72f, 0.6f}, 0.7 + 0.3 * noise + 0.2 * grain);
            break;
        }
        case Material::Cabinet: {
            // Doors 30 cm wide with soft dark gaps between them.
            const double gap = smoothstep(0.015, 0.005, std::abs(std::remainder(p.z, 0.3)));
            c = mix(scaled({0.25f, 0.32f, 0.42f}, texture), {0.05f, 0.05f, 0.06f}, 0.8 * gap);
            break;
        }
        case Material::Board:
            c = mix(scaled({0.9f, 0.9f, 0.86f}, 0.85 + 0.15 * noise), {0.06f, 0.06f, 0.08f},
                    box ? boardLetters(*box, p) : 0.0);
            break;
    }
    const Vec3 light = normalized({0.3, 1.0, 0.2});
    return scaled(c, 0.8 + 0.2 * dot(n, light));
}

}  // namespace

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

Color roomScene(const Vec3& origin, const Vec3& direction) {
    const Vec3& o = origin;
    const Vec3& d = direction;
    // The room's inside: the nearest face in front.
    double t = 1e300;
    int axis = 0;
    for (int k = 0; k < 3; ++k) {
        const double dk = component(d, k);
        if (dk == 0) continue;
        const double face = dk > 0 ? component(kRoomHigh, k) : component(kRoomLow, k);
        const double tk = (face - component(o, k)) / dk;
        if (tk < t) {
            t = tk;
            axis = k;
        }
    }
    Material material =
        axis == 1 ? (d.y < 0 ? Material::Floor : Material::Ceiling) : Material::Wall;
    const Box* box = nullptr;
    const auto facing = [&](int k) {
        Vec3 n;
        (k == 0 ? n.x : k == 1 ? n.y : n.z) = component(d, k) > 0 ? -1 : 1;
        return n;
    };
    Vec3 normal = facing(axis);
    for (const Box& b : roomBoxes()) {
        double tb;
        int ab;
        if (hitBox(o, d, b.low, b.high, tb, ab) && tb < t) {
            t = tb;
            material = b.material;
            box = &b;
            normal = facing(ab);
        }
    }
    for (const Pole& pole : roomPoles()) {
        double tp;
        if (hitPole(o, d, pole, tp) && tp < t) {
            t = tp;
            material = pole.material;
            box = nullptr;
            const Vec3 p = o + t * d;
            normal = normalized({p.x - pole.x, 0, p.z - pole.z});
        }
    }
    return shade(material, o + t * d, normal, box);
}

}  // namespace bisphere
