// The built-in test scene: a sky and ground with a latitude-longitude grid every
// 15 degrees, and a coloured disc with a letter at each of the six principal
// directions. The letters read upright and unmirrored from inside the sphere,
// so a mirrored or rotated panorama shows at a glance. Every edge is soft
// (about a degree wide), so the scene can be resampled without aliasing.
#pragma once

#include <array>

#include "Synthesizer.h"

namespace bisphere {

struct SceneLabel {
    const char* name;  // "front", "back", "left", "right", "up", "down"
    char letter;       // F, B, L, R, U, D
    Vec3 direction;    // centre of the disc
    Color color;       // colour of the disc
};

// The six labels, in the order front, back, left, right, up, down.
const std::array<SceneLabel, 6>& sceneLabels();

// Angular radius of each label disc, in degrees.
constexpr double kLabelDiscRadiusDegrees = 22.0;

// The scene's colour in direction d.
Color testScene(const Vec3& d);

// The test scene with a fine random texture laid over it (smooth value noise in
// four octaves, features from about 5 down to about 0.6 degrees). Real photos
// hold detail almost everywhere, the test scene mostly flat colour; the lens
// calibration's tests and benchmarks photograph this one.
Color detailedScene(const Vec3& d);

}  // namespace bisphere
