// The motion tracks' readers on crafted packets: what they take from good
// ones, and that a malformed one is refused whole, without a crash.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "motion/MotionData.h"

namespace {

using namespace bisphere;
using namespace bisphere::motion;
using Bytes = std::vector<std::uint8_t>;

void putLittle16(Bytes& b, unsigned v) {
    b.push_back(v & 0xff);
    b.push_back((v >> 8) & 0xff);
}

void putLittleFloat(Bytes& b, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) b.push_back((bits >> (8 * i)) & 0xff);
}

// One camera motion record: reserved 0, type, three floats (or `bytes` of
// zeros for the types that hold something else).
Bytes camm(unsigned type, Vec3 v = {}, std::size_t bytes = 12) {
    Bytes b;
    putLittle16(b, 0);
    putLittle16(b, type);
    if (type == 0 || type == 2 || type == 3) {
        putLittleFloat(b, static_cast<float>(v.x));
        putLittleFloat(b, static_cast<float>(v.y));
        putLittleFloat(b, static_cast<float>(v.z));
    } else {
        b.insert(b.end(), bytes, 0);
    }
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One GPMF record: key, type, structure size, repeat, payload padded to 4.
Bytes klv(const char* key, char type, unsigned structSize, unsigned repeat, Bytes payload) {
    Bytes b(key, key + 4);
    b.push_back(static_cast<std::uint8_t>(type));
    b.push_back(static_cast<std::uint8_t>(structSize));
    b.push_back(static_cast<std::uint8_t>(repeat >> 8));
    b.push_back(static_cast<std::uint8_t>(repeat & 0xff));
    b = b + payload;
    while (b.size() % 4) b.push_back(0);
    return b;
}

Bytes nest(const char* key, const Bytes& inner) {
    return klv(key, 0, 4, static_cast<unsigned>(inner.size() / 4), inner);
}

Bytes big16s(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) {
        b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
        b.push_back(static_cast<std::uint8_t>(v & 0xff));
    }
    return b;
}

Bytes bigFloat(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    Bytes b;
    for (int i = 3; i >= 0; --i) b.push_back((bits >> (8 * i)) & 0xff);
    return b;
}

// A GPMF packet of one device with a gyroscope stream of two samples, scaled
// by 100 (as x, y, z of the camera's axes), and an accelerometer stream.
Bytes gpmfPacket() {
    const Bytes gyro = nest("STRM", klv("SCAL", 's', 2, 1, big16s({100})) +
                                        klv("GYRO", 's', 6, 2, big16s({100, 0, 0, 0, 50, -25})));
    const Bytes accel = nest("STRM", klv("SCAL", 's', 2, 3, big16s({10, 10, 10})) +
                                         klv("STNM", 'c', 1, 5, Bytes{'A', 'c', 'c', 'e', 'l'}) +
                                         klv("ACCL", 's', 6, 1, big16s({0, 98, 0})));
    return nest("DEVC", klv("DVID", 'L', 4, 1, Bytes{0, 0, 0, 1}) + gyro + accel);
}

void expectNear(Vec3 a, Vec3 b) {
    EXPECT_NEAR(a.x, b.x, 1e-6);
    EXPECT_NEAR(a.y, b.y, 1e-6);
    EXPECT_NEAR(a.z, b.z, 1e-6);
}

TEST(MotionData, CammRecordsInCameraAxesSpreadOverThePacket) {
    // Two gyroscope records about the camera's x (right) axis, the other
    // kinds skipped by their sizes, an accelerometer record and an
    // orientation.
    const Bytes packet = camm(2, {1, 0, 0}) + camm(1, {}, 8) + camm(5, {}, 24) + camm(6, {}, 60) +
                         camm(2, {0, 2, 0}) + camm(3, {0, 9.8f, 0}) + camm(7) + camm(4) +
                         camm(0, {0, 0, 0.5f});
    MotionSamples s;
    readCammPacket(packet.data(), packet.size(), 10.0, 0.1, s);
    ASSERT_EQ(s.gyro.size(), 2u);
    ASSERT_EQ(s.accel.size(), 1u);
    ASSERT_EQ(s.orientation.size(), 1u);
    EXPECT_DOUBLE_EQ(s.gyro[0].time, 10.0);
    EXPECT_DOUBLE_EQ(s.gyro[1].time, 10.05);
    // The camera's right is the panorama frame's -z, its up is y, its back x.
    expectNear(s.gyro[0].value, {0, 0, -1});
    expectNear(s.gyro[1].value, {0, 2, 0});
    EXPECT_NEAR(s.accel[0].value.y, 9.8, 1e-5);
    // Half a radian about the camera's back axis.
    EXPECT_NEAR(degrees(norm(rotationVector(s.orientation[0].value))), degrees(0.5), 1e-4);
    expectNear(rotate(s.orientation[0].value, {1, 0, 0}), {1, 0, 0});
}

TEST(MotionData, GpmfStreamsScaledAndSpread) {
    const Bytes packet = gpmfPacket();
    MotionSamples s;
    readGpmfPacket(packet.data(), packet.size(), 2.0, 1.0, s);
    ASSERT_EQ(s.gyro.size(), 2u);
    ASSERT_EQ(s.accel.size(), 1u);
    EXPECT_DOUBLE_EQ(s.gyro[1].time, 2.5);
    expectNear(s.gyro[0].value, fromCameraAxes({1, 0, 0}));
    expectNear(s.gyro[1].value, fromCameraAxes({0, 0.5, -0.25}));
    expectNear(s.accel[0].value, {0, 9.8, 0});
}

