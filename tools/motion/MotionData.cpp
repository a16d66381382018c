/*
 * Turns single motion-track packets into time-stamped gyroscope, accelerometer and orientation
 * samples, for the two packet formats `camm` and GPMF. Each reader first gathers a packet's values
 * into local vectors, checking bounds, finiteness, magnitudes and a per-packet count. It then
 * spreads them evenly over the packet's duration into a fresh MotionSamples and appends that to
 * `out` only at the very end, so a MotionFormatError leaves `out` untouched. GpmfReader walks
 * nested GPMF containers recursively and keeps the current SCAL per container.
 */
#include "MotionData.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace bisphere::motion {

// Only concatenates; samples from several packets need sort() afterwards to be in time order.
void MotionSamples::append(const MotionSamples& more) {
    gyro.insert(gyro.end(), more.gyro.begin(), more.gyro.end());
    accel.insert(accel.end(), more.accel.begin(), more.accel.end());
    orientation.insert(orientation.end(), more.orientation.begin(), more.orientation.end());
}

// Stable, so samples with equal times keep the order in which append() added them.
void MotionSamples::sort() {
    auto earlier = [](const auto& a, const auto& b) { return a.time < b.time; };
    std::stable_sort(gyro.begin(), gyro.end(), earlier);
    std::stable_sort(accel.begin(), accel.end(), earlier);
    std::stable_sort(orientation.begin(), orientation.end(), earlier);
}

