// bisphere stitch: dual-fisheye photos to equirectangular panoramas.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Commands.h"
#include "Common.h"
#include "LensOptions.h"
#include "Progress.h"
#include "Stitcher.h"
#include "VideoStitch.h"
#include "imageio/AtomicFile.h"
#include "imageio/ImageIO.h"
#include "imageio/Scale.h"
#include "lens/AfnTable.h"

namespace bisphere::cli {

namespace {

struct StitchOptions {
    std::vector<std::string> inputs;
    std::string output, outDir, format = "jpg", afnA, afnB, engine = "auto";
    bool flip = false, force = false;
    int quality = 92;
    LensOptions lens;
    VideoOptions video;
};

std::string outputFor(const StitchOptions& o, const std::string& input) {
    if (!o.output.empty()) return o.output;
    const std::string folder = o.outDir.empty() ? folderOf(input) : o.outDir;
    if (isVideoInput(input)) return videoOutputName(input, folder);
    return folder + "/" + stemOf(input) + "-pano." + o.format;
}

bool isPictureName(const std::string& path) {
    try {
        formatForPath(path);
        return true;
    } catch (const ImageError&) {
        return false;
    }
}

std::pair<LensTable, LensTable> tablesFor(const StitchOptions& o) {
    if (!o.afnA.empty()) {
        auto read = [](const std::string& path) {
            try {
                return LensTable{readFile(path), path};
            } catch (const ImageError& e) {
                throw StitchError(e.what());
            }
        };
        return {read(o.afnA), read(o.afnB)};
    }
    const auto [a, b] = o.lens.models();
    return {LensTable{makeAfnTable(a), "lens model"}, LensTable{makeAfnTable(b), "lens model"}};
}

// The frame at a size its engine takes. The CPU engine takes every 2:1 size
// with an even height from 64x32 to 8192x4096: other frames are scaled to the
// nearest such size. The GL engine takes 1920x960 and 1280x640: other frames
// are scaled to the nearer of the two. Either way the tool says so.
Image supportedFrame(Image frame, const std::string& input, Stitcher& stitcher,
                     Progress& progress) {
    if (frame.width != 2 * frame.height)
        throw ImageError("'" + input + "' is " + std::to_string(frame.width) + "x" +
                         std::to_string(frame.height) + ", not a 2:1 dual-fisheye frame");
    int height = frame.height;
    if (stitcher.engineFor(frame.width, frame.height).engine == Bisphere::ENGINE_GL) {
        if (glEngineSize(frame.width, frame.height)) return frame;
        height = std::abs(frame.width - 1920) <= std::abs(frame.width - 1280) ? 960 : 640;
    } else {
        height = std::clamp(height - height % 2, 32, 4096);
        if (height == frame.height) return frame;
    }
    progress.message("'" + input + "': scaling " + std::to_string(frame.width) + "x" +
                     std::to_string(frame.height) + " to " + std::to_string(2 * height) + "x" +
                     std::to_string(height));
    return scaleImage(frame, 2 * height, height);
}

int runStitch(const StitchOptions& o) {
    if (!o.output.empty() && o.inputs.size() > 1)
        throw std::invalid_argument("-o names one panorama; use --out-dir for several inputs");
    bool videos = false;
    for (const std::string& input : o.inputs) {
        const bool video = isVideoInput(input);
        videos = videos || video;
        const std::string output = outputFor(o, input);
        if (video && !isVideoOutput(output) && !isPictureName(output))
            throw std::invalid_argument("'" + output +
                                        "': unknown output type for a video (use .mp4, .mov or "
                                        ".mkv, or .jpg or .png for one panorama)");
        if (!video) formatForPath(output);
        if (video && isVideoOutput(output) && !o.video.at.empty()) {
            std::fprintf(stderr,
                         "bisphere: --at takes one panorama out of a video: name a .jpg or .png "
                         "output (see --help)\n");
            return 2;
        }
    }

    const auto tables = tablesFor(o);
    std::optional<Stitcher> stitcher;
    // A video draws its own progress line: no bar for the batch then.
    Progress progress(videos ? 1 : static_cast<int>(o.inputs.size()));
    int failures = 0;
    for (const std::string& input : o.inputs) {
        const std::string output = outputFor(o, input);
        try {
            refuseExisting(output, o.force);
            if (!stitcher)
                stitcher.emplace(tables.first, tables.second, o.flip, parseEngineChoice(o.engine));
            if (isVideoInput(input)) {
                const int status =
                    stitchVideo({input, output, o.force, o.quality, o.video, {}}, *stitcher);
                if (status != 0) return status;  // stopped by a signal
                progress.advance(input);
                continue;
            }
            Image frame = supportedFrame(readImage(input), input, *stitcher, progress);
            const Image panorama = stitcher->stitch(frame);
            writePicture(output, panorama, true, o.force, o.quality);
            progress.message("panorama: " + absolute(output) + " (" +
                             std::to_string(panorama.width) + "x" +
                             std::to_string(panorama.height) + ")");
        } catch (const StitchError& e) {
            // The stitcher itself is unusable: no point in going on.
            progress.error(std::string("bisphere: ") + e.what());
            return 1;
        } catch (const std::exception& e) {
            progress.error(std::string("bisphere: ") + e.what());
            ++failures;
        }
        progress.advance(input);
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

Command addStitchCommand(CLI::App& app) {
    auto options = std::make_shared<StitchOptions>();
    StitchOptions& stitch = *options;
    CLI::App* command = app.add_subcommand(
        "stitch",
        "Stitch dual-fisheye photos (JPEG or PNG, 2:1) into panoramas of the same size, and "
        "dual-fisheye videos into 360-degree videos. JPEG panoramas carry photo-sphere (GPano) "
        "metadata, videos spherical metadata.");
    command->add_option("inputs", stitch.inputs, "dual-fisheye photos or videos")->required();
    auto* output = command->add_option(
        "-o,--output", stitch.output,
        "panorama file, .jpg or .png; for a video .mp4, .mov or .mkv (or .jpg/.png with --at). "
        "One input only; default: NAME-pano.jpg (NAME-pano.mp4 for a video) beside the input");
    auto* outDir = command->add_option("--out-dir", stitch.outDir,
                                       "folder for the panoramas, named NAME-pano.jpg");
    output->excludes(outDir);
    command->add_option("--format", stitch.format, "type of the panoramas named after their inputs")
        ->check(CLI::IsMember({"jpg", "png"}))
        ->capture_default_str();
    auto* afnA = command->add_option("--afn-a", stitch.afnA, "lens A's table file");
    auto* afnB = command->add_option("--afn-b", stitch.afnB, "lens B's table file");
    afnA->needs(afnB);
    afnB->needs(afnA);
    command->add_flag(
        "--flip", stitch.flip,
        "frames stored bottom row first: the stitcher reads the frame and writes the panorama "
        "mirrored top to bottom (its upside-down mode). A camera that was turned over is "
        "corrected with --rotate-a 0,0,180 --rotate-b 0,0,180 instead");
    command
        ->add_option("--engine", stitch.engine,
                     "auto: the GL engine when OpenGL runs on a hardware device and the frame is "
                     "1920x960 or 1280x640, else the CPU engine; gl: always OpenGL (other sizes "
                     "are scaled to the nearer of those two); cpu: never OpenGL (any 2:1 size "
                     "from 64x32 to 8192x4096). 'bisphere info' says what auto picks here")
        ->check(CLI::IsMember({"auto", "gl", "cpu"}))
        ->capture_default_str();
    command->add_flag("--force", stitch.force, kForceHelp);
    command->add_option("--quality", stitch.quality, "JPEG quality")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    addVideoOptions(*command, stitch.video);
    for (CLI::Option* lensOption : stitch.lens.addTo(*command)) {
        lensOption->excludes(afnA);
        lensOption->excludes(afnB);
    }
    return {command, [options] { return runStitch(*options); }};
}

}  // namespace bisphere::cli
