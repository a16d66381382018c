// The panorama's orientation: the camera's yaw, pitch and roll, undone by the
// stitcher so that the panorama comes out level (or centred where the host
// chooses), folded with the fixed quarter-turn tilt into one rotation.
#pragma once

#include "core/Matrix3x3.h"

namespace Bisphere {

// Rows in order.
struct Rotation {
    double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
};

// How the camera was turned, in degrees, applied in this order: roll about
// its forward axis (positive: clockwise as seen from behind the camera, its
// top to the right), then pitch (positive: its front up), then yaw about the
// vertical (positive: its front to the right). The world-from-camera rotation.
Rotation cameraOrientation(double yawDegrees, double pitchDegrees, double rollDegrees);

// The GL tilt (a quarter turn about the panorama's depth axis, in the single
// precision the GL path uploads), as a double rotation.
Rotation glTilt();

// The rotation from a panorama direction to the lenses' joined sphere: the
// tilt after undoing the camera's orientation.
Rotation joinedFromPanorama(const Rotation& cameraOrientation);

// The fixed tilt of the panorama: a quarter turn about its depth axis, as the
// GL path uploads it.
Matrix3x3 fixedTilt();

// The tilt after undoing the camera's orientation in single precision;
// exactly the fixed tilt when the orientation is the identity.
Matrix3x3 tiltFor(double yawDegrees, double pitchDegrees, double rollDegrees);

}  // namespace Bisphere
