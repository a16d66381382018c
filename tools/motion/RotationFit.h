// The rotation that best turns one set of directions onto another (Horn's
// closed form: the leading eigenvector of a 4x4 matrix), and a robust fit
// that leaves out pairs which do not move with the rest (RANSAC on two-pair
// samples, then refined on the pairs that agree).
#pragma once

#include <vector>

#include "Rotation.h"

namespace bisphere::motion {

// The rotation R minimising the sum of |R from[i] - to[i]|^2 over the pairs
// (unit vectors); the identity for no pairs.
Quat fitRotation(const std::vector<Vec3>& from, const std::vector<Vec3>& to);

struct RobustFit {
    Quat rotation;
    int inliers = 0;  // pairs within the tolerance of it
};

// The rotation that the most pairs agree with, to within `toleranceRadians`,
// refitted on them. `seed` makes the sampling repeatable.
RobustFit fitRotationRobust(const std::vector<Vec3>& from, const std::vector<Vec3>& to,
                            double toleranceRadians, int iterations = 200, unsigned seed = 1);

}  // namespace bisphere::motion
