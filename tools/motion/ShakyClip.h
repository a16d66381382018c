// Shaky test clips with a known truth: the built-in detailed scene filmed
// through the default lenses by a camera that pans steadily while it shakes
// (and rolls, if asked), optionally with things moving through the scene, and
// optionally with a camera motion metadata track (gyroscope and
// accelerometer) written from the same path.
#pragma once

#include <string>
#include <vector>

#include "Rotation.h"

namespace bisphere::motion {

struct ShakySettings {
    int height = 128;  // frames twice as wide
    int frames = 120;
    int fps = 30;
    double panDegrees = 90;    // the heading turns this far over the clip, steadily
    double restSeconds = 0;    // still this long at the start and at the end
    double jitterDegrees = 2;  // RMS angle of each frame's shake about the pan
    double rollDegrees = 0;    // the camera rolls to and fro by this much
    double rollPeriod = 2;     // seconds
    // The camera held tilted by this pitch and roll throughout (degrees).
    double tiltPitch = 0, tiltRoll = 0;
    // The scene: the room seen from its rig's centre (walls' corners, door
    // frames: vertical lines), else the detailed test scene.
    bool room = false;
    unsigned seed = 1;
    int movers = 0;  // patterned discs moving through the scene
    // A motion track: `imuPerFrame` gyroscope samples per frame and one
    // accelerometer sample per frame, as camera motion metadata (`camm`) or,
    // with `gpmf`, as GPMF telemetry (`gpmd`: one packet per frame, values
    // as 16-bit integers with their SCAL).
    bool motionTrack = false;
    bool gpmf = false;
    // The GPMF streams' SCAL (0 makes every packet one that no reader takes).
    int gpmfScale = 1000;
    int imuPerFrame = 4;
    // Whether the track holds accelerometer samples (gravity).
    bool accelerometer = true;
    // The track's times run this many seconds behind the frames' (0 or more:
    // a reading taken with frame k is stamped at k / fps + trackLag),
    // rounded to the track's sample spacing.
    double trackLag = 0;
    double crf = 18;
};

// The camera's path: at each frame a turn, between frames a steady rotation
// from one to the next.
class ShakyPath {
  public:
    explicit ShakyPath(const ShakySettings& settings);
    // Camera to world at frame `index`, and at any time.
    Quat frame(int index) const;
    Quat at(double seconds) const;
    // The steady path without the shake, at frame `index`.
    Quat intended(int index) const;

  private:
    ShakySettings _s;
    std::vector<Quat> _frames, _intended;
};

// Writes the clip (MOV with the motion track, else as the name says). Throws
// std::runtime_error when it cannot.
void writeShakyClip(const std::string& path, const ShakySettings& settings);

}  // namespace bisphere::motion
