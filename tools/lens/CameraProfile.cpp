#include "CameraProfile.h"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "Falloff.h"
#include "Printable.h"
#include "RegularFile.h"

namespace bisphere {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kFormat = "bisphere camera profile";
// Larger files are not profiles.
constexpr std::size_t kMaxProfileBytes = 1 << 20;
// A profile nests four deep. Deeper input is refused while it is parsed,
// before its tree is built: the library copies, compares and prints a tree
// with one nested call per level, so depth is what a small file could make
// cost without bound.
constexpr int kMaxJsonDepth = 64;
// The smallest image circle radius a version 2 profile gives, pixels.
constexpr double kMinCirclePixels = 4;

// The value rounded to `decimals` places, so the file shows what matters.
double rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

// Version 3 adds the lens's distortion, when it has one.
void addDistortion(Json& lens, const LensParams& p) {
    if (p.distorted())
        lens["distortion"] = {{"k1", rounded(p.distortion[0], 7)},
                              {"k2", rounded(p.distortion[1], 7)},
                              {"k3", rounded(p.distortion[2], 7)},
                              {"k4", rounded(p.distortion[3], 7)}};
}

// With a square, the circle in the frame's pixels; without, in fractions.
Json lensJson(const LensParams& p, const LensSquare* square) {
    const Json circle = square
                            ? Json{{"centerX", rounded(square->left + p.centerX * square->side, 3)},
                                   {"centerY", rounded(square->top + p.centerY * square->side, 3)},
                                   {"radius", rounded(p.radius * square->side, 3)}}
                            : Json{{"centerX", rounded(p.centerX, 6)},
                                   {"centerY", rounded(p.centerY, 6)},
                                   {"radius", rounded(p.radius, 6)}};
    Json lens{{"projection", projectionName(p.projection)},
              {"fieldOfView", rounded(p.fovDegrees, 4)},
              {"circle", circle},
              {"mounting",
               {{"yaw", rounded(p.yawDegrees, 4)},
                {"pitch", rounded(p.pitchDegrees, 4)},
                {"roll", rounded(p.rollDegrees, 4)}}}};
    addDistortion(lens, p);
    return lens;
}

// Reading: each helper throws std::runtime_error naming the missing or bad
// field.

const Json& member(const Json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error(where + " has no \"" + key + "\"");
    return *it;
}

double number(const Json& object, const char* key, const std::string& where) {
    const Json& value = member(object, key, where);
    if (!value.is_number() || !std::isfinite(value.get<double>()))
        throw std::runtime_error(where + "." + key + " is not a number");
    return value.get<double>();
}

const Json& object(const Json& parent, const char* key, const std::string& where) {
    const Json& value = member(parent, key, where);
    if (!value.is_object()) throw std::runtime_error(where + "." + key + " is not an object");
    return value;
}

// Version 2: the circle in pixels of a frame of `layout`'s size; the lens's
// square is the one around it, into `square`.
LensParams readLens(const Json& lenses, const char* name, const FrameLayout* layout,
                    LensSquare* square, bool withDistortion) {
    const std::string where = std::string("lens ") + name;
    const Json& lens = object(lenses, name, "\"lenses\"");
    LensParams p;
    const Json& projection = member(lens, "projection", where);
    if (!projection.is_string()) throw std::runtime_error(where + ".projection is not a name");
    try {
        p.projection = parseProjection(projection.get<std::string>());
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(where + ": " + e.what());
    }
    p.fovDegrees = number(lens, "fieldOfView", where);
    const Json& circle = object(lens, "circle", where);
    p.centerX = number(circle, "centerX", where + ".circle");
    p.centerY = number(circle, "centerY", where + ".circle");
    p.radius = number(circle, "radius", where + ".circle");
    if (layout) {
        // A few pixels at least (a lens that sees nothing stitches a flat
        // panorama), no larger than four frames, within one frame of the frame.
        const double w = layout->width, h = layout->height;
        if (!(p.radius >= kMinCirclePixels && p.radius <= 4 * std::max(w, h)))
            throw std::runtime_error(where + ".circle.radius is " + std::to_string(p.radius) +
                                     "; it must be from 4 pixels to four frames");
        if (!(p.centerX >= -w && p.centerX <= 2 * w && p.centerY >= -h && p.centerY <= 2 * h))
            throw std::runtime_error(
                where + ".circle's centre lies more than a frame outside the " +
                std::to_string(layout->width) + "x" + std::to_string(layout->height) + " frame");
        *square = squareAround(p.centerX, p.centerY, p.radius);
        p.centerX = p.centerY = p.radius = 0.5;
    }
    const Json& mounting = object(lens, "mounting", where);
    p.yawDegrees = number(mounting, "yaw", where + ".mounting");
    p.pitchDegrees = number(mounting, "pitch", where + ".mounting");
    p.rollDegrees = number(mounting, "roll", where + ".mounting");
    if (withDistortion && lens.contains("distortion")) {
        const Json& distortion = object(lens, "distortion", where);
        const char* const keys[] = {"k1", "k2", "k3", "k4"};
        for (int i = 0; i < 4; ++i)
            if (distortion.contains(keys[i]))
                p.distortion[i] = number(distortion, keys[i], where + ".distortion");
    }
    const LensSettingNames names{where + ".fieldOfView",    where + ".circle.centerX",
                                 where + ".circle.centerY", where + ".circle.radius",
                                 where + ".mounting.yaw",   where + ".mounting.pitch",
                                 where + ".mounting.roll",  where + ".distortion"};
    if (const std::string problem = lensSettingsProblem(p, names); !problem.empty())
        throw std::runtime_error(problem);
    return p;
}

// A frame's side in a version 2 profile: a whole number from 1 to this.
constexpr long long kMaxFrameSide = 1 << 16;

int frameSide(const Json& frame, const char* key) {
    const Json& value = member(frame, key, "\"frame\"");
    if (!value.is_number_integer() || value.get<long long>() < 1 ||
        value.get<long long>() > kMaxFrameSide)
        throw std::runtime_error(std::string("frame.") + key + " is not a whole number from 1 to " +
                                 std::to_string(kMaxFrameSide));
    return static_cast<int>(value.get<long long>());
}

}  // namespace

