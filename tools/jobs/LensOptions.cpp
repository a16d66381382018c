/*
 * Turns the lens options into two lens models or their lookup tables. addTo binds each option to a
 * field of LensOptions and makes every individual setting exclusive with --camera. After parsing,
 * models() and tables() read those fields. They take the profile whenever --camera is set;
 * otherwise they build LensParams for lens A and B from the shared projection, field of view and
 * distortion plus each lens's own circle and rotation. Impossible values surface as UsageError and
 * an unreadable profile as std::runtime_error.
 */
#include "jobs/LensOptions.h"

#include <stdexcept>

#include "jobs/OptionChecks.h"
#include "lens/CameraProfile.h"

namespace bisphere::jobs {

std::vector<CLI::Option*> LensOptions::addTo(CLI::App& command, const char* group) {
    std::vector<CLI::Option*> options;
    options.push_back(
        command.add_option("--projection", projection, "equidistant, equisolid or stereographic")
            ->group(group)
            ->check(CLI::IsMember({"equidistant", "equisolid", "stereographic"}))
            ->capture_default_str());
    // A number here; its range is the lens model's one rule (lensSettingsProblem).
    options.push_back(
        command
            .add_option("--fov", fovDegrees, "field of view in degrees, at least 90 and below 360")
            ->group(group)
            ->check(finiteNumber())
            ->capture_default_str());
    // Both circles and both rotations take three comma-separated numbers, such as "--circle-a
    // 0.5,0.48,0.49", so each pair is registered by one lambda that appends to the same list.
    auto circle = [&](const char* name, std::vector<double>& values, const char* lens) {
        options.push_back(command
                              .add_option(name, values,
                                          std::string("image circle of lens ") + lens +
                                              ": centre x, centre y and radius as fractions of "
                                              "its square (default 0.5,0.5,0.5)")
                              ->group(group)
                              ->delimiter(',')
                              ->expected(3));
    };
    circle("--circle-a", circleA, "A");
    circle("--circle-b", circleB, "B");
    auto rotation = [&](const char* name, std::vector<double>& values, const char* lens) {
        options.push_back(command
                              .add_option(name, values,
                                          std::string("mounting correction of lens ") + lens +
                                              ": yaw, pitch, roll in degrees (default 0,0,0)")
                              ->group(group)
                              ->delimiter(',')
                              ->expected(3));
    };
    rotation("--rotate-a", rotateA, "A");
    rotation("--rotate-b", rotateB, "B");
    // Takes one to four comma-separated coefficients, each checked as a finite number; with fewer
    // than four, models() leaves the rest at the LensParams defaults.
    options.push_back(
        command
            .add_option("--distortion", distortion,
                        "radial distortion of both lenses, k1[,k2[,k3[,k4]]] of theta_d = theta "
                        "(1 + k1 theta^2 + k2 theta^4 + ...), theta in radians (default none)")
            ->group(group)
            ->delimiter(',')
            ->expected(1, 4)
            ->check(finiteNumber()));
    CLI::Option* profile =
        command
            .add_option("--camera", camera,
                        "camera profile (JSON, from 'bisphere calibrate') holding both lenses' "
                        "settings, instead of the options above")
            ->group(group)
            ->check(nonEmptyPath());
    // Every option registered so far excludes --camera. The profile is appended only after this
    // loop so it is not made to exclude itself, and it is still returned so callers can declare
    // conflicts with it too.
    for (CLI::Option* option : options) option->excludes(profile);
    options.push_back(profile);
    return options;
}

stitch::LensTables LensOptions::tables() const {
    // A profile goes straight to the table builder from its file rather than through models().
    if (!camera.empty()) return stitch::tablesFromProfileFile(camera);
    const auto [a, b] = models();
    return stitch::tablesFromModel(a, b);
}

std::pair<LensModel, LensModel> LensOptions::models() const {
    if (!camera.empty()) {
        CameraProfile profile;
        std::string error;
        if (!loadCameraProfile(camera, profile, error)) throw std::runtime_error(error);
        // The lenses of 2:1 frames, as tables and frames of today's layout
        // take them.
        profile = profileInHalves(profile);
        return {LensModel(LensId::A, profile.lensA), LensModel(LensId::B, profile.lensB)};
    }
    // Builds one lens's parameters: the projection, field of view and distortion are the same for
    // both lenses, and only the circle and rotation differ.
    auto params = [&](const std::vector<double>& circle, const std::vector<double>& rotation,
                      const std::string& circleName, const std::string& rotationName) {
        LensParams p;
        p.projection = parseProjection(projection);
        p.fovDegrees = fovDegrees;
        // With expected(3), a vector is either empty (option not given, so the LensParams defaults
        // are kept) or holds all three values.
        if (circle.size() == 3) {
            p.centerX = circle[0];
            p.centerY = circle[1];
            p.radius = circle[2];
        }
        if (rotation.size() == 3) {
            p.yawDegrees = rotation[0];
            p.pitchDegrees = rotation[1];
            p.rollDegrees = rotation[2];
        }
        for (std::size_t i = 0; i < distortion.size() && i < 4; ++i)
            p.distortion[i] = distortion[i];
        // The option names lensSettingsProblem uses to word its complaint, such as "--circle-b
        // radius" for a bad radius of lens B.
        const LensSettingNames names{"--fov",
                                     circleName + " centre x",
                                     circleName + " centre y",
                                     circleName + " radius",
                                     rotationName + " yaw",
                                     rotationName + " pitch",
                                     rotationName + " roll",
                                     "--distortion"};
        if (const std::string problem = lensSettingsProblem(p, names); !problem.empty())
            throw UsageError(problem);
        return p;
    };
    // An std::invalid_argument raised while building either lens is turned into a UsageError, so
    // it is reported as a command-line mistake.
    try {
        const LensParams a = params(circleA, rotateA, "--circle-a", "--rotate-a");
        const LensParams b = params(circleB, rotateB, "--circle-b", "--rotate-b");
        return {LensModel(LensId::A, a), LensModel(LensId::B, b)};
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
}

}  // namespace bisphere::jobs