namespace {

// Most records one packet may hold: far more than any sensor writes per
// packet, few enough that a hostile packet cannot claim much memory.
constexpr std::size_t kMaxSamplesPerPacket = 1 << 16;

bool finite(Vec3 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// What a camera's sensors can measure, with room to spare: gyroscopes read up
// to 4000 degrees a second (70 rad/s), accelerometers a few hundred g. A value
// beyond is no measurement (a broken scale, a corrupt packet), and applied it
// would turn the picture by tens of degrees from one frame to the next.
constexpr double kMaxRate = 70;     // rad/s
constexpr double kMaxAccel = 2000;  // m/s^2

// Throws MotionFormatError for a rate or an acceleration no camera measures.
void checkMeasured(Vec3 v, bool gyro) {
    // The limit applies to the vector's length, not to each axis: (50, 50, 0) rad/s has length
    // 70.7 and is refused although each axis is below 70.
    const double size = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (gyro && size > kMaxRate)
        throw MotionFormatError("a rate of " + std::to_string(size) +
                                " rad/s, beyond any camera's gyroscope");
    if (!gyro && size > kMaxAccel)
        throw MotionFormatError("an acceleration of " + std::to_string(size) +
                                " m/s^2, beyond any camera's accelerometer");
}

// Spreads `values` evenly over [time, time + duration).
void spread(const std::vector<Vec3>& values, double time, double duration,
            std::vector<VectorSample>& out) {
    // A negative duration is clamped to 0, so all values share `time`; otherwise the step is
    // duration / count, e.g. 4 values over 0.1 s land at t, t+0.025, t+0.05, t+0.075, never at t +
    // duration.
    const double step = values.empty() ? 0 : std::max(0.0, duration) / values.size();
    for (std::size_t i = 0; i < values.size(); ++i)
        out.push_back({time + step * static_cast<double>(i), values[i]});
}

// ---- camera motion metadata (little-endian) ----

float littleFloat(const std::uint8_t* p) {
    // Assembles the bytes in little-endian order whatever the host's order, then memcpy
    // reinterprets the bits as a float without breaking aliasing rules.
    const std::uint32_t bits = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                               std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Three consecutive 4-byte floats x, y, z at offsets 0, 4, 8; the caller must supply 12 readable
// bytes.
Vec3 littleVector(const std::uint8_t* p) {
    return {littleFloat(p), littleFloat(p + 4), littleFloat(p + 8)};
}

// Payload bytes of each record type.
constexpr std::size_t kCammPayload[] = {12, 8, 12, 12, 12, 24, 60, 12};

// ---- GPMF (big-endian) ----

std::uint16_t big16(const std::uint8_t* p) {
    // Each byte is promoted to int before shifting, so p[0] << 8 does not lose bits.
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t big32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
           std::uint32_t(p[3]);
}

// Bytes of one value of a numeric GPMF type; 0 for other types.
std::size_t numberSize(char type) {
    switch (type) {
        case 'b':
        case 'B':
            return 1;
        case 's':
        case 'S':
            return 2;
        case 'l':
        case 'L':
        case 'f':
            return 4;
        case 'd':
        case 'j':
        case 'J':
            return 8;
        default:
            return 0;
    }
}

// The caller must supply numberSize(type) readable bytes; 'j' is read as signed and 'J' as
// unsigned 64-bit, and either can lose precision above 2^53 when turned into a double.
double number(char type, const std::uint8_t* p) {
    switch (type) {
        case 'b':
            return static_cast<std::int8_t>(p[0]);
        case 'B':
            return p[0];
        case 's':
            return static_cast<std::int16_t>(big16(p));
        case 'S':
            return big16(p);
        case 'l':
            return static_cast<std::int32_t>(big32(p));
        case 'L':
            return big32(p);
        case 'f': {
            const std::uint32_t bits = big32(p);
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return f;
        }
        case 'd': {
            const std::uint64_t bits = std::uint64_t(big32(p)) << 32 | big32(p + 4);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        case 'j':
        case 'J': {
            const std::uint64_t bits = std::uint64_t(big32(p)) << 32 | big32(p + 4);
            return type == 'j' ? static_cast<double>(static_cast<std::int64_t>(bits))
                               : static_cast<double>(bits);
        }
        default:
            return 0;
    }
}

// Bounds the recursion of GpmfReader::container, so a packet that nests type-0 records deeply
// throws instead of exhausting the stack.
constexpr int kMaxGpmfDepth = 8;

struct Record {
    // Five characters, so the four copied key bytes are followed by a zero and the key can be used
    // as a C string.
    char key[5] = {};
    char type = 0;
    // bytes is at most 255 x 65535, so the product cannot overflow.
    std::size_t structSize = 0, repeat = 0, bytes = 0;
    const std::uint8_t* payload = nullptr;
};

// Collects a packet's raw GYRO, ACCL and CORI values across all its nested containers, already
// converted by fromCameraAxes; readGpmfPacket reads the public vectors after container() returns.
class GpmfReader {
  public:
    explicit GpmfReader(MotionSamples& out) : _out(out) {}

    // The records of [p, end), as one container's contents.
    void container(const std::uint8_t* p, const std::uint8_t* end, int depth) {
        if (depth > kMaxGpmfDepth) throw MotionFormatError("GPMF records nested too deep");
        // A stream's scale applies to the records after it in the same
        // container.
        std::vector<double> scale;
        while (p < end) {
            if (end - p < 8) throw MotionFormatError("a GPMF record header is cut short");
            Record r;
            std::memcpy(r.key, p, 4);
            r.type = static_cast<char>(p[4]);
            r.structSize = p[5];
            r.repeat = big16(p + 6);
            // The payload is padded to a multiple of 4: 6 bytes occupy 8, 8 occupy 8.
            r.bytes = r.structSize * r.repeat;
            const std::size_t padded = (r.bytes + 3) & ~std::size_t(3);
            // The padded payload must fit in what remains after the 8-byte header; the subtraction
            // cannot underflow, since at least 8 bytes remain at this point.
            if (static_cast<std::size_t>(end - p - 8) < padded)
                throw MotionFormatError(std::string("the GPMF record ") + r.key +
                                        " runs past its container");
            r.payload = p + 8;
            p += 8 + padded;
            // A nested container covers only the unpadded bytes and gets its own `scale`, so a
            // SCAL inside it does not reach the records after it at this level.
            if (r.type == 0) {
                container(r.payload, r.payload + r.bytes, depth + 1);
                continue;
            }
            const std::string key = r.key;
            // A later SCAL replaces the earlier one; values(r, 0) accepts any structure size.
            if (key == "SCAL") {
                scale = values(r, 0);
                // !(s != 0) rejects zero, and isfinite rejects NaN and infinities, so every
                // divisor used later is finite and non-zero.
                for (double s : scale)
                    if (!(s != 0) || !std::isfinite(s))
                        throw MotionFormatError("a GPMF SCAL of 0 or not finite");
            } else if (key == "GYRO" || key == "ACCL") {
                samples(r, scale, key == "GYRO" ? _gyro : _accel, key == "GYRO");
            } else if (key == "CORI") {
                orientations(r, scale);
            }
        }
    }

    std::vector<Vec3> _gyro, _accel;
    std::vector<Quat> _orientation;

  private:
    // Every value of a numeric record (each structure's elements in turn).
    std::vector<double> values(const Record& r, std::size_t perStruct) {
        const std::size_t size = numberSize(r.type);
        if (size == 0)
            throw MotionFormatError(std::string("the GPMF record ") + r.key +
                                    " is not of a number type");
        // A perStruct of 0 skips the last test; otherwise a structure must hold exactly perStruct
        // numbers, e.g. 3 values of type 's' need a structure size of 6.
        if (r.structSize % size != 0 || r.structSize == 0 ||
            (perStruct && r.structSize != perStruct * size))
            throw MotionFormatError(std::string("the GPMF record ") + r.key +
                                    " has a structure size that does not fit its type");
        // A record of type 's' with structure size 6 and repeat 10 has 60 bytes and gives 30
        // values.
        const std::size_t count = r.bytes / size;
        std::vector<double> v(count);
        for (std::size_t i = 0; i < count; ++i) v[i] = number(r.type, r.payload + i * size);
        return v;
    }

    void samples(const Record& r, const std::vector<double>& scale, std::vector<Vec3>& to,
                 bool gyro) {
        const std::vector<double> v = values(r, 3);
        // An empty scale divides by 1, one value divides all three axes, and three values divide
        // one axis each.
        if (scale.size() != 1 && scale.size() != 3 && !scale.empty())
            throw MotionFormatError(std::string("the GPMF SCAL before ") + r.key +
                                    " has neither 1 nor 3 values");
        // The cap counts GYRO and ACCL together, over every record seen so far in this packet.
        if (_gyro.size() + _accel.size() + v.size() / 3 > kMaxSamplesPerPacket)
            throw MotionFormatError("a GPMF packet with too many samples");
        auto divisor = [&](std::size_t axis) {
            return scale.empty() ? 1.0 : scale[scale.size() == 3 ? axis : 0];
        };
        // v.size() is a multiple of 3 because values() required a structure of exactly 3 numbers.
        for (std::size_t i = 0; i + 2 < v.size(); i += 3) {
            const Vec3 camera{v[i] / divisor(0), v[i + 1] / divisor(1), v[i + 2] / divisor(2)};
            if (!finite(camera)) throw MotionFormatError("a GPMF sample that is not finite");
            checkMeasured(camera, gyro);
            to.push_back(fromCameraAxes(camera));
        }
    }

    // Camera orientations: w, x, y, z per sample, the vector part in the
    // camera's axes, divided by the stream's single SCAL (32767 in the
    // cameras' files) and normalised.
    void orientations(const Record& r, const std::vector<double>& scale) {
        const std::vector<double> v = values(r, 4);
        if (scale.size() > 1)
            throw MotionFormatError("the GPMF SCAL before CORI has more than one value");
        if (_orientation.size() + v.size() / 4 > kMaxSamplesPerPacket)
            throw MotionFormatError("a GPMF packet with too many samples");
        const double divisor = scale.empty() ? 1.0 : scale[0];
        for (std::size_t i = 0; i + 3 < v.size(); i += 4) {
            const double w = v[i] / divisor;
            const Vec3 axis =
                fromCameraAxes({v[i + 1] / divisor, v[i + 2] / divisor, v[i + 3] / divisor});
            // The quaternion's length must lie between 0.5 and 2 before it is normalised; e.g. raw
            // (32767, 0, 0, 0) with SCAL 32767 gives w = 1 and length 1, while a length of 0.4 is
            // refused.
            const double size = std::sqrt(w * w + dot(axis, axis));
            if (!std::isfinite(size) || !std::isfinite(w) || !finite(axis) || size < 0.5 ||
                size > 2)
                throw MotionFormatError("a GPMF camera orientation that is not a rotation");
            _orientation.push_back(Quat{w / size, axis.x / size, axis.y / size, axis.z / size});
        }
    }

    MotionSamples& _out;
};

}  // namespace

void readCammPacket(const std::uint8_t* data, std::size_t size, double time, double duration,
                    MotionSamples& out) {
    // Values are gathered here rather than in `out`, so a throw part-way through the packet adds
    // nothing.
    std::vector<Vec3> orientation, gyro, accel;
    std::size_t at = 0;
    if (size == 0) throw MotionFormatError("an empty motion record");
    while (at < size) {
        if (size - at < 4) throw MotionFormatError("a motion record header is cut short");
        // The type is in bytes 2 and 3, read little-endian; bytes 0 and 1 are not read.
        const unsigned type = data[at + 2] | data[at + 3] << 8;
        if (type >= sizeof kCammPayload / sizeof kCammPayload[0])
            throw MotionFormatError("a motion record of unknown type " + std::to_string(type));
        const std::size_t payload = kCammPayload[type];
        // This cannot underflow, since the check above ensures at least 4 bytes remain.
        if (size - at - 4 < payload)
            throw MotionFormatError("a motion record of type " + std::to_string(type) +
                                    " is cut short");
        const std::uint8_t* p = data + at + 4;
        at += 4 + payload;
        // Records of the other known types are still bounds-checked and stepped over, but their
        // values are not read.
        if (type != 0 && type != 2 && type != 3) continue;
        const Vec3 v = littleVector(p);
        if (!finite(v)) throw MotionFormatError("a motion record value that is not finite");
        // Orientations (type 0) are angle-axis vectors, so only rates and accelerations get the
        // magnitude check.
        if (type != 0) checkMeasured(v, type == 2);
        (type == 0 ? orientation : type == 2 ? gyro : accel).push_back(fromCameraAxes(v));
        if (orientation.size() + gyro.size() + accel.size() > kMaxSamplesPerPacket)
            throw MotionFormatError("a motion packet with too many records");
    }
    MotionSamples got;
    spread(gyro, time, duration, got.gyro);
    spread(accel, time, duration, got.accel);
    // Orientations are spread as vectors first and then turned into quaternions with
    // fromRotationVector.
    std::vector<VectorSample> turns;
    spread(orientation, time, duration, turns);
    for (const VectorSample& s : turns)
        got.orientation.push_back({s.time, fromRotationVector(s.value)});
    out.append(got);
}

void readGpmfPacket(const std::uint8_t* data, std::size_t size, double time, double duration,
                    MotionSamples& out) {
    // The reader fills its own vectors; `got` receives the spread samples only after the whole
    // packet has parsed.
    if (size == 0) throw MotionFormatError("an empty GPMF packet");
    MotionSamples got;
    GpmfReader reader(got);
    reader.container(data, data + size, 0);
    spread(reader._gyro, time, duration, got.gyro);
    spread(reader._accel, time, duration, got.accel);
    // Orientations are spread by hand with the same step rule as spread(), which takes only
    // vectors.
    const double step =
        reader._orientation.empty() ? 0 : std::max(0.0, duration) / reader._orientation.size();
    for (std::size_t i = 0; i < reader._orientation.size(); ++i)
        got.orientation.push_back({time + step * static_cast<double>(i), reader._orientation[i]});
    out.append(got);
}

}  // namespace bisphere::motion
