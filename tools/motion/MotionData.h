// A camera's motion as its file records it, and the readers of the two track
// formats that carry it: camera motion metadata (`camm` sample entries) and
// GPMF telemetry (`gpmd` data tracks). Every vector is in the panorama frame
// (Rotation.h); times are seconds on the file's timeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Rotation.h"

namespace bisphere::motion {

struct VectorSample {
    double time = 0;
    Vec3 value;
};

struct OrientationSample {
    double time = 0;
    Quat value;  // camera to world
};

struct MotionSamples {
    std::vector<VectorSample> gyro;   // rad/s, about the camera's own axes
    std::vector<VectorSample> accel;  // m/s^2, specific force (up at rest)
    std::vector<OrientationSample> orientation;

    bool empty() const { return gyro.empty() && accel.empty() && orientation.empty(); }
    // Appends `more` (later samples).
    void append(const MotionSamples& more);
    // Sorts each kind by time (stable: equal times keep their order).
    void sort();
};

// A packet that does not hold what its format says: nothing of it is taken.
class MotionFormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One packet of a camera motion metadata track, shown at `time` for
// `duration` seconds: records of a little-endian 16-bit reserved field, a
// 16-bit type and the type's payload (0: angle-axis orientation, 2: gyroscope,
// 3: accelerometer, 3 floats each; 1, 4, 5, 6 and 7 skipped by their sizes).
// Several records of one kind in a packet are spread evenly over its
// duration. Adds them to `out`, or throws MotionFormatError (an unknown type,
// a record cut short, a value that is not finite) and adds nothing.
void readCammPacket(const std::uint8_t* data, std::size_t size, double time, double duration,
                    MotionSamples& out);

// One packet of a GPMF telemetry track: big-endian key-length-value records
// (a 4-character key, a 1-byte type, a 1-byte structure size, a 16-bit repeat
// count, the payload padded to 4 bytes; type 0 nests records), with `DEVC`
// and `STRM` containers. The `GYRO` (rad/s) and `ACCL` (m/s^2) streams, three
// values per sample divided by the stream's `SCAL`, are taken as x, y, z of
// the camera's own axes, and the `CORI` camera orientation (quaternions w, x,
// y, z divided by the stream's `SCAL`, the turn since the recording began,
// its axis in the camera's axes), their samples spread evenly over the
// packet's duration. Adds them to `out`, or throws MotionFormatError and adds
// nothing.
void readGpmfPacket(const std::uint8_t* data, std::size_t size, double time, double duration,
                    MotionSamples& out);

}  // namespace bisphere::motion
