// The whole clip's steadied path, for a host that has every frame's
// orientation before it stitches the first (the tool).
#pragma once

#include <vector>

#include "CameraPath.h"

namespace bisphere::motion {

// The path the panoramas are turned to: rests held still, pans kept whole and
// straight, eased at their corners (L1Path.h), so that the steadied view
// neither drifts while the camera rests nor turns further than the camera
// did. With a horizon lock only the heading is steadied; otherwise each axis
// of the turn from the first frame. `smoothSeconds` sets the strength: shake
// faster than it is taken out.
//
// Where the linear programs cannot be solved, the path is the older local
// one: at each frame a straight line fitted (weighted by a Gaussian of
// `smoothSeconds`) to the orientations around it.
std::vector<SteadyFrame> steadyPath(const CameraPath& path, const SteadySettings& settings);

}  // namespace bisphere::motion
