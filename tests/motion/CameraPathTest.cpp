// The orientation path: the rotation conventions against the stitcher's, the
// gyroscope integrated (with its bias) and levelled by gravity, and the
// steadied path keeping a pan while removing the jitter around it, holding
// rests still and ending where the camera stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "core/Orientation.h"
#include "motion/CameraPath.h"
#include "motion/SteadyPath.h"

namespace {

using namespace bisphere;
using namespace bisphere::motion;

double between(const Quat& a, const Quat& b) {
    return angleDegrees(conjugate(a) * b);
}

TEST(Rotation, YawPitchRollAsTheStitcherTurns) {
    const YawPitchRoll cases[] = {
        {30, 0, 0}, {0, 10, 0}, {0, 0, -15}, {120, -40, 170}, {-75, 80, 33}};
    for (const YawPitchRoll& a : cases) {
        const Quat q = fromYawPitchRoll(a);
        const Bisphere::Rotation r = Bisphere::cameraOrientation(a.yaw, a.pitch, a.roll);
        const Vec3 axes[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        for (int j = 0; j < 3; ++j) {
            const Vec3 v = rotate(q, axes[j]);
            EXPECT_NEAR(v.x, r.m[0][j], 1e-12);
            EXPECT_NEAR(v.y, r.m[1][j], 1e-12);
            EXPECT_NEAR(v.z, r.m[2][j], 1e-12);
        }
        const YawPitchRoll back = yawPitchRoll(q);
        EXPECT_NEAR(back.yaw, a.yaw, 1e-9);
        EXPECT_NEAR(back.pitch, a.pitch, 1e-9);
        EXPECT_NEAR(back.roll, a.roll, 1e-9);
    }
}

// A path: 1 s still, then turning right at 20 degrees/s with a wobble of
// pitch; sampled by a gyroscope at 200 Hz with a bias, and an accelerometer.
struct Truth {
    Quat at(double t) const {
        const double moving = std::max(0.0, t - 1.0);
        return fromYawPitchRoll({20 * moving, 5 * std::sin(3 * moving), roll});
    }
    double roll = 0;
};

MotionSamples sampled(const Truth& truth, double seconds, Vec3 bias, bool accel) {
    MotionSamples s;
    const double dt = 0.005;
    for (double t = 0; t < seconds; t += dt) {
        const Vec3 rate = (1.0 / dt) * rotationVector(conjugate(truth.at(t)) * truth.at(t + dt));
        s.gyro.push_back({t, rate + bias});
        if (accel) s.accel.push_back({t, rotate(conjugate(truth.at(t)), {0, kGravity, 0})});
    }
    return s;
}

TEST(CameraPath, GyroscopeIntegratedWithItsBiasTakenOut) {
    const Truth truth;
    const MotionSamples s = sampled(truth, 4.0, {0.01, -0.005, 0.008}, false);
    std::vector<double> frames;
    for (int k = 0; k < 100; ++k) frames.push_back(k / 30.0);
    const CameraPath path = cameraPath(s, frames);
    EXPECT_FALSE(path.gravity);
    double worst = 0;
    for (std::size_t k = 0; k < frames.size(); ++k)
        worst = std::max(worst, between(path.orientations[k], truth.at(frames[k])));
    EXPECT_LT(worst, 0.1);
}

TEST(CameraPath, OrientationSamplesInterpolated) {
    // Orientation records at 100 Hz, starting after the first frame: that
    // frame takes the first record, the others are interpolated.
    const Truth truth;
    MotionSamples s;
    for (double t = 0.02; t < 3.0; t += 0.01) s.orientation.push_back({t, truth.at(t)});
    const std::vector<double> frames{0.0, 1.005, 2.5};
    const CameraPath path = cameraPath(s, frames);
    EXPECT_FALSE(path.gravity);
    EXPECT_LT(between(path.orientations[0], truth.at(0.02)), 1e-9);
    EXPECT_LT(between(path.orientations[1], truth.at(1.005)), 0.01);
    EXPECT_LT(between(path.orientations[2], truth.at(2.5)), 0.01);
}

TEST(CameraPath, AccelerometerLevelsATiltedStart) {
    Truth truth;
    truth.roll = 15;
    const MotionSamples s = sampled(truth, 3.0, {}, true);
    const CameraPath path = cameraPath(s, {0.0, 1.5, 2.9});
    ASSERT_TRUE(path.gravity);
    for (std::size_t k = 0; k < 3; ++k) {
        const YawPitchRoll a = yawPitchRoll(path.orientations[k]);
        const YawPitchRoll b = yawPitchRoll(truth.at(path.times[k]));
        EXPECT_NEAR(a.roll, b.roll, 0.1) << k;
        EXPECT_NEAR(a.pitch, b.pitch, 0.1) << k;
    }
}

// Frames of a camera panning 90 degrees in 4 s with 2 degrees RMS of jitter,
// rolled by `roll` degrees.
CameraPath shaky(double roll, bool gravity, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::normal_distribution<double> jitter(0, 2.0 / std::sqrt(3.0));
    CameraPath path;
    path.gravity = gravity;
    for (int k = 0; k < 120; ++k) {
        const double t = k / 30.0;
        path.times.push_back(t);
        path.orientations.push_back(
            fromYawPitchRoll({22.5 * t + jitter(random), jitter(random), roll + jitter(random)}));
    }
    return path;
}

// The steadied camera of each frame (what the panorama shows): the camera's
// orientation with the applied turn undone.
std::vector<Quat> shown(const CameraPath& path, const std::vector<SteadyFrame>& frames) {
    std::vector<Quat> v;
    for (std::size_t k = 0; k < frames.size(); ++k)
        v.push_back(path.orientations[k] * conjugate(frames[k].applied));
    return v;
}

// RMS of the frame-to-frame turn beyond the pan's 0.75 degrees a frame.
double residual(const std::vector<Quat>& v) {
    double sum = 0;
    for (std::size_t k = 1; k < v.size(); ++k) {
        const double e = between(v[k - 1] * yawRotation(0.75), v[k]);
        sum += e * e;
    }
    return std::sqrt(sum / static_cast<double>(v.size() - 1));
}

TEST(SteadyPath, KeepsThePanAndRemovesTheJitter) {
    const CameraPath path = shaky(0, false);
    EXPECT_GT(residual(path.orientations), 2.0);
    const std::vector<Quat> v = shown(path, steadyPath(path, {}));
    EXPECT_LT(residual(v), 0.1);
    EXPECT_NEAR(yawPitchRoll(v.back()).yaw, 22.5 * path.times.back(), 3.0);
}

// A camera that rests, turns by `pan` degrees at a steady pace and rests
// again, with 2 degrees RMS of jitter: the true heading of each frame, and
// the path.
struct RestPanRest {
    std::vector<double> heading;
    CameraPath path;
};
RestPanRest restPanRest(double rest, double pan, double seconds, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> jitter(0, 2.0 / std::sqrt(3.0));
    RestPanRest r;
    const int frames = static_cast<int>(std::lround((2 * rest + seconds) * 30)) + 1;
    for (int k = 0; k < frames; ++k) {
        const double t = k / 30.0;
        const double heading = pan * std::clamp((t - rest) / seconds, 0.0, 1.0);
        r.heading.push_back(heading);
        r.path.times.push_back(t);
        r.path.orientations.push_back(
            fromYawPitchRoll({heading + jitter(random), jitter(random), jitter(random)}));
    }
    return r;
}

// Headings unwrapped from frame to frame.
std::vector<double> unwrappedHeadings(const std::vector<Quat>& v) {
    std::vector<double> h;
    for (const Quat& q : v) {
        const double yaw = yawPitchRoll(q).yaw;
        h.push_back(h.empty() ? yaw : h.back() + std::remainder(yaw - h.back(), 360.0));
    }
    return h;
}

TEST(SteadyPath, RestsStayStillAndThePanEndsWhereTheCameraStopped) {
    // The view neither drifts before the camera moves nor turns on after it
    // stopped, with or without a horizon lock, and a pan of more than a turn
    // goes on growing.
    struct Case {
        double rest, pan, seconds;
        bool lock;
    } cases[] = {{0.5, 90, 4, false}, {0.5, 90, 4, true}, {1, -45, 2, false}, {0.5, 400, 6, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pan << (c.lock ? " locked" : ""));
        const RestPanRest r = restPanRest(c.rest, c.pan, c.seconds, 11);
        SteadySettings s;
        s.horizonLock = c.lock;
        s.user.roll = c.lock ? yawPitchRoll(r.path.orientations.front()).roll : 0;
        const std::vector<double> h = unwrappedHeadings(shown(r.path, steadyPath(r.path, s)));
        const double start = h.front();
        EXPECT_NEAR(h.back() - start, c.pan, 1.0);
        // Still over the rests, but for the 0.2 s where the turn eases in.
        const std::size_t rest = static_cast<std::size_t>(std::lround(c.rest * 30)) - 6;
        for (std::size_t k = 0; k < rest; ++k) {
            EXPECT_NEAR(h[k], start, 0.1) << k;
            EXPECT_NEAR(h[h.size() - 1 - k], h.back(), 0.1) << k;
        }
        // The shake left in the turn from frame to frame.
        double sum = 0;
        for (std::size_t k = 1; k < h.size(); ++k)
            sum += std::pow((h[k] - h[k - 1]) - (r.heading[k] - r.heading[k - 1]), 2);
        EXPECT_LT(std::sqrt(sum / static_cast<double>(h.size() - 1)), 0.15);
    }
}

TEST(SteadyPath, UserTurnComesAfterTheSteadying) {
    const CameraPath path = shaky(0, false);
    SteadySettings s;
    const std::vector<SteadyFrame> plain = steadyPath(path, s);
    s.user = {30, 10, -5};
    const std::vector<SteadyFrame> turned = steadyPath(path, s);
    for (std::size_t k = 0; k < plain.size(); k += 17)
        EXPECT_LT(between(turned[k].applied, fromYawPitchRoll(s.user) * plain[k].applied), 1e-9);
}

TEST(SteadyPath, HorizonLockLevelsWithGravityOrTheUsersTilt) {
    // With gravity the camera's own roll of 15 degrees is taken out; without
    // it, the first frame's tilt is the user's --roll.
    for (const bool gravity : {true, false}) {
        const CameraPath path = shaky(15, gravity);
        SteadySettings s;
        s.horizonLock = true;
        if (!gravity) s.user.roll = yawPitchRoll(path.orientations.front()).roll;
        const std::vector<Quat> v = shown(path, steadyPath(path, s));
        double worst = 0;
        for (const Quat& q : v) {
            const YawPitchRoll a = yawPitchRoll(q);
            worst = std::max({worst, std::fabs(a.pitch), std::fabs(a.roll)});
        }
        EXPECT_LT(worst, gravity ? 1e-6 : 3.0) << gravity;
        EXPECT_LT(residual(v), gravity ? 0.2 : 3.0) << gravity;
    }
}

TEST(LiveStabilizer, FollowsAPanWithoutFallingBehind) {
    const CameraPath path = shaky(0, false);
    LiveStabilizer live({}, false);
    std::vector<SteadyFrame> frames;
    for (std::size_t k = 0; k < path.times.size(); ++k)
        frames.push_back(live.next(path.times[k], path.orientations[k]));
    const std::vector<Quat> v = shown(path, frames);
    // After the first second it has the pan's pace.
    const std::vector<Quat> settled(v.begin() + 30, v.end());
    EXPECT_LT(residual(settled), 0.5);
    EXPECT_NEAR(yawPitchRoll(v.back()).yaw, 22.5 * path.times.back(), 3.0);
}

}  // namespace
