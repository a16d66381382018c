// bisphere synth and scene: test pictures from the lens model and the built-in
// scene.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Commands.h"
#include "calibration/FrameLayoutDetection.h"
#include "imageio/ImageIO.h"
#include "imageio/OutputFiles.h"
#include "jobs/LensOptions.h"
#include "jobs/OptionChecks.h"
#include "lens/FrameLayout.h"
#include "motion/Rotation.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"

namespace bisphere::cli {

using namespace jobs;

namespace {

// runSynth reads position[0..2] and turn[0..2] only when these vectors are non-empty. expected(3)
// on both options gives them exactly three values.
struct SynthOptions {
    // The default size is 2:1, so it passes runSynth's check without --layout. An empty scene
    // falls through to the test scene.
    std::string input, output, truth, lensTruth, size = "1920x960", scene, layout;
    int samples = 4;
    // By the --falloff help, light is scaled by 1 - k (theta / theta0)^4. With k = 0.5 and theta0
    // = 95, a ray at 47.5 degrees keeps 1 - 0.5 × 0.0625 = 0.969 of its light. The default k of 0
    // leaves it unscaled.
    double falloff = 0.0, falloffAngle = 95.0, baseline = 0.03, noise = 0.0;
    int quality = 92;
    std::vector<double> position;  // the rig's centre in the room, x, y, z
    std::vector<double> turn;      // the camera's yaw, pitch, roll in the scene
    bool force = false, quiet = false;
    LensOptions lens;
};

// Whether two paths name the same file, existing or not.
bool sameFileName(const std::string& a, const std::string& b) {
    // The error-code overloads keep this from throwing. If either path cannot be resolved, the raw
    // strings are compared. weakly_canonical resolves only the part that exists, so "out.jpg" and
    // "./out.jpg" match before either file exists.
    std::error_code ea, eb;
    const auto pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ea);
    const auto pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), eb);
    return ea || eb ? a == b : pa == pb;
}

// The frame of `layout` and, when asked, the true panorama (`truthSize`) of a
// scene seen from infinity.
// The frame of a camera turned by `camera` (camera to scene) and the scene's
// own (level) panorama.
std::pair<Image, Image> renderDistant(const LensModel& a, const LensModel& b,
                                      const FrameLayout& layout, const Size& truthSize,
                                      const Scene& scene, const motion::Quat& camera,
                                      const FrameOptions& options, bool withTruth) {
    // Each direction in the camera's frame is rotated into the scene's before lookup, so the frame
    // shows the turned camera's view.
    const Scene turned = [&](const Vec3& d) { return scene(motion::rotate(camera, d)); };
    // An ordinary 2:1 frame of square halves needs only its height; any other layout passes the
    // whole FrameLayout.
    Image frame = layout.isHalves() ? synthesizeFrame(a, b, layout.height, turned, options)
                                    : synthesizeFrame(a, b, layout, turned, options);
    Image truth;
    // The truth renders the unturned scene, so it stays level whatever --camera-turn says.
    if (withTruth)
        truth = renderPanorama(truthSize.width, truthSize.height, scene, options.samplesPerAxis);
    return {std::move(frame), std::move(truth)};
}

