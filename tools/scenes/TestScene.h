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

// A room, seen along rays: the near scene, where what each lens sees depends
// on where it stands. The room is 5 m long (x from -2.5 to 2.5), 4 m wide (z
// from -2 to 2) and 2.6 m high (y from 0, the floor, to 2.6), in metres, in
// the panorama's world directions (the front of the panorama looks towards
// -x). Walls, floor and ceiling carry a soft texture with features from about
// half a metre down to about 3 cm (0.5 degrees or more from the rig's place),
// the floor soft-edged tiles. Near objects stand where the two seams of a rig
// at kRoomRigCenter fall: to its left (+z) a striped pole 0.8 m away with a
// board of letters behind it; to its right (-z) a door frame whose post stands
// 1.35 m away, with a board of letters in front of it beside the post. A
// cabinet stands in front (-x) and another pole behind (+x).
Color roomScene(const Vec3& origin, const Vec3& direction);

// Where the rig stands in the room unless told otherwise: the seams' objects
// are placed for it.
constexpr Vec3 kRoomRigCenter{0.2, 1.45, 0.1};

}  // namespace bisphere
