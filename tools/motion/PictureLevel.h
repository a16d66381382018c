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
#include <vector>

#include "CameraPath.h"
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

// The world's up seen in one frame of a clip, in the frame's own panorama
// (stitched with no orientation), at the frame's time.
struct TimedUp {
    double time = 0;
    Vec3 up{0, 1, 0};
};

// Levels a clip's path by the ups seen in some of its frames: each seen up is
// taken to the path's world, the ones that disagree with the rest by more than
// a few degrees are left out (a frame whose lines lean), and the world's up at
// each frame is the Gaussian-weighted mean of the others over kLevelSeconds,
// so that it follows a slow drift of the path without wobbling with each
// look. The path's world then has y up (path.gravity). Returns how many of
// the ups agreed, or nothing (the path left as it was) when fewer than two
// did, or fewer than half.
constexpr double kLevelSeconds = 5.0;
std::optional<int> levelPath(CameraPath& path, const std::vector<TimedUp>& ups);

}  // namespace bisphere::motion
