// Renders pictures of a scene given as a colour for every direction: the
// dual-fisheye frame a camera with the lens model would take, or the
// equirectangular panorama the stitcher should give back.
#pragma once

#include <functional>

#include "Image.h"
#include "LensModel.h"

namespace bisphere {

// Colour components in 0..1.
struct Color {
    float r = 0, g = 0, b = 0;
};

// The colour seen in a world direction (unit vector). Called from several
// threads at once.
using Scene = std::function<Color(const Vec3&)>;

// A scene read from an equirectangular picture in the panorama layout, with
// bilinear interpolation (wrapping around horizontally).
class EquirectScene {
  public:
    explicit EquirectScene(const Image& panorama) : _image(panorama) {}
    Color operator()(const Vec3& d) const;

  private:
    const Image& _image;
};

// The dual-fisheye frame (lens B in the left square, lens A in the right one)
// of height `height` and width 2 * height. Each pixel averages n x n samples
// spread over its area; pixels and parts of pixels outside the image circle
// are black.
Image synthesizeFrame(const LensModel& lensA, const LensModel& lensB, int height,
                      const Scene& scene, int samplesPerAxis = 4);

// The equirectangular panorama of the scene, each pixel averaging n x n samples.
Image renderPanorama(int width, int height, const Scene& scene, int samplesPerAxis = 4);

}  // namespace bisphere
