// The whole chain: the built-in scene, photographed by the lens model,
// stitched by the library with tables from the same model, must come back as
// the scene, upright and unmirrored, through either engine. The CPU engine
// must be at least as close to the scene as the GL engine and agree with it.
#include <BisphereBlender/Blender.h>
#include <GLTK/GLTKContext.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "lens/AfnTable.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"
#include "support/ReferenceStitch.h"

namespace bisphere {
namespace {

struct Case {
    const char* name;
    int height;
    double minPsnr;
    bool flip;  // the frame arrives upside down and the library is told so
    LensParams lensA;
    Bisphere::ENGINE engine = Bisphere::ENGINE_GL;
};

// The library's panorama of `frame`, turned by yaw, pitch and roll (degrees),
// or an empty picture on failure.
Image stitchWith(const Image& frame, const std::vector<std::uint8_t>& tableA,
                 const std::vector<std::uint8_t>& tableB, Bisphere::ENGINE engine,
                 bool flip = false, double yaw = 0, double pitch = 0, double roll = 0) {
    std::unique_ptr<Bisphere::Blender> blender(Bisphere::Blender::create(engine));
    EXPECT_NE(blender, nullptr);
    if (!blender) return {};
    if (flip) {
        EXPECT_EQ(blender->setImageDirection(Bisphere::IMAGE_DIRECTION_VFLIP), RESULT_OK);
    }
    EXPECT_EQ(blender->loadAfnTable(tableA.data(), tableA.size(), tableB.data(), tableB.size()),
              RESULT_OK);
    EXPECT_EQ(blender->setOrientation(static_cast<float>(yaw), static_cast<float>(pitch),
                                      static_cast<float>(roll)),
              RESULT_OK);
    EXPECT_EQ(blender->outputSize(frame.width, frame.height, Bisphere::IMAGE_COLOR_FORMAT_RGB),
              RESULT_OK);
    Image panorama(frame.width, frame.height);
    EXPECT_EQ(blender->process(frame.rgb.data(), frame.width, frame.height, panorama.rgb.data(),
                               Bisphere::IMAGE_COLOR_FORMAT_RGB),
              RESULT_OK);
    return panorama;
}

class RoundTripGLTest : public ::testing::TestWithParam<Case> {
  protected:
    static void SetUpTestSuite() { context() = GLTKContext::init(); }
    static void TearDownTestSuite() { context().reset(); }
    static std::unique_ptr<GLTKContext>& context() {
        static std::unique_ptr<GLTKContext> shared;
        return shared;
    }

