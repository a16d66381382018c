// The frame synthesizer and the built-in scene, checked against the lens model
// and, through a CPU model of the stitcher, against the lens tables.
#include <gtest/gtest.h>

#include <cmath>

#include "lens/AfnTable.h"
#include "lens/Synthesizer.h"
#include "lens/TestScene.h"
#include "support/ReferenceStitch.h"

namespace bisphere {
namespace {

// A direction inside a label's disc but clear of its letter: 15 degrees from
// the disc's centre.
Vec3 besideLetter(const SceneLabel& label) {
    const Vec3 across = std::abs(label.direction.y) > 0.5 ? Vec3{-1, 0, 0} : Vec3{0, 1, 0};
    return normalized(label.direction + std::tan(radians(15.0)) * across);
}

void expectColor(const std::uint8_t* pixel, Color want, const char* name) {
    EXPECT_NEAR(pixel[0], want.r * 255, 12) << name;
    EXPECT_NEAR(pixel[1], want.g * 255, 12) << name;
    EXPECT_NEAR(pixel[2], want.b * 255, 12) << name;
}

TEST(TestSceneTest, LabelsAreWhereThePanoramaPutsThem) {
    const Image panorama = renderPanorama(720, 360, testScene, 2);
    // Front at the centre, back at the edges, left and right a quarter
    // turn either side of the front, up on the first row, down on the last.
    struct Spot {
        const char* name;
        double u, v;
    };
    const Spot spots[] = {{"front", 0.5, 0.5 - 15.0 / 180},
                          {"back", 0.0, 0.5 - 15.0 / 180},
                          {"left", 0.25, 0.5 - 15.0 / 180},
                          {"right", 0.75, 0.5 - 15.0 / 180},
                          {"up", 0.3, 0.0},
                          {"down", 0.3, 0.999}};
    for (const Spot& spot : spots) {
        for (const SceneLabel& label : sceneLabels()) {
            if (std::string(label.name) != spot.name) continue;
            expectColor(
                panorama.pixel(static_cast<int>(spot.u * 719), static_cast<int>(spot.v * 359)),
                label.color, spot.name);
        }
    }
}

TEST(SynthesizerTest, EachLensSeesTheLabelsWhereTheModelProjectsThem) {
    const LensModel a(LensId::A, LensParams{}), b(LensId::B, LensParams{});
    const int height = 640;
    const Image frame = synthesizeFrame(a, b, height, testScene, 2);
    for (const SceneLabel& label : sceneLabels()) {
        const Vec3 d = besideLetter(label);
        for (const LensModel* lens : {&a, &b}) {
            const SquarePoint s = lens->project(d);
            if (std::hypot(s.x - 0.5, s.y - 0.5) > 0.45) continue;  // not seen by this lens
            const int x = static_cast<int>(s.x * height) + (lens == &a ? height : 0);
            const int y = static_cast<int>(s.y * height);
            expectColor(frame.pixel(x, y), label.color, label.name);
        }
    }
    // Outside the image circles the frame is black.
    for (int x : {0, height - 1, height, 2 * height - 1}) {
        const std::uint8_t* corner = frame.pixel(x, 0);
        EXPECT_EQ(corner[0] + corner[1] + corner[2], 0);
    }
}

TEST(SynthesizerTest, PanoramaPictureAndTheSceneItShowsGiveTheSameFrame) {
    const LensModel a(LensId::A, LensParams{}), b(LensId::B, LensParams{});
    const Image panorama = renderPanorama(2560, 1280, testScene, 3);
    const EquirectScene fromPicture(panorama);
    const Image direct = synthesizeFrame(a, b, 640, testScene, 3);
    const Image viaPicture = synthesizeFrame(a, b, 640, fromPicture, 3);
    EXPECT_GT(test::psnrAwayFromSeams(direct, viaPicture, 0), 40.0);
}

// The full round trip on the CPU: scene -> synthesized frame -> tables ->
// panorama, compared with the scene rendered straight into the panorama.
struct RoundTrip {
    const char* name;
    int height;
    LensParams a, b;
    double minPsnr;
};

class CpuRoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(CpuRoundTripTest, StitchedFrameMatchesTheScene) {
    const RoundTrip& c = GetParam();
    const LensModel a(LensId::A, c.a), b(LensId::B, c.b);
    const Image frame = synthesizeFrame(a, b, c.height, testScene);
    const AfnGrid tableA = decodeAfnTable(makeAfnTable(a).data(), kAfnTableSize);
    const AfnGrid tableB = decodeAfnTable(makeAfnTable(b).data(), kAfnTableSize);
    const Image stitched = test::referenceStitch(frame, tableA, tableB, 2 * c.height, c.height);
    const Image truth = renderPanorama(2 * c.height, c.height, testScene);
    const double psnr = test::psnrAwayFromSeams(stitched, truth, 3.0);
    RecordProperty("psnr", std::to_string(psnr));
    EXPECT_GE(psnr, c.minPsnr) << "stitched picture: "
                               << test::saveForInspection(stitched, std::string("cpu_") + c.name);
}

LensParams tilted() {
    LensParams p;
    p.projection = Projection::Equisolid;
    p.fovDegrees = 200;
    p.centerX = 0.51;
    p.centerY = 0.49;
    p.radius = 0.48;
    p.yawDegrees = 2;
    p.pitchDegrees = -1.5;
    p.rollDegrees = 3;
    return p;
}

LensParams stereographic() {
    LensParams p;
    p.projection = Projection::Stereographic;
    p.fovDegrees = 185;
    return p;
}

// A camera held upside down: both lenses rolled half a turn.
LensParams turnedOver() {
    LensParams p;
    p.rollDegrees = 180;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Lens, CpuRoundTripTest,
    ::testing::Values(RoundTrip{"default_1920", 960, {}, {}, 38.0},
                      RoundTrip{"default_1280", 640, {}, {}, 35.0},
                      RoundTrip{"equisolid_misaligned_1920", 960, tilted(), {}, 38.0},
                      RoundTrip{"stereographic_1280", 640, stereographic(), stereographic(), 35.0},
                      RoundTrip{"turned_over_1280", 640, turnedOver(), turnedOver(), 35.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bisphere
