// The lenses' light fall-off from each lens's own picture, where the seam
// band cannot tell it (a near scene's parallax, a lens model that is slightly
// off, moving things). In a picture without fall-off, brightness is as likely
// to rise as to fall along a line away from the lens's centre: over a whole
// ring of the image circle the radial gradients of log brightness balance
// (radial gradient symmetry: Zheng, Yu, Kang, Lin, "Single-image vignetting
// correction using radial gradient symmetry", CVPR 2008). Fall-off shifts
// every one of them by the slope of log V, so the centre of each ring's
// gradients (one degree of field angle, both lenses pooled; a Huber estimate,
// so that edges count no more than gentle slopes) measures that slope, and
// the k of Falloff.h is the one whose slope fits the rings best.
//
// The symmetry is a property of scenes on the whole, not of every scene: a
// sky darkening towards the zenith and a ground darkening towards the nadir
// both read as fall-off. The caller checks the estimate against the seam
// band (ColorMatch.h), which sees the true slope near 90 degrees.
#pragma once

#include <cstdint>
#include <optional>

#include "lens/Falloff.h"

namespace bisphere {

struct PictureFalloff {
    double k = 0;
    // The rings' spread about the fitted slopes and about none (log
    // brightness per degree, weighted by their gradients).
    double residual = 0, none = 0;
    // k's standard error, each ring taken as one observation.
    double error = 0;
    int rings = 0;       // rings of one degree with enough gradients
    long gradients = 0;  // gradients the rings rest on
};

// The estimate on a frame (width * height RGB pixels, rows packed) whose
// lenses lie where `radii` says; nothing when too few rings reach far enough
// out to tell (a picture mostly black, saturated or edges).
std::optional<PictureFalloff> falloffFromPicture(const std::uint8_t* rgb, int width, int height,
                                                 const FrameRadii& radii);

}  // namespace bisphere
