// The lens model's settings on the command line, shared by the commands that
// build tables from it: a camera profile (--camera, written by 'bisphere
// calibrate') or the individual settings of the model.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lens/FrameLayout.h"
#include "lens/LensModel.h"
#include "stitch/LensTables.h"

namespace bisphere::jobs {

struct LensOptions {
    std::string projection = "equidistant";
    double fovDegrees = 190.0;
    std::vector<double> circleA, circleB;  // centre x, centre y, radius
    std::vector<double> rotateA, rotateB;  // yaw, pitch, roll
    std::vector<double> distortion;        // k1..k4 of both lenses
    std::string camera;                    // camera profile file

    // Registers the options on `command`, in a group of their own. Returns
    // them, so a caller can declare conflicts with other options.
    std::vector<CLI::Option*> addTo(CLI::App& command, const char* group = "Lens model");

    // Both lenses' models, from the profile when one is given. Throws
    // UsageError for impossible values and std::runtime_error for a profile
    // that cannot be read.
    std::pair<LensModel, LensModel> models() const;

    // Both lenses' tables, from the profile when one is given (with its light
    // fall-off and frame layout), else from models(). Throws as models() does.
    stitch::LensTables tables() const;
};

}  // namespace bisphere::jobs
