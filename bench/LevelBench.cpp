// What levelling a photo by its picture costs against a plain stitch: the
// same tilted room photo (1920x960, CPU engine) stitched once, and stitched,
// looked at for its vertical lines and stitched again upright, as
// `bisphere stitch --level` does for a photo without a camera pose (the
// second look included). Both run
// in the same process, so their ratio holds on a busy machine.
//
//   bisphere_bench_level [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>

#include "lens/LensModel.h"
#include "motion/PictureLevel.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"
#include "stitch/Stitcher.h"

namespace {

using namespace bisphere;
using namespace bisphere::stitch;

struct Photo {
    Image frame;
    LensTables tables;
};

// The room as a camera tilted by 15 degrees of pitch and -20 of roll sees it.
const Photo& photo() {
    static const Photo kPhoto = [] {
        const LensModel a(LensId::A, LensParams{}), b(LensId::B, LensParams{});
        const motion::Quat camera = motion::fromYawPitchRoll({0, 15, -20});
        FrameOptions options;
        options.samplesPerAxis = 1;
        options.rigCenter = kRoomRigCenter;
        const RayScene turned = [&](const Vec3& origin, const Vec3& d) {
            return roomScene(
                kRoomRigCenter + motion::rotate(camera, motion::operator-(origin, kRoomRigCenter)),
                motion::rotate(camera, d));
        };
        return Photo{synthesizeFrame(a, b, 960, turned, options), tablesFromModel(a, b)};
    }();
    return kPhoto;
}

Stitcher cpuStitcher(const Photo& p) {
    StitchSettings settings;
    settings.seam = SeamChoice::Blend;
    return Stitcher(p.tables.a, p.tables.b, false, EngineChoice::Cpu, settings);
}

void StitchPlain(benchmark::State& state) {
    const Photo& p = photo();
    Stitcher stitcher = cpuStitcher(p);
    for (auto _ : state) benchmark::DoNotOptimize(stitcher.stitch(p.frame));
}

void StitchLevelled(benchmark::State& state) {
    const Photo& p = photo();
    Stitcher stitcher = cpuStitcher(p);
    for (auto _ : state) {
        // As the tool does: a look, a stitch upright, a second look (the
        // photo is tilted by more than 3 degrees) and, where it finds the
        // panorama still off, a third stitch.
        Image panorama = stitcher.stitch(p.frame);
        motion::Quat turn;
        for (int look = 0; look < 2; ++look) {
            const std::optional<motion::PictureUp> up = motion::upFromPicture(panorama);
            if (!up || (look > 0 && up->up.y > std::cos(0.1 * kPi / 180))) break;
            turn = motion::levelling(up->up) * turn;
            const motion::YawPitchRoll a = motion::yawPitchRoll(turn);
            stitcher.setOrientation(a.yaw, a.pitch, a.roll);
            panorama = stitcher.stitch(p.frame);
        }
        stitcher.setOrientation(0, 0, 0);
        benchmark::DoNotOptimize(panorama);
    }
}

// The look alone.
void UpFromPicture(benchmark::State& state) {
    const Photo& p = photo();
    Stitcher stitcher = cpuStitcher(p);
    const Image panorama = stitcher.stitch(p.frame);
    for (auto _ : state) benchmark::DoNotOptimize(motion::upFromPicture(panorama));
}

BENCHMARK(StitchPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StitchLevelled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UpFromPicture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
