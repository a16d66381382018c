// The lens calibration as the commands run and report it: 'bisphere calibrate'
// and 'bisphere stitch --auto-calibrate'.
#pragma once

#include <string>
#include <vector>

#include "calibration/Calibration.h"
#include "lens/Image.h"

namespace bisphere::jobs {

// Fits the lens model to the frames. Throws std::runtime_error with the reason
// when the calibration refuses them, after `source` ("'x.jpg': ") when given.
// The lenses of a 2:1 frame are fractions of its halves (result.layout), as
// the stitcher takes them, wherever in the frame their circles were found.
CalibrationResult calibrateFrames(const std::vector<Image>& frames,
                                  const CalibrationOptions& options = {},
                                  const std::string& source = "");

// What the calibration found, a few lines for the terminal (each ends with a
// newline).
std::string calibrationText(const CalibrationResult& result);

// The fit in one line (no newline): projection, field of view and the seam
// misalignment before and after.
std::string calibrationSummary(const CalibrationResult& result);

}  // namespace bisphere::jobs
