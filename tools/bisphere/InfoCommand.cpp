// bisphere info: the engines this machine offers and the one --engine auto picks.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

#include "Commands.h"
#include "stitch/Stitcher.h"

namespace bisphere::cli {

using namespace stitch;

// The subcommand takes no options. Its callback prints the driver line, the CPU thread count and
// the auto engine choice, and always returns 0.
Command addInfoCommand(CLI::App& app) {
    CLI::App* command = app.add_subcommand(
        "info",
        "Print the OpenGL driver behind the headless context, the CPU engine's threads and "
        "the engine --engine auto picks for each frame size");
    return {command, [] {
                if (!glBuiltIn()) {
                    std::printf("OpenGL: not built in (BISPHERE_WITH_GL=OFF)\n");
                } else if (const auto driver = driverReport()) {
                    std::printf("OpenGL: %s\n", driver->c_str());
                } else {
                    std::printf("OpenGL: no usable context\n");
                }
                // hardware_concurrency() may return 0 when the count is unknown; std::max keeps
                // the printed figure at 1 or more.
                std::printf("CPU engine: %u threads (one per core)\n",
                            std::max(1u, std::thread::hardware_concurrency()));
                std::optional<GpuProbe> probe;
                // The choice is worked out for 1920x960 only, with the default settings, and its
                // engine and reason are printed for both GL sizes. The empty probe lets
                // decideEngine run the GPU probe itself.
                const EngineDecision gl = decideEngine(EngineChoice::Auto, 1920, 960, probe);
                std::printf(
                    "--engine auto: the %s engine for 1920x960 and 1280x640 frames (%s); "
                    "the CPU engine for the other sizes\n",
                    gl.engine == Bisphere::ENGINE_GL ? "GL" : "CPU", gl.reason.c_str());
                return 0;
            }};
}

}  // namespace bisphere::cli
