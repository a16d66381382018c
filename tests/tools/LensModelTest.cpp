// The ideal fisheye: its projections, its orientation in the world and its
// mounting corrections.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <stdexcept>

#include "lens/LensModel.h"

namespace bisphere {
namespace {

const Vec3 kFront{-1, 0, 0}, kBack{1, 0, 0}, kLeft{0, 0, 1}, kRight{0, 0, -1}, kUp{0, 1, 0};

class ProjectionTest : public ::testing::TestWithParam<Projection> {};

// No distortion, a real fisheye's (barrel towards the rim) and a strong one
// of the other sign.
const std::array<double, 4> kDistortions[] = {
    {0, 0, 0, 0}, {-0.03, 0.004, 0, 0}, {0.05, -0.01, 0.001, -0.0001}};

TEST_P(ProjectionTest, AngleAndRadiusAreInversesAndTheFieldOfViewFillsTheCircle) {
    for (const auto& distortion : kDistortions) {
        LensParams params;
        params.projection = GetParam();
        params.distortion = distortion;
        const LensModel lens(LensId::A, params);
        EXPECT_NEAR(lens.radiusForAngle(radians(95.0)), 0.5, 1e-12);
        EXPECT_DOUBLE_EQ(lens.radiusForAngle(0.0), 0.0);
        double previous = -1;
        for (double degreesFromAxis = 0; degreesFromAxis <= 120.0; degreesFromAxis += 5.0) {
            const double r = lens.radiusForAngle(radians(degreesFromAxis));
            EXPECT_GT(r, previous);
            previous = r;
            EXPECT_NEAR(degrees(lens.angleForRadius(r)), degreesFromAxis, 1e-9);
        }
    }
}

TEST(LensModelTest, DistortionBendsTheAnglesBetweenTheAxisAndTheRim) {
    LensParams params;
    params.distortion = {-0.03, 0.004, 0, 0};
    const LensModel lens(LensId::A, params);
    auto bend = [](double t) { return t * (1 - 0.03 * t * t + 0.004 * t * t * t * t); };
    for (double d : {10.0, 45.0, 80.0}) {
        const double t = radians(d);
        EXPECT_NEAR(lens.radiusForAngle(t), 0.5 * bend(t) / bend(radians(95.0)), 1e-12) << d;
    }
    // At 45 degrees such a lens puts a ray 8.5 pixels further out than the
    // ideal one in a lens square 960 pixels wide.
    const double ideal = LensModel(LensId::A, LensParams{}).radiusForAngle(radians(45.0));
    EXPECT_NEAR((lens.radiusForAngle(radians(45.0)) - ideal) * 960, 8.5, 0.3);
}

TEST_P(ProjectionTest, ProjectAndUnprojectAgreeInsideTheCircle) {
    for (const auto& distortion : kDistortions) {
        LensParams params;
        params.projection = GetParam();
        params.distortion = distortion;
        params.centerX = 0.52;
        params.centerY = 0.47;
        params.radius = 0.45;
        params.yawDegrees = 3;
        params.pitchDegrees = -2;
        params.rollDegrees = 5;
        for (LensId id : {LensId::A, LensId::B}) {
            const LensModel lens(id, params);
            for (double x = 0.1; x < 0.95; x += 0.07) {
                for (double y = 0.1; y < 0.95; y += 0.07) {
                    Vec3 d;
                    if (!lens.unproject({x, y}, d)) continue;
                    const SquarePoint back = lens.project(d);
                    EXPECT_NEAR(back.x, x, 1e-9);
                    EXPECT_NEAR(back.y, y, 1e-9);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lens, ProjectionTest,
                         ::testing::Values(Projection::Equidistant, Projection::Equisolid,
                                           Projection::Stereographic),
                         [](const auto& info) { return projectionName(info.param); });

// Where a world direction lands in a lens square, against where a camera that
// is upright and unmirrored must put it.
struct Placement {
    const char* name;
    LensId lens;
    Vec3 direction;
    double x, y;  // expected square position
};

class PlacementTest : public ::testing::TestWithParam<Placement> {};

TEST_P(PlacementTest, DirectionLandsWhereAnUprightCameraSeesIt) {
    const Placement& c = GetParam();
    const LensModel lens(c.lens, LensParams{});
    const SquarePoint s = lens.project(c.direction);
    EXPECT_NEAR(s.x, c.x, 1e-12);
    EXPECT_NEAR(s.y, c.y, 1e-12);
}

// 90 degrees off axis lies at 90/95 of the radius with the default 190 degrees.
constexpr double kSide = 0.5 * 90.0 / 95.0;

INSTANTIATE_TEST_SUITE_P(
    Lens, PlacementTest,
    ::testing::Values(Placement{"A_front_at_centre", LensId::A, kFront, 0.5, 0.5},
                      Placement{"A_right_on_the_right", LensId::A, kRight, 0.5 + kSide, 0.5},
                      Placement{"A_left_on_the_left", LensId::A, kLeft, 0.5 - kSide, 0.5},
                      Placement{"A_up_at_the_top", LensId::A, kUp, 0.5, 0.5 - kSide},
                      Placement{"B_back_at_centre", LensId::B, kBack, 0.5, 0.5},
                      Placement{"B_left_on_its_right", LensId::B, kLeft, 0.5 + kSide, 0.5},
                      Placement{"B_right_on_its_left", LensId::B, kRight, 0.5 - kSide, 0.5},
                      Placement{"B_up_at_the_top", LensId::B, kUp, 0.5, 0.5 - kSide}),
    [](const auto& info) { return std::string(info.param.name); });

// A mounting error moves the scene the other way in the picture.
struct Mounting {
    const char* name;
    double yaw, pitch, roll;
    Vec3 probe;       // a direction to look at
    double dx, dy;    // sign of its displacement in the picture
    double distance;  // length of the displacement
};

class MountingTest : public ::testing::TestWithParam<Mounting> {};

TEST_P(MountingTest, TurningTheLensShiftsTheSceneOppositely) {
    const Mounting& m = GetParam();
    LensParams params;
    params.yawDegrees = m.yaw;
    params.pitchDegrees = m.pitch;
    params.rollDegrees = m.roll;
    const SquarePoint ideal = LensModel(LensId::A, LensParams{}).project(m.probe);
    const SquarePoint turned = LensModel(LensId::A, params).project(m.probe);
    const double dx = turned.x - ideal.x, dy = turned.y - ideal.y;
    EXPECT_EQ(dx > 1e-3 ? 1 : dx < -1e-3 ? -1 : 0, m.dx) << dx;
    EXPECT_EQ(dy > 1e-3 ? 1 : dy < -1e-3 ? -1 : 0, m.dy) << dy;
    EXPECT_NEAR(std::hypot(dx, dy), m.distance, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Lens, MountingTest,
                         ::testing::Values(
                             // Turned right: the front moves to the left of the picture.
                             // 10 degrees off axis is 10/95 of the radius away from the centre.
                             Mounting{"yaw_right", 10, 0, 0, kFront, -1, 0, 0.5 * 10 / 95},
                             // Tilted up: the front moves down.
                             Mounting{"pitch_up", 0, 10, 0, kFront, 0, 1, 0.5 * 10 / 95},
                             // Rolled clockwise: a point above the centre moves to the left.
                             // The chord of a 10 degree turn on the circle 45 degrees off axis.
                             Mounting{"roll_clockwise", 0, 0, 10, Vec3{-1, 1, 0}, -1, 1,
                                      2 * (0.5 * 45 / 95) * std::sin(radians(5.0))}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LensModelTest, RefusesImpossibleSettings) {
    LensParams params;
    params.fovDegrees = 360;
    EXPECT_THROW(LensModel(LensId::A, params), std::invalid_argument);
    params.fovDegrees = 0;
    EXPECT_THROW(LensModel(LensId::A, params), std::invalid_argument);
    params = LensParams{};
    params.radius = 0;
    EXPECT_THROW(LensModel(LensId::B, params), std::invalid_argument);
    params = LensParams{};
    params.yawDegrees = NAN;
    EXPECT_THROW(LensModel(LensId::B, params), std::invalid_argument);
    // Distortion that folds the picture (two angles on one radius) or lies
    // outside its range.
    for (const std::array<double, 4> k :
         {std::array<double, 4>{-0.2, 0, 0, 0}, {0, 2, 0, 0}, {NAN, 0, 0, 0}}) {
        params = LensParams{};
        params.distortion = k;
        EXPECT_THROW(LensModel(LensId::A, params), std::invalid_argument);
    }
    params = LensParams{};
    params.distortion = {-0.2, 0, 0, 0};
    EXPECT_NE(lensSettingsProblem(params, {"", "", "", "", "", "", "", "--distortion"})
                  .find("--distortion folds the picture"),
              std::string::npos);
    EXPECT_THROW(parseProjection("fisheye"), std::invalid_argument);
    EXPECT_EQ(parseProjection("equisolid"), Projection::Equisolid);
}

TEST(LensModelTest, DirectionsBeyondTheFieldOfViewStayFiniteAndBounded) {
    for (Projection p :
         {Projection::Equidistant, Projection::Equisolid, Projection::Stereographic}) {
        for (const auto& distortion : kDistortions) {
            LensParams params;
            params.projection = p;
            params.distortion = distortion;
            const LensModel lens(LensId::A, params);
            for (Vec3 d : {kBack, Vec3{1, 0.001, 0}, Vec3{1, 0, 1e-9}, kLeft}) {
                const SquarePoint s = lens.project(d);
                ASSERT_TRUE(std::isfinite(s.x) && std::isfinite(s.y));
                EXPECT_LE(std::hypot(s.x - 0.5, s.y - 0.5), 4 * 0.5 + 1e-12);
            }
        }
    }
}

}  // namespace
}  // namespace bisphere
