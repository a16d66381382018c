// The lens calibration on synthesized frames: how closely each setting comes
// back, the seam misalignment before and after, the PSNR against the scene of
// the library's panoramas stitched with the fitted and with the true lenses,
// and the time one fit takes: processor time of the one thread it runs on (the
// wall-clock time as well, which other work on the machine stretches).
//
//   bisphere_bench_calibrate [HEIGHT...]      frame heights, 960 and/or 640
//                                             (the sizes the library takes)
#include <BisphereBlender/Blender.h>
#include <GLTK/GLTKContext.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "calibration/Calibration.h"
#include "lens/AfnTable.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"

namespace {

using namespace bisphere;

// One synthetic camera: the true parameters of both lenses and the exposure that darkens lens B.
struct Camera {
    const char* name;
    LensParams a, b;
    double gainB;  // exposure of lens B against lens A
};

// Centre and radius are read as fractions of the frame height, since main multiplies their errors
// by the height to report pixels; the turn angles default to zero.
LensParams lens(Projection projection, double fov, double cx, double cy, double radius,
                double yaw = 0, double pitch = 0, double roll = 0) {
    LensParams p;
    p.projection = projection;
    p.fovDegrees = fov;
    p.centerX = cx;
    p.centerY = cy;
    p.radius = radius;
    p.yawDegrees = yaw;
    p.pitchDegrees = pitch;
    p.rollDegrees = roll;
    return p;
}

// Four cameras, with lens A never turned and only lens B carrying yaw, pitch and roll; the last
// has radii above 0.5, so its circles are cut by the frame edge, and lens B is exposed at 0.67.
const std::vector<Camera>& cameras() {
    static const std::vector<Camera> kCameras = {
        {"equidistant 200", lens(Projection::Equidistant, 200, 0.492, 0.507, 0.470),
         lens(Projection::Equidistant, 200, 0.506, 0.495, 0.462, 1.5, -0.8, 1.2), 1.0},
        {"equidistant 185", lens(Projection::Equidistant, 185, 0.503, 0.490, 0.480),
         lens(Projection::Equidistant, 185, 0.495, 0.505, 0.475, -1.2, 1.7, -0.6), 1.0},
        {"equisolid 195", lens(Projection::Equisolid, 195, 0.510, 0.500, 0.465),
         lens(Projection::Equisolid, 195, 0.490, 0.510, 0.470, 0.7, 1.1, -1.8), 1.0},
        {"cut, B darker", lens(Projection::Equidistant, 208, 0.497, 0.498, 0.525),
         lens(Projection::Equidistant, 208, 0.502, 0.494, 0.530, 0.9, -1.4, 0.5), 0.67},
    };
    return kCameras;
}

void exposeLensB(Image& frame, double gain) {
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width / 2; ++x)
            for (int k = 0; k < 3; ++k) {
                std::uint8_t& v = frame.pixel(x, y)[k];
                v = static_cast<std::uint8_t>(std::lround(std::min(255.0, v * gain)));
            }
}

// Compares byte by byte and assumes both images have the same size; the error sum is floored at
// 1e-9, so identical images give a large finite value.
double psnr(const Image& a, const Image& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.rgb.size(); ++i) {
        const double e = double(a.rgb[i]) - double(b.rgb[i]);
        sum += e * e;
    }
    return 10 * std::log10(255.0 * 255.0 * a.rgb.size() / std::max(sum, 1e-9));
}

// The library's panorama of the frame with tables of the two lenses.
Image stitch(const Image& frame, const LensParams& a, const LensParams& b) {
    // A new stitcher is built for each call; the chain stops at the first failing step, and on
    // failure the message is printed and the panorama is still returned as constructed, so its
    // PSNR is measured anyway.
    const auto tableA = makeAfnTable(LensModel(LensId::A, a));
    const auto tableB = makeAfnTable(LensModel(LensId::B, b));
    std::unique_ptr<Bisphere::Blender> blender(Bisphere::Blender::create());
    Image panorama(frame.width, frame.height);
    if (!blender ||
        blender->loadAfnTable(tableA.data(), tableA.size(), tableB.data(), tableB.size()) !=
            RESULT_OK ||
        blender->outputSize(frame.width, frame.height, Bisphere::IMAGE_COLOR_FORMAT_RGB) !=
            RESULT_OK ||
        blender->process(frame.rgb.data(), frame.width, frame.height, panorama.rgb.data(),
                         Bisphere::IMAGE_COLOR_FORMAT_RGB) != RESULT_OK)
        std::fprintf(stderr, "the stitcher failed\n");
    return panorama;
}