CameraProfile profileInHalves(const CameraProfile& profile) {
    if (!profile.layout || profile.layout->width != 2 * profile.layout->height) return profile;
    const FrameLayout& layout = *profile.layout;
    const FrameLayout halves = defaultLayout(LayoutKind::SideBySide, layout.width, layout.height);
    auto relative = [](LensParams p, const LensSquare& from, const LensSquare& to) {
        p.centerX = (from.left + p.centerX * from.side - to.left) / to.side;
        p.centerY = (from.top + p.centerY * from.side - to.top) / to.side;
        p.radius = p.radius * from.side / to.side;
        return p;
    };
    CameraProfile out = profile;
    out.lensA = relative(profile.lensA, layout.a, halves.a);
    out.lensB = relative(profile.lensB, layout.b, halves.b);
    out.layout.reset();
    return out;
}

std::string cameraProfileJson(const CameraProfile& profile) {
    const FrameLayout* layout = profile.layout ? &*profile.layout : nullptr;
    // The oldest version that holds it, so that older readers take what
    // they can.
    const bool distorted = profile.lensA.distorted() || profile.lensB.distorted();
    Json json{{"format", kFormat}, {"version", distorted ? 3 : layout ? 2 : 1}};
    if (layout) {
        json["frame"] = {{"width", layout->width}, {"height", layout->height}};
        json["layout"] = layoutKindName(layout->kind());
    }
    json["lenses"] = {{"A", lensJson(profile.lensA, layout ? &layout->a : nullptr)},
                      {"B", lensJson(profile.lensB, layout ? &layout->b : nullptr)}};
    if (profile.falloff)
        json["falloff"] = {{"k", *profile.falloff}, {"model", "1 - k (theta / 90 degrees)^4"}};
    return json.dump(2) + "\n";
}

