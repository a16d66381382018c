/*
 * Writes a camera profile as JSON text with an added "calibration" object built from the
 * calibration report. The one-argument cameraProfileJson gives the base text; it is parsed,
 * extended and written out again. Helper functions turn parts of the report into ordered JSON
 * objects, so keys stay in the order they are inserted, and round each figure to a few decimals.
 */
#include "ProfileReport.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace bisphere {

namespace {

using Json = nlohmann::ordered_json;

// The value rounded to `decimals` places, so the file shows what matters.
double rounded(double value, int decimals) {
    // E.g. rounded(1.23456, 3) uses a scale of 1000; 1234.56 rounds to 1235, giving 1.235.
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

// Degrees keep three decimals and pixels two; the counts are written as they are.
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
    // One entry for each projection tried, in the order the report recorded them.
    for (const ProjectionTrial& t : r.trials)
        trials.push_back({{"projection", projectionName(t.projection)},
                          {"fieldOfView", rounded(t.fovDegrees, 3)},
                          {"disagreement", rounded(t.disagreement, 5)}});
    // frameSize is a two-element array: width, then height.
    Json json{{"frames", r.frames}, {"frameSize", {r.frameWidth, r.frameHeight}}};
    // The layout is written only when the report's layout has a width. "found" is "given" if set,
    // else "detected", else "halves".
    if (r.layout.width > 0)
        json["layout"] = {{"kind", layoutKindName(r.layout.kind())},
                          {"found", r.layoutGiven      ? "given"
                                    : r.layoutDetected ? "detected"
                                                       : "halves"}};
    // Added through update, after the layout, so the ordered JSON keeps these keys in this order.
    json.update(
        Json{{"circles", {{"A", circleJson(r.circleA)}, {"B", circleJson(r.circleB)}}},
             {"projections", trials},
             {"overlapDetail", rounded(r.overlapDetail, 3)},
             {"disagreement",
              {{"before", rounded(r.disagreementBefore, 5)},
               {"after", rounded(r.disagreementAfter, 5)}}},
             {"misalignment",
              {{"before", misalignmentJson(r.before)}, {"after", misalignmentJson(r.after)}}}});
    return json;
}

}  // namespace

std::string cameraProfileJson(const CameraProfile& profile, const CalibrationReport& report) {
    // Parses the one-argument overload's text and adds or replaces its "calibration" key; dump(2)
    // indents by two spaces.
    Json json = Json::parse(cameraProfileJson(profile));
    json["calibration"] = reportJson(report);
    return json.dump(2) + "\n";
}

}  // namespace bisphere
