/*
 * Renders dual-fisheye frames and equirectangular panoramas by averaging n x n samples of a scene
 * callback in each pixel, handing rows to forEachRow. Each direction-only Scene overload wraps the
 * scene in a RayScene that ignores the origin. Each height-based frame overload builds a
 * side-by-side layout. As a result, the real work happens only in the layout/RayScene
 * `synthesizeFrame` and the RayScene `renderPanorama`. For a frame, every pixel picks a lens and
 * maps its samples into that lens's square. Each sample is unprojected to a direction, seen from
 * that lens's centre, optionally darkened by fall-off, and averaged. `addSensorNoise` then
 * perturbs a finished frame from a seeded generator.
 */
#include "Synthesizer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Rows.h"
#include "prepare/ColorMatch.h"

namespace bisphere {

namespace {

// Clamps to 0..1 and rounds to the nearest level: 0.5 becomes 127.5, which rounds to 128.
std::uint8_t toByte(double value) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

using scenes::forEachRow;

// Caps the work at 16 x 16 = 256 samples per pixel.
void checkSamples(int samplesPerAxis) {
    if (samplesPerAxis < 1 || samplesPerAxis > 16)
        throw std::invalid_argument("samples per axis must be 1 to 16");
}

}  // namespace

// Pixel centres lie at (i + 0.5) / w, hence the -0.5 in x and y. Rows are clamped, so directions
// beyond the outermost row centres repeat the edge row. Columns wrap, so u = 0 gives x = -0.5, x0
// = w - 1 and x1 = 0, a half-and-half blend of the last and first columns. The picture is held by
// reference and must outlive this scene.
Color EquirectScene::operator()(const Vec3& d) const {
    const PanoramaPoint p = panoramaPointOf(d);
    const int w = _image.width, h = _image.height;
    const double x = p.u * w - 0.5, y = std::clamp(p.v * h - 0.5, 0.0, h - 1.0);
    const double fx = std::floor(x), fy = std::floor(y);
    const double ax = x - fx, ay = y - fy;
    const int x0 = ((static_cast<int>(fx) % w) + w) % w, x1 = (x0 + 1) % w;
    const int y0 = static_cast<int>(fy), y1 = std::min(y0 + 1, h - 1);
    const std::uint8_t* p00 = _image.pixel(x0, y0);
    const std::uint8_t* p10 = _image.pixel(x1, y0);
    const std::uint8_t* p01 = _image.pixel(x0, y1);
    const std::uint8_t* p11 = _image.pixel(x1, y1);
    float c[3];
    for (int k = 0; k < 3; ++k) {
        const double top = p00[k] + ax * (p10[k] - p00[k]);
        const double bottom = p01[k] + ax * (p11[k] - p01[k]);
        c[k] = static_cast<float>((top + ay * (bottom - top)) / 255.0);
    }
    return {c[0], c[1], c[2]};
}

// With t = theta / theta0, for example strength 0.5 and theta0 = 95 degrees: theta = 95 degrees
// gives 0.5, and theta = 47.5 degrees gives t^4 = 0.0625 and a gain of 0.96875. Larger angles are
// floored at 0.
double Falloff::gain(double theta) const {
    const double t = theta / radians(referenceDegrees);
    return std::max(0.0, 1.0 - strength * t * t * t * t);
}

Image synthesizeFrame(const LensModel& lensA, const LensModel& lensB, int height,
                      const Scene& scene, int samplesPerAxis) {
    FrameOptions options;
    options.samplesPerAxis = samplesPerAxis;
    return synthesizeFrame(lensA, lensB, height, scene, options);
}

Image synthesizeFrame(const LensModel& lensA, const LensModel& lensB, int height,
                      const Scene& scene, const FrameOptions& options) {
    // At infinity, where a lens stands makes no difference.
    return synthesizeFrame(
        lensA, lensB, height, [&scene](const Vec3&, const Vec3& d) { return scene(d); }, options);
}

Image synthesizeFrame(const LensModel& lensA, const LensModel& lensB, int height,
                      const RayScene& scene, const FrameOptions& options) {
    // Checked here because the side-by-side layout is then built at width 2 * height.
    if (height < 2) throw std::invalid_argument("frame height must be at least 2");
    return synthesizeFrame(lensA, lensB, defaultLayout(LayoutKind::SideBySide, 2 * height, height),
                           scene, options);
}

Image synthesizeFrame(const LensModel& lensA, const LensModel& lensB, const FrameLayout& layout,
                      const Scene& scene, const FrameOptions& options) {
    return synthesizeFrame(
        lensA, lensB, layout, [&scene](const Vec3&, const Vec3& d) { return scene(d); }, options);
}

Image synthesizeFrame(const LensModel& lensA, const LensModel& lensB, const FrameLayout& layout,
                      const RayScene& scene, const FrameOptions& options) {
    const int samplesPerAxis = options.samplesPerAxis;
    checkSamples(samplesPerAxis);
    if (layout.width < 2 || layout.height < 2)
        throw std::invalid_argument("frame size must be at least 2x2");
    // These checks are written as !(...) so that NaN values are rejected as well.
    if (!(layout.a.side > 0 && layout.b.side > 0))
        throw std::invalid_argument("lens squares must have a positive side");
    if (!(options.falloff.strength >= 0 && options.falloff.strength <= 1))
        throw std::invalid_argument("fall-off strength must be 0 to 1");
    if (!(options.falloff.referenceDegrees > 0 && options.falloff.referenceDegrees <= 180))
        throw std::invalid_argument("fall-off reference angle must be above 0 and at most 180");
    if (!(std::isfinite(options.baseline) && options.baseline >= 0))
        throw std::invalid_argument("baseline must be 0 or more");
    // Without fall-off, colours are summed as given and clamped only by toByte at the end.
    const bool falloff = options.falloff.strength > 0;
    // Both centres lie along lens A's axis, with lens B's on the opposite side; lens B's own axis
    // is not used.
    const Vec3 originA = options.rigCenter + (0.5 * options.baseline) * lensA.forward();
    const Vec3 originB = options.rigCenter + (-0.5 * options.baseline) * lensA.forward();
    Image frame(layout.width, layout.height);
    const double n = samplesPerAxis;
    forEachRow(layout.height, [&](int y) {
        for (int x = 0; x < frame.width; ++x) {
            // Each pixel shows the lens whose square's centre is nearer.
            const double px = x + 0.5, py = y + 0.5;
            const double dA = std::hypot(px - layout.a.centerX(), py - layout.a.centerY());
            const double dB = std::hypot(px - layout.b.centerX(), py - layout.b.centerY());
            // A pixel equally far from both centres shows lens B.
            const bool useB = dB <= dA;
            const LensModel& lens = useB ? lensB : lensA;
            const Vec3& origin = useB ? originB : originA;
            const LensSquare& square = useB ? layout.b : layout.a;
            double sum[3] = {0, 0, 0};
            for (int j = 0; j < samplesPerAxis; ++j) {
                for (int i = 0; i < samplesPerAxis; ++i) {
                    // Sample position measured from the lens square's top-left corner, in units of
                    // its side.
                    const SquarePoint s{(x + (i + 0.5) / n - square.left) / square.side,
                                        (y + (j + 0.5) / n - square.top) / square.side};
                    Vec3 d;
                    // A sample outside the image circle adds nothing but still counts in the n * n
                    // divisor. This is why rim pixels darken in proportion to their coverage and
                    // pixels wholly outside are black.
                    if (!lens.unproject(s, d)) continue;
                    const Color c = scene(origin, d);
                    if (!falloff) {
                        sum[0] += c.r;
                        sum[1] += c.g;
                        sum[2] += c.b;
                        continue;
                    }
                    // The dot product is clamped to keep acos in its domain when rounding pushes
                    // it just past 1.
                    const double theta = std::acos(std::clamp(dot(d, lens.forward()), -1.0, 1.0));
                    const double v = options.falloff.gain(theta);
                    // The scene colour is clamped to 0..1, decoded to linear light, multiplied by
                    // the fall-off gain and re-encoded. The samples are therefore averaged as sRGB
                    // values.
                    sum[0] += linearToSrgb(v * srgbToLinear(std::clamp(c.r, 0.0f, 1.0f)));
                    sum[1] += linearToSrgb(v * srgbToLinear(std::clamp(c.g, 0.0f, 1.0f)));
                    sum[2] += linearToSrgb(v * srgbToLinear(std::clamp(c.b, 0.0f, 1.0f)));
                }
            }
            std::uint8_t* out = frame.pixel(x, y);
            for (int k = 0; k < 3; ++k) out[k] = toByte(sum[k] / (n * n));
        }
    });
    return frame;
}

void addSensorNoise(Image& frame, double sigma, unsigned seed) {
    if (!(std::isfinite(sigma) && sigma >= 0 && sigma <= 64))
        throw std::invalid_argument("noise must be from 0 to 64 levels");
    // Returns before seeding, so the frame is left untouched.
    if (sigma == 0) return;
    // Deviates are drawn in the frame's byte order, so the same seed and frame size give the same
    // noise.
    std::mt19937 random(seed);
    std::normal_distribution<double> deviate(0.0, sigma);
    for (std::uint8_t& v : frame.rgb)
        v = static_cast<std::uint8_t>(std::clamp(std::lround(v + deviate(random)), 0L, 255L));
}

Image renderPanorama(int width, int height, const Scene& scene, int samplesPerAxis) {
    return renderPanorama(
        width, height, [&scene](const Vec3&, const Vec3& d) { return scene(d); }, Vec3{},
        samplesPerAxis);
}

// Samples are spread evenly over the pixel and passed to directionAt as panorama coordinates in
// 0..1.
Image renderPanorama(int width, int height, const RayScene& scene, const Vec3& viewpoint,
                     int samplesPerAxis) {
    checkSamples(samplesPerAxis);
    if (width < 1 || height < 1) throw std::invalid_argument("panorama size must be positive");
    Image panorama(width, height);
    const double n = samplesPerAxis;
    forEachRow(height, [&](int y) {
        for (int x = 0; x < width; ++x) {
            double sum[3] = {0, 0, 0};
            for (int j = 0; j < samplesPerAxis; ++j) {
                for (int i = 0; i < samplesPerAxis; ++i) {
                    const Color c = scene(viewpoint, directionAt({(x + (i + 0.5) / n) / width,
                                                                  (y + (j + 0.5) / n) / height}));
                    sum[0] += c.r;
                    sum[1] += c.g;
                    sum[2] += c.b;
                }
            }
            std::uint8_t* out = panorama.pixel(x, y);
            for (int k = 0; k < 3; ++k) out[k] = toByte(sum[k] / (n * n));
        }
    });
    return panorama;
}

// The viewpoint passed to renderPanorama is rigCenter, so each ray starts at rigCenter plus half
// the baseline along lens A's axis, ahead or behind. Directions exactly across the axis count as
// lens A's side. The sample count is validated by renderPanorama; the baseline is not checked
// here.
Image renderFromLensCentres(int width, int height, const RayScene& scene, const LensModel& lensA,
                            const FrameOptions& options) {
    const Vec3 axis = lensA.forward();
    const Vec3 ahead = (0.5 * options.baseline) * axis;
    const Vec3 behind = (-0.5 * options.baseline) * axis;
    return renderPanorama(
        width, height,
        [&](const Vec3& centre, const Vec3& d) {
            return scene(centre + (dot(d, axis) >= 0 ? ahead : behind), d);
        },
        options.rigCenter, options.samplesPerAxis);
}

}  // namespace bisphere