    static Image stitch(const Image& frame, const std::vector<std::uint8_t>& tableA,
                        const std::vector<std::uint8_t>& tableB, bool flip,
                        Bisphere::ENGINE engine) {
        return stitchWith(frame, tableA, tableB, engine, flip);
    }
};

void expectLabel(const test::MeanColor& seen, const char* name) {
    for (const SceneLabel& label : sceneLabels()) {
        if (std::string(label.name) != name) continue;
        EXPECT_NEAR(seen.r, label.color.r * 255, 12) << name;
        EXPECT_NEAR(seen.g, label.color.g * 255, 12) << name;
        EXPECT_NEAR(seen.b, label.color.b * 255, 12) << name;
    }
}

TEST_P(RoundTripGLTest, StitchedSceneMatchesTheSceneAndEachLabelIsInPlace) {
    ASSERT_NE(context(), nullptr) << "no headless OpenGL context";
    const Case& c = GetParam();
    const LensModel a(LensId::A, c.lensA), b(LensId::B, LensParams{});
    // Large frames take fewer scene samples per pixel: they have pixels enough.
    const int samples = c.height > 1000 ? 1 : 4;
    Image frame = synthesizeFrame(a, b, c.height, testScene, samples);
    if (c.flip) frame = flippedRows(frame);
    const auto tableA = makeAfnTable(a), tableB = makeAfnTable(b);
    auto stitched = [&](Bisphere::ENGINE engine) {
        Image panorama = stitch(frame, tableA, tableB, c.flip, engine);
        // In upside-down mode the library writes the panorama bottom row first.
        return c.flip ? flippedRows(panorama) : panorama;
    };
    const Image panorama = stitched(c.engine);
    ASSERT_EQ(panorama.rgb.size(), frame.rgb.size());

    const Image truth = renderPanorama(frame.width, frame.height, testScene, samples);
    const double psnr = test::psnrAwayFromSeams(panorama, truth, 3.0);
    RecordProperty("psnr", std::to_string(psnr));
    std::printf("%s: PSNR %.2f dB outside the seams\n", c.name, psnr);
    EXPECT_GE(psnr, c.minPsnr) << "stitched: "
                               << test::saveForInspection(panorama, std::string("out_") + c.name)
                               << ", expected: "
                               << test::saveForInspection(truth, std::string("truth_") + c.name);

    // At the GL engine's sizes the CPU engine must be at least as good and
    // agree with it (over the whole picture, seams included).
    if (c.engine == Bisphere::ENGINE_CPU && (frame.width == 1920 || frame.width == 1280)) {
        const Image gl = stitched(Bisphere::ENGINE_GL);
        const double psnrGl = test::psnrAwayFromSeams(gl, truth, 3.0);
        const double agreement = test::psnrAwayFromSeams(panorama, gl, 0.0);
        std::printf("%s: GL engine PSNR %.2f dB, engines agree to %.2f dB\n", c.name, psnrGl,
                    agreement);
        EXPECT_GE(psnr, psnrGl);
        EXPECT_GE(agreement, 40.0);
    }

    // Front at the centre, back at both edges, left and right a quarter turn
    // either side of the front, up along the first row, down along the last.
    expectLabel(test::ringMean(panorama, 0.5, 0.5, 13, 19), "front");
    expectLabel(test::ringMean(panorama, 0.0, 0.5, 13, 19), "back");
    expectLabel(test::ringMean(panorama, 0.25, 0.5, 13, 19), "left");
    expectLabel(test::ringMean(panorama, 0.75, 0.5, 13, 19), "right");
    expectLabel(test::rowMean(panorama, 0), "up");
    expectLabel(test::rowMean(panorama, panorama.height - 1), "down");
}

LensParams misaligned() {
    LensParams p;
    p.projection = Projection::Equisolid;
    p.fovDegrees = 200;
    p.centerX = 0.51;
    p.radius = 0.48;
    p.yawDegrees = 2;
    p.pitchDegrees = -1.5;
    p.rollDegrees = 3;
    return p;
}

constexpr auto kCpu = Bisphere::ENGINE_CPU;

INSTANTIATE_TEST_SUITE_P(
    Stitcher, RoundTripGLTest,
    ::testing::Values(Case{"default_1920", 960, 38.0, false, {}},
                      Case{"default_1280", 640, 35.0, false, {}},
                      Case{"upside_down_1280", 640, 35.0, true, {}},
                      Case{"misaligned_lens_a_1280", 640, 35.0, false, misaligned()},
                      Case{"cpu_default_1920", 960, 38.0, false, {}, kCpu},
                      Case{"cpu_default_1280", 640, 35.0, false, {}, kCpu},
                      Case{"cpu_upside_down_1280", 640, 35.0, true, {}, kCpu},
                      Case{"cpu_misaligned_lens_a_1280", 640, 35.0, false, misaligned(), kCpu},
                      Case{"cpu_small_512", 256, 35.0, false, {}, kCpu},
                      Case{"cpu_camera_2560", 1280, 50.0, false, {}, kCpu},
                      Case{"cpu_camera_3840", 1920, 50.0, false, {}, kCpu}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bisphere

namespace bisphere {
namespace {

// ---- the panorama's orientation ---------------------------------------------------

// World from camera for the camera turned by yaw, pitch, roll (degrees), in
// the order and with the signs Blender::setOrientation documents.
struct Turn {
    double m[3][3];
    Vec3 operator*(const Vec3& v) const {
        return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
                m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
                m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
    }
};

// The level camera: front (-1, 0, 0), up (0, 1, 0), right (0, 0, -1).
Turn cameraTurn(double yaw, double pitch, double roll) {
    auto turn = [](Vec3 a, Vec3 b, double degrees) {
        const double s = std::sin(radians(degrees)), c = std::cos(radians(degrees)) - 1;
        const double av[3] = {a.x, a.y, a.z}, bv[3] = {b.x, b.y, b.z};
        Turn t{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                t.m[i][j] = (i == j) + s * (bv[i] * av[j] - av[i] * bv[j]) +
                            c * (av[i] * av[j] + bv[i] * bv[j]);
        return t;
    };
    auto times = [](const Turn& x, const Turn& y) {
        Turn t{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) t.m[i][j] += x.m[i][k] * y.m[k][j];
        return t;
    };
    const Vec3 front{-1, 0, 0}, up{0, 1, 0}, right{0, 0, -1};
    return times(turn(front, right, yaw), times(turn(front, up, pitch), turn(up, right, roll)));
}

// PSNR over the pixels whose direction, seen from the turned camera, lies
// more than `margin` degrees from the plane between the two lenses.
double psnrAwayFromTurnedSeams(const Image& a, const Image& b, const Turn& camera, double margin) {
    const Vec3 forward = camera * Vec3{-1, 0, 0};
    double sum = 0;
    std::size_t count = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            const Vec3 d = directionAt({(x + 0.5) / a.width, (y + 0.5) / a.height});
            if (std::abs(std::asin(std::clamp(dot(d, forward), -1.0, 1.0))) < radians(margin))
                continue;
            for (int k = 0; k < 3; ++k) {
                const double e = double(a.pixel(x, y)[k]) - double(b.pixel(x, y)[k]);
                sum += e * e;
            }
            count += 3;
        }
    }
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * count / sum);
}

// The panorama of `frame` through `engine` with the given orientation, with
// tables of the default lenses.
Image stitchTurned(const Image& frame, Bisphere::ENGINE engine, double yaw, double pitch,
                   double roll) {
    return stitchWith(frame, makeAfnTable(LensModel(LensId::A, LensParams{})),
                      makeAfnTable(LensModel(LensId::B, LensParams{})), engine, false, yaw, pitch,
                      roll);
}

struct TurnCase {
    const char* name;
    Bisphere::ENGINE engine;
    double yaw, pitch, roll;
};

class OrientationRoundTrip : public ::testing::TestWithParam<TurnCase> {};

// A scene photographed by a turned camera, stitched with that turn, comes
// back as the level scene.
TEST_P(OrientationRoundTrip, TurnedCameraGivesTheLevelScene) {
    const TurnCase& c = GetParam();
    std::unique_ptr<GLTKContext> context;
    if (c.engine == Bisphere::ENGINE_GL) {
        context = GLTKContext::init();
        ASSERT_NE(context, nullptr);
    }
    const Turn camera = cameraTurn(c.yaw, c.pitch, c.roll);
    const LensModel a(LensId::A, LensParams{}), b(LensId::B, LensParams{});
    const Image frame = synthesizeFrame(
        a, b, 960, [&](const Vec3& d) { return testScene(camera * d); }, 2);
    const Image panorama = stitchTurned(frame, c.engine, c.yaw, c.pitch, c.roll);
    ASSERT_EQ(panorama.rgb.size(), frame.rgb.size());
    const Image truth = renderPanorama(frame.width, frame.height, testScene, 2);
    const double psnr = psnrAwayFromTurnedSeams(panorama, truth, camera, 3.0);
    std::printf("%s: PSNR %.2f dB against the level scene, seams left out\n", c.name, psnr);
    EXPECT_GE(psnr, 40.0) << test::saveForInspection(panorama, std::string("turned_") + c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Stitcher, OrientationRoundTrip,
    ::testing::Values(TurnCase{"cpu_pitch_10", Bisphere::ENGINE_CPU, 0, 10, 0},
                      TurnCase{"gl_pitch_10", Bisphere::ENGINE_GL, 0, 10, 0},
                      TurnCase{"cpu_yaw_pitch_roll", Bisphere::ENGINE_CPU, 25, -7, 4},
                      TurnCase{"gl_yaw_pitch_roll", Bisphere::ENGINE_GL, 25, -7, 4}),
    [](const auto& info) { return std::string(info.param.name); });

struct SignCase {
    const char* name;
    double yaw, pitch, roll;
    const char* label;
    double u, v;  // where the label lands in the panorama
};

class OrientationSigns : public ::testing::TestWithParam<SignCase> {};

// The documented signs, seen on a level frame: a positive yaw brings what the
// camera saw on its left to the centre (so its front moves right), a positive
// pitch moves the camera's front up, a positive roll lifts its left side.
TEST_P(OrientationSigns, LabelsMoveTheDocumentedWay) {
    const SignCase& c = GetParam();
    const Image frame = synthesizeFrame(LensModel(LensId::A, LensParams{}),
                                        LensModel(LensId::B, LensParams{}), 320, testScene, 2);
    const Image panorama = stitchTurned(frame, Bisphere::ENGINE_CPU, c.yaw, c.pitch, c.roll);
    ASSERT_EQ(panorama.rgb.size(), frame.rgb.size());
    expectLabel(test::ringMean(panorama, c.u, c.v, 13, 19), c.label);
}

INSTANTIATE_TEST_SUITE_P(
    Stitcher, OrientationSigns,
    ::testing::Values(SignCase{"yaw_30", 30, 0, 0, "front", 0.5 + 30.0 / 360, 0.5},
                      SignCase{"pitch_10", 0, 10, 0, "front", 0.5, 0.5 - 10.0 / 180},
                      SignCase{"roll_20", 0, 0, 20, "left", 0.25, 0.5 - 20.0 / 180}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bisphere
