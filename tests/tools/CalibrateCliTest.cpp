// bisphere calibrate and the commands that use its profile, run as a user
// would: the profile fitted to a synthesized frame drives make-afn and stitch,
// stitch --auto-calibrate gives the same panorama in one step, and bad input
// is refused with one line on standard error and no file left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <exiv2/exiv2.hpp>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "imageio/AtomicFile.h"
#include "imageio/ImageIO.h"
#include "lens/AfnTable.h"
#include "lens/CameraProfile.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"
#include "support/ReferenceStitch.h"

namespace bisphere {
namespace {

using toolrun::lineCount;
using toolrun::Outcome;

LensParams trueLens(LensId id) {
    LensParams p;
    p.fovDegrees = 200;
    p.centerX = id == LensId::A ? 0.492 : 0.506;
    p.centerY = id == LensId::A ? 0.507 : 0.495;
    p.radius = id == LensId::A ? 0.470 : 0.462;
    if (id == LensId::B) {
        p.yawDegrees = 1.5;
        p.pitchDegrees = -0.8;
        p.rollDegrees = 1.2;
    }
    return p;
}

// A 960x480 frame of the detailed scene through non-default lenses, made once.
const std::vector<std::uint8_t>& framePng() {
    static const std::vector<std::uint8_t> png = encodePng(
        synthesizeFrame(LensModel(LensId::A, trueLens(LensId::A)),
                        LensModel(LensId::B, trueLens(LensId::B)), 480, detailedScene, 2));
    return png;
}

// Two lenses that see no common scene, made once.
const std::vector<std::uint8_t>& noisePng() {
    static const std::vector<std::uint8_t> png = encodePng(test::noiseDiscsFrame(480));
    return png;
}

class CalibrateCliTest : public toolrun::ToolRunner {
  protected:
    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        writeFileAtomically(path(name), bytes, true);
    }
    void write(const std::string& name, const std::string& text) const {
        write(name, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
};

TEST_F(CalibrateCliTest, TheFittedProfileDrivesMakeAfnAndStitch) {
    write("frame.png", framePng());
    Outcome run = bisphere("calibrate frame.png -o camera.json");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("seam misalignment"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("camera profile: " + path("camera.json")), std::string::npos) << run.out;

    CameraProfile profile;
    std::string error;
    ASSERT_TRUE(loadCameraProfile(path("camera.json"), profile, error)) << error;
    EXPECT_NEAR(profile.lensA.fovDegrees, 200, 0.5);
    EXPECT_NEAR(profile.lensB.rollDegrees, 1.2, 0.2);

    // Lens tables describe the halves of a 2:1 frame: the profile's circles,
    // in its frame's pixels, are made fractions of them.
    ASSERT_TRUE(profile.layout.has_value());
    EXPECT_TRUE(profile.layout->isHalves() ||
                (profile.layout->width == 960 && profile.layout->height == 480));
    const CameraProfile halves = profileInHalves(profile);
    EXPECT_NEAR(halves.lensA.centerX, 0.492, 1e-3);
    EXPECT_NEAR(halves.lensB.radius, 0.462, 1e-3);
    run = bisphere("make-afn --camera camera.json --out-a a.afn --out-b b.afn");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readFile(path("a.afn")), makeAfnTable(LensModel(LensId::A, halves.lensA)));
    EXPECT_EQ(readFile(path("b.afn")), makeAfnTable(LensModel(LensId::B, halves.lensB)));

    run = bisphere("stitch frame.png --camera camera.json -o profile.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = bisphere("stitch frame.png --afn-a a.afn --afn-b b.afn -o tables.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readFile(path("profile.png")), readFile(path("tables.png")));

    // The same fit in one step (unrounded, where the profile keeps six
    // decimals of each setting: a table position may round the other way).
    run = bisphere("stitch frame.png --auto-calibrate -o auto.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("calibrated: equidistant, field of view 200.0"), std::string::npos)
        << run.out;
    EXPECT_GT(
        test::psnrAwayFromSeams(readImage(path("auto.png")), readImage(path("profile.png")), 0),
        50);
}

// With no lens settings, a photo whose seams the default model misaligns
// gets the fit --auto-calibrate makes, and the tool says so; later photos of
// the batch that the fit aligns reuse it; --lens ideal and any lens setting
// keep what they say, and a photo the default model aligns is left alone.
TEST_F(CalibrateCliTest, DefaultStitchFitsTheLensesWhereTheDefaultModelMisalignsTheSeams) {
    write("frame.png", framePng());
    write("again.png", framePng());
    Outcome run = bisphere("stitch frame.png --auto-calibrate -o auto.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = bisphere("stitch frame.png again.png --out-dir out");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("'frame.png': the default lens model misaligns the seams by"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("fitted the lens model to the photo (equidistant, field of view 200"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("'again.png': the lens model fitted to 'frame.png'"), std::string::npos)
        << run.out;
    for (const char* name : {"out/frame-pano.jpg", "out/again-pano.jpg"})
        EXPECT_GT(test::psnrAwayFromSeams(readImage(path(name)), readImage(path("auto.png")), 0),
                  35)
            << name;

    // A camera whose front lens is in the left half is fitted as the
    // stitcher sees it: the halves swapped back first.
    Image swapped = decodeImage(framePng().data(), framePng().size());
    swapHalves(swapped);
    write("swapped.png", encodePng(swapped));
    run = bisphere("stitch frame.png -o plain.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = bisphere("stitch swapped.png --swap-lenses -o swapped-pano.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readImage(path("swapped-pano.png")).rgb, readImage(path("plain.png")).rgb);

    for (const char* options : {"--lens ideal", "--fov 190"}) {
        run = bisphere(std::string("stitch frame.png -o kept.png --force ") + options);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out.find("fitted"), std::string::npos) << options << ": " << run.out;
    }
    write("ideal.png", encodePng(synthesizeFrame(LensModel(LensId::A, LensParams{}),
                                                 LensModel(LensId::B, LensParams{}), 480,
                                                 detailedScene, 2)));
    run = bisphere("stitch ideal.png -o ideal-pano.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.find("lens model"), std::string::npos) << run.out;
}

// A photo whose EXIF names its camera leaves its fit in the cache folder;
// the next run starts from it, and --recalibrate fits anew.
TEST_F(CalibrateCliTest, ACamerasFitIsKeptForTheNextRun) {
    const std::vector<std::uint8_t> jpeg =
        encodeJpeg(decodeImage(framePng().data(), framePng().size()), 95);
    auto image = Exiv2::ImageFactory::open(jpeg.data(), static_cast<long>(jpeg.size()));
    image->readMetadata();
    image->exifData()["Exif.Image.Make"] = "Maker";
    image->exifData()["Exif.Image.Model"] = "Dual 360";
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.open();
    Exiv2::DataBuf bytes = io.read(static_cast<long>(io.size()));
    io.close();
    write("camera.jpg", std::vector<std::uint8_t>(bytes.pData_, bytes.pData_ + bytes.size_));
    const std::string cache = "XDG_CACHE_HOME='" + path("cache") + "'";
    Outcome run = bisphere("stitch camera.jpg -o first.jpg", cache);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("fitted the lens model to the photo"), std::string::npos) << run.out;
    EXPECT_EQ(entries(path("cache/bisphere/lens-fits")).size(), 1u);
    run = bisphere("stitch camera.jpg -o again.jpg", cache);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("the lens model fitted to this camera (Maker / Dual 360) in an "
                           "earlier run, kept in '" +
                           path("cache/bisphere/lens-fits/")),
              std::string::npos)
        << run.out;
    EXPECT_GT(test::psnrAwayFromSeams(readImage(path("again.jpg")), readImage(path("first.jpg")),
                                      0),
              40);
    run = bisphere("stitch camera.jpg -o anew.jpg --recalibrate", cache);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("fitted the lens model to the photo"), std::string::npos) << run.out;
    // A cache folder that cannot be made costs the fit's keeping, not the
    // panorama.
    write("blocked", std::string("a file"));
    run = bisphere("stitch camera.jpg -o blocked.jpg", "XDG_CACHE_HOME='" + path("blocked") + "'");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("the fit is not kept for the next run"), std::string::npos) << run.out;
}

TEST_F(CalibrateCliTest, AutoCalibrateFitsFramesStoredBottomRowFirstAsTheStitcherReadsThem) {
    write("frame.png", framePng());
    write("flipped.png", encodePng(flippedRows(decodeImage(framePng().data(), framePng().size()))));
    Outcome run = bisphere("stitch frame.png --auto-calibrate -o upright.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = bisphere("stitch flipped.png --flip --auto-calibrate -o flipped-pano.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // In that mode the stitcher also writes the panorama bottom row first.
    EXPECT_GT(test::psnrAwayFromSeams(readImage(path("upright.png")),
                                      flippedRows(readImage(path("flipped-pano.png"))), 0),
              50);
}

// Several photos of one camera: one fit over all of them, each photo's image
// circles checked against the ones they give together.
TEST_F(CalibrateCliTest, FitsSeveralPhotosTogether) {
    write("frame.png", framePng());
    const Scene turned = [](const Vec3& d) { return detailedScene({-d.z, d.y, d.x}); };
    write("turned.png",
          encodePng(synthesizeFrame(LensModel(LensId::A, trueLens(LensId::A)),
                                    LensModel(LensId::B, trueLens(LensId::B)), 480, turned, 2)));
    const Outcome run = bisphere("calibrate frame.png turned.png -o camera.json");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("frames: 2, their image circles each within 0."), std::string::npos)
        << run.out;
    CameraProfile profile;
    std::string error;
    ASSERT_TRUE(loadCameraProfile(path("camera.json"), profile, error)) << error;
    EXPECT_NEAR(profile.lensA.fovDegrees, 200, 0.5);
    EXPECT_NEAR(profile.lensB.yawDegrees, 1.5, 0.2);
    EXPECT_NEAR(profile.lensB.pitchDegrees, -0.8, 0.2);
    EXPECT_NEAR(profile.lensB.rollDegrees, 1.2, 0.2);
}

// Frames in other layouts, made by synth: calibrate finds where the lenses
// lie, says so, and writes the circles in the frame's pixels (version 2).
TEST_F(CalibrateCliTest, FindsTheLayoutOfA16To9FrameAndWritesItsCircles) {
    Outcome run = bisphere(
        "synth -o frame.png --layout side-by-side --size 960x540 --scene detailed --samples 2 "
        "--fov 200 --circle-b 0.52,0.49,0.47 --rotate-b 1,-0.5,0.8");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("layout: side-by-side 960x540, lens A circle (720.0, 270.0) radius "
                           "240.0, lens B circle (249.6, 265.2) radius 225.6"),
              std::string::npos)
        << run.out;
    run = bisphere("calibrate frame.png -o camera.json");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // First, on one line: the layout and the circles measured.
    EXPECT_EQ(run.out.rfind("layout: side-by-side 960x540, lens A circle (", 0), 0u) << run.out;
    EXPECT_LT(run.out.find("radius", run.out.find("lens B circle")), run.out.find('\n')) << run.out;
    const std::string json = toolrun::slurp(path("camera.json"));
    EXPECT_NE(json.find("\"version\": 2"), std::string::npos) << json;
    CameraProfile profile;
    std::string error;
    ASSERT_TRUE(loadCameraProfile(path("camera.json"), profile, error)) << error;
    ASSERT_TRUE(profile.layout.has_value());
    EXPECT_EQ(profile.layout->kind(), LayoutKind::SideBySide);
    EXPECT_NEAR(profile.layout->b.centerX(), 249.6, 0.5);
    EXPECT_NEAR(profile.layout->b.side / 2, 225.6, 0.5);
    EXPECT_NEAR(profile.lensA.fovDegrees, 200, 0.5);
    EXPECT_NEAR(profile.lensB.rollDegrees, 0.8, 0.2);

