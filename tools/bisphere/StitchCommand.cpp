// bisphere stitch: dual-fisheye photos to equirectangular panoramas.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CalibrationText.h"
#include "Commands.h"
#include "Common.h"
#include "LensOptions.h"
#include "Progress.h"
#include "Stitcher.h"
#include "imageio/AtomicFile.h"
#include "imageio/ImageIO.h"
#include "imageio/Scale.h"
#include "lens/AfnTable.h"

namespace bisphere::cli {

namespace {

struct StitchOptions {
    std::vector<std::string> inputs;
    std::string output, outDir, format = "jpg", afnA, afnB;
    bool flip = false, force = false, autoCalibrate = false;
    int quality = 92;
    LensOptions lens;
};

std::string outputFor(const StitchOptions& o, const std::string& input) {
    if (!o.output.empty()) return o.output;
    const std::string folder = o.outDir.empty() ? folderOf(input) : o.outDir;
    return folder + "/" + stemOf(input) + "-pano." + o.format;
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

// The frame at a size the stitcher takes: 2:1 frames of other sizes are scaled
// to the nearer of 1920x960 and 1280x640.
Image supportedFrame(Image frame, const std::string& input, Progress& progress) {
    if (frame.width != 2 * frame.height)
        throw ImageError("'" + input + "' is " + std::to_string(frame.width) + "x" +
                         std::to_string(frame.height) + ", not a 2:1 dual-fisheye frame");
    if (frame.width == 1920 || frame.width == 1280) return frame;
    const int width = std::abs(frame.width - 1920) <= std::abs(frame.width - 1280) ? 1920 : 1280;
    progress.message("'" + input + "': scaling " + std::to_string(frame.width) + "x" +
                     std::to_string(frame.height) + " to " + std::to_string(width) + "x" +
                     std::to_string(width / 2));
    return scaleImage(frame, width, width / 2);
}

// The picture with its rows in the opposite order.
Image flippedRows(const Image& image) {
    Image out(image.width, image.height);
    const std::size_t row = static_cast<std::size_t>(image.width) * 3;
    for (int y = 0; y < image.height; ++y)
        std::copy_n(image.pixel(0, y), row, out.pixel(0, image.height - 1 - y));
    return out;
}

int runStitch(const StitchOptions& o) {
    if (!o.output.empty() && o.inputs.size() > 1)
        throw std::invalid_argument("-o names one panorama; use --out-dir for several inputs");
    for (const std::string& input : o.inputs) formatForPath(outputFor(o, input));

    auto tables = o.autoCalibrate ? std::pair<LensTable, LensTable>{} : tablesFor(o);
    std::optional<Stitcher> stitcher;
    Progress progress(static_cast<int>(o.inputs.size()));
    int failures = 0;
    for (const std::string& input : o.inputs) {
        const std::string output = outputFor(o, input);
        try {
            refuseExisting(output, o.force);
            Image frame = readImage(input);
            if (o.autoCalibrate) {
                // Fitted on the frame as the stitcher reads it (upright), before
                // any scaling.
                const CalibrationResult fit =
                    calibrateFrames({o.flip ? flippedRows(frame) : frame});
                progress.message("'" + input + "': calibrated: " + calibrationSummary(fit));
                tables = {LensTable{makeAfnTable(LensModel(LensId::A, fit.lensA)), "calibration"},
                          LensTable{makeAfnTable(LensModel(LensId::B, fit.lensB)), "calibration"}};
                stitcher.reset();
            }
            frame = supportedFrame(std::move(frame), input, progress);
            if (!stitcher) stitcher.emplace(tables.first, tables.second, o.flip);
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
        "Stitch dual-fisheye photos (JPEG or PNG, 2:1) into panoramas. 1920x960 and 1280x640 "
        "frames are used as they are; other 2:1 sizes are scaled to the nearer of the two. "
        "JPEG panoramas carry photo-sphere (GPano) metadata.");
    command->add_option("inputs", stitch.inputs, "dual-fisheye photos")->required();
    auto* output = command->add_option("-o,--output", stitch.output,
                                       "panorama file, .jpg or .png (one input only; default: "
                                       "NAME-pano.jpg beside the input)");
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
    command->add_flag("--force", stitch.force, kForceHelp);
    command->add_option("--quality", stitch.quality, "JPEG quality")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    auto* autoCalibrate = command->add_flag(
        "--auto-calibrate", stitch.autoCalibrate,
        "fit the lens model to each photo before stitching it (as 'bisphere calibrate' does), "
        "instead of tables or lens options");
    autoCalibrate->excludes(afnA);
    autoCalibrate->excludes(afnB);
    for (CLI::Option* lensOption : stitch.lens.addTo(*command)) {
        lensOption->excludes(afnA);
        lensOption->excludes(afnB);
        lensOption->excludes(autoCalibrate);
    }
    return {command, [options] { return runStitch(*options); }};
}

}  // namespace bisphere::cli
