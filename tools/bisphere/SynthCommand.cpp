// bisphere synth and scene: test pictures from the lens model and the built-in
// scene.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "Commands.h"
#include "Common.h"
#include "LensOptions.h"
#include "imageio/ImageIO.h"
#include "lens/Synthesizer.h"
#include "lens/TestScene.h"

namespace bisphere::cli {

namespace {

struct SynthOptions {
    std::string input, output, size = "1920x960";
    int samples = 4;
    bool force = false, quiet = false;
    LensOptions lens;
};

int runSynth(const SynthOptions& o) {
    const Size size = parseSize(o.size);
    if (size.width != 2 * size.height)
        throw UsageError("a dual-fisheye frame is twice as wide as it is high");
    formatForPath(o.output);
    checkWritable(o.output);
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
    if (!o.quiet)
        std::printf("dual-fisheye frame: %s (%dx%d)\n", absolute(o.output).c_str(), frame.width,
                    frame.height);
    return 0;
}

struct SceneOptions {
    std::string output, size = "1920x960";
    int samples = 4;
    bool force = false, quiet = false;
};

int runScene(const SceneOptions& o) {
    const Size size = parseSize(o.size);
    formatForPath(o.output);
    checkWritable(o.output);
    refuseExisting(o.output, o.force);
    const Image panorama = renderPanorama(size.width, size.height, testScene, o.samples);
    writePicture(o.output, panorama, true, o.force);
    if (!o.quiet)
        std::printf("scene panorama: %s (%dx%d)\n", absolute(o.output).c_str(), panorama.width,
                    panorama.height);
    return 0;
}

}  // namespace

Command addSynthCommand(CLI::App& app) {
    auto options = std::make_shared<SynthOptions>();
    SynthOptions& synth = *options;
    CLI::App* command = app.add_subcommand(
        "synth",
        "Render the dual-fisheye frame the lens model would take of an equirectangular "
        "panorama, or of the built-in test scene when no panorama is given");
    command->add_option("panorama", synth.input, "2:1 equirectangular picture (optional)")
        ->check(nonEmptyPath());
    command->add_option("-o,--output", synth.output, "frame file, .jpg or .png")
        ->required()
        ->check(nonEmptyPath());
    command
        ->add_option("--size", synth.size,
                     "frame size, WIDTHxHEIGHT with WIDTH = 2 HEIGHT (sides up to 65500, at "
                     "most 134217728 pixels)")
        ->capture_default_str();
    command->add_option("--samples", synth.samples, "samples per pixel along each axis")
        ->check(wholeNumberFrom(1, 16))
        ->capture_default_str();
    command->add_flag("--force", synth.force, kForceHelp);
    addQuietFlag(*command, synth.quiet);
    synth.lens.addTo(*command);
    return {command, [options] { return runSynth(*options); }};
}

Command addSceneCommand(CLI::App& app) {
    auto options = std::make_shared<SceneOptions>();
    SceneOptions& scene = *options;
    CLI::App* command = app.add_subcommand(
        "scene", "Render the built-in test scene as an equirectangular panorama");
    command->add_option("-o,--output", scene.output, "panorama file, .jpg or .png")
        ->required()
        ->check(nonEmptyPath());
    command
        ->add_option("--size", scene.size,
                     "panorama size, WIDTHxHEIGHT (sides up to 65500, at most 134217728 pixels)")
        ->capture_default_str();
    command->add_option("--samples", scene.samples, "samples per pixel along each axis")
        ->check(wholeNumberFrom(1, 16))
        ->capture_default_str();
    command->add_flag("--force", scene.force, kForceHelp);
    addQuietFlag(*command, scene.quiet);
    return {command, [options] { return runScene(*options); }};
}

}  // namespace bisphere::cli