    // A layout the frame cannot show: told, and then the circles are looked
    // for where it says.
    write("black.png", encodePng(Image(960, 540)));
    run = bisphere("calibrate black.png -o black.json");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(lineCount(run.err), 1) << run.err;
    EXPECT_NE(run.err.find("cannot tell where the lenses lie in the 960x540 frame: no lit "
                           "picture; pass --layout side-by-side or --layout stacked"),
              std::string::npos)
        << run.err;
    run = bisphere("calibrate frame.png -o given.json --layout side-by-side");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find(" (as given)\n"), std::string::npos) << run.out;
}

// Small circles in a 2:1 frame are found as circles of their own, not as its
// halves; stitch --auto-calibrate still takes them as fractions of the halves.
TEST_F(CalibrateCliTest, AutoCalibrateStitchesSmallCirclesOfA2To1Frame) {
    Outcome run = bisphere(
        "synth -o frame.png --size 960x480 --scene detailed --samples 2 --fov 200 "
        "--circle-a 0.5,0.49,0.37 --circle-b 0.51,0.5,0.37 --rotate-b 1,-0.5,0.8");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = bisphere(
        "stitch frame.png --engine cpu --seam blend --fov 200 --circle-a 0.5,0.49,0.37 "
        "--circle-b 0.51,0.5,0.37 --rotate-b 1,-0.5,0.8 -o truth.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = bisphere("stitch frame.png --engine cpu --seam blend --auto-calibrate -o auto.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_GT(test::psnrAwayFromSeams(readImage(path("auto.png")), readImage(path("truth.png")), 0),
              35);
}

// A frame of the default camera: the fit is no better than the default lens
// model, which both commands keep and say so.
TEST_F(CalibrateCliTest, KeepsTheDefaultLensModelWhenTheFitIsNoBetter) {
    Outcome run = bisphere("synth -o frame.png --size 960x480 --samples 2");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = bisphere("calibrate frame.png -o camera.json");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("\nkept the default lens model: the fitted lenses do not align"),
              std::string::npos)
        << run.out;
    CameraProfile profile;
    std::string error;
    ASSERT_TRUE(loadCameraProfile(path("camera.json"), profile, error)) << error;
    const LensParams defaults;
    for (const LensParams* p : {&profile.lensA, &profile.lensB}) {
        EXPECT_EQ(p->fovDegrees, defaults.fovDegrees);
        EXPECT_EQ(p->radius, defaults.radius);
        EXPECT_EQ(p->yawDegrees, 0);
        EXPECT_EQ(p->rollDegrees, 0);
    }
    run = bisphere("stitch frame.png --auto-calibrate -o pano.png");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("'frame.png': calibrated: kept the default lens model"),
              std::string::npos)
        << run.out;
}

