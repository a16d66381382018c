// bisphere: stitches dual-fisheye photos into equirectangular panoramas with
// the Bisphere library, and makes the lens tables and test pictures for it.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LensOptions.h"
#include "Progress.h"
#include "Stitcher.h"
#include "imageio/AtomicFile.h"
#include "imageio/ImageIO.h"
#include "imageio/PanoramaXmp.h"
#include "imageio/Scale.h"
#include "lens/AfnTable.h"
#include "lens/Synthesizer.h"
#include "lens/TestScene.h"

namespace bisphere::cli {

namespace {

constexpr const char* kForceHelp =
    "replace output files that already exist (without it, an existing output is an error)";

struct Size {
    int width = 0, height = 0;
};

Size parseSize(const std::string& text) {
    int w = 0, h = 0;
    char end = 0;
    if (std::sscanf(text.c_str(), "%dx%d%c", &w, &h, &end) != 2 || w <= 0 || h <= 0)
        throw std::invalid_argument("size '" + text + "' is not WIDTHxHEIGHT");
    return {w, h};
}

std::string absolute(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : path;
}

std::string stemOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Encodes and writes a picture safely. Equirectangular JPEGs get the
// panorama metadata.
void writePicture(const std::string& path, const Image& image, bool panorama, bool force,
                  int quality = 92) {
    const ImageFormat format = formatForPath(path);
    std::vector<std::uint8_t> bytes;
    if (format == ImageFormat::Jpeg) {
        bytes = encodeJpeg(image, quality);
        if (panorama) bytes = addPanoramaXmp(bytes, image.width, image.height);
    } else {
        bytes = encodePng(image);
    }
    try {
        writeFileAtomically(path, bytes, force);
    } catch (const FileExistsError& e) {
        throw FileExistsError(std::string(e.what()) + " (use --force to replace it)");
    }
}

void refuseExisting(const std::string& path, bool force) {
    if (!force && ::access(path.c_str(), F_OK) == 0)
        throw FileExistsError("'" + path + "' already exists (use --force to replace it)");
}

// ---- stitch ------------------------------------------------------------------

struct StitchOptions {
    std::vector<std::string> inputs;
    std::string output, outDir, format = "jpg", afnA, afnB;
    bool flip = false, force = false;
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

int runStitch(const StitchOptions& o) {
    if (!o.output.empty() && o.inputs.size() > 1)
        throw std::invalid_argument("-o names one panorama; use --out-dir for several inputs");
    for (const std::string& input : o.inputs) formatForPath(outputFor(o, input));

    const auto tables = tablesFor(o);
    std::optional<Stitcher> stitcher;
    Progress progress(static_cast<int>(o.inputs.size()));
    int failures = 0;
    for (const std::string& input : o.inputs) {
        const std::string output = outputFor(o, input);
        try {
            refuseExisting(output, o.force);
            Image frame = supportedFrame(readImage(input), input, progress);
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

// ---- make-afn ----------------------------------------------------------------

struct MakeAfnOptions {
    std::string outA, outB;
    bool force = false;
    LensOptions lens;
};

int runMakeAfn(const MakeAfnOptions& o) {
    if (o.outA.empty() && o.outB.empty())
        throw std::invalid_argument("nothing to write: give --out-a and/or --out-b");
    const auto [a, b] = o.lens.models();
    for (const auto& [path, lens] : {std::pair{o.outA, &a}, std::pair{o.outB, &b}}) {
        if (path.empty()) continue;
        try {
            writeFileAtomically(path, makeAfnTable(*lens), o.force);
        } catch (const FileExistsError& e) {
            throw FileExistsError(std::string(e.what()) + " (use --force to replace it)");
        }
        std::printf("lens %s table: %s\n", lensName(lens->lens()), absolute(path).c_str());
    }
    return 0;
}

// ---- synth and scene -----------------------------------------------------------

struct SynthOptions {
    std::string input, output, size = "1920x960";
    int samples = 4;
    bool force = false;
    LensOptions lens;
};

int runSynth(const SynthOptions& o) {
    const Size size = parseSize(o.size);
    if (size.width != 2 * size.height)
        throw std::invalid_argument("a dual-fisheye frame is twice as wide as it is high");
    formatForPath(o.output);
    refuseExisting(o.output, o.force);
    const auto [a, b] = o.lens.models();
    Image frame;
    if (o.input.empty()) {
        frame = synthesizeFrame(a, b, size.height, testScene, o.samples);
    } else {
        const Image panorama = readImage(o.input);
        if (panorama.width != 2 * panorama.height)
            throw ImageError("'" + o.input + "' is not a 2:1 equirectangular panorama");
        frame = synthesizeFrame(a, b, size.height, EquirectScene(panorama), o.samples);
    }
    writePicture(o.output, frame, false, o.force);
    std::printf("dual-fisheye frame: %s (%dx%d)\n", absolute(o.output).c_str(), frame.width,
                frame.height);
    return 0;
}

struct SceneOptions {
    std::string output, size = "1920x960";
    int samples = 4;
    bool force = false;
};

int runScene(const SceneOptions& o) {
    const Size size = parseSize(o.size);
    formatForPath(o.output);
    refuseExisting(o.output, o.force);
    const Image panorama = renderPanorama(size.width, size.height, testScene, o.samples);
    writePicture(o.output, panorama, true, o.force);
    std::printf("scene panorama: %s (%dx%d)\n", absolute(o.output).c_str(), panorama.width,
                panorama.height);
    return 0;
}

int runInfo() {
    const auto context = makeContext();
    std::printf("%s\n", driverReport().c_str());
    return 0;
}

}  // namespace

int run(int argc, char** argv) {
    CLI::App app{
        "Stitches dual-fisheye 360-degree photos into equirectangular panoramas on the GPU.\n"
        "A frame holds lens B's picture in its left half and lens A's in its right half.",
        "bisphere"};
    app.require_subcommand(1);

    StitchOptions stitch;
    CLI::App* stitchCommand = app.add_subcommand(
        "stitch",
        "Stitch dual-fisheye photos (JPEG or PNG, 2:1) into panoramas. 1920x960 and 1280x640 "
        "frames are used as they are; other 2:1 sizes are scaled to the nearer of the two. "
        "JPEG panoramas carry photo-sphere (GPano) metadata.");
    stitchCommand->add_option("inputs", stitch.inputs, "dual-fisheye photos")->required();
    auto* output =
        stitchCommand->add_option("-o,--output", stitch.output,
                                  "panorama file, .jpg or .png (one input only; default: "
                                  "NAME-pano.jpg beside the input)");
    auto* outDir = stitchCommand->add_option("--out-dir", stitch.outDir,
                                             "folder for the panoramas, named NAME-pano.jpg");
    output->excludes(outDir);
    stitchCommand
        ->add_option("--format", stitch.format, "type of the panoramas named after their inputs")
        ->check(CLI::IsMember({"jpg", "png"}))
        ->capture_default_str();
    auto* afnA = stitchCommand->add_option("--afn-a", stitch.afnA, "lens A's table file");
    auto* afnB = stitchCommand->add_option("--afn-b", stitch.afnB, "lens B's table file");
    afnA->needs(afnB);
    afnB->needs(afnA);
    stitchCommand->add_flag(
        "--flip", stitch.flip,
        "frames stored bottom row first: the stitcher reads the frame and writes the panorama "
        "mirrored top to bottom (its upside-down mode). A camera that was turned over is "
        "corrected with --rotate-a 0,0,180 --rotate-b 0,0,180 instead");
    stitchCommand->add_flag("--force", stitch.force, kForceHelp);
    stitchCommand->add_option("--quality", stitch.quality, "JPEG quality")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    for (CLI::Option* lensOption : stitch.lens.addTo(*stitchCommand)) {
        lensOption->excludes(afnA);
        lensOption->excludes(afnB);
    }

    MakeAfnOptions makeAfn;
    CLI::App* makeAfnCommand =
        app.add_subcommand("make-afn", "Write lens tables (114928 bytes each) from the lens model");
    makeAfnCommand->add_option("--out-a", makeAfn.outA, "lens A's table file");
    makeAfnCommand->add_option("--out-b", makeAfn.outB, "lens B's table file");
    makeAfnCommand->add_flag("--force", makeAfn.force, kForceHelp);
    makeAfn.lens.addTo(*makeAfnCommand);

    SynthOptions synth;
    CLI::App* synthCommand = app.add_subcommand(
        "synth",
        "Render the dual-fisheye frame the lens model would take of an equirectangular "
        "panorama, or of the built-in test scene when no panorama is given");
    synthCommand->add_option("panorama", synth.input, "2:1 equirectangular picture (optional)");
    synthCommand->add_option("-o,--output", synth.output, "frame file, .jpg or .png")->required();
    synthCommand->add_option("--size", synth.size, "frame size, WIDTHxHEIGHT with WIDTH = 2 HEIGHT")
        ->capture_default_str();
    synthCommand->add_option("--samples", synth.samples, "samples per pixel along each axis")
        ->check(CLI::Range(1, 16))
        ->capture_default_str();
    synthCommand->add_flag("--force", synth.force, kForceHelp);
    synth.lens.addTo(*synthCommand);

    SceneOptions scene;
    CLI::App* sceneCommand = app.add_subcommand(
        "scene", "Render the built-in test scene as an equirectangular panorama");
    sceneCommand->add_option("-o,--output", scene.output, "panorama file, .jpg or .png")
        ->required();
    sceneCommand->add_option("--size", scene.size, "panorama size, WIDTHxHEIGHT")
        ->capture_default_str();
    sceneCommand->add_option("--samples", scene.samples, "samples per pixel along each axis")
        ->check(CLI::Range(1, 16))
        ->capture_default_str();
    sceneCommand->add_flag("--force", scene.force, kForceHelp);

    CLI::App* infoCommand =
        app.add_subcommand("info", "Open the headless OpenGL context and print its driver");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::fprintf(stderr, "bisphere: %s (see --help)\n", e.what());
        return 2;
    }

    try {
        if (stitchCommand->parsed()) return runStitch(stitch);
        if (makeAfnCommand->parsed()) return runMakeAfn(makeAfn);
        if (synthCommand->parsed()) return runSynth(synth);
        if (sceneCommand->parsed()) return runScene(scene);
        if (infoCommand->parsed()) return runInfo();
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
