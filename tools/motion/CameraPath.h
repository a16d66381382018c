// The camera's orientation over a clip, from its motion samples, and the
// steadied path the panoramas are turned to.
//
// A host that has the frames one at a time (a media framework's element, a
// binding) feeds the samples as they come and asks for each frame's
// orientation (OrientationTracker, then LiveStabilizer); the tool, which
// reads the whole motion track first, uses cameraPath() and steadyPath() (SteadyPath.h),
// which smooth without lag.
//
// The orientation the stitcher applies to a frame (Blender::setOrientation)
// is U * S^-1 * R: R the camera's orientation at the frame, S the steadied
// orientation, U the user's own --yaw/--pitch/--roll. So the steadying comes
// first, and the user's turn then turns the steadied panorama as it turns a
// camera that did not move.
#pragma once

#include <optional>
#include <vector>

#include "MotionData.h"
#include "Rotation.h"

namespace bisphere::motion {

// Standard gravity, m/s^2.
constexpr double kGravity = 9.80665;

struct TrackerSettings {
    // Subtracted from every gyroscope sample, rad/s (estimateGyroBias).
    Vec3 gyroBias;
    // How fast the accelerometer's gravity pulls the tilt in, in seconds.
    double gravitySeconds = 1.0;
};

// The camera-to-world orientation from gyroscope samples (integrated), with
// the accelerometer's gravity holding the tilt (a complementary filter: the
// world's y axis is up once an accelerometer sample has been seen), or from
// orientation samples (interpolated) when the track has them.
class OrientationTracker {
  public:
    explicit OrientationTracker(const TrackerSettings& settings = {});

    // Samples in time order, each kind on its own.
    void addGyro(const VectorSample& sample);
    void addAccel(const VectorSample& sample);
    void addOrientation(const OrientationSample& sample);

    // The orientation at `time`, for times that do not go back, after the
    // samples up to it were added.
    Quat at(double time);
    // Whether the world's up is known (an accelerometer sample was taken).
    bool hasGravity() const { return _gravity; }

  private:
    void advance(double time);

    TrackerSettings _settings;
    Quat _q;
    double _time = 0;
    bool _started = false, _gravity = false;
    Vec3 _rate;
    std::optional<double> _lastAccel;
    std::vector<OrientationSample> _turns;  // the last two
};

// The gyroscope's bias, from the clip's still periods (half a second or more
// over which the rate hardly varies); zero when it has none.
Vec3 estimateGyroBias(const std::vector<VectorSample>& gyro);

// The camera's orientation at each frame time (growing), from the whole
// clip's samples (sorted), the gyroscope's bias estimated first.
struct CameraPath {
    std::vector<double> times;
    std::vector<Quat> orientations;
    bool gravity = false;  // the world's y axis is up
};
CameraPath cameraPath(const MotionSamples& samples, const std::vector<double>& frameTimes);

struct SteadySettings {
    // Smoothing time constant, seconds: motion slower than this is kept.
    double smoothSeconds = 1.0;
    // Keep the horizon level: the steadied camera has no pitch or roll, and
    // only its heading follows the camera's, smoothed.
    bool horizonLock = false;
    // The user's --yaw, --pitch and --roll. Where the path knows no gravity,
    // the horizon lock takes the first frame's pitch and roll from them.
    YawPitchRoll user;
};

// One frame of the steadied path, every orientation camera to world.
struct SteadyFrame {
    double time = 0;
    Quat raw;       // the camera's (levelled by the user's pitch and roll
                    // where a horizon lock had no gravity)
    Quat smoothed;  // the steadied camera's
    Quat applied;   // what the stitcher turns by: U * smoothed^-1 * raw
};

// The same one frame at a time, for hosts that cannot look ahead: a tracking
// filter that follows a steady turn without falling behind it, and evens out
// what is faster than `smoothSeconds`.
class LiveStabilizer {
  public:
    LiveStabilizer(const SteadySettings& settings, bool gravity);
    SteadyFrame next(double time, const Quat& raw);

  private:
    SteadySettings _settings;
    bool _gravity;
    bool _started = false;
    double _time = 0;
    Quat _smooth, _first;
    Vec3 _rate;
    double _yaw = 0, _yawRate = 0, _lastYaw = 0;
};

}  // namespace bisphere::motion
