// The lens fits of --lens auto kept per camera in the user's cache folder
// ($XDG_CACHE_HOME/bisphere/lens-fits, else ~/.cache/bisphere/lens-fits), so
// that the next run on photos of the same camera and frame size starts from
// its fit instead of fitting again. A camera is named by its EXIF make, model
// and serial number; photos without them are not kept. Each fit is a camera
// profile (version 2 or 3, with its layout), in a file named by a hash of the
// camera and the frame size.
#pragma once

#include <optional>
#include <string>

#include "lens/CameraProfile.h"

namespace bisphere::jobs {

// The cache folder; empty when neither XDG_CACHE_HOME (an absolute path) nor
// HOME is set.
std::string lensCacheFolder();

// The file that keeps `camera`'s fit for frames of this size (empty without a
// cache folder).
std::string lensCacheFile(const std::string& camera, int width, int height);

// The fit kept in `path` for frames of this size, with its layout (the
// frame's halves for a profile without one), when it holds a camera profile.
std::optional<CameraProfile> loadLensFit(const std::string& path, int width, int height);

// Keeps a fit in `path` (its folder made, the file written atomically); a fit
// in a 2:1 frame's halves is kept in them, so that it reads back in the same
// squares. Throws std::runtime_error with one line when it cannot.
void storeLensFit(const std::string& path, const CameraProfile& fit);

}  // namespace bisphere::jobs
