// Light fall-off towards a lens's rim (vignetting). A fisheye passes less
// light the further a ray leans from its axis, so both lenses are darkest
// exactly where they meet: the seam shows as a dark band that one gain per
// lens cannot remove. The model is one parameter in the field angle theta,
// in linear light:
//
//   V(theta) = 1 - k (theta / 90 degrees)^4
//
// (a lens whose light falls to 1 - c at angle t has k = c (90/t)^4). Where
// the lenses overlap, the same direction is seen at theta = 90 + d by one and
// 90 - d by the other, so the ratio of the two pictures there gives k.
// Corrections divide by V, which keeps the centre of each lens as it was.
#pragma once

#include <vector>

#include "AfnTable.h"
#include "FrameLayout.h"

namespace bisphere {

// The largest k taken: V(90 degrees) = 0.2.
constexpr double kMaxFalloff = 0.8;

// The fraction of the axis's light that reaches the sensor at `thetaDegrees`
// (never below 0.2, so that the rim outside a lens's circle stays finite).
double falloffTransmission(double k, double thetaDegrees);

// Where one lens's field angles lie in a frame of a given size: the image
// circle's centre and the distance from it of every quarter degree of field
// angle, from the lens's table (lens A in the right half, lens B in the
// left). Assumes a rotationally symmetric lens, which every table the tools
// make describes.
class LensRadii {
  public:
    LensRadii() = default;
    LensRadii(const AfnGrid& grid, bool lensA, int width, int height);
    // The same for a lens whose square lies anywhere in the frame.
    LensRadii(const AfnGrid& grid, bool lensA, const LensSquare& square);

    bool empty() const { return _radius.empty(); }
    double centerX() const { return _cx; }
    double centerY() const { return _cy; }
    // The field angle, in degrees, of a frame point at `pixels` from the centre.
    double angleAt(double pixels) const;
    // The field angle of frame point (x, y).
    double angleOf(double x, double y) const;

  private:
    template <typename ToFrame>
    void measure(const AfnGrid& grid, bool lensA, ToFrame toFrame);

    double _cx = 0, _cy = 0;
    // Distance in pixels at field angle i / 4 degrees, never decreasing.
    std::vector<double> _radius;
};

// Which lens each pixel of a frame shows, for colour corrections: lens B in
// the left half of a 2:1 frame and lens A in the right one; in a frame laid
// out otherwise, the lens whose square's centre is nearer.
struct LensSplit {
    bool halves = true;
    // Otherwise lens B where nx * x + ny * y < c, at pixel centres.
    double nx = 1, ny = 0, c = 0;

    // Lens B's columns [begin, end) of row y: the start of the row, its end,
    // all of it or none.
    void lensB(int y, int width, int& begin, int& end) const;
    // Lens A's: the rest of the row.
    void lensA(int y, int width, int& begin, int& end) const;
};

// The split of a layout's lenses.
LensSplit splitBetween(const FrameLayout& layout);

// Both lenses of a frame size.
struct FrameRadii {
    LensRadii a, b;
    int width = 0, height = 0;
    LensSplit split;
};

FrameRadii frameRadii(const AfnGrid& lensA, const AfnGrid& lensB, int width, int height);
// The same for a frame laid out as `layout` says.
FrameRadii frameRadii(const AfnGrid& lensA, const AfnGrid& lensB, const FrameLayout& layout);

}  // namespace bisphere
