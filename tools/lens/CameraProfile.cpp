#include "CameraProfile.h"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "Falloff.h"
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

// The value rounded to `decimals` places, so the file shows what matters.
double rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

Json lensJson(const LensParams& p) {
    return Json{{"projection", projectionName(p.projection)},
                {"fieldOfView", rounded(p.fovDegrees, 4)},
                {"circle",
                 {{"centerX", rounded(p.centerX, 6)},
                  {"centerY", rounded(p.centerY, 6)},
                  {"radius", rounded(p.radius, 6)}}},
                {"mounting",
                 {{"yaw", rounded(p.yawDegrees, 4)},
                  {"pitch", rounded(p.pitchDegrees, 4)},
                  {"roll", rounded(p.rollDegrees, 4)}}}};
}

Json misalignmentJson(const Misalignment& m) {
    return Json{{"medianDegrees", rounded(m.medianDegrees, 3)},
                {"p90Degrees", rounded(m.p90Degrees, 3)},
                {"medianPixels", rounded(m.medianPixels, 2)},
                {"p90Pixels", rounded(m.p90Pixels, 2)},
                {"patches", m.patches},
                {"matched", m.matched}};
}

Json circleJson(const CircleReport& c) {
    return Json{{"radiusPixels", rounded(c.radiusPixels, 2)},
                {"rimPoints", c.rimPoints},
                {"rays", c.rays},
                {"residualPixels", rounded(c.residualPixels, 3)}};
}

Json reportJson(const CalibrationReport& r) {
    Json trials = Json::array();
    for (const ProjectionTrial& t : r.trials)
        trials.push_back({{"projection", projectionName(t.projection)},
                          {"fieldOfView", rounded(t.fovDegrees, 3)},
                          {"disagreement", rounded(t.disagreement, 5)}});
    return Json{{"frames", r.frames},
                {"frameSize", {r.frameWidth, r.frameHeight}},
                {"circles", {{"A", circleJson(r.circleA)}, {"B", circleJson(r.circleB)}}},
                {"projections", trials},
                {"overlapDetail", rounded(r.overlapDetail, 3)},
                {"disagreement",
                 {{"before", rounded(r.disagreementBefore, 5)},
                  {"after", rounded(r.disagreementAfter, 5)}}},
                {"misalignment",
                 {{"before", misalignmentJson(r.before)}, {"after", misalignmentJson(r.after)}}}};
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

LensParams readLens(const Json& lenses, const char* name) {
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
    const Json& mounting = object(lens, "mounting", where);
    p.yawDegrees = number(mounting, "yaw", where + ".mounting");
    p.pitchDegrees = number(mounting, "pitch", where + ".mounting");
    p.rollDegrees = number(mounting, "roll", where + ".mounting");
    const LensSettingNames names{where + ".fieldOfView",    where + ".circle.centerX",
                                 where + ".circle.centerY", where + ".circle.radius",
                                 where + ".mounting.yaw",   where + ".mounting.pitch",
                                 where + ".mounting.roll"};
    if (const std::string problem = lensSettingsProblem(p, names); !problem.empty())
        throw std::runtime_error(problem);
    return p;
}

}  // namespace

std::string cameraProfileJson(const CameraProfile& profile, const CalibrationReport* report) {
    Json json{{"format", kFormat},
              {"version", kCameraProfileVersion},
              {"lenses", {{"A", lensJson(profile.lensA)}, {"B", lensJson(profile.lensB)}}}};
    if (profile.falloff)
        json["falloff"] = {{"k", *profile.falloff}, {"model", "1 - k (theta / 90 degrees)^4"}};
    if (report) json["calibration"] = reportJson(*report);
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
        read.lensA = readLens(lenses, "A");
        read.lensB = readLens(lenses, "B");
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
        error = e.what();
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
            error = "'" + path + "': " + why;
            return false;
        }
        return true;
    } catch (const FileReadError& e) {
        error = e.what();
        return false;
    } catch (const std::exception& e) {
        error = "'" + path + "': " + e.what();
        return false;
    }
}

}  // namespace bisphere
