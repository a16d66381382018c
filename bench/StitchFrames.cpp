// The library's side of bench/compare-ffmpeg, and the scene and PSNR helpers
// that the comparison needs. Pictures are raw 8-bit RGB files, rows first to
// last with no gap.
//
//   bisphere_bench_frames scene WIDTH HEIGHT FRAME TRUTH [SAMPLES]
//       writes the test scene's dual-fisheye frame (default lenses) and the
//       scene's true panorama, both WIDTH x HEIGHT.
//   bisphere_bench_frames stitch WIDTH HEIGHT COUNT FRAME [OUTPUT] [ENGINE [THREADS]]
//       starts a stitcher of ENGINE (gl, the default, with its context; cpu
//       with THREADS threads, default one per core; cpu-colour, the CPU
//       engine correcting the lenses' colours and fall-off as it stitches; or
//       cpu-default, that and the flow seam, as the tool's video frames are
//       stitched by default), stitches FRAME COUNT
//       times, writes the last panorama to OUTPUT ("-" for none), and prints
//       the seconds of the frame loop.
//   bisphere_bench_frames map WIDTH HEIGHT
//       builds the CPU engine's map for that size on all cores and prints the
//       milliseconds it took and the map's bytes per output pixel.
//   bisphere_bench_frames psnr WIDTH HEIGHT A B
//       prints the PSNR of B against A in dB over all three channels.
#include <BisphereBlender/Blender.h>
#include <GLTK/GLTKContext.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchInputs.h"
#include "cpu/CpuBlender.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"

namespace {

using bench::Bytes;

int usage() {
    std::fprintf(stderr,
                 "usage: bisphere_bench_frames scene WIDTH HEIGHT FRAME TRUTH [SAMPLES]\n"
                 "       bisphere_bench_frames stitch WIDTH HEIGHT COUNT FRAME [OUTPUT] [ENGINE "
                 "[THREADS]]\n"
                 "       bisphere_bench_frames map WIDTH HEIGHT\n"
                 "       bisphere_bench_frames psnr WIDTH HEIGHT A B\n");
    return 2;
}

int number(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 1000000)
        throw std::invalid_argument(std::string("not a positive number: ") + text);
    return static_cast<int>(value);
}

Bytes readRaw(const std::string& path, std::size_t size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() != size)
        throw std::runtime_error(path + ": " + std::to_string(data.size()) + " bytes, expected " +
                                 std::to_string(size));
    return data;
}

void writeRaw(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

struct BlenderDeleter {
    void operator()(Bisphere::Blender* b) const { delete b; }
};

int scene(int width, int height, const std::string& framePath, const std::string& truthPath,
          int samples) {
    if (width != 2 * height) throw std::invalid_argument("a frame is twice as wide as high");
    writeRaw(framePath, bench::synthesizeSceneFrame(height, samples).rgb);
    writeRaw(truthPath, bisphere::renderPanorama(width, height, bisphere::testScene, samples).rgb);
    return 0;
}

int stitch(int width, int height, int count, const std::string& framePath,
           const std::string& outputPath, const std::string& engine, int threads) {
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 3;
    const Bytes frame = readRaw(framePath, bytes);
    std::unique_ptr<GLTKContext> context;
    if (engine == "gl") {
        context = GLTKContext::init();
        if (!context) throw std::runtime_error("no OpenGL context");
    } else if (engine != "cpu" && engine != "cpu-colour" && engine != "cpu-default") {
        throw std::invalid_argument("engine '" + engine +
                                    "' is not gl, cpu, cpu-colour or cpu-default");
    }
    std::unique_ptr<Bisphere::Blender, BlenderDeleter> blender(
        Bisphere::Blender::create(engine == "gl" ? Bisphere::ENGINE_GL : Bisphere::ENGINE_CPU));
    if (!blender) throw std::runtime_error("Blender::create failed");
    if (blender->setThreadCount(threads) != RESULT_OK)
        throw std::runtime_error("setThreadCount failed");
    const bench::Inputs inputs;
    const Bytes& a = inputs.tableA();
    const Bytes& b = inputs.tableB();
    if (blender->loadAfnTable(a.data(), a.size(), b.data(), b.size()) != RESULT_OK ||
        blender->outputSize(width, height, Bisphere::IMAGE_COLOR_FORMAT_RGB) != RESULT_OK)
        throw std::runtime_error("loadAfnTable or outputSize failed");

    Bytes out(bytes);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (blender->process(frame.data(), width, height, out.data(),
                             Bisphere::IMAGE_COLOR_FORMAT_RGB) != RESULT_OK)
            throw std::runtime_error("process failed");
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!outputPath.empty() && outputPath != "-") writeRaw(outputPath, out);
    std::printf("%.6f\n", seconds);
    return 0;
}

int map(int width, int height) {
    std::unique_ptr<Bisphere::Blender, BlenderDeleter> blender(
        Bisphere::Blender::create(Bisphere::ENGINE_CPU));
    const bench::Inputs inputs;
    const Bytes& a = inputs.tableA();
    const Bytes& b = inputs.tableB();
    // The worker threads start with the first call; start them before timing.
    if (!blender || blender->loadAfnTable(a.data(), a.size(), b.data(), b.size()) != RESULT_OK ||
        blender->outputSize(64, 32, Bisphere::IMAGE_COLOR_FORMAT_RGB) != RESULT_OK)
        throw std::runtime_error("the CPU engine could not be set up");
    const auto start = std::chrono::steady_clock::now();
    if (blender->outputSize(width, height, Bisphere::IMAGE_COLOR_FORMAT_RGB) != RESULT_OK)
        throw std::runtime_error("outputSize failed");
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto& grid = static_cast<Bisphere::cpu::CpuBlender&>(*blender).grid();
    std::printf("%.2f %.4f\n", ms,
                static_cast<double>(grid.bytes()) / (static_cast<double>(width) * height));
    return 0;
}

int psnr(int width, int height, const std::string& pathA, const std::string& pathB) {
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 3;
    const Bytes a = readRaw(pathA, bytes);
    const Bytes b = readRaw(pathB, bytes);
    double sum = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(bytes);
    std::printf("%.2f\n", mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() >= 5 && args.size() <= 6 && args[0] == "scene")
            return scene(number(argv[2]), number(argv[3]), args[3], args[4],
                         args.size() == 6 ? number(argv[6]) : 4);
        if (args.size() >= 5 && args.size() <= 8 && args[0] == "stitch")
            return stitch(number(argv[2]), number(argv[3]), number(argv[4]), args[4],
                          args.size() >= 6 ? args[5] : std::string(),
                          args.size() >= 7 ? args[6] : std::string("gl"),
                          args.size() >= 8 ? number(argv[8]) : 0);
        if (args.size() == 3 && args[0] == "map") return map(number(argv[2]), number(argv[3]));
        if (args.size() == 5 && args[0] == "psnr")
            return psnr(number(argv[2]), number(argv[3]), args[3], args[4]);
        return usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bisphere_bench_frames: %s\n", e.what());
        return 1;
    }
}