// Lenses of 185 degrees back to back: an overlap 2.5 degrees either side of
// the seam, where a free tilt of lens B ran to the search's limit and tore the
// panorama. The tilt is held at zero, and the output says so.
TEST_F(CalibrateCliTest, HoldsLensBsTiltWhereTheOverlapCannotTellIt) {
    Outcome run = bisphere("synth -o frame.png --fov 185 --size 960x480 --samples 2");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = bisphere("calibrate frame.png -o camera.json");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("held, not fitted: lens B's yaw and pitch: the overlap is 2.5 degrees"),
              std::string::npos)
        << run.out;
    CameraProfile profile;
    std::string error;
    ASSERT_TRUE(loadCameraProfile(path("camera.json"), profile, error)) << error;
    EXPECT_NEAR(profile.lensA.fovDegrees, 185, 0.5);
    EXPECT_EQ(profile.lensB.yawDegrees, 0);
    EXPECT_EQ(profile.lensB.pitchDegrees, 0);
    EXPECT_NEAR(profile.lensB.rollDegrees, 0, 0.2);
}

struct Refusal {
    const char* name;
    const char* arguments;
    int exitCode;
    const char* reason;  // part of the one line on standard error
};

class CalibrateRefusalTest : public CalibrateCliTest,
                             public ::testing::WithParamInterface<Refusal> {};

