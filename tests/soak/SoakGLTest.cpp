// Soak test: one stitcher over many frames, and many whole stitcher lifetimes,
// must leave the number of live GL objects and the resident memory flat.
//
//   SoakGLTest [--frames=N] [--cycles=M] [gtest options]
//
// Defaults: 10000 frames and 1000 create/load/size/process/delete cycles. The
// test suite runs a short form (see CMakeLists.txt).
#include <BisphereBlender/Blender.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GLTestContext.h"
#include "Sanitizers.h"
#include "lens/AfnTable.h"
#include "lens/LensModel.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Bisphere::IMAGE_COLOR_FORMAT_ARGB;
using Bisphere::IMAGE_COLOR_FORMAT_RGB;

long gFrames = 10000;
long gCycles = 1000;

// Resident memory may grow this much in total once the driver is warm: its
// caches settle within the warm-up, a leak of even one staging buffer per
// hundred frames does not fit.
constexpr long kResidentSlackKb = 24 * 1024;

long residentKb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * 4;
}

// Live GL objects of each kind, found with glIs*. The driver hands out new
// names rather than reusing freed ones, so the scan covers every name a
// thousand stitcher lifetimes can reach.
constexpr GLuint kNamesScanned = 65536;
// Live GL objects of each kind, counted by name.
struct LiveObjects {
    std::array<int, 7> count{};
    bool operator==(const LiveObjects& o) const { return count == o.count; }
};

LiveObjects scanLiveObjects() {
    LiveObjects live;
    for (GLuint name = 1; name < kNamesScanned; ++name) {
        live.count[0] += glIsTexture(name) ? 1 : 0;
        live.count[1] += glIsFramebuffer(name) ? 1 : 0;
        live.count[2] += glIsRenderbuffer(name) ? 1 : 0;
        live.count[3] += glIsProgram(name) ? 1 : 0;
        live.count[4] += glIsShader(name) ? 1 : 0;
        live.count[5] += glIsBuffer(name) ? 1 : 0;
        live.count[6] += glIsVertexArray(name) ? 1 : 0;
    }
    return live;
}

std::string describe(const LiveObjects& l) {
    const char* names[] = {"textures", "framebuffers", "renderbuffers", "programs",
                           "shaders",  "buffers",      "vertex arrays"};
    std::string s;
    for (size_t i = 0; i < l.count.size(); ++i)
        s += std::string(i ? ", " : "") + std::to_string(l.count[i]) + " " + names[i];
    return s;
}

class SoakGL : public GLTest {
  protected:
    void SetUp() override {
        GLTest::SetUp();
        using namespace bisphere;
        tableA = makeAfnTable(LensModel(LensId::A, LensParams{}));
        tableB = makeAfnTable(LensModel(LensId::B, LensParams{}));
    }

    // Resident memory and GL objects after a warm-up, then after the rest.
    template <typename Step>
    void soak(long iterations, Step step, const char* what) {
        const long warmUp = std::max(20L, iterations / 20);
        // The allocator and the driver's threads move resident memory up and
        // down by tens of megabytes from one lifetime to the next; growth is
        // judged against the highest point of the warm-up, not one sample.
        long residentBefore = 0;
        for (long i = 0; i < warmUp && i < iterations; ++i) {
            ASSERT_NO_FATAL_FAILURE(step(i));
            residentBefore = std::max(residentBefore, residentKb());
        }
        const LiveObjects objectsBefore = scanLiveObjects();
        for (long i = warmUp; i < iterations; ++i) ASSERT_NO_FATAL_FAILURE(step(i));
        const LiveObjects objectsAfter = scanLiveObjects();
        const long residentAfter = residentKb();
        std::printf("%s: %ld iterations; GL objects %s -> %s; resident %ld kB -> %ld kB\n", what,
                    iterations, describe(objectsBefore).c_str(), describe(objectsAfter).c_str(),
                    residentBefore, residentAfter);
        EXPECT_TRUE(objectsAfter == objectsBefore)
            << describe(objectsBefore) << " became " << describe(objectsAfter);
#ifndef BISPHERE_ASAN  // AddressSanitizer keeps freed blocks in quarantine; LeakSanitizer covers it
        EXPECT_LT(residentAfter, residentBefore + kResidentSlackKb)
            << "resident memory grew from " << residentBefore << " kB to " << residentAfter
            << " kB";
#endif
    }

    std::vector<std::uint8_t> tableA, tableB;
};

TEST_F(SoakGL, OneStitcherProcessesManyFramesWithoutGrowth) {
    BlenderPtr b(Bisphere::Blender::create());
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->loadAfnTable(tableA.data(), tableA.size(), tableB.data(), tableB.size()),
              RESULT_OK);
    ASSERT_EQ(b->outputSize(1920, 960, IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    Bytes in(1920 * 960 * 3), out(in.size());
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 31 / 7);
    soak(
        gFrames,
        [&](long i) {
            in[static_cast<size_t>(i) % in.size()] ^= 0x5A;  // no two frames alike
            ASSERT_EQ(b->process(in.data(), 1920, 960, out.data(), IMAGE_COLOR_FORMAT_RGB),
                      RESULT_OK)
                << "frame " << i;
        },
        "frames");
}

TEST_F(SoakGL, ManyStitcherLifetimesLeaveNothingBehind) {
    glUseProgram(0);
    const LiveObjects empty = scanLiveObjects();
    Bytes frame(1920 * 960 * 4, 0x3C);
    soak(
        gCycles,
        [&](long i) {
            // Alternate both sizes and both formats.
            const bool big = i % 2 == 0;
            const int w = big ? 1920 : 1280, h = w / 2;
            const auto format = i % 4 < 2 ? IMAGE_COLOR_FORMAT_RGB : IMAGE_COLOR_FORMAT_ARGB;
            BlenderPtr b(Bisphere::Blender::create());
            ASSERT_NE(b, nullptr);
            ASSERT_EQ(b->loadAfnTable(tableA.data(), tableA.size(), tableB.data(), tableB.size()),
                      RESULT_OK);
            ASSERT_EQ(b->outputSize(w, h, format), RESULT_OK);
            ASSERT_EQ(b->process(frame.data(), w, h, frame.data(), format), RESULT_OK);
            b.reset();
        },
        "lifetimes");
    EXPECT_TRUE(scanLiveObjects() == empty) << "left behind: " << describe(scanLiveObjects());
}

long parseCount(const char* arg, const char* flag) {
    const size_t n = std::strlen(flag);
    if (std::strncmp(arg, flag, n) != 0) return -1;
    char* end = nullptr;
    const long v = std::strtol(arg + n, &end, 10);
    if (*end != '\0' || v < 1) {
        std::fprintf(stderr, "%s needs a positive count\n", flag);
        std::exit(2);
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        long v = parseCount(argv[i], "--frames=");
        if (v > 0) {
            gFrames = v;
            continue;
        }
        v = parseCount(argv[i], "--cycles=");
        if (v > 0) {
            gCycles = v;
            continue;
        }
        std::fprintf(stderr, "unknown argument '%s' (--frames=N, --cycles=M)\n", argv[i]);
        return 2;
    }
    return RUN_ALL_TESTS();
}
