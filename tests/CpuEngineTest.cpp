// The CPU engine without any OpenGL: this binary never makes a context, so a
// single OpenGL call from the engine would end it. The resampling kernel of
// every instruction set compiled in must match the plain C++ one bit for bit;
// frames of every accepted size, in place, in both formats and upside down
// must come out as the engine promises, and no source lookup may leave the
// frame.
#include <BisphereBlender/Blender.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AfnFixtures.h"
#include "cpu/RemapGrid.h"
#include "cpu/RemapKernel.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Bisphere::IMAGE_COLOR_FORMAT_ARGB;
using Bisphere::IMAGE_COLOR_FORMAT_RGB;

struct BlenderDeleter {
    void operator()(Bisphere::Blender* b) const { delete b; }
};
using BlenderPtr = std::unique_ptr<Bisphere::Blender, BlenderDeleter>;

// A frame with detail at every scale, so that any misplaced tap shows.
Bytes noiseFrame(int w, int h, int bytesPerPixel, unsigned seed = 1) {
    std::mt19937 random(seed);
    Bytes f(static_cast<size_t>(w) * h * bytesPerPixel);
    for (auto& b : f) b = static_cast<unsigned char>(random());
    return f;
}

// A frame of slow colour waves: its panoramas differ only a little when the
// sources move by a fraction of a pixel.
Bytes smoothFrame(int w, int h) {
    Bytes f(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k)
                f[(static_cast<size_t>(y) * w + x) * 3 + k] = static_cast<unsigned char>(
                    127.5 + 120 * std::sin(0.05 * x * (k + 1) + 0.07 * y * (3 - k)));
    return f;
}

// A table that looks like an equidistant fisheye lens of 190 degrees: grid
// point (c, r) of the lens's own equirectangular image lies at the angle c
// around its square's centre, at a distance that grows with the angle from
// the lens's axis (the first grid row for lens A, the last for lens B).
Bytes fisheyeTable(bool lensB) {
    Bytes t = afn::emptyTable(169, 85);
    for (int r = 0; r < 85; ++r) {
        for (int c = 0; c < 169; ++c) {
            const double fromAxis = (lensB ? 84 - r : r) / 84.0;  // 0..1 for 0..180 degrees
            const double radius = fromAxis * (180.0 / 190.0);
            const double angle = 2 * 3.14159265358979 * c / 168.0;
            const double x = 0.5 + 0.5 * radius * std::cos(angle);
            const double y = 0.5 + 0.5 * radius * std::sin(angle);
            afn::putRecord(t, static_cast<size_t>(r) * 169 + c, 18 + 2880 * x, 18 + 2880 * y);
        }
    }
    return t;
}

BlenderPtr cpuStitcher(const Bytes& tableA, const Bytes& tableB,
                       Bisphere::IMAGE_DIRECTION direction = Bisphere::IMAGE_DIRECTION_NORMAL) {
    BlenderPtr b(Bisphere::Blender::create(Bisphere::ENGINE_CPU));
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(b->setImageDirection(direction), RESULT_OK);
    EXPECT_EQ(b->loadAfnTable(tableA.data(), tableA.size(), tableB.data(), tableB.size()),
              RESULT_OK);
    return b;
}

Bytes stitch(Bisphere::Blender& b, const Bytes& frame, int w, int h,
             Bisphere::IMAGE_COLOR_FORMAT format) {
    EXPECT_EQ(b.outputSize(w, h, format), RESULT_OK);
    Bytes out(frame.size(), 0xAB);
    EXPECT_EQ(b.process(frame.data(), w, h, out.data(), format), RESULT_OK);
    return out;
}

Bytes mirroredRows(const Bytes& image, int w, int h, int bytesPerPixel) {
    Bytes out(image.size());
    const size_t row = static_cast<size_t>(w) * bytesPerPixel;
    for (int y = 0; y < h; ++y)
        std::copy_n(image.data() + row * y, row, out.data() + row * (h - 1 - y));
    return out;
}

// ---- the kernel ----------------------------------------------------------------

// Grid rows whose sources wander inside and outside the frame and whose seam
// ramp crosses 0 and 1 along the row, so that every kind of segment occurs.
std::vector<float> randomGridRow(int columns, int w, int h, std::mt19937& random) {
    std::uniform_real_distribution<float> x(-0.2f * w, 1.2f * w), y(-0.2f * h, 1.2f * h),
        ramp(-1.5f, 2.5f);
    std::vector<float> row(static_cast<size_t>(columns) * Bisphere::cpu::RemapGrid::kValues);
    for (int c = 0; c < columns; ++c) {
        row[c] = x(random);
        row[columns + c] = y(random);
        row[2 * columns + c] = x(random);
        row[3 * columns + c] = y(random);
        row[4 * columns + c] = ramp(random);
    }
    return row;
}

