// bisphere tag: the 360-degree metadata a stitched video carries, added to a
// panorama video made elsewhere (a GStreamer pipeline, a host of the Python
// module), by stream copy.
#include <cstdio>
#include <memory>
#include <string>

#include "Commands.h"
#include "imageio/OutputFiles.h"
#include "jobs/OptionChecks.h"
#include "lens/Printable.h"
#include "video/ClipStitch.h"

namespace bisphere::cli {

using namespace jobs;

namespace {

struct TagOptions {
    std::string input, output;
    bool force = false, quiet = false;
};

// The output's extension is checked before tagVideo starts, so an unknown container fails before
// any copying.
int runTag(const TagOptions& o) {
    if (!video::isVideoOutput(o.output))
        throw UsageError("'" + o.output +
                         "': unknown output type for a video (use .mp4, .mov "
                         "or .mkv)");
    // tagVideo does the copy and reports the number of streams copied and any notes.
    const video::TaggedClip tagged = video::tagVideo(o.input, o.output, o.force);
    if (!o.quiet) {
        // Notes and the path go through printable before being shown on the terminal.
        for (const std::string& note : tagged.notes) std::printf("%s\n", printable(note).c_str());
        // Example: one stream prints "1 stream copied", two print "2 streams copied".
        std::printf("video: %s (equirectangular 360-degree metadata added, %d stream%s copied)\n",
                    printable(absolute(o.output)).c_str(), tagged.streams,
                    tagged.streams == 1 ? "" : "s");
    }
    return 0;
}

}  // namespace

// The shared options outlive this call through the returned runner, which CLI11's parsed values
// reach by reference.
Command addTagCommand(CLI::App& app) {
    auto options = std::make_shared<TagOptions>();
    CLI::App* command = app.add_subcommand(
        "tag",
        "Copy an equirectangular panorama video (made elsewhere: a GStreamer pipeline, a Python "
        "host) into OUT with the spherical metadata of a 360-degree video, as 'bisphere stitch' "
        "writes it, so that players show it as a sphere. Nothing is encoded again; the sound "
        "and the file's tags come along.");
    command->add_option("input", options->input, "the panorama video")
        ->required()
        ->check(nonEmptyPath());
    command->add_option("-o,--output", options->output, "the tagged video, .mp4, .mov or .mkv")
        ->required()
        ->check(nonEmptyPath());
    command->add_flag("--force", options->force, kForceHelp);
    addQuietFlag(*command, options->quiet);
    return {command, [options] { return runTag(*options); }};
}

}  // namespace bisphere::cli
