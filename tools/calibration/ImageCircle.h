// Finding a fisheye lens's image circle in its square of the frame: the edge
// between the lit disc and the dark surround, measured along rays from the
// centre and fitted with a circle that ignores stray points (a dark object at
// the rim, flare in a corner). Circles cut by the frame or by the square's
// sides are found from the arcs that remain.
#pragma once

#include <string>
#include <vector>

#include "GreyImage.h"
#include "lens/FrameLayout.h"

namespace bisphere {

struct ImageCircle {
    // Centre and radius in pixels of the frame (continuous positions, see
    // GreyImage.h).
    double centerX = 0, centerY = 0, radius = 0;
    // Rim points the final fit kept, out of the rays that reached a rim.
    int rimPoints = 0;
    int rays = 0;
    // Root mean square distance of the kept points from the circle, pixels.
    double residual = 0;
};

// The image circle in the square [left, left + side) x [0, side) of the frames
// (all of the same size; each frame's rim points are pooled). False, with the
// reason in `why` (a few words), when the square shows no lit disc with a dark
// surround.
bool findImageCircle(const std::vector<const GreyImage*>& frames, double left, double side,
                     ImageCircle& circle, std::string& why);

// The image circle near the one inscribed in `square` (its centre within a
// fifth of the side of the square's, its radius 0.3 to 0.8 of the side), its
// rim looked for within `searched` cut by the frame. The square form above
// searches the square itself, at the frame's top.
bool findImageCircle(const std::vector<const GreyImage*>& frames, const LensSquare& square,
                     const LensSquare& searched, ImageCircle& circle, std::string& why);

}  // namespace bisphere
