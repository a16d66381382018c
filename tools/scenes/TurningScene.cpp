/*
 * Builds dual-fisheye frames of the test scene turning about the vertical axis without rendering
 * the scene again for each frame. The constructor renders one panorama at twice the frames'
 * resolution and records, for each frame pixel, the panorama point its lens sees. frame then
 * shifts those points in longitude by the frame's turn and samples the panorama bilinearly.
 * sceneAt and truth give the same turn straight from the scene, so each frame can be checked
 * against a panorama rendered directly.
 */
#include "TurningScene.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "Rows.h"
#include "TestScene.h"
#include "lens/LensModel.h"
#include "lens/Sphere.h"

namespace bisphere {

namespace {

// d turned by `degrees` about the vertical axis.
Vec3 turned(const Vec3& d, double degrees) {
    // Rotation about y that leaves height unchanged; for example 90 degrees takes (1, 0, 0) to (0,
    // 0, 1).
    const double a = radians(degrees), c = std::cos(a), s = std::sin(a);
    return {c * d.x - s * d.z, d.y, s * d.x + c * d.z};
}

using scenes::forEachRow;

}  // namespace

TurningScene::TurningScene(int height, double degreesPerFrame, int samplesPerAxis)
    : _height(height),
      _degreesPerFrame(degreesPerFrame),
      _panorama(renderPanorama(4 * height, 2 * height, testScene, samplesPerAxis)) {
    const int width = 2 * height;
    const LensModel lensA(LensId::A, LensParams{}), lensB(LensId::B, LensParams{});
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    // -1 in _u marks a pixel outside both image circles; every pixel that unproject rejects keeps
    // it, and frame paints those pixels black.
    _u.assign(pixels, -1.0f);
    _v.assign(pixels, 0.0f);
    // Each row writes only its own entries of _u and _v, so rows do not depend on one another.
    forEachRow(height, [&](int y) {
        for (int x = 0; x < width; ++x) {
            // Lens B fills the left square, lens A the right one.
            const LensModel& lens = x < height ? lensB : lensA;
            // x % height maps the right half's columns back into 0..height-1; with height 100,
            // column 150 gives s.x = 0.505.
            const SquarePoint s{((x % height) + 0.5) / height, (y + 0.5) / height};
            Vec3 d;
            // Fails outside the lens's image circle, which leaves the -1 marker in place.
            if (!lens.unproject(s, d)) continue;
            const PanoramaPoint p = panoramaPointOf(d);
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            _u[i] = static_cast<float>(p.u);
            _v[i] = static_cast<float>(p.v);
        }
    });
}

Scene TurningScene::sceneAt(int index) const {
    const double degrees = index * _degreesPerFrame;
    // Only the angle is captured, so the returned Scene does not refer to this object.
    return [degrees](const Vec3& d) { return testScene(turned(d, degrees)); };
}

Image TurningScene::frame(int index) const {
    // Turning the scene by a about the vertical axis moves every point of the
    // panorama by a in longitude.
    double shift = std::fmod(index * _degreesPerFrame / 360.0, 1.0);
    // fmod keeps its argument's sign, so for a negative index the shift is moved into [0, 1);
    // index -1 at 10 degrees per frame gives -0.0278, then 0.972.
    if (shift < 0) shift += 1.0;
    const int w = _panorama.width, h = _panorama.height;
    Image frame(2 * _height, _height);
    forEachRow(_height, [&](int row) {
        for (int column = 0; column < frame.width; ++column) {
            const std::size_t i = static_cast<std::size_t>(row) * frame.width + column;
            std::uint8_t* out = frame.rgb.data() + 3 * i;
            if (_u[i] < 0) {
                out[0] = out[1] = out[2] = 0;
                continue;
            }
            // The -0.5 turns pixel-centre coordinates into sample positions. u plus shift can pass
            // 1, so x is left unclamped and wrapped below: the extra + w is needed because % of a
            // negative int is negative (fx = -1 gives column w - 1), and x1 wraps from the last
            // column to 0.
            const double x = (_u[i] + shift) * w - 0.5;
            // Latitude does not wrap, so rows are clamped to the first and last instead.
            const double y = std::clamp(_v[i] * h - 0.5, 0.0, h - 1.0);
            const double fx = std::floor(x), fy = std::floor(y);
            const double ax = x - fx, ay = y - fy;
            const int x0 = ((static_cast<int>(fx) % w) + w) % w, x1 = (x0 + 1) % w;
            const int y0 = static_cast<int>(fy), y1 = std::min(y0 + 1, h - 1);
            const std::uint8_t* p00 = _panorama.pixel(x0, y0);
            const std::uint8_t* p10 = _panorama.pixel(x1, y0);
            const std::uint8_t* p01 = _panorama.pixel(x0, y1);
            const std::uint8_t* p11 = _panorama.pixel(x1, y1);
            // Blends across columns in the upper and lower rows, then between them; a blend of
            // bytes stays within 0..255, so the rounded cast cannot overflow.
            for (int k = 0; k < 3; ++k) {
                const double top = p00[k] + ax * (p10[k] - p00[k]);
                const double bottom = p01[k] + ax * (p11[k] - p01[k]);
                out[k] = static_cast<std::uint8_t>(std::lround(top + ay * (bottom - top)));
            }
        }
    });
    return frame;
}

Image TurningScene::truth(int index, int samplesPerAxis) const {
    // Rendered at the frames' size, half the resolution of the internal panorama, with its own
    // sample count.
    return renderPanorama(2 * _height, _height, sceneAt(index), samplesPerAxis);
}

}  // namespace bisphere
