// Timings of the stitcher on the current machine: whole frames through the
// public interface, each stage of a GL frame on its own, the CPU engine's
// frames, map and row kernel (vectorised and plain C++), and the set-up calls.
//
//   bisphere_bench [--benchmark_filter=REGEX] [other Google Benchmark flags]
//
// Every GL benchmark measures wall-clock time: the renderer works on threads of
// its own, and software renderers such as llvmpipe rasterize only when the
// commands are flushed. A stage therefore ends with glFinish, so that its time
// includes the GPU work it queued. process() itself waits on one fence after
// the lens passes, the seam and the tilt, so the stages add up to a little
// more than a frame.
#include <BisphereBlender/Blender.h>
#include <GLTK/GLTKContext.h>
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "BenchInputs.h"
#include "GLTK/GLTKHostState.h"
#include "cpu/CpuBlender.h"
#include "cpu/RemapKernel.h"
#include "gl/BisphereBlender.h"
#include "lens/AfnTable.h"
#include "prepare/ColorMatch.h"

namespace {

using bench::Bytes;
using Bisphere::IMAGE_COLOR_FORMAT;
using Bisphere::IMAGE_COLOR_FORMAT_ARGB;
using Bisphere::IMAGE_COLOR_FORMAT_RGB;
using Clock = std::chrono::steady_clock;

struct BlenderDeleter {
    void operator()(Bisphere::Blender* b) const { delete b; }
};
using BlenderPtr = std::unique_ptr<Bisphere::Blender, BlenderDeleter>;

struct Size {
    int width;
    int height;
    std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
};

const Size kSizes[] = {{1920, 960}, {1280, 640}};
const IMAGE_COLOR_FORMAT kFormats[] = {IMAGE_COLOR_FORMAT_RGB, IMAGE_COLOR_FORMAT_ARGB};

// A stitcher with both tables loaded and the output size chosen; null (and the
// benchmark skipped) when any step fails.
BlenderPtr readyBlender(benchmark::State& state, bench::Inputs& inputs, Size size,
                        IMAGE_COLOR_FORMAT format) {
    BlenderPtr blender(Bisphere::Blender::create());
    if (!blender) {
        state.SkipWithError("Blender::create failed");
        return nullptr;
    }
    const Bytes& a = inputs.tableA();
    const Bytes& b = inputs.tableB();
    if (blender->loadAfnTable(a.data(), a.size(), b.data(), b.size()) != RESULT_OK ||
        blender->outputSize(size.width, size.height, format) != RESULT_OK) {
        state.SkipWithError("loadAfnTable or outputSize failed");
        return nullptr;
    }
    return blender;
}

// One frame through Blender::process: staging, upload, the four passes, read-back.
// Frames through a ready stitcher's process, as many as the benchmark asks.
void runFrames(benchmark::State& state, Bisphere::Blender& blender, const Bytes& frame, Size size,
               IMAGE_COLOR_FORMAT format) {
    Bytes out(frame.size());
    for (auto _ : state) {
        if (blender.process(frame.data(), size.width, size.height, out.data(), format) !=
            RESULT_OK) {
            state.SkipWithError("process failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * frame.size()));
}

void process(benchmark::State& state, bench::Inputs& inputs, Size size, IMAGE_COLOR_FORMAT format) {
    const Bytes& frame = inputs.frame(size.height, format);
    BlenderPtr blender = readyBlender(state, inputs, size, format);
    if (blender) runFrames(state, *blender, frame, size, format);
}

enum class Stage { StageAndUpload, LensA, LensB, Seam, Tilt, ReadBack };

const struct {
    Stage stage;
    const char* name;
} kStages[] = {{Stage::StageAndUpload, "StageAndUpload"},
               {Stage::LensA, "LensA"},
               {Stage::LensB, "LensB"},
               {Stage::Seam, "Seam"},
               {Stage::Tilt, "Tilt"},
               {Stage::ReadBack, "ReadBack"}};

// One stage of the stitcher's frame, waited for until the GPU has done it.
void runStage(BisphereBlender& stitcher, Stage stage, Size size, IMAGE_COLOR_FORMAT format,
              const Bytes& frame, Bytes& out) {
    switch (stage) {
        case Stage::StageAndUpload:
            stitcher.uploadFrame(frame.data(), GLTK::Vector2i(size.width, size.height), format);
            break;
        case Stage::LensA:
            stitcher.lensPassA();
            break;
        case Stage::LensB:
            stitcher.lensPassB();
            break;
        case Stage::Seam:
            stitcher.seamPass();
            break;
        case Stage::Tilt:
            stitcher.tiltPass();
            break;
        case Stage::ReadBack:
            stitcher.readBack(out.data(), format);
            break;
    }
    glFinish();
}

// One stage of a frame, repeated; the stages before it ran once beforehand so
// that it reads what it would read in a frame.
void stage(benchmark::State& state, bench::Inputs& inputs, Size size, IMAGE_COLOR_FORMAT format,
           Stage which) {
    const Bytes& frame = inputs.frame(size.height, format);
    Bytes out(frame.size());
    BlenderPtr blender = readyBlender(state, inputs, size, format);
    if (!blender) return;
    auto& stitcher = static_cast<BisphereBlender&>(*blender);
    try {
        for (const auto& s : kStages) {
            if (s.stage == which) break;
            runStage(stitcher, s.stage, size, format, frame, out);
        }
        for (auto _ : state) {
            runStage(stitcher, which, size, format, frame, out);
            benchmark::DoNotOptimize(out.data());
        }
    } catch (...) {
        state.SkipWithError("a stage failed");
    }
}

// Whole frames run stage after stage, each stage timed on its own; the
// counters give each stage's milliseconds per frame.
void frameByStage(benchmark::State& state, bench::Inputs& inputs, Size size,
                  IMAGE_COLOR_FORMAT format) {
    const Bytes& frame = inputs.frame(size.height, format);
    Bytes out(frame.size());
    BlenderPtr blender = readyBlender(state, inputs, size, format);
    if (!blender) return;
    auto& stitcher = static_cast<BisphereBlender&>(*blender);
    double seconds[std::size(kStages)] = {};
    try {
        for (auto _ : state) {
            for (std::size_t i = 0; i < std::size(kStages); ++i) {
                const Clock::time_point start = Clock::now();
                runStage(stitcher, kStages[i].stage, size, format, frame, out);
                seconds[i] += std::chrono::duration<double>(Clock::now() - start).count();
            }
            benchmark::DoNotOptimize(out.data());
        }
    } catch (...) {
        state.SkipWithError("a stage failed");
        return;
    }
    for (std::size_t i = 0; i < std::size(kStages); ++i) {
        state.counters[std::string(kStages[i].name) + "_ms"] =
            benchmark::Counter(seconds[i] * 1e3, benchmark::Counter::kAvgIterations);
    }
}

// Both lens meshes built from their tables (CPU only; the vertices reach the
// GPU on the next frame).
void loadAfnTable(benchmark::State& state, bench::Inputs& inputs) {
    BlenderPtr blender(Bisphere::Blender::create());
    if (!blender) {
        state.SkipWithError("Blender::create failed");
        return;
    }
    const Bytes& a = inputs.tableA();
    const Bytes& b = inputs.tableB();
    for (auto _ : state) {
        if (blender->loadAfnTable(a.data(), a.size(), b.data(), b.size()) != RESULT_OK) {
            state.SkipWithError("loadAfnTable failed");
            break;
        }
    }
}

// Re-sizing the render targets and running the trial frame.
void outputSize(benchmark::State& state, bench::Inputs& inputs, Size size,
                IMAGE_COLOR_FORMAT format) {
    BlenderPtr blender = readyBlender(state, inputs, size, format);
    if (!blender) return;
    for (auto _ : state) {
        if (blender->outputSize(size.width, size.height, format) != RESULT_OK) {
            state.SkipWithError("outputSize failed");
            break;
        }
    }
}

// ---- the CPU engine ---------------------------------------------------------------

const Size kCpuSizes[] = {{1280, 640}, {1920, 960}, {3840, 1920}, {5760, 2880}};

BlenderPtr readyCpuBlender(benchmark::State& state, bench::Inputs& inputs, Size size,
                           IMAGE_COLOR_FORMAT format, int threads) {
    BlenderPtr blender(Bisphere::Blender::create(Bisphere::ENGINE_CPU));
    const Bytes& a = inputs.tableA();
    const Bytes& b = inputs.tableB();
    if (!blender || blender->setThreadCount(threads) != RESULT_OK ||
        blender->loadAfnTable(a.data(), a.size(), b.data(), b.size()) != RESULT_OK ||
        blender->outputSize(size.width, size.height, format) != RESULT_OK) {
        state.SkipWithError("the CPU engine could not be set up");
        return nullptr;
    }
    return blender;
}

// One frame through the CPU engine's process.
void cpuProcess(benchmark::State& state, bench::Inputs& inputs, Size size,
                IMAGE_COLOR_FORMAT format, int threads) {
    const Bytes& frame = inputs.frame(size.height, format, size.height > 1000 ? 1 : 2);
    BlenderPtr blender = readyCpuBlender(state, inputs, size, format, threads);
    if (blender) runFrames(state, *blender, frame, size, format);
}

// One frame with the seam blended or moved along its flow (as a video's
// frames: SEAM_FLOW_VIDEO), on two threads, RGB: the flow's own cost; with
// `shaded`, the lenses' colours matched and their fall-off undone in the
// same pass (the default frame).
void cpuSeam(benchmark::State& state, bench::Inputs& inputs, Size size, Bisphere::SEAM_MODE mode,
             bool shaded) {
    const Bytes& frame =
        inputs.frame(size.height, IMAGE_COLOR_FORMAT_RGB, size.height > 1000 ? 1 : 2);
    BlenderPtr blender = readyCpuBlender(state, inputs, size, IMAGE_COLOR_FORMAT_RGB, 2);
    if (!blender) return;
    if (blender->setSeamMode(mode) != RESULT_OK) {
        state.SkipWithError("setSeamMode failed");
        return;
    }
    if (shaded && !bench::shadeInStitcher(
                      *blender, *bisphere::lensCorrections(
                                    bench::benchGains(true),
                                    bench::benchRadii(inputs, size.width, size.height)))) {
        state.SkipWithError("setLensShading failed");
        return;
    }
    runFrames(state, *blender, frame, size, IMAGE_COLOR_FORMAT_RGB);
}

// Building the map for a new output size (both sizes alternate, so each call
// rebuilds), on all cores; the counter gives the map's bytes per pixel.
void cpuMap(benchmark::State& state, bench::Inputs& inputs, Size size) {
    BlenderPtr blender = readyCpuBlender(state, inputs, Size{64, 32}, IMAGE_COLOR_FORMAT_RGB, 0);
    if (!blender) return;
    for (auto _ : state) {
        state.PauseTiming();
        blender->outputSize(64, 32, IMAGE_COLOR_FORMAT_RGB);
        state.ResumeTiming();
        if (blender->outputSize(size.width, size.height, IMAGE_COLOR_FORMAT_RGB) != RESULT_OK) {
            state.SkipWithError("outputSize failed");
            break;
        }
    }
    const auto& grid = static_cast<Bisphere::cpu::CpuBlender&>(*blender).grid();
    state.counters["map_bytes_per_pixel"] =
        static_cast<double>(grid.bytes()) / (static_cast<double>(size.width) * size.height);
}

// Every row of a frame through the row kernel on one thread: the Highway
// kernel, or the same computation in plain C++ as the compiler makes it.
void cpuRows(benchmark::State& state, bench::Inputs& inputs, Size size, bool vectorised,
             bool shaded) {
    const Bytes& frame = inputs.frame(size.height, IMAGE_COLOR_FORMAT_RGB);
    Bytes out(frame.size());
    BlenderPtr blender = readyCpuBlender(state, inputs, size, IMAGE_COLOR_FORMAT_RGB, 1);
    if (!blender) return;
    const auto& grid = static_cast<Bisphere::cpu::CpuBlender&>(*blender).grid();
    std::vector<std::int32_t> scratch(static_cast<std::size_t>(grid.columns()) *
                                      Bisphere::cpu::kScratchPerColumn);
    Bisphere::cpu::RowArgs args;
    args.frame = frame.data();
    args.width = size.width;
    args.height = size.height;
    args.step = grid.step();
    args.columns = grid.columns();
    args.scratch = scratch.data();
    // Shading: factors from 0.9 to 1.6 over each grid row.
    std::vector<float> shade(2 * static_cast<std::size_t>(grid.columns()));
    for (std::size_t i = 0; i < shade.size(); ++i)
        shade[i] = 0.9f + 0.7f * static_cast<float>(i % grid.columns()) / grid.columns();
    if (shaded) {
        args.shadeAbove = args.shadeBelow = shade.data();
        for (auto& lens : args.shadeGain)
            for (std::int32_t& g : lens) g = Bisphere::cpu::kGainOne * 21 / 20;
    }
    for (auto _ : state) {
        for (int y = 0; y < size.height; ++y) {
            const int above = y / args.step;
            args.above = grid.row(above);
            args.below = grid.row(std::min(above + 1, grid.rows() - 1));
            args.fraction = static_cast<float>(y - above * args.step) / args.step;
            args.out = out.data() + static_cast<std::size_t>(y) * size.width * 3;
            if (vectorised) {
                Bisphere::cpu::remapRow(args);
            } else {
                Bisphere::cpu::remapRowScalar(args);
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
}

// The colour pass of the frame preparation on one thread, RGB: the lenses'
// gains alone, or with a fall-off (k 0.36) undone in the same pass.
void colourPass(benchmark::State& state, bench::Inputs& inputs, Size size, bool falloff) {
    Bytes frame = inputs.frame(size.height, IMAGE_COLOR_FORMAT_RGB, size.height > 1000 ? 1 : 2);
    const bisphere::LensGainTables tables(bench::benchGains(falloff),
                                          bench::benchRadii(inputs, size.width, size.height));
    for (auto _ : state) {
        tables.apply(frame.data(), size.width, size.height);
        benchmark::DoNotOptimize(frame.data());
    }
}

// What outputSize() and process() add to each call around the GL work: the
// check of the current context, clearing the error flag three times, and
// setting and giving back the state the frame relies on. No GPU work.
void callGuard(benchmark::State& state) {
    const GLTK::StateFeatures features = GLTK::StateFeatures::probe();
    for (auto _ : state) {
        benchmark::DoNotOptimize(GLTK::currentContext());
        GLTK::clearErrors();
        { const GLTK::FrameState frame(features, 2); }
        GLTK::clearErrors();
        GLTK::clearErrors();
    }
}

void registerAll(bench::Inputs& inputs) {
    auto gl = [](benchmark::internal::Benchmark* b) {
        b->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    for (const Size& size : kSizes) {
        for (IMAGE_COLOR_FORMAT format : kFormats) {
            const std::string suffix = size.name() + "/" + bench::formatName(format);
            gl(benchmark::RegisterBenchmark(("Process/" + suffix).c_str(), process,
                                            std::ref(inputs), size, format));
            gl(benchmark::RegisterBenchmark(("FrameByStage/" + suffix).c_str(), frameByStage,
                                            std::ref(inputs), size, format));
        }
    }
    for (const Size& size : kSizes) {
        for (IMAGE_COLOR_FORMAT format : kFormats) {
            const std::string suffix = size.name() + "/" + bench::formatName(format);
            for (const auto& s : kStages) {
                gl(benchmark::RegisterBenchmark(
                    ("Stage/" + std::string(s.name) + "/" + suffix).c_str(), stage,
                    std::ref(inputs), size, format, s.stage));
            }
        }
    }
    benchmark::RegisterBenchmark("LoadAfnTable", loadAfnTable, std::ref(inputs))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("CallGuard", callGuard)->Unit(benchmark::kMicrosecond);
    for (const Size& size : kSizes) {
        for (IMAGE_COLOR_FORMAT format : kFormats) {
            gl(benchmark::RegisterBenchmark(
                ("OutputSize/" + size.name() + "/" + bench::formatName(format)).c_str(), outputSize,
                std::ref(inputs), size, format));
        }
    }
    for (const Size& size : kCpuSizes) {
        for (IMAGE_COLOR_FORMAT format : kFormats) {
            for (int threads : {1, 2}) {
                gl(benchmark::RegisterBenchmark(
                    ("CpuProcess/" + size.name() + "/" + bench::formatName(format) +
                     "/threads:" + std::to_string(threads))
                        .c_str(),
                    cpuProcess, std::ref(inputs), size, format, threads));
            }
        }
        gl(benchmark::RegisterBenchmark(("CpuMap/" + size.name()).c_str(), cpuMap, std::ref(inputs),
                                        size));
    }
    for (const Size& size : {Size{1920, 960}, Size{3840, 1920}}) {
        for (const bool shaded : {false, true}) {
            for (const auto mode : {Bisphere::SEAM_BLEND, Bisphere::SEAM_FLOW_VIDEO}) {
                gl(benchmark::RegisterBenchmark(
                    ("CpuSeam/" + size.name() +
                     (mode == Bisphere::SEAM_BLEND ? "/blend" : "/flow") +
                     (shaded ? "+colour" : ""))
                        .c_str(),
                    cpuSeam, std::ref(inputs), size, mode, shaded));
            }
        }
    }
    for (const Size& size : kCpuSizes) {
        for (const bool falloff : {false, true}) {
            gl(benchmark::RegisterBenchmark(
                ("ColourPass/" + size.name() + (falloff ? "/falloff" : "/gains")).c_str(),
                colourPass, std::ref(inputs), size, falloff));
        }
    }
    for (const bool vectorised : {true, false}) {
        for (const bool shaded : {false, true}) {
            gl(benchmark::RegisterBenchmark(
                (std::string("CpuRows/1920x960/") + (vectorised ? "Highway" : "PlainC++") +
                 (shaded ? "+colour" : ""))
                    .c_str(),
                cpuRows, std::ref(inputs), Size{1920, 960}, vectorised, shaded));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::unique_ptr<GLTKContext> context = GLTKContext::init();
    if (!context) {
        std::fprintf(stderr, "bisphere_bench: no OpenGL context\n");
        return 1;
    }
    benchmark::AddCustomContext("GL_RENDERER",
                                reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    benchmark::AddCustomContext("GL_VERSION",
                                reinterpret_cast<const char*>(glGetString(GL_VERSION)));
    benchmark::AddCustomContext("CPU_KERNEL", Bisphere::cpu::remapTargetName());
    bench::Inputs inputs;
    registerAll(inputs);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
