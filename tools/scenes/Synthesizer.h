// Renders pictures of a scene given as a colour for every direction (a distant
// scene) or for every ray (a near one): the dual-fisheye frame a camera with the
// lens model would take, or the equirectangular panorama the stitcher should
// give back.
#pragma once

#include <functional>

#include "lens/FrameLayout.h"
#include "lens/Image.h"
#include "lens/LensModel.h"

namespace bisphere {

// Colour components in 0..1.
struct Color {
    float r = 0, g = 0, b = 0;
};

// The colour seen in a world direction (unit vector). Called from several
// threads at once.
using Scene = std::function<Color(const Vec3&)>;

// The colour seen along the ray from `origin` (world position, metres) in the
// world direction `direction` (unit vector). Called from several threads at once.
using RayScene = std::function<Color(const Vec3& origin, const Vec3& direction)>;

// A scene read from an equirectangular picture in the panorama layout, with
// bilinear interpolation (wrapping around horizontally).
class EquirectScene {
  public:
    explicit EquirectScene(const Image& panorama) : _image(panorama) {}
    Color operator()(const Vec3& d) const;

  private:
    const Image& _image;
};

// Light fall-off of a lens: the picture darkens towards the rim by the gain
// V(theta) = 1 - k (theta / theta0)^4 (never below 0), theta being the ray's
// angle from the lens's optical axis. The gain multiplies light, so it is
// applied to the scene's colours decoded from sRGB to linear light.
struct Falloff {
    double strength = 0.0;           // k; 0 is no fall-off
    double referenceDegrees = 95.0;  // theta0
    double gain(double theta) const;
};

// How a frame is taken.
struct FrameOptions {
    int samplesPerAxis = 4;
    Falloff falloff;
    // Near scenes only: the distance between the two lenses' centres, metres.
    // The lenses sit back to back: lens A's centre lies baseline / 2 along its
    // optical axis from `rigCenter`, lens B's as far the other way.
    double baseline = 0.0;
    Vec3 rigCenter;
};

// The dual-fisheye frame (lens B in the left square, lens A in the right one)
// of height `height` and width 2 * height. Each pixel averages n x n samples
// spread over its area; pixels and parts of pixels outside the image circle
// are black.
Image synthesizeFrame(const LensModel& lensA, const LensModel& lensB, int height,
                      const Scene& scene, int samplesPerAxis = 4);
Image synthesizeFrame(const LensModel& lensA, const LensModel& lensB, int height,
                      const Scene& scene, const FrameOptions& options);
// The same of a near scene, each lens seeing it from its own centre.
Image synthesizeFrame(const LensModel& lensA, const LensModel& lensB, int height,
                      const RayScene& scene, const FrameOptions& options);

// The same in any frame layout: each pixel shows the lens whose square's
// centre is nearer, black outside its image circle.
Image synthesizeFrame(const LensModel& lensA, const LensModel& lensB, const FrameLayout& layout,
                      const Scene& scene, const FrameOptions& options);
Image synthesizeFrame(const LensModel& lensA, const LensModel& lensB, const FrameLayout& layout,
                      const RayScene& scene, const FrameOptions& options);

// Sensor noise: every component of the frame moved by a normal deviate of
// `sigma` 8-bit levels, the same for the same seed, rounded and clamped.
void addSensorNoise(Image& frame, double sigma, unsigned seed = 1);

// The equirectangular panorama of the scene, each pixel averaging n x n samples.
Image renderPanorama(int width, int height, const Scene& scene, int samplesPerAxis = 4);
// The same of a near scene, seen from `viewpoint`.
Image renderPanorama(int width, int height, const RayScene& scene, const Vec3& viewpoint,
                     int samplesPerAxis = 4);

// The panorama of a near scene as the rig's two lenses see it (placed as
// synthesizeFrame places them): each direction seen from the centre of the
// lens on whose side of the plane across lens A's axis it lies. Away from the
// seams this is what a perfect stitch without any parallax correction gives;
// at the seams it steps from one viewpoint to the other.
Image renderFromLensCentres(int width, int height, const RayScene& scene, const LensModel& lensA,
                            const FrameOptions& options);

}  // namespace bisphere
