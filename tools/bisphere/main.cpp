// bisphere: stitches dual-fisheye photos into equirectangular panoramas with
// the Bisphere library, and makes the lens tables and test pictures for it.
// Each subcommand lives in its own *Command.cpp.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "Commands.h"
#include "imageio/OutputFiles.h"
#include "jobs/OptionChecks.h"
#include "lens/Printable.h"

namespace bisphere::cli {

using namespace jobs;

namespace {

// The first word that is not an option names the command (the tool itself
// takes no option with a value). CLI11 would take an unknown one for a stray
// argument and only say that a command is missing.
const char* unknownCommand(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        for (const CLI::App* command : app.get_subcommands({}))
            if (command->get_name() == argv[i]) return nullptr;
        return argv[i];
    }
    return nullptr;
}

}  // namespace

int run(int argc, char** argv) {
    CLI::App app{
        "Stitches dual-fisheye 360-degree photos and videos into equirectangular panoramas.\n"
        "A frame holds lens B's picture in its left half and lens A's (the front, which lands\n"
        "in the middle of the panorama) in its right half.\n"
        "Exit codes: 0 done, 1 failed, 2 usage error.",
        "bisphere"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("bisphere ") + BISPHERE_VERSION);

    const std::vector<Command> commands = {addStitchCommand(app),    addMakeAfnCommand(app),
                                           addCalibrateCommand(app), addSynthCommand(app),
                                           addSceneCommand(app),     addInfoCommand(app),
                                           addTagCommand(app),       addViewCommand(app)};

    if (const char* unknown = unknownCommand(app, argc, argv)) {
        std::string names;
        for (const Command& command : commands)
            names += (names.empty() ? "" : ", ") + command.app->get_name();
        std::fprintf(stderr, "bisphere: unknown command '%s' (commands: %s; see --help)\n",
                     printable(unknown).c_str(), names.c_str());
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::fprintf(stderr, "bisphere: %s (see --help)\n", printable(e.what()).c_str());
        return 2;
    }

    try {
        for (const Command& command : commands)
            if (command.app->parsed()) return command.run();
    } catch (const UsageError& e) {
        std::fprintf(stderr, "bisphere: %s (see --help)\n", printable(e.what()).c_str());
        return 2;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "bisphere: out of memory\n");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bisphere: %s\n", printable(e.what()).c_str());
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
