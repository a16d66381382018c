// A camera profile written with what its calibration found.
#pragma once

#include <string>

#include "Calibration.h"
#include "lens/CameraProfile.h"

namespace bisphere {

// The profile as JSON text (lens/CameraProfile.h) with a "calibration"
// section recording what the calibration found: frames, circles, projections
// tried, misalignment before and after. Readers of profiles ignore it.
std::string cameraProfileJson(const CameraProfile& profile, const CalibrationReport& report);

}  // namespace bisphere
