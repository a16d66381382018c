// The bisphere subcommands. Each registers its options on the application and
// returns the subcommand with the function that runs it once parsed.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace bisphere::cli {

struct Command {
    CLI::App* app = nullptr;
    // Runs the command with the parsed options; returns the exit code. May throw:
    // the caller prints the error as one line.
    std::function<int()> run;
};

Command addStitchCommand(CLI::App& app);
Command addMakeAfnCommand(CLI::App& app);
Command addCalibrateCommand(CLI::App& app);
Command addSynthCommand(CLI::App& app);
Command addSceneCommand(CLI::App& app);
Command addInfoCommand(CLI::App& app);
Command addTagCommand(CLI::App& app);
Command addViewCommand(CLI::App& app);

// Serves `paths` in the viewer until a signal ends it, as `bisphere view`
// does; the exit code.
int viewFiles(const std::vector<std::string>& paths, bool noBrowser);

}  // namespace bisphere::cli