TEST(MotionData, GpmfCameraOrientationScaledToUnitQuaternions) {
    // Two orientations as the cameras write them (SCAL 32767): none, and a
    // quarter turn about the camera's up axis; the other streams still read.
    const int c = 23170;  // 32767 cos(45 degrees)
    const Bytes cori =
        nest("STRM", klv("SCAL", 's', 2, 1, big16s({32767})) +
                         klv("CORI", 's', 8, 2, big16s({32767, 0, 0, 0, c, 0, c, 0})));
    const Bytes packet = gpmfPacket() + nest("DEVC", cori);
    MotionSamples s;
    readGpmfPacket(packet.data(), packet.size(), 1.0, 0.5, s);
    ASSERT_EQ(s.orientation.size(), 2u);
    EXPECT_EQ(s.gyro.size(), 2u);
    EXPECT_DOUBLE_EQ(s.orientation[1].time, 1.25);
    EXPECT_NEAR(degrees(norm(rotationVector(s.orientation[0].value))), 0, 1e-9);
    expectNear(rotationVector(s.orientation[1].value), fromCameraAxes({0, M_PI / 2, 0}));

    // Four values that are no rotation are refused with the packet.
    const Bytes zero = nest("STRM", klv("CORI", 's', 8, 1, big16s({0, 0, 0, 0})));
    MotionSamples none;
    EXPECT_THROW(readGpmfPacket(zero.data(), zero.size(), 0, 1, none), MotionFormatError);
    EXPECT_TRUE(none.empty());
}

struct Malformed {
    const char* name;
    bool gpmf;
    Bytes bytes;
};

void PrintTo(const Malformed& m, std::ostream* os) {
    *os << m.name;
}

class MotionDataRefuses : public testing::TestWithParam<Malformed> {};

TEST_P(MotionDataRefuses, WholePacket) {
    const Malformed& m = GetParam();
    MotionSamples s;
    // A good packet first: a refused one must leave it as it was.
    const Bytes good = camm(2, {1, 2, 3});
    readCammPacket(good.data(), good.size(), 0, 0, s);
    auto read = [&] {
        if (m.gpmf)
            readGpmfPacket(m.bytes.data(), m.bytes.size(), 1, 1, s);
        else
            readCammPacket(m.bytes.data(), m.bytes.size(), 1, 1, s);
    };
    EXPECT_THROW(read(), MotionFormatError);
    EXPECT_EQ(s.gyro.size(), 1u);
    EXPECT_TRUE(s.accel.empty());
    EXPECT_TRUE(s.orientation.empty());
}

Bytes cut(Bytes b, std::size_t size) {
    b.resize(size);
    return b;
}

Bytes withFloat(Bytes b, std::size_t at, float f) {
    std::memcpy(b.data() + at, &f, 4);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MotionDataRefuses,
    testing::Values(
        Malformed{"camm_empty", false, {}}, Malformed{"camm_header_cut", false, {0, 0, 2}},
        Malformed{"camm_payload_cut", false, cut(camm(2, {1, 2, 3}), 15)},
        Malformed{"camm_second_record_cut", false, camm(3) + cut(camm(6, {}, 60), 40)},
        Malformed{"camm_unknown_type", false, camm(2) + camm(8, {}, 12)},
        Malformed{"camm_not_finite", false,
                  withFloat(camm(2, {1, 2, 3}), 8, std::numeric_limits<float>::quiet_NaN())},
        // Values no camera measures: no reading, however finite.
        Malformed{"camm_rate_beyond_any_camera", false, camm(2, {1e6, 0, 0})},
        Malformed{"camm_acceleration_beyond_any_camera", false, camm(3, {0, 1e5, 0})},
        Malformed{"gpmf_scale_that_makes_rates_huge", true,
                  nest("STRM", klv("SCAL", 'f', 4, 1, bigFloat(1e-45f)) +
                                   klv("GYRO", 's', 6, 1, big16s({1, 2, 3})))},
        Malformed{"gpmf_empty", true, {}}, Malformed{"gpmf_header_cut", true, cut(gpmfPacket(), 6)},
        Malformed{"gpmf_runs_past_container", true, cut(gpmfPacket(), 40)},
        Malformed{"gpmf_struct_not_three", true,
                  nest("STRM", klv("GYRO", 's', 4, 2, big16s({1, 2, 3, 4})))},
        Malformed{"gpmf_not_a_number", true,
                  nest("STRM", klv("GYRO", 'c', 3, 1, Bytes{'a', 'b', 'c'}))},
        Malformed{"gpmf_zero_scale", true,
                  nest("STRM", klv("SCAL", 's', 2, 1, big16s({0})) +
                                   klv("GYRO", 's', 6, 1, big16s({1, 2, 3})))},
        Malformed{"gpmf_two_scales", true,
                  nest("STRM", klv("SCAL", 's', 2, 2, big16s({1, 2})) +
                                   klv("ACCL", 's', 6, 1, big16s({1, 2, 3})))},
        Malformed{"gpmf_nested_too_deep", true,
                  nest("DEVC",
                       nest("DEVC",
                            nest("DEVC",
                                 nest("DEVC",
                                      nest("DEVC",
                                           nest("DEVC",
                                                nest("DEVC",
                                                     nest("DEVC",
                                                          nest("DEVC", nest("STRM", {}))))))))))}),
    [](const testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

}  // namespace
