// How far a motion track's times run behind the frames'. A camera stamps its
// gyroscope's readings on a clock of its own, and a file's track can be off
// from its picture by tens of milliseconds: steadied with such a track, every
// turn is undone a little late, and what should be still wobbles. The turns
// the picture shows from frame to frame are compared with the track's over
// the same frames, for each lag in turn; the lag where they agree best is the
// track's.
#pragma once

#include <optional>

#include "CameraPath.h"
#include "MotionData.h"

namespace bisphere::motion {

struct TrackLag {
    // Seconds by which the track's times run behind the frames' (a reading
    // taken with a frame at t is stamped t + seconds).
    double seconds = 0;
    // The share of the picture's turns from frame to frame that the track
    // leaves unexplained at that lag (0: all explained), and the picture's
    // turning rate (RMS, degrees per second).
    double unexplained = 1, rate = 0;

    // Whether the picture turned enough to tell (kLeastRate degrees per
    // second), and the track explains at least half of its turns (else it is
    // not this picture's track, or its axes are not the camera's).
    static constexpr double kLeastRate = 3.0;
    bool trusted() const { return rate >= kLeastRate && unexplained < 0.5; }
};

// The lag within +-most seconds, measured on the frames of `seen` (a path seen
// in the picture: times on the file's timeline, orientations in the
// picture's own frame); nothing for fewer than three frames.
std::optional<TrackLag> trackLag(const MotionSamples& samples, const CameraPath& seen,
                                 double most = 0.5);

// The samples with `lag` taken off their times.
MotionSamples withoutLag(const MotionSamples& samples, double lag);

}  // namespace bisphere::motion
