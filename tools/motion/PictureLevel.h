// Which way is up, from a panorama's picture alone: for a photo without pose
// metadata. Things built upright (walls' corners, door frames, poles, window
// edges) are vertical lines, and every vertical line lies on a great circle
// through the zenith. Each edge pixel of the panorama gives the great circle
// its edge lies on (the normal n = p x t of its direction p and its edge's
// direction t); those of vertical lines all have n perpendicular to the
// world's up. The up is found by a vote over directions within 40 degrees of
// the panorama's (each edge voting along its great circle), then fitted to
// the edges that agree with it (the direction least seen in their normals).
#pragma once

#include <optional>

#include "Rotation.h"
#include "lens/Image.h"

namespace bisphere::motion {

struct PictureUp {
    // The world's up, in the panorama's frame (y up when it is level).
    Vec3 up{0, 1, 0};
    // The edge pixels (of the panorama at most 1024 wide) on vertical lines,
    // and of all edges.
    int verticals = 0, edges = 0;
};

// The world's up seen in an equirectangular panorama (2:1), or nothing when
// the picture holds too few vertical lines, or all from one side, to tell
// (the sky, the sea, a flat wall).
std::optional<PictureUp> upFromPicture(const Image& panorama);

// The turn that brings `up` to the panorama's vertical (the shortest one):
// composed before the stitcher's own turn, it levels the panorama.
Quat levelling(const Vec3& up);

}  // namespace bisphere::motion