TEST(CpuKernel, EveryInstructionSetMatchesThePlainCode) {
    struct Shape {
        int w, h, step;
    };
    for (const Shape s : {Shape{64, 32, 2}, Shape{200, 100, 4}, Shape{1284, 642, 8}}) {
        for (const bool argb : {false, true}) {
            const int bpp = argb ? 4 : 3;
            const Bytes frame = noiseFrame(s.w, s.h, bpp);
            const int columns = (s.w - 1 + s.step - 1) / s.step + 1;
            std::mt19937 random(static_cast<unsigned>(s.w + argb));
            for (int trial = 0; trial < 20; ++trial) {
                const auto above = randomGridRow(columns, s.w, s.h, random);
                const auto below = randomGridRow(columns, s.w, s.h, random);
                std::vector<std::int32_t> scratch(static_cast<size_t>(columns) *
                                                  Bisphere::cpu::kScratchPerColumn);
                Bisphere::cpu::RowArgs args;
                args.frame = frame.data();
                args.width = s.w;
                args.height = s.h;
                args.argb = argb;
                args.step = s.step;
                args.columns = columns;
                args.above = above.data();
                args.below = below.data();
                args.fraction = static_cast<float>(trial % s.step) / s.step;
                args.scratch = scratch.data();
                // Looking ahead fetches into the cache and changes no pixel.
                args.lookAhead = trial % 2 == 0 ? 0 : 3;
                // Every third trial shades both lenses, with factors from a
                // quarter to past the largest taken.
                std::uniform_real_distribution<float> radial(0.25f, 2.5f);
                std::uniform_int_distribution<std::int32_t> gain(1000,
                                                                 Bisphere::cpu::kFactorLimit + 100);
                std::vector<float> shadeAbove(2 * static_cast<size_t>(columns)),
                    shadeBelow(shadeAbove.size());
                if (trial % 3 == 2) {
                    for (size_t i = 0; i < shadeAbove.size(); ++i) {
                        shadeAbove[i] = radial(random);
                        shadeBelow[i] = radial(random);
                    }
                    for (auto& lens : args.shadeGain)
                        for (std::int32_t& g : lens) g = gain(random);
                    args.shadeAbove = shadeAbove.data();
                    args.shadeBelow = shadeBelow.data();
                }
                Bytes expected(static_cast<size_t>(s.w) * bpp);
                args.out = expected.data();
                Bisphere::cpu::remapRowScalar(args);
                for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
                    hwy::SetSupportedTargetsForTest(target);
                    Bytes row(expected.size(), 0xAB);
                    args.out = row.data();
                    Bisphere::cpu::remapRow(args);
                    ASSERT_EQ(row, expected) << hwy::TargetName(target) << " " << s.w << "x" << s.h
                                             << (argb ? " ARGB" : " RGB") << " trial " << trial;
                }
                hwy::SetSupportedTargetsForTest(0);
            }
        }
    }
}

// ---- sizes ---------------------------------------------------------------------

struct SizeCase {
    const char* name;
    int width, height;
    bool accepted;
};

class CpuSizes : public ::testing::TestWithParam<SizeCase> {};

