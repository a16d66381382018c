#include "LensModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace bisphere {

namespace {

constexpr double kMaxRadiusInRadii = 4.0;

// Rotation from lens coordinates (x right, y down, z forward) of the mounted
// lens to those of the ideal lens: yaw * pitch * roll.
struct Rotation {
    double m[3][3];
    Vec3 apply(Vec3 v) const {
        return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
                m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
                m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
    }
};

Rotation multiply(const Rotation& a, const Rotation& b) {
    Rotation r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r.m[i][j] += a.m[i][k] * b.m[k][j];
    return r;
}

Rotation mounting(const LensParams& p) {
    const double y = radians(p.yawDegrees), t = radians(p.pitchDegrees), r = radians(p.rollDegrees);
    // Yaw turns forward (z) towards right (x).
    const Rotation yaw{{{std::cos(y), 0, std::sin(y)}, {0, 1, 0}, {-std::sin(y), 0, std::cos(y)}}};
    // Pitch turns forward towards up (-y).
    const Rotation pitch{
        {{1, 0, 0}, {0, std::cos(t), -std::sin(t)}, {0, std::sin(t), std::cos(t)}}};
    // Roll turns right (x) towards down (y): clockwise as seen from behind.
    const Rotation roll{{{std::cos(r), -std::sin(r), 0}, {std::sin(r), std::cos(r), 0}, {0, 0, 1}}};
    return multiply(yaw, multiply(pitch, roll));
}

// The value as a message shows it: "400", "1e-300", "nan".
std::string valueText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// theta bent by the distortion, and its derivative.
double bend(const std::array<double, 4>& k, double theta) {
    const double t2 = theta * theta;
    return theta * (1 + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
}

double bendSlope(const std::array<double, 4>& k, double theta) {
    const double t2 = theta * theta;
    return 1 + t2 * (3 * k[0] + t2 * (5 * k[1] + t2 * (7 * k[2] + t2 * 9 * k[3])));
}

}  // namespace

std::string lensSettingsProblem(const LensParams& p, const LensSettingNames& names) {
    const char* const kOfTheSquare = " (fractions of the lens's square)";
    struct Setting {
        const std::string& name;
        double value;
        bool allowed;
        std::string range;
    };
    auto angle = [](const std::string& name, double value) {
        return Setting{name, value, value >= -360 && value <= 360, "from -360 to 360 degrees"};
    };
    const Setting settings[] = {{names.fov, p.fovDegrees, p.fovDegrees >= 90 && p.fovDegrees < 360,
                                 "at least 90 and below 360 degrees"},
                                {names.centerX, p.centerX, p.centerX >= -1 && p.centerX <= 2,
                                 std::string("from -1 to 2") + kOfTheSquare},
                                {names.centerY, p.centerY, p.centerY >= -1 && p.centerY <= 2,
                                 std::string("from -1 to 2") + kOfTheSquare},
                                {names.radius, p.radius, p.radius > 0.05 && p.radius <= 2,
                                 std::string("above 0.05 and at most 2") + kOfTheSquare},
                                angle(names.yaw, p.yawDegrees),
                                angle(names.pitch, p.pitchDegrees),
                                angle(names.roll, p.rollDegrees)};
    for (const Setting& s : settings)
        if (!s.allowed) return s.name + " is " + valueText(s.value) + "; it must be " + s.range;
    for (int i = 0; i < 4; ++i) {
        const double k = p.distortion[i];
        if (!(k >= -1 && k <= 1))
            return names.distortion + " k" + std::to_string(i + 1) + " is " + valueText(k) +
                   "; it must be from -1 to 1";
    }
    if (p.distorted()) {
        // The bent angle, and the projection of it, must grow to the rim:
        // otherwise two angles would land on one radius. The projections grow
        // up to a bent angle of 180 degrees.
        const double halfFov = radians(p.fovDegrees) / 2;
        const double limit = p.projection == Projection::Equidistant ? 1e9 : kPi * 0.999;
        for (int i = 0; i <= 180; ++i) {
            const double theta = halfFov * i / 180;
            if (bendSlope(p.distortion, theta) <= 0.05 || bend(p.distortion, theta) > limit)
                return names.distortion +
                       " folds the picture: the radius must grow with the angle from the axis up "
                       "to the rim (at " +
                       valueText(degrees(theta)) + " degrees it does not)";
        }
    }
    return {};
}

const char* projectionName(Projection projection) {
    switch (projection) {
        case Projection::Equidistant:
            return "equidistant";
        case Projection::Equisolid:
            return "equisolid";
        case Projection::Stereographic:
            return "stereographic";
    }
    return "?";
}

Projection parseProjection(const std::string& name) {
    for (Projection p :
         {Projection::Equidistant, Projection::Equisolid, Projection::Stereographic}) {
        if (name == projectionName(p)) return p;
    }
    throw std::invalid_argument("unknown projection '" + name +
                                "' (equidistant, equisolid or stereographic)");
}

LensModel::LensModel(LensId lens, const LensParams& params) : _lens(lens), _params(params) {
    static const LensSettingNames kNames{"the field of view",
                                         "the image circle's centre x",
                                         "the image circle's centre y",
                                         "the image circle's radius",
                                         "the yaw",
                                         "the pitch",
                                         "the roll",
                                         "the distortion"};
    if (const std::string problem = lensSettingsProblem(params, kNames); !problem.empty())
        throw std::invalid_argument(problem);
    _halfFov = radians(params.fovDegrees) / 2;
    if (params.distorted()) {
        _distorted = true;
        _bentRim = bend(params.distortion, _halfFov);
        // d radius / d theta at the rim, in radii: the projection's slope
        // times the bend's.
        const double h = 1e-6;
        _rimSlope = (projected(bend(params.distortion, _halfFov)) -
                     projected(bend(params.distortion, _halfFov - h))) /
                    h / projected(_bentRim);
    }

    // Ideal lens: A looks at the panorama centre, B at its edges; both upright
    // and unmirrored, so each one's right is the right of a person standing
    // behind it.
    Vec3 right, down{0, -1, 0}, forward;
    if (lens == LensId::A) {
        forward = {-1, 0, 0};
        right = {0, 0, -1};
    } else {
        forward = {1, 0, 0};
        right = {0, 0, 1};
    }
    // Mounted lens axes in world directions: columns of the mounting rotation
    // expressed in the ideal basis.
    const Rotation m = mounting(params);
    auto world = [&](Vec3 local) {
        const Vec3 ideal = m.apply(local);
        return ideal.x * right + ideal.y * down + ideal.z * forward;
    };
    _right = world({1, 0, 0});
    _down = world({0, 1, 0});
    _forward = world({0, 0, 1});
}

double LensModel::projected(double bent) const {
    switch (_params.projection) {
        case Projection::Equidistant:
            return bent;
        case Projection::Equisolid:
            return std::sin(bent / 2);
        case Projection::Stereographic:
            return std::tan(std::min(bent, kPi * 0.999) / 2);
    }
    return 0.0;
}

double LensModel::unprojected(double x) const {
    switch (_params.projection) {
        case Projection::Equidistant:
            return x;
        case Projection::Equisolid:
            return 2 * std::asin(std::min(1.0, x));
        case Projection::Stereographic:
            return 2 * std::atan(x);
    }
    return 0.0;
}

double LensModel::radiusForAngle(double theta) const {
    const double R = _params.radius;
    if (_distorted) {
        // Beyond the rim the radius goes on straight, so that it keeps
        // growing whatever the polynomial does there.
        if (theta > _halfFov) return R * (1 + _rimSlope * (theta - _halfFov));
        return R * projected(bend(_params.distortion, theta)) / projected(_bentRim);
    }
    switch (_params.projection) {
        case Projection::Equidistant:
            return R * theta / _halfFov;
        case Projection::Equisolid:
            return R * std::sin(theta / 2) / std::sin(_halfFov / 2);
        case Projection::Stereographic:
            return R * std::tan(std::min(theta, kPi * 0.999) / 2) / std::tan(_halfFov / 2);
    }
    return 0.0;
}

double LensModel::angleForRadius(double r) const {
    const double x = r / _params.radius;
    if (_distorted) {
        if (x >= 1) return _halfFov + (x - 1) / _rimSlope;
        // The bent angle, then the angle that bends to it: Newton's steps
        // from the undistorted guess, kept inside [0, rim] (the bend grows
        // there, so the root is one).
        const double bent = unprojected(x * projected(_bentRim));
        double theta = std::min(bent, _halfFov), lo = 0, hi = _halfFov;
        for (int i = 0; i < 30; ++i) {
            const double f = bend(_params.distortion, theta) - bent;
            if (f > 0)
                hi = theta;
            else
                lo = theta;
            if (std::fabs(f) < 1e-13) break;
            double next = theta - f / bendSlope(_params.distortion, theta);
            if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
            theta = next;
        }
        return theta;
    }
    switch (_params.projection) {
        case Projection::Equidistant:
            return x * _halfFov;
        case Projection::Equisolid:
            return 2 * std::asin(std::min(1.0, x * std::sin(_halfFov / 2)));
        case Projection::Stereographic:
            return 2 * std::atan(x * std::tan(_halfFov / 2));
    }
    return 0.0;
}

SquarePoint LensModel::project(Vec3 d) const {
    d = normalized(d);
    const double x = dot(d, _right), y = dot(d, _down), z = dot(d, _forward);
    const double sideways = std::hypot(x, y);
    const double theta = std::atan2(sideways, z);
    const double r = std::min(radiusForAngle(theta), kMaxRadiusInRadii * _params.radius);
    if (sideways < 1e-12) {
        // On the axis, or exactly behind the lens where every lean is equal.
        return {_params.centerX + (theta > kPi / 2 ? r : 0.0), _params.centerY};
    }
    return {_params.centerX + r * x / sideways, _params.centerY + r * y / sideways};
}

bool LensModel::unproject(SquarePoint s, Vec3& d) const {
    const double dx = s.x - _params.centerX, dy = s.y - _params.centerY;
    const double r = std::hypot(dx, dy);
    if (r > _params.radius) return false;
    const double theta = angleForRadius(r);
    const double st = std::sin(theta);
    const double cx = r > 0 ? dx / r : 0.0, cy = r > 0 ? dy / r : 0.0;
    d = (st * cx) * _right + (st * cy) * _down + std::cos(theta) * _forward;
    return true;
}

}  // namespace bisphere
