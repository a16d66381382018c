// The built-in test scene turning slowly about the vertical axis, as a camera
// standing on a turntable would film it: the frames of test and benchmark
// clips, and the true panorama of each.
#pragma once

#include <vector>

#include "Synthesizer.h"
#include "lens/Image.h"

namespace bisphere {

class TurningScene {
  public:
    // Frames of height `height` (width twice that) through the default lenses;
    // the scene turns by `degreesPerFrame` from one frame to the next. The
    // scene is rendered once, as a panorama of twice the frames' resolution
    // with n x n samples per pixel, and each frame pixel samples that
    // panorama once, at the direction its lens sees through the pixel's centre.
    TurningScene(int height, double degreesPerFrame, int samplesPerAxis = 2);

    // The dual-fisheye frame number `index`; black outside the image circles.
    Image frame(int index) const;

    // The true panorama of frame `index`, straight from the scene, each pixel
    // averaging n x n samples.
    Image truth(int index, int samplesPerAxis = 2) const;

    // The scene as seen in frame `index`.
    Scene sceneAt(int index) const;

  private:
    int _height;
    double _degreesPerFrame;
    Image _panorama;
    // For each frame pixel, the panorama point its lens sees (u < 0: none).
    std::vector<float> _u, _v;
};

}  // namespace bisphere