// Every 2:1 size with an even height from 64x32 to 8192x4096 stitches; the
// sizes around those limits answer 9 from both calls and touch nothing.
TEST_P(CpuSizes, AcceptedExactlyWithinTheLimits) {
    const SizeCase& c = GetParam();
    const Bytes tableA = fisheyeTable(false), tableB = fisheyeTable(true);
    BlenderPtr b = cpuStitcher(tableA, tableB);
    if (!c.accepted) {
        Bytes in(16), out(16, 0xAB);
        EXPECT_EQ(b->outputSize(c.width, c.height, IMAGE_COLOR_FORMAT_RGB),
                  RESULT_UNSUPPORTED_SIZE);
        EXPECT_EQ(b->process(in.data(), c.width, c.height, out.data(), IMAGE_COLOR_FORMAT_RGB),
                  RESULT_UNSUPPORTED_SIZE);
        EXPECT_EQ(out, Bytes(16, 0xAB));
        return;
    }
    const Bytes frame = noiseFrame(c.width, c.height, 3);
    const Bytes out = stitch(*b, frame, c.width, c.height, IMAGE_COLOR_FORMAT_RGB);
    // Every pixel was written: the frame's noise never gives 0xAB three times
    // in a row over a whole row.
    for (int y = 0; y < c.height; y += std::max(1, c.height / 16)) {
        const auto row = out.begin() + static_cast<long>(y) * c.width * 3;
        EXPECT_NE(std::count(row, row + c.width * 3, 0xAB), c.width * 3) << "row " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, CpuSizes,
                         ::testing::Values(SizeCase{"smallest_64x32", 64, 32, true},
                                           SizeCase{"odd_multiple_of_four_68x34", 68, 34, true},
                                           SizeCase{"camera_3840x1920", 3840, 1920, true},
                                           SizeCase{"largest_8192x4096", 8192, 4096, true},
                                           SizeCase{"below_60x30", 60, 30, false},
                                           SizeCase{"odd_height_66x33", 66, 33, false},
                                           SizeCase{"above_8196x4098", 8196, 4098, false},
                                           SizeCase{"not_2_to_1_1920x1080", 1920, 1080, false},
                                           SizeCase{"zero", 0, 0, false},
                                           SizeCase{"negative", -128, -64, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- frames ---------------------------------------------------------------------

TEST(CpuEngine, InPlaceFormatsThreadsAndDirectionAgree) {
    const int w = 640, h = 320;
    const Bytes tableA = fisheyeTable(false), tableB = fisheyeTable(true);
    BlenderPtr b = cpuStitcher(tableA, tableB);
    const Bytes rgb = noiseFrame(w, h, 3);
    const Bytes reference = stitch(*b, rgb, w, h, IMAGE_COLOR_FORMAT_RGB);

    // In place: the frame buffer becomes the panorama.
    Bytes inPlace = rgb;
    ASSERT_EQ(b->process(inPlace.data(), w, h, inPlace.data(), IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    EXPECT_EQ(inPlace, reference);

    // ARGB: the same colours, alpha 255 whatever the frame's alpha was.
    Bytes argb(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
        argb[4 * i] = static_cast<unsigned char>(i * 13);
        std::copy_n(&rgb[3 * i], 3, &argb[4 * i + 1]);
    }
    for (const bool sameBuffer : {false, true}) {
        Bytes out = argb;
        if (!sameBuffer) out.assign(argb.size(), 0);
        ASSERT_EQ(b->process(argb.data() == out.data() ? out.data() : argb.data(), w, h, out.data(),
                             IMAGE_COLOR_FORMAT_ARGB),
                  RESULT_OK);
        if (sameBuffer) {
            out = argb;
            ASSERT_EQ(b->process(out.data(), w, h, out.data(), IMAGE_COLOR_FORMAT_ARGB), RESULT_OK);
        }
        for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
            ASSERT_EQ(out[4 * i], 255) << "pixel " << i;
            ASSERT_TRUE(std::equal(&out[4 * i + 1], &out[4 * i + 4], &reference[3 * i]))
                << "pixel " << i << (sameBuffer ? " in place" : "");
        }
    }

    // Any number of threads gives the same picture.
    for (const int threads : {1, 2, 3, 7, 0, -5}) {
        EXPECT_EQ(b->setThreadCount(threads), RESULT_OK) << threads;
        Bytes out(rgb.size());
        ASSERT_EQ(b->process(rgb.data(), w, h, out.data(), IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
        EXPECT_EQ(out, reference) << threads << " threads";
    }

    // Upside down: the frame stored bottom row first gives the panorama
    // bottom row first (to the rounding of the map: a smooth frame here).
    const Bytes smooth = smoothFrame(w, h);
    const Bytes upright = stitch(*b, smooth, w, h, IMAGE_COLOR_FORMAT_RGB);
    BlenderPtr flipped = cpuStitcher(tableA, tableB, Bisphere::IMAGE_DIRECTION_VFLIP);
    const Bytes upsideDown =
        stitch(*flipped, mirroredRows(smooth, w, h, 3), w, h, IMAGE_COLOR_FORMAT_RGB);
    const Bytes back = mirroredRows(upsideDown, w, h, 3);
    int largest = 0;
    for (size_t i = 0; i < back.size(); ++i)
        largest = std::max(largest, std::abs(back[i] - upright[i]));
    EXPECT_LE(largest, 3);
    EXPECT_NE(upsideDown, upright);
}

// The engine's worker threads block every signal, so that a signal the host
// holds back on its own thread (around a file write, say) cannot end the
// process through one of them.
TEST(CpuEngine, WorkerThreadsLeaveSignalsToTheHost) {
    const Bytes tableA = fisheyeTable(false), tableB = fisheyeTable(true);
    BlenderPtr b = cpuStitcher(tableA, tableB);
    ASSERT_EQ(b->setThreadCount(3), RESULT_OK);
    const Bytes frame = noiseFrame(128, 64, 3);
    stitch(*b, frame, 128, 64, IMAGE_COLOR_FORMAT_RGB);
    DIR* tasks = opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    int workers = 0;
    while (const dirent* entry = readdir(tasks)) {
        const std::string id = entry->d_name;
        if (id == "." || id == ".." || id == std::to_string(getpid())) continue;
        std::ifstream status("/proc/self/task/" + id + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            // Every standard signal blocked but the two that cannot be
            // (SIGKILL, SIGSTOP), and every real-time one the host may use.
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            const unsigned long long standard = (1ull << 31) - 1;
            const unsigned long long realtime = ~0ull << (SIGRTMIN - 1);
            EXPECT_EQ((mask | (1ull << (SIGKILL - 1)) | (1ull << (SIGSTOP - 1))) & standard,
                      standard)
                << "thread " << id << ": " << line;
            EXPECT_EQ(mask & realtime, realtime) << "thread " << id << ": " << line;
            ++workers;
        }
    }
    closedir(tasks);
    EXPECT_EQ(workers, 2);
}

// A stitcher shared by two threads against the rule: the second caller is
// answered 10 and nothing races. Every frame answered 0 is the right
// panorama; the map rebuilds of one thread never reach the other's frame
// (without the flag, frames came out wrong with code 0, and a sanitizer
// build caught the map freed under a running frame).
TEST(CpuEngine, ConcurrentCallsOnOneStitcherAnswerTenInsteadOfRacing) {
    const int w = 256, h = 128;
    const Bytes frame = noiseFrame(w, h, 3);
    BlenderPtr b = cpuStitcher(fisheyeTable(false), fisheyeTable(true));
    b->setThreadCount(1);
    const Bytes expected = stitch(*b, frame, w, h, IMAGE_COLOR_FORMAT_RGB);
    std::atomic<int> wrong{0}, unexpected{0}, refused{0};
    auto frames = [&] {
        Bytes out(frame.size());
        for (int i = 0; i < 300; ++i) {
            const RESULT_CODE code =
                b->process(frame.data(), w, h, out.data(), IMAGE_COLOR_FORMAT_RGB);
            if (code == RESULT_OK) {
                if (out != expected) ++wrong;
            } else if (code == RESULT_PROCESS_ERROR || code == RESULT_UNSUPPORTED_SIZE) {
                // Refused while the other thread was inside a call, or while
                // its last outputSize chose the small size.
                ++refused;
            } else {
                ++unexpected;
            }
        }
    };
    auto changes = [&] {
        for (int i = 0; i < 300; ++i) {
            // A size that forces the map to be rebuilt, then the frame's own.
            for (int size : {64, h}) {
                const RESULT_CODE code = b->outputSize(2 * size, size, IMAGE_COLOR_FORMAT_RGB);
                if (code == RESULT_PROCESS_ERROR)
                    ++refused;
                else if (code != RESULT_OK)
                    ++unexpected;
            }
        }
    };
    std::thread a(frames), c(changes);
    a.join();
    c.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    // With the stitcher free again, it works as before.
    ASSERT_EQ(b->outputSize(w, h, IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    Bytes out(frame.size());
    EXPECT_EQ(b->process(frame.data(), w, h, out.data(), IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    EXPECT_EQ(out, expected);
}

// ---- shading ---------------------------------------------------------------

double srgbToLinear(double code) {
    const double v = code / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

unsigned char linearToCode(double l) {
    l = std::clamp(l, 0.0, 1.0);
    const double v = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
    return static_cast<unsigned char>(std::lround(v * 255));
}

// The shading the stitch applies is the frame's pixels multiplied in linear
// light: against a frame corrected that way beforehand, only the order of
// interpolation and rounding differ. Shading that changes nothing changes no
// byte, and bad values are refused without changing what was set.
TEST(CpuEngine, ShadingIsTheFrameMultipliedInLinearLight) {
    const int w = 512, h = 256;
    const Bytes tableA = fisheyeTable(false), tableB = fisheyeTable(true);
    const Bytes frame = smoothFrame(w, h);
    BlenderPtr b = cpuStitcher(tableA, tableB);
    const Bytes plain = stitch(*b, frame, w, h, IMAGE_COLOR_FORMAT_RGB);

    // Lens A (right half) brighter towards its rim and tinted; lens B tinted.
    std::vector<float> curve(200);
    for (size_t i = 0; i < curve.size(); ++i) curve[i] = 1.0f + 0.5f * std::pow(i / 128.0f, 2.0f);
    Bisphere::LensShading a, bShade;
    a.gain[0] = 1.4f, a.gain[1] = 0.8f, a.gain[2] = 1.1f;
    a.centerX = 384, a.centerY = 128, a.radiusStep = 1;
    a.falloff = curve.data();
    a.falloffCount = static_cast<int>(curve.size());
    bShade.gain[0] = 0.9f, bShade.gain[1] = 1.2f, bShade.gain[2] = 1.0f;
    Bytes corrected = frame;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool lensA = x >= w / 2;
            const double r = std::hypot(x + 0.5 - 384, y + 0.5 - 128);
            const double radial = lensA ? 1.0 + 0.5 * std::pow(std::min(r, 199.0) / 128, 2) : 1.0;
            for (int c = 0; c < 3; ++c) {
                unsigned char& v = corrected[(static_cast<size_t>(y) * w + x) * 3 + c];
                v = linearToCode(srgbToLinear(v) * radial * (lensA ? a.gain[c] : bShade.gain[c]));
            }
        }
    }
    const Bytes expected = stitch(*b, corrected, w, h, IMAGE_COLOR_FORMAT_RGB);
    ASSERT_EQ(b->setLensShading(&a, &bShade), RESULT_OK);
    const Bytes shaded = stitch(*b, frame, w, h, IMAGE_COLOR_FORMAT_RGB);
    double sum = 0;
    int worst = 0;
    for (size_t i = 0; i < shaded.size(); ++i) {
        const int d = std::abs(shaded[i] - expected[i]);
        sum += d;
        // Near white, clipping each pixel before interpolating (the
        // corrected frame) gives a little less than clipping after.
        if (expected[i] < 225) worst = std::max(worst, d);
    }
    EXPECT_LE(worst, 3);
    EXPECT_LT(sum / shaded.size(), 0.4);

    // Refused values leave the shading as it was.
    struct Bad {
        const char* what;
        void (*spoil)(Bisphere::LensShading&);
    };
    static std::vector<float> one{1.0f}, zero{0.0f};
    for (const Bad& bad : std::vector<Bad>{
             {"gain 0", [](Bisphere::LensShading& s) { s.gain[1] = 0; }},
             {"gain NaN", [](Bisphere::LensShading& s) { s.gain[0] = std::nanf(""); }},
             {"gain past 1000", [](Bisphere::LensShading& s) { s.gain[2] = 1001; }},
             {"step 0", [](Bisphere::LensShading& s) { s.radiusStep = 0; }},
             {"centre NaN", [](Bisphere::LensShading& s) { s.centerY = std::nanf(""); }},
             {"count -1", [](Bisphere::LensShading& s) { s.falloffCount = -1; }},
             {"count past 65536", [](Bisphere::LensShading& s) { s.falloffCount = 65537; }},
             {"entries missing", [](Bisphere::LensShading& s) { s.falloff = nullptr; }},
             {"factor 0", [](Bisphere::LensShading& s) {
                  s.falloff = zero.data();
                  s.falloffCount = 1;
              }}}) {
        Bisphere::LensShading spoilt = a;
        bad.spoil(spoilt);
        EXPECT_EQ(b->setLensShading(&bShade, &spoilt), RESULT_INVALID_ARGUMENT) << bad.what;
    }
    EXPECT_EQ(stitch(*b, frame, w, h, IMAGE_COLOR_FORMAT_RGB), shaded);

    // Factors of 1, and no shading at all, give the plain panorama.
    Bisphere::LensShading unit;
    unit.falloff = one.data();
    unit.falloffCount = 1;
    ASSERT_EQ(b->setLensShading(&unit, nullptr), RESULT_OK);
    EXPECT_EQ(stitch(*b, frame, w, h, IMAGE_COLOR_FORMAT_RGB), plain);
    ASSERT_EQ(b->setLensShading(nullptr, nullptr), RESULT_OK);
    EXPECT_EQ(stitch(*b, frame, w, h, IMAGE_COLOR_FORMAT_RGB), plain);
}

TEST(CpuEngine, NewTablesAndSizesRebuildTheMap) {
    const int w = 256, h = 128;
    const Bytes fisheyeA = fisheyeTable(false), fisheyeB = fisheyeTable(true);
    const Bytes identity = afn::identityTable();
    const Bytes frame = noiseFrame(w, h, 3);
    BlenderPtr fresh = cpuStitcher(identity, identity);
    const Bytes expected = stitch(*fresh, frame, w, h, IMAGE_COLOR_FORMAT_RGB);

    BlenderPtr b = cpuStitcher(fisheyeA, fisheyeB);
    const Bytes first = stitch(*b, frame, w, h, IMAGE_COLOR_FORMAT_RGB);
    ASSERT_NE(first, expected);
    ASSERT_EQ(b->loadAfnTable(identity.data(), identity.size(), identity.data(), identity.size()),
              RESULT_OK);
    Bytes out(frame.size());
    ASSERT_EQ(b->process(frame.data(), w, h, out.data(), IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    EXPECT_EQ(out, expected);

    // Another size, then back.
    const Bytes small = noiseFrame(128, 64, 3);
    stitch(*b, small, 128, 64, IMAGE_COLOR_FORMAT_RGB);
    EXPECT_EQ(stitch(*b, frame, w, h, IMAGE_COLOR_FORMAT_RGB), expected);
}

// ---- memory ---------------------------------------------------------------------

// `bytes` of readable, writable memory with an inaccessible page right before
// and right after it, so that any access past either end ends the test.
class GuardedBlock {
  public:
    explicit GuardedBlock(size_t bytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        _pages = (bytes + page - 1) / page;
        _total = (_pages + 2) * page;
        _base = static_cast<unsigned char*>(
            mmap(nullptr, _total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (_base == MAP_FAILED) throw std::bad_alloc();
        mprotect(_base, page, PROT_NONE);
        mprotect(_base + (_pages + 1) * page, page, PROT_NONE);
        // The block ends exactly where the guard page starts.
        _data = _base + (_pages + 1) * page - bytes;
    }
    ~GuardedBlock() { munmap(_base, _total); }
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;
    unsigned char* data() { return _data; }

  private:
    size_t _pages = 0, _total = 0;
    unsigned char* _base = nullptr;
    unsigned char* _data = nullptr;
};

struct CornerCase {
    const char* name;
    std::uint32_t x, y;  // every record of both tables
};

class CpuCorners : public ::testing::TestWithParam<CornerCase> {};

// Tables that send every output pixel to one corner of the frame (or far past
// it) make the map read the frame's first or last row and column; with the
// frame ending at a guard page on either side nothing may be read past it.
TEST_P(CpuCorners, LookupsStayInsideTheFrame) {
    Bytes table = afn::emptyTable(169, 85);
    for (size_t i = 0; i < 169 * 85; ++i) {
        afn::putBigEndian(table, 8 + 8 * i, GetParam().x);
        afn::putBigEndian(table, 12 + 8 * i, GetParam().y);
    }
    for (const auto format : {IMAGE_COLOR_FORMAT_RGB, IMAGE_COLOR_FORMAT_ARGB}) {
        const int bpp = format == IMAGE_COLOR_FORMAT_ARGB ? 4 : 3;
        for (const int h : {32, 34, 480}) {
            const int w = 2 * h;
            const size_t bytes = static_cast<size_t>(w) * h * bpp;
            GuardedBlock frame(bytes), out(bytes);
            const Bytes noise = noiseFrame(w, h, bpp);
            std::copy(noise.begin(), noise.end(), frame.data());
            BlenderPtr b = cpuStitcher(table, table);
            ASSERT_EQ(b->outputSize(w, h, format), RESULT_OK);
            ASSERT_EQ(b->process(frame.data(), w, h, out.data(), format), RESULT_OK);
            ASSERT_EQ(b->process(frame.data(), w, h, frame.data(), format), RESULT_OK);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, CpuCorners,
    ::testing::Values(CornerCase{"top_left", 0, 0},
                      CornerCase{"bottom_right_of_lens_square", 2898u * 256, 2898u * 256},
                      CornerCase{"far_past_the_frame", 0xFFFFFFFFu, 0xFFFFFFFFu},
                      CornerCase{"right_edge_top_row", 2898u * 256, 0},
                      CornerCase{"left_edge_bottom_row", 0, 2898u * 256}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
