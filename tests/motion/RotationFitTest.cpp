// The rotation fit: exact on clean pairs, and the robust fit unmoved by a
// large share of pairs that move their own way (things moving in the scene).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "motion/RotationFit.h"

namespace {

using namespace bisphere;
using namespace bisphere::motion;

TEST(RotationFit, RecoversTheTurnDespiteMovingThings) {
    std::mt19937 random(3);
    std::normal_distribution<double> normal;
    const Quat turn = fromYawPitchRoll({3, -1.5, 2});
    // Things moving by the same few degrees in all directions: a least-squares
    // fit over every pair would be pulled by them.
    const Quat moving = fromYawPitchRoll({-6, 2, 0});
    for (const double outliers : {0.0, 0.4}) {
        std::vector<Vec3> from, to;
        for (int i = 0; i < 300; ++i) {
            const Vec3 d = bisphere::normalized({normal(random), normal(random), normal(random)});
            const bool outlier = i < outliers * 300;
            // Half a milliradian of tracking noise.
            const Vec3 noise = 0.0005 * Vec3{normal(random), normal(random), normal(random)};
            from.push_back(d);
            to.push_back(bisphere::normalized(rotate(outlier ? moving : turn, d) + noise));
        }
        const RobustFit fit = fitRotationRobust(from, to, 0.01);
        EXPECT_LT(angleDegrees(conjugate(fit.rotation) * turn), 0.02) << outliers;
        EXPECT_NEAR(fit.inliers, 300 * (1 - outliers), 3) << outliers;
        if (outliers == 0)
            EXPECT_LT(angleDegrees(conjugate(fitRotation(from, to)) * turn), 0.02);
        else
            EXPECT_GT(angleDegrees(conjugate(fitRotation(from, to)) * turn), 1.0);
    }
}

}  // namespace
