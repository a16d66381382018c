// Fuzzes the motion tracks' packet readers: every input is read as a camera
// motion metadata packet and as a GPMF packet, each in a heap block of exactly
// its size (a read past the end is caught). A packet is either taken whole,
// with finite samples spread within its duration, or refused whole.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "motion/MotionData.h"

namespace {

using namespace bisphere::motion;

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "motion reader invariant broken: %s\n", what);
        std::abort();
    }
}

void check(const MotionSamples& s) {
    for (const auto* kind : {&s.gyro, &s.accel})
        for (const VectorSample& v : *kind) {
            require(v.time >= 1.0 && v.time < 1.5, "sample time within the packet");
            require(
                std::isfinite(v.value.x) && std::isfinite(v.value.y) && std::isfinite(v.value.z),
                "finite sample");
        }
    for (const OrientationSample& o : s.orientation)
        require(std::isfinite(o.value.w) && std::fabs(o.value.w) <= 1.0, "unit orientation");
}

template <typename Read>
void exercise(const std::uint8_t* data, std::size_t size, Read read) {
    MotionSamples s;
    try {
        read(data, size, 1.0, 0.5, s);
    } catch (const MotionFormatError&) {
        require(s.empty(), "a refused packet adds nothing");
        return;
    }
    check(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(exact.get(), data, size);
    exercise(exact.get(), size, readCammPacket);
    exercise(exact.get(), size, readGpmfPacket);
    return 0;
}
