// A camera profile: the lens model of both lenses of one camera, kept in a
// small JSON file so that a calibration is done once and used for every photo
// the camera takes. docs/calibration.md describes the format:
//
//   {
//     "format": "bisphere camera profile",
//     "version": 1,
//     "lenses": {
//       "A": {"projection": "equidistant", "fieldOfView": 201.4,
//             "circle": {"centerX": 0.4971, "centerY": 0.4977, "radius": 0.5204},
//             "mounting": {"yaw": 0, "pitch": 0, "roll": 0}},
//       "B": {...}
//     },
//     "falloff": {"k": 0.36, ...}   (optional: both lenses' light fall-off,
//                                    lens/Falloff.h; measured by calibrate)
//     "calibration": {...}   (optional: how the profile was found; not read)
//   }
//
// Circle positions are fractions of the lens's square, angles degrees, as in
// LensParams; in version 1 the squares are the halves of the 2:1 frame
// stitched. Version 2 says where the lenses lie in the frame and gives each
// circle in its pixels (continuous positions, FrameLayout.h):
//
//     "version": 2,
//     "frame": {"width": 1920, "height": 1080},
//     "layout": "side-by-side",            (or "stacked"; lens B left or on top)
//     "lenses": {"A": {..., "circle": {"centerX": 1440.2, "centerY": 540.5,
//                                      "radius": 478.9}, ...}, "B": {...}}
//
// Version 3 adds each lens's radial distortion (LensParams::distortion),
// written only for a lens that has one, with or without a frame:
//
//     "version": 3,
//     "lenses": {"A": {..., "distortion": {"k1": -0.03, "k2": 0.004,
//                                          "k3": 0, "k4": 0}}, ...}
//
// The oldest version that holds a profile is the one written.
#pragma once

#include <optional>
#include <string>

#include "FrameLayout.h"
#include "LensModel.h"

namespace bisphere {

// The version this code writes; it reads this one and older ones.
constexpr int kCameraProfileVersion = 3;

struct CameraProfile {
    // The lenses' circles are fractions of the layout's squares; without a
    // layout, of the halves of whatever 2:1 frame is stitched. A profile with
    // a layout is written as version 2; read, its squares are those around
    // the circles, and each lens's circle is the one inscribed in its square.
    // A version 1 profile reads without one.
    LensParams lensA, lensB;
    // The lenses' light fall-off, when it was measured.
    std::optional<double> falloff;
    std::optional<FrameLayout> layout;
};

// The profile for what knows only the square halves of a 2:1 frame (lens
// tables, the synthesizer's 2:1 frames): a layout of a 2:1 frame is taken out
// and the lenses' circles made fractions of its halves instead. Any other
// profile is returned as it is.
CameraProfile profileInHalves(const CameraProfile& profile);

// The profile as JSON text (calibration/ProfileReport.h adds what a
// calibration found).
std::string cameraProfileJson(const CameraProfile& profile);

// Parses a profile. False, with one line saying what is wrong in `error`, when
// the text is not a profile of a version this code reads or a lens setting is
// missing or impossible. Never throws.
bool parseCameraProfile(const std::string& text, CameraProfile& profile,
                        std::string& error) noexcept;

// Reads and parses a profile file; the error names the file.
bool loadCameraProfile(const std::string& path, CameraProfile& profile,
                       std::string& error) noexcept;

}  // namespace bisphere
