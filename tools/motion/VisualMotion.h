// The camera's turn from frame to frame seen in the picture: corners tracked
// from one panorama to the next (OpenCV's goodFeaturesToTrack and pyramidal
// Lucas-Kanade flow), made into directions on the sphere, and the rotation
// that the most of them agree with (RotationFit.h), so that people and cars
// moving through the scene do not pull it. Panoramas as the stitcher makes
// them with no orientation: their directions are the camera's own.
#pragma once

#include <cstdint>
#include <memory>

#include "Rotation.h"

namespace bisphere::motion {

class VisualMotion {
  public:
    // Grey panoramas of width x height bytes (2:1).
    VisualMotion(int width, int height);
    ~VisualMotion();
    VisualMotion(const VisualMotion&) = delete;
    VisualMotion& operator=(const VisualMotion&) = delete;

    // The next panorama; returns the camera's orientation at it (camera to
    // world), the first panorama's being the identity.
    Quat add(const std::uint8_t* grey);
    // Pairs that agreed with the last turn, of those tracked.
    int inliers() const { return _inliers; }
    int tracked() const { return _tracked; }

  private:
    struct State;
    std::unique_ptr<State> _state;
    Quat _orientation;
    int _inliers = 0, _tracked = 0;
};

}  // namespace bisphere::motion