TEST_P(CalibrateRefusalTest, OneLineAndNoFileLeftBehind) {
    const Refusal& c = GetParam();
    // Refusals before the fit take a frame of the right shape; the fit
    // refuses lenses that agree nowhere.
    write("frame.png", encodePng(Image(960, 480)));
    write("noise.png", noisePng());
    write("black.png", encodePng(Image(640, 320)));
    write("small.png", encodePng(Image(640, 320)));
    write("kept.json", std::string("{}"));
    write("bad.json", cameraProfileJson({}).replace(0, 1, "["));
    write("deep.json", std::string(70000, '[') + std::string(70000, ']'));
    // Lens A with a field of view and a radius of 1e-300: a lens that sees
    // nothing, which stitched a flat grey panorama.
    std::string tiny = cameraProfileJson({});
    for (const char* key : {"\"fieldOfView\": ", "\"radius\": "}) {
        const auto at = tiny.find(key) + std::string(key).size();
        tiny.replace(at, tiny.find_first_of(",\n", at) - at, "1e-300");
    }
    write("tiny.json", tiny);
    const std::vector<std::string> before = entries();

    const Outcome run = bisphere(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(lineCount(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(toolrun::slurp(path("kept.json")), "{}");
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CalibrateRefusalTest,
    ::testing::Values(
        Refusal{"no_circles", "calibrate black.png -o camera.json", 1, "no image circle"},
        Refusal{"frames_of_two_sizes", "calibrate frame.png small.png -o camera.json", 1,
                "one camera at one size"},
        Refusal{"existing_profile", "calibrate frame.png -o kept.json", 1, "--force"},
        Refusal{"no_output", "calibrate frame.png", 2, "--output"},
        Refusal{"unknown_layout", "calibrate frame.png -o camera.json --layout diagonal", 2,
                "--layout"},
        Refusal{"mounting_of_two_values", "calibrate frame.png -o camera.json --rotate-b 1,2", 2,
                "--rotate-b"},
        Refusal{"field_of_view_out_of_range", "calibrate frame.png -o camera.json --fov 80", 2,
                "--fov"},
        Refusal{"bad_profile", "stitch frame.png --camera bad.json -o pano.png", 1, "bad.json"},
        // Arrays nested 70000 deep, refused while they are parsed.
        Refusal{"deep_profile_for_stitch", "stitch frame.png --camera deep.json -o pano.png", 1,
                "'deep.json': JSON nested more than"},
        Refusal{"deep_profile_for_make_afn", "make-afn --camera deep.json --out-a a.afn", 1,
                "'deep.json': JSON nested more than"},
        Refusal{"deep_profile_for_synth", "synth --camera deep.json -o f.png --size 64x32", 1,
                "'deep.json': JSON nested more than"},
        Refusal{"profile_and_lens_options", "stitch frame.png --camera kept.json --fov 200", 2,
                "--camera"},
        Refusal{"auto_calibrate_and_profile",
                "stitch frame.png --auto-calibrate --camera kept.json", 2, "--camera"},
        Refusal{"auto_calibrate_without_circles", "stitch black.png --auto-calibrate -o pano.png",
                1, "cannot calibrate"},
        // Circles and detail, but nothing the lenses both see: no fit stands.
        Refusal{"lenses_without_a_common_scene", "calibrate noise.png -o camera.json", 1,
                "cannot calibrate: the lenses do not show one scene where they overlap"},
        Refusal{"auto_calibrate_lenses_without_a_common_scene",
                "stitch noise.png --auto-calibrate -o pano.png", 1,
                "'noise.png': cannot calibrate: the lenses do not show one scene"},
        Refusal{"profile_of_a_vanishing_lens", "stitch frame.png --camera tiny.json -o pano.png", 1,
                "'tiny.json': lens A.fieldOfView is 1e-300; it must be at least 90"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bisphere