bool parseCameraProfile(const std::string& text, CameraProfile& profile,
                        std::string& error) noexcept {
    try {
        // Called as each value is read, with the number of arrays and
        // objects around it.
        const Json::parser_callback_t limitDepth = [](int depth, Json::parse_event_t event, Json&) {
            const bool opens = event == Json::parse_event_t::array_start ||
                               event == Json::parse_event_t::object_start;
            if (opens && depth >= kMaxJsonDepth)
                throw std::runtime_error("JSON nested more than " + std::to_string(kMaxJsonDepth) +
                                         " deep");
            return true;
        };
        Json json;
        try {
            json = Json::parse(text, limitDepth);
        } catch (const Json::exception& e) {
            // A syntax error, or a number past a double's range. The
            // library's message after its "[json.exception...] " tag.
            const std::string what = e.what();
            const auto tag = what.find("] ");
            throw std::runtime_error("not JSON: " +
                                     (tag == std::string::npos ? what : what.substr(tag + 2)));
        }
        if (!json.is_object()) throw std::runtime_error("not a camera profile (no JSON object)");
        const auto format = json.find("format");
        if (format == json.end() || !format->is_string() || format->get<std::string>() != kFormat)
            throw std::runtime_error(std::string("not a camera profile (\"format\" is not \"") +
                                     kFormat + "\")");
        const Json& version = member(json, "version", "the profile");
        if (!version.is_number_integer() || version.get<long long>() < 1)
            throw std::runtime_error("the profile's version is not a positive whole number");
        if (version.get<long long>() > kCameraProfileVersion)
            throw std::runtime_error("profile version " + std::to_string(version.get<long long>()) +
                                     " is newer than this program reads (" +
                                     std::to_string(kCameraProfileVersion) + ")");
        const Json& lenses = object(json, "lenses", "the profile");
        CameraProfile read;
        const long long versionNumber = version.get<long long>();
        // Version 2 always gives the frame; version 3 when its circles are
        // in pixels.
        if (versionNumber == 2 || (versionNumber >= 3 && json.contains("frame"))) {
            const Json& frame = object(json, "frame", "the profile");
            FrameLayout layout;
            layout.width = frameSide(frame, "width");
            layout.height = frameSide(frame, "height");
            const Json& kind = member(json, "layout", "the profile");
            LayoutKind named = LayoutKind::SideBySide;
            if (!kind.is_string() || !parseLayoutKind(kind.get<std::string>(), named))
                throw std::runtime_error(
                    "the profile's layout is not \"side-by-side\" or \"stacked\"");
            read.lensA = readLens(lenses, "A", &layout, &layout.a, versionNumber >= 3);
            read.lensB = readLens(lenses, "B", &layout, &layout.b, versionNumber >= 3);
            if (layout.kind() != named)
                throw std::runtime_error(
                    std::string("the profile's layout is \"") + layoutKindName(named) +
                    "\", but its circles lie " +
                    (named == LayoutKind::Stacked ? "side by side" : "one above the other"));
            read.layout = layout;
        } else {
            read.lensA = readLens(lenses, "A", nullptr, nullptr, versionNumber >= 3);
            read.lensB = readLens(lenses, "B", nullptr, nullptr, versionNumber >= 3);
        }
        if (json.contains("falloff")) {
            const double k = number(object(json, "falloff", "the profile"), "k", "falloff");
            if (!(k >= 0 && k <= kMaxFalloff))
                throw std::runtime_error("falloff.k is " + std::to_string(k) +
                                         "; it must be from 0 to 0.8");
            read.falloff = k;
        }
        profile = read;
        return true;
    } catch (const std::exception& e) {
        error = printable(e.what());
        return false;
    }
}

bool loadCameraProfile(const std::string& path, CameraProfile& profile,
                       std::string& error) noexcept {
    try {
        // As pictures are read: a FIFO or a device is refused without waiting
        // on it, a file too large for a profile before it is read.
        const std::vector<std::uint8_t> bytes = readRegularFile(path, kMaxProfileBytes);
        std::string why;
        if (!parseCameraProfile(std::string(bytes.begin(), bytes.end()), profile, why)) {
            error = printable("'" + path + "': ") + why;
            return false;
        }
        return true;
    } catch (const FileReadError& e) {
        error = printable(e.what());
        return false;
    } catch (const std::exception& e) {
        error = printable("'" + path + "': " + e.what());
        return false;
    }
}

}  // namespace bisphere
