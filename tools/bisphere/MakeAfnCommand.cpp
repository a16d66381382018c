// bisphere make-afn: the two lens tables of the lens model.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "Commands.h"
#include "imageio/AtomicFile.h"
#include "imageio/OutputFiles.h"
#include "jobs/LensOptions.h"
#include "jobs/OptionChecks.h"
#include "lens/AfnTable.h"

namespace bisphere::cli {

using namespace jobs;

namespace {

// Filled in by CLI11 through the subcommand's options. An empty output path means that lens's
// table is not written.
struct MakeAfnOptions {
    std::string outA, outB;
    bool force = false, quiet = false;
    LensOptions lens;
};

int runMakeAfn(const MakeAfnOptions& o) {
    if (o.outA.empty() && o.outB.empty())
        throw UsageError("nothing to write: give --out-a and/or --out-b");
    // Both outputs before either is written: never one table without the other.
    for (const std::string& path : {o.outA, o.outB})
        if (!path.empty()) refuseExisting(path, o.force);
    // models() gives both lens models from one set of lens options, so the two tables always match
    // each other.
    const auto [a, b] = o.lens.models();
    // Each path is paired with its model by pointer; makeAfnTable encodes that model into the
    // bytes that get written.
    for (const auto& [path, lens] : {std::pair{o.outA, &a}, std::pair{o.outB, &b}}) {
        if (path.empty()) continue;
        try {
            // writeFileAtomically also gets the force flag, so a file that appears after the check
            // above still raises FileExistsError. That error is rethrown with the --force hint
            // added.
            writeFileAtomically(path, makeAfnTable(*lens), o.force);
        } catch (const FileExistsError& e) {
            throw FileExistsError(std::string(e.what()) + " (use --force to replace it)");
        }
        if (!o.quiet)
            std::printf("lens %s table: %s\n", lensName(lens->lens()), absolute(path).c_str());
    }
    return 0;
}

}  // namespace

Command addMakeAfnCommand(CLI::App& app) {
    // The options live in a shared_ptr so that CLI11's bindings and the run callback, which
    // outlives this function, point at the same object.
    auto options = std::make_shared<MakeAfnOptions>();
    CLI::App* command =
        app.add_subcommand("make-afn", "Write lens tables (114928 bytes each) from the lens model");
    command->add_option("--out-a", options->outA, "lens A's table file")->check(nonEmptyPath());
    command->add_option("--out-b", options->outB, "lens B's table file")->check(nonEmptyPath());
    command->add_flag("--force", options->force, kForceHelp);
    addQuietFlag(*command, options->quiet);
    options->lens.addTo(*command);
    return {command, [options] { return runMakeAfn(*options); }};
}

}  // namespace bisphere::cli