// Every option and every output path is checked before anything is rendered, so a mistake fails at
// once instead of after a long render. Failures are thrown; the return is always 0.
int runSynth(const SynthOptions& o) {
    const Size size = parseSize(o.size);
    // Where the lenses' pictures lie: the square halves of a 2:1 frame unless
    // --layout says otherwise.
    LayoutKind kind = LayoutKind::SideBySide;
    // Without --layout the kind stays side-by-side.
    if (!o.layout.empty() && !parseLayoutKind(o.layout, kind))
        throw UsageError("--layout must be side-by-side or stacked");
    // Example: --size 1920x1080 without --layout is refused here, while 1920x960 passes.
    if (o.layout.empty() && size.width != 2 * size.height)
        throw UsageError(
            "a dual-fisheye frame is twice as wide as it is high; for another size give "
            "--layout side-by-side or --layout stacked");
    // A 1920x960 frame of halves gets a 1920x960 truth. For other layouts the height is the larger
    // lens square's side, rounded and at least 1: a side of 960.4 gives a 1920x960 truth.
    const FrameLayout layout = defaultLayout(kind, size.width, size.height);
    // The true panoramas are 2:1, as high as the larger lens square.
    const int truthHeight =
        layout.isHalves()
            ? size.height
            : std::max(1, static_cast<int>(std::lround(std::max(layout.a.side, layout.b.side))));
    const Size truthSize{2 * truthHeight, truthHeight};
    // A panorama given as input and a named scene are two sources for the same frame, so only one
    // is allowed.
    if (!o.input.empty() && !o.scene.empty())
        throw UsageError("give either a panorama or --scene, not both");
    if (!o.position.empty()) {
        if (o.scene != "room") throw UsageError("--position places the rig in --scene room only");
        // Each bound is exclusive: x = 2.5 or y = 0 is refused.
        if (!(o.position[0] > -2.5 && o.position[0] < 2.5 && o.position[1] > 0 &&
              o.position[1] < 2.6 && o.position[2] > -2 && o.position[2] < 2))
            throw UsageError(
                "--position must lie inside the room: x from -2.5 to 2.5, y from 0 to 2.6, z "
                "from -2 to 2 (metres)");
    }
    // Scenes at infinity look the same from both lens centres, so only the room has a separate
    // lens truth.
    if (!o.lensTruth.empty() && o.scene != "room")
        throw UsageError("--lens-truth is for --scene room only: at infinity it is --truth");
    // Output names are compared with one another before any file is written, so one output cannot
    // overwrite another.
    if (!o.truth.empty() && sameFileName(o.truth, o.output))
        throw UsageError("--truth and --output name the same file");
    if (!o.lensTruth.empty() && (sameFileName(o.lensTruth, o.output) ||
                                 (!o.truth.empty() && sameFileName(o.lensTruth, o.truth))))
        throw UsageError("--lens-truth names the same file as another output");
    // The frame's path gets the same three checks as the extra outputs below.
    formatForPath(o.output);
    checkWritable(o.output);
    refuseExisting(o.output, o.force);
    // The optional outputs are looped over by pointer, and those not asked for are skipped.
    for (const std::string* path : {&o.truth, &o.lensTruth}) {
        if (path->empty()) continue;
        formatForPath(*path);
        checkWritable(*path);
        refuseExisting(*path, o.force);
    }
    // Lens A and lens B models from the shared lens options, used by every render below.
    const auto [a, b] = o.lens.models();
    // Without --camera-turn the camera gets a default-constructed Quat{}. With it, the quaternion
    // is built from yaw, pitch and roll as given.
    const motion::Quat camera = o.turn.empty()
                                    ? motion::Quat{}
                                    : motion::fromYawPitchRoll({o.turn[0], o.turn[1], o.turn[2]});
    FrameOptions options;
    options.samplesPerAxis = o.samples;
    // The fall-off pair is k and theta0, as in the option's help.
    options.falloff = {o.falloff, o.falloffAngle};
    const bool withTruth = !o.truth.empty();
    std::pair<Image, Image> pictures;
    Image lensTruth;
    if (!o.input.empty()) {
        const Image panorama = readImage(o.input);
        // The input must be exactly 2:1: 4000x2000 passes, and 4000x2001 is refused.
        if (panorama.width != 2 * panorama.height)
            throw ImageError("'" + o.input + "' is not a 2:1 equirectangular panorama");
        pictures = renderDistant(a, b, layout, truthSize, EquirectScene(panorama), camera, options,
                                 withTruth);
    } else if (o.scene == "room") {
        // Only the room branch sets the baseline; scenes at infinity take no notice of it.
        options.baseline = o.baseline;
        if (!o.position.empty())
            options.rigCenter = {o.position[0], o.position[1], o.position[2]};
        else
            options.rigCenter = kRoomRigCenter;
        // The rig turned about its centre.
        const Vec3 rig = options.rigCenter;
        // The turn is about the rig's centre. A ray's origin is moved relative to the centre and
        // rotated, then moved back, and its direction is rotated too, so each lens's offset turns
        // with the camera. The lambda refers to rig and camera by reference and is used only
        // within this branch.
        const RayScene turned = [&](const Vec3& origin, const Vec3& d) {
            return roomScene(rig + motion::rotate(camera, motion::operator-(origin, rig)),
                             motion::rotate(camera, d));
        };
        pictures.first = layout.isHalves() ? synthesizeFrame(a, b, size.height, turned, options)
                                           : synthesizeFrame(a, b, layout, turned, options);
        // The room's truth is seen from the rig's centre with the unturned room, so it stays
        // level.
        if (withTruth)
            pictures.second = renderPanorama(truthSize.width, truthSize.height, roomScene,
                                             options.rigCenter, o.samples);
        // Built from lens A's model and the options, which carry the baseline and the rig's
        // centre.
        if (!o.lensTruth.empty())
            lensTruth =
                renderFromLensCentres(truthSize.width, truthSize.height, roomScene, a, options);
    } else if (o.scene == "detailed") {
        pictures =
            renderDistant(a, b, layout, truthSize, detailedScene, camera, options, withTruth);
    } else {
        // Reached for --scene test and for no scene at all.
        pictures = renderDistant(a, b, layout, truthSize, testScene, camera, options, withTruth);
    }
    // The bindings refer into `pictures`, so the noise is added to the frame that is written.
    auto& [frame, truth] = pictures;
    addSensorNoise(frame, o.noise);
    writePicture(o.output, frame, false, o.force, o.quality);
    if (withTruth) writePicture(o.truth, truth, true, o.force);
    if (!o.lensTruth.empty()) writePicture(o.lensTruth, lensTruth, true, o.force);
    // Paths are printed absolute. The layout line appears only when --layout was given, described
    // from the circles of both lenses' parameters.
    if (!o.quiet) {
        std::printf("dual-fisheye frame: %s (%dx%d)\n", absolute(o.output).c_str(), frame.width,
                    frame.height);
        if (!o.layout.empty())
            std::printf("layout: %s\n",
                        describeLayout(circleLayout(layout, a.params(), b.params())).c_str());
        if (withTruth)
            std::printf("true panorama: %s (%dx%d)\n", absolute(o.truth).c_str(), truth.width,
                        truth.height);
        if (!o.lensTruth.empty())
            std::printf("panorama from the lens centres: %s (%dx%d)\n",
                        absolute(o.lensTruth).c_str(), lensTruth.width, lensTruth.height);
    }
    return 0;
}

