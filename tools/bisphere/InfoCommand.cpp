// bisphere info: the OpenGL driver behind the headless context.
#include <cstdio>

#include "Commands.h"
#include "Stitcher.h"

namespace bisphere::cli {

Command addInfoCommand(CLI::App& app) {
    CLI::App* command =
        app.add_subcommand("info", "Open the headless OpenGL context and print its driver");
    return {command, [] {
                const auto context = makeContext();
                std::printf("%s\n", driverReport().c_str());
                return 0;
            }};
}

}  // namespace bisphere::cli
