// bisphere: stitches dual-fisheye photos into equirectangular panoramas with
// the Bisphere library, and makes the lens tables and test pictures for it.
// Each subcommand lives in its own *Command.cpp.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <vector>

#include "Commands.h"

namespace bisphere::cli {

int run(int argc, char** argv) {
    CLI::App app{
        "Stitches dual-fisheye 360-degree photos and videos into equirectangular panoramas.\n"
        "A frame holds lens B's picture in its left half and lens A's in its right half.",
        "bisphere"};
    app.require_subcommand(1);

    const std::vector<Command> commands = {addStitchCommand(app), addMakeAfnCommand(app),
                                           addSynthCommand(app), addSceneCommand(app),
                                           addInfoCommand(app)};

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::fprintf(stderr, "bisphere: %s (see --help)\n", e.what());
        return 2;
    }

    try {
        for (const Command& command : commands)
            if (command.app->parsed()) return command.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bisphere: %s\n", e.what());
        return 1;
    }
    return 1;
}

}  // namespace bisphere::cli

int main(int argc, char** argv) {
    // Past a file size limit, let the write fail with an error instead of
    // ending the process, so the temporary file is cleaned up.
    std::signal(SIGXFSZ, SIG_IGN);
    return bisphere::cli::run(argc, argv);
}