// Processor time of the calling thread, which other load on the machine does not stretch.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

// The largest absolute error; 0 for an empty list.
double worst(std::initializer_list<double> errors) {
    double w = 0;
    for (double e : errors) w = std::max(w, std::abs(e));
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> heights;
    // atoi returns 0 for a non-numeric argument, which the check below rejects with the usage
    // message and exit code 2.
    for (int i = 1; i < argc; ++i) heights.push_back(std::atoi(argv[i]));
    if (heights.empty()) heights = {960, 640};
    for (int h : heights) {
        if (h != 960 && h != 640) {
            std::fprintf(stderr, "usage: bisphere_bench_calibrate [960|640]...\n");
            return 2;
        }
    }
    // Without an OpenGL context nothing is measured and the program exits with 1.
    const auto context = GLTKContext::init();
    if (!context) {
        std::fprintf(stderr, "no OpenGL context\n");
        return 1;
    }
    std::printf("%-16s %-9s %-12s %-10s %-8s %-8s %-10s %-21s %s\n", "camera", "frame",
                "fit cpu/wall", "circle px", "fov deg", "turn deg", "projection",
                "seam deg before/after", "PSNR fitted/true dB");
    for (int height : heights) {
        for (const Camera& c : cameras()) {
            const LensModel truthA(LensId::A, c.a), truthB(LensId::B, c.b);
            // The frame comes from the true lenses; darkening lens B's half afterwards means the
            // fit sees an exposure mismatch between the lenses.
            Image frame = synthesizeFrame(truthA, truthB, height, detailedScene, 2);
            exposeLensB(frame, c.gainB);
            // Both clocks start just before calibrateLenses and stop just after it, so only the
            // fit is timed.
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = threadSeconds();
            const CalibrationResult r = calibrateLenses({frame});
            const double cpu = threadSeconds() - cpuStart;
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // A refused fit prints the calibration's message and skips the rest of that camera's
            // row.
            if (r.status != CalibrationStatus::Ok) {
                std::printf("%-16s %4dx%-4d refused: %s\n", c.name, 2 * height, height,
                            r.message.c_str());
                continue;
            }
            const double circle =
                height * worst({r.lensA.centerX - c.a.centerX, r.lensA.centerY - c.a.centerY,
                                r.lensA.radius - c.a.radius, r.lensB.centerX - c.b.centerX,
                                r.lensB.centerY - c.b.centerY, r.lensB.radius - c.b.radius});
            // Only lens A's field of view is compared.
            const double fov = worst({r.lensA.fovDegrees - c.a.fovDegrees});
            // Only lens B's angles are compared, against its true turn; lens A's true angles are
            // zero in every camera.
            const double turn =
                worst({r.lensB.yawDegrees - c.b.yawDegrees, r.lensB.pitchDegrees - c.b.pitchDegrees,
                       r.lensB.rollDegrees - c.b.rollDegrees});
            // The scene as the camera exposes it: lens B sees the back half.
            const Scene exposed = [gain = static_cast<float>(c.gainB)](const Vec3& d) {
                const Color color = detailedScene(d);
                // Applies the gain where d.x is positive, matching the half that exposeLensB
                // darkens.
                return d.x > 0 ? Color{gain * color.r, gain * color.g, gain * color.b} : color;
            };
            // The reference panorama is rendered straight from the scene at the frame's size, with
            // the same exposure.
            const Image truth = renderPanorama(frame.width, height, exposed, 2);
            const double fitted = psnr(stitch(frame, r.lensA, r.lensB), truth);
            // The same frame stitched with the true lenses, printed beside the fitted PSNR for
            // comparison.
            const double exact = psnr(stitch(frame, c.a, c.b), truth);
            char seam[64];
            std::snprintf(seam, sizeof seam, "%.2f / %.3f", r.report.before.medianDegrees,
                          r.report.after.medianDegrees);
            char time[32];
            std::snprintf(time, sizeof time, "%.1f / %.1f s", cpu, wall);
            // The projection is marked right only when lens A's fitted projection matches the
            // truth; lens B's is not checked.
            std::printf("%-16s %4dx%-4d %-12s %-10.2f %-8.3f %-8.3f %-10s %-21s %.2f / %.2f\n",
                        c.name, 2 * height, height, time, circle, fov, turn,
                        r.lensA.projection == c.a.projection ? "right" : "WRONG", seam, fitted,
                        exact);
            // Flushed after each row, so results appear as each fit finishes.
            std::fflush(stdout);
        }
    }
    return 0;
}