struct SceneOptions {
    std::string output, size = "1920x960";
    int samples = 4;
    bool force = false, quiet = false;
};

// No 2:1 check here: the test scene is rendered at whatever size parseSize accepts.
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

// The options live in a shared_ptr that the returned runner captures. CLI11 writes into them by
// reference after this function returns, and the runner reads them later.
Command addSynthCommand(CLI::App& app) {
    auto options = std::make_shared<SynthOptions>();
    SynthOptions& synth = *options;
    CLI::App* command = app.add_subcommand(
        "synth",
        "Render the dual-fisheye frame the lens model would take of an equirectangular "
        "panorama, or of a built-in scene when no panorama is given");
    // The optional positional panorama. When it is absent a built-in scene is rendered.
    command->add_option("panorama", synth.input, "2:1 equirectangular picture (optional)")
        ->check(nonEmptyPath());
    command->add_option("-o,--output", synth.output, "frame file, .jpg or .png")
        ->required()
        ->check(nonEmptyPath());
    // An absent --scene stays empty and renders the test scene.
    command
        ->add_option("--scene", synth.scene,
                     "built-in scene when no panorama is given: test (the default), "
                     "detailed (the test scene under a fine random texture), both seen from "
                     "infinity, or room (a room 5 x 4 x 2.6 m with near objects at the seams, "
                     "each lens seeing it from its own centre)")
        ->check(CLI::IsMember({"test", "detailed", "room"}));
    command
        ->add_option("--baseline", synth.baseline,
                     "--scene room: distance between the two lenses' centres, metres (lens A's "
                     "half of it ahead along its axis, lens B's behind); scenes at infinity "
                     "take no notice of it")
        ->check(numberFrom(0.0, 1.0))
        ->capture_default_str();
    // Example: "--position 0.2,1.45,0.1" splits at the commas into exactly three finite numbers.
    command
        ->add_option("--position", synth.position,
                     "--scene room: the rig's centre in the room, X,Y,Z in metres (x from -2.5 "
                     "to 2.5, front at -x; y from 0, the floor, to 2.6; z from -2 to 2); the "
                     "default 0.2,1.45,0.1 puts a pole and a door frame at the seams")
        ->delimiter(',')
        ->expected(3)
        ->check(finiteNumber());
    command
        ->add_option("--camera-turn", synth.turn,
                     "the camera turned in the scene, YAW,PITCH,ROLL in degrees as --yaw, "
                     "--pitch and --roll take them: the frame is what a camera held so sees (a "
                     "tilted photo); --truth stays level")
        ->delimiter(',')
        ->expected(3)
        ->check(finiteNumber());
    command
        ->add_option("--truth", synth.truth,
                     "also write the scene's true panorama, the frame's size, to this .jpg or "
                     ".png file")
        ->check(nonEmptyPath());
    command
        ->add_option("--lens-truth", synth.lensTruth,
                     "--scene room: also write the room's panorama as the two lenses see it, "
                     "each direction from the centre of the lens on its side of the seam (what "
                     "a stitch without parallax correction gives at best away from the seams)")
        ->check(nonEmptyPath());
    command
        ->add_option("--falloff", synth.falloff,
                     "lens light fall-off k: light darkens towards the rim by 1 - k (theta / "
                     "theta0)^4 in linear light, theta the angle from the lens's axis")
        ->check(numberFrom(0.0, 1.0))
        ->capture_default_str();
    command
        ->add_option("--noise", synth.noise,
                     "sensor noise: each component of the frame moved by a normal deviate of "
                     "this many 8-bit levels (the same every run)")
        ->check(numberFrom(0.0, 64.0))
        ->capture_default_str();
    // The quality applies to the frame only. The truth outputs are written without one.
    command->add_option("--quality", synth.quality, "JPEG quality of the frame, 1 to 100")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    command
        ->add_option("--falloff-angle", synth.falloffAngle,
                     "the fall-off's theta0, degrees from the lens's axis")
        ->check(numberFrom(1.0, 180.0))
        ->capture_default_str();
    // No check here: runSynth parses the size and enforces the 2:1 rule.
    command
        ->add_option("--size", synth.size,
                     "frame size, WIDTHxHEIGHT with WIDTH = 2 HEIGHT unless --layout is given "
                     "(sides up to 65500, at most 134217728 pixels)")
        ->capture_default_str();
    command
        ->add_option("--layout", synth.layout,
                     "where the lenses' pictures lie in a frame of any --size: side-by-side "
                     "(lens B left, lens A right) or stacked (lens B above, lens A below), each "
                     "circle the largest its half holds, between black bars; --circle-a and "
                     "--circle-b are fractions of these squares (a radius above 0.5 lets the "
                     "frame's edges cut the circle)")
        ->check(CLI::IsMember({"side-by-side", "stacked"}));
    // Per axis, so the default 4 means 16 samples per pixel.
    command->add_option("--samples", synth.samples, "samples per pixel along each axis")
        ->check(wholeNumberFrom(1, 16))
        ->capture_default_str();
    command->add_flag("--force", synth.force, kForceHelp);
    addQuietFlag(*command, synth.quiet);
    // Adds the lens options whose models runSynth obtains through o.lens.models().
    synth.lens.addTo(*command);
    return {command, [options] { return runSynth(*options); }};
}

// Built like addSynthCommand: the shared options outlive the call through the returned runner.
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
