// Lens calibration on frames synthesized with known, non-default lenses: the
// image circles, the field of view, the projection and lens B's mounting come
// back within the stated tolerances, a panorama stitched with the fitted model
// is as good as one stitched with the true model, and frames the fit cannot
// use are refused with the reason.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "calibration/Calibration.h"
#include "calibration/CalibrationInternal.h"
#include "calibration/FrameLayoutDetection.h"
#include "calibration/GreyImage.h"
#include "calibration/ImageCircle.h"
#include "lens/AfnTable.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"
#include "support/ReferenceStitch.h"

namespace bisphere {
namespace {

LensParams lens(Projection projection, double fov, double cx, double cy, double radius,
                double yaw = 0, double pitch = 0, double roll = 0) {
    LensParams p;
    p.projection = projection;
    p.fovDegrees = fov;
    p.centerX = cx;
    p.centerY = cy;
    p.radius = radius;
    p.yawDegrees = yaw;
    p.pitchDegrees = pitch;
    p.rollDegrees = roll;
    return p;
}

// The scene turned about the vertical, so that a second frame shows the lenses
// other things.
Scene turned(double degreesAboutUp) {
    const double c = std::cos(radians(degreesAboutUp)), s = std::sin(radians(degreesAboutUp));
    return [c, s](const Vec3& d) {
        return detailedScene({c * d.x - s * d.z, d.y, s * d.x + c * d.z});
    };
}

// Lens B's half of the frame (the left one) with its exposure scaled.
void exposeLensB(Image& frame, double gain) {
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width / 2; ++x)
            for (int k = 0; k < 3; ++k) {
                std::uint8_t& v = frame.pixel(x, y)[k];
                v = static_cast<std::uint8_t>(std::lround(std::min(255.0, v * gain)));
            }
}

// ---------------------------------------------------------------------------

struct CameraCase {
    const char* name;
    LensParams a, b;
    double gainB;  // exposure of lens B against lens A
    int frames;    // each of the scene turned a little further
    // The overlap is too narrow to tell lens B's tilt: held at zero.
    bool tiltHeld = false;
};

class CalibrationTest : public ::testing::TestWithParam<CameraCase> {};

// 960x480 frames: half the pixels of the 1920x960 frames the tolerances are
// stated for, so the circle tolerance is half a pixel here.
constexpr int kHeight = 480;
constexpr double kCirclePixels = 0.5, kFovDegrees = 0.5, kRotationDegrees = 0.2;

void expectLens(const LensParams& fit, const LensParams& truth, const char* lensName) {
    SCOPED_TRACE(std::string("lens ") + lensName);
    EXPECT_EQ(fit.projection, truth.projection);
    EXPECT_NEAR(fit.centerX * kHeight, truth.centerX * kHeight, kCirclePixels);
    EXPECT_NEAR(fit.centerY * kHeight, truth.centerY * kHeight, kCirclePixels);
    EXPECT_NEAR(fit.radius * kHeight, truth.radius * kHeight, kCirclePixels);
    EXPECT_NEAR(fit.fovDegrees, truth.fovDegrees, kFovDegrees);
    EXPECT_NEAR(fit.yawDegrees, truth.yawDegrees, kRotationDegrees);
    EXPECT_NEAR(fit.pitchDegrees, truth.pitchDegrees, kRotationDegrees);
    EXPECT_NEAR(fit.rollDegrees, truth.rollDegrees, kRotationDegrees);
}

Image stitched(const Image& frame, const LensParams& a, const LensParams& b) {
    const auto tableA = makeAfnTable(LensModel(LensId::A, a));
    const auto tableB = makeAfnTable(LensModel(LensId::B, b));
    return test::referenceStitch(frame, decodeAfnTable(tableA.data(), tableA.size()),
                                 decodeAfnTable(tableB.data(), tableB.size()), frame.width,
                                 frame.height);
}

TEST_P(CalibrationTest, RecoversTheLensesAndStitchesAsWellAsTheTruth) {
    const CameraCase& c = GetParam();
    const LensModel truthA(LensId::A, c.a), truthB(LensId::B, c.b);
    std::vector<Image> frames;
    for (int k = 0; k < c.frames; ++k) {
        frames.push_back(synthesizeFrame(truthA, truthB, kHeight, turned(50.0 * k), 2));
        exposeLensB(frames.back(), c.gainB);
    }

    const CalibrationResult result = calibrateLenses(frames);
    ASSERT_EQ(result.status, CalibrationStatus::Ok) << result.message;
    expectLens(result.lensA, c.a, "A");
    expectLens(result.lensB, c.b, "B");
    const std::vector<std::string> held =
        c.tiltHeld ? std::vector<std::string>{"yaw", "pitch"} : std::vector<std::string>{};
    EXPECT_EQ(result.report.held, held) << result.report.whyHeld;
    EXPECT_FALSE(result.report.defaultKept) << result.report.whyDefaultKept;
    // The seam misalignment falls to a small fraction of a degree.
    EXPECT_GT(result.report.after.matched, 0);
    EXPECT_LT(result.report.after.medianDegrees, 0.1);

    // The whole panorama, seams included, against the scene itself as the
    // camera exposes it (lens B sees the back half).
    const Scene exposed = [gain = static_cast<float>(c.gainB)](const Vec3& d) {
        const Color color = detailedScene(d);
        return d.x > 0 ? Color{gain * color.r, gain * color.g, gain * color.b} : color;
    };
    const Image truth = renderPanorama(frames[0].width, kHeight, exposed, 2);
    const double psnrTrue = test::psnrAwayFromSeams(stitched(frames[0], c.a, c.b), truth, 0);
    const Image fitted = stitched(frames[0], result.lensA, result.lensB);
    const double psnrFit = test::psnrAwayFromSeams(fitted, truth, 0);
    std::printf("%s: PSNR %.2f dB with the fitted lenses, %.2f dB with the true ones\n", c.name,
                psnrFit, psnrTrue);
    EXPECT_GE(psnrFit, psnrTrue - 1.0)
        << "fitted: " << test::saveForInspection(fitted, std::string("calibrated_") + c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Camera, CalibrationTest,
    ::testing::Values(
        // Wide lenses, circles smaller than the square and off its centre,
        // lens B turned a degree or two.
        CameraCase{"equidistant_200", lens(Projection::Equidistant, 200, 0.492, 0.507, 0.470),
                   lens(Projection::Equidistant, 200, 0.506, 0.495, 0.462, 1.5, -0.8, 1.2), 1.0, 1},
        // A narrow overlap, five degrees wide.
        CameraCase{"equidistant_185", lens(Projection::Equidistant, 185, 0.503, 0.490, 0.480),
                   lens(Projection::Equidistant, 185, 0.495, 0.505, 0.475, -1.2, 1.7, -0.6), 1.0,
                   1},
        // Lenses back to back with the narrowest overlap (2.5 degrees either
        // side): nothing there may pull lens B off its axis.
        CameraCase{"equidistant_185_back_to_back",
                   lens(Projection::Equidistant, 185, 0.500, 0.500, 0.480),
                   lens(Projection::Equidistant, 185, 0.500, 0.500, 0.480), 1.0, 1, true},
        CameraCase{"equisolid_195", lens(Projection::Equisolid, 195, 0.510, 0.500, 0.465),
                   lens(Projection::Equisolid, 195, 0.490, 0.510, 0.470, 0.7, 1.1, -1.8), 1.0, 1},
        // Circles larger than the square, cut by the frame at the top and the
        // bottom and by the square's sides, as in most real cameras; lens B
        // a third darker.
        CameraCase{"cut_circles_darker_b", lens(Projection::Equidistant, 208, 0.497, 0.498, 0.525),
                   lens(Projection::Equidistant, 208, 0.502, 0.494, 0.530, 0.9, -1.4, 0.5), 0.67,
                   1},
        // Two frames, pooled.
        CameraCase{"two_frames", lens(Projection::Equidistant, 195, 0.500, 0.505, 0.480),
                   lens(Projection::Equidistant, 195, 0.497, 0.500, 0.478, -0.6, 0.4, 1.9), 1.0,
                   2}),
    [](const ::testing::TestParamInfo<CameraCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Never worse than the default lens model.

// A frame of the default camera: the fit can only move the lenses within the
// noise of the measure, and the default model is kept, whole.
TEST(CalibrationDefaultTest, KeepsTheDefaultWhenTheFitIsNotBetter) {
    const LensParams defaults;
    const std::vector<Image> frames = {synthesizeFrame(
        LensModel(LensId::A, defaults), LensModel(LensId::B, defaults), kHeight, detailedScene, 2)};
    const CalibrationResult result = calibrateLenses(frames);
    ASSERT_EQ(result.status, CalibrationStatus::Ok) << result.message;
    EXPECT_TRUE(result.report.defaultKept);
    EXPECT_NE(result.report.whyDefaultKept.find("do not align the seams better"), std::string::npos)
        << result.report.whyDefaultKept;
    for (const LensParams* p : {&result.lensA, &result.lensB}) {
        EXPECT_EQ(p->fovDegrees, defaults.fovDegrees);
        EXPECT_EQ(p->radius, defaults.radius);
        EXPECT_EQ(p->centerX, defaults.centerX);
        EXPECT_EQ(p->yawDegrees, 0);
        EXPECT_EQ(p->pitchDegrees, 0);
        EXPECT_EQ(p->rollDegrees, 0);
    }
}

// ---------------------------------------------------------------------------
// Search limits: a fit the search's limit stops is reported as such, and a
// setting given is held instead of searched.

struct LimitCase {
    const char* name;
    double maxFov;       // of the search
    bool mountingKnown;  // lens B's true mounting given
    std::vector<FittedSetting> limited;
};

class CalibrationLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(CalibrationLimitTest, ReportsTheSettingAtTheLimit) {
    const LimitCase& c = GetParam();
    // Lens B tilted up by 11 degrees, past the 10 the search reaches.
    const LensParams a = lens(Projection::Equidistant, 200, 0.5, 0.5, 0.48);
    const LensParams b = lens(Projection::Equidistant, 200, 0.5, 0.5, 0.48, 0, 11, 0);
    const std::vector<Image> frames = {synthesizeFrame(
        LensModel(LensId::A, a), LensModel(LensId::B, b), kHeight, detailedScene, 2)};
    CalibrationOptions options;
    options.maxFovDegrees = c.maxFov;
    options.mountingBKnown = c.mountingKnown;
    options.pitchB = 11;
    const CalibrationResult result = calibrateLenses(frames, options);
    ASSERT_EQ(result.status, CalibrationStatus::Ok) << result.message;
    std::vector<FittedSetting> limited;
    for (const SearchLimit& l : result.report.limits) {
        limited.push_back(l.setting);
        // At the upper limits here, or past them by the slack the search has.
        EXPECT_GE(std::abs(l.value), std::abs(l.limit) - 1.0) << fittedSettingName(l.setting);
    }
    EXPECT_EQ(limited, c.limited);
    if (c.mountingKnown) {
        expectLens(result.report.fittedB, b, "B");
        EXPECT_FALSE(result.report.defaultKept) << result.report.whyDefaultKept;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Search, CalibrationLimitTest,
    ::testing::Values(
        LimitCase{"pitch_beyond_the_search", 236, false, {FittedSetting::PitchB}},
        LimitCase{"field_of_view_beyond_the_search", 196, true, {FittedSetting::FieldOfView}},
        LimitCase{"mounting_given", 236, true, {}}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

struct VerdictCase {
    const char* name;
    calibration::SeamShifts before, after;
    const char* reason;  // part of the reason, or "" when the fit is better
};

class FitVerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(FitVerdictTest, JudgesTheFitByBothSeams) {
    const VerdictCase& c = GetParam();
    const std::string why = calibration::whyFitNotBetter(c.before, c.after);
    if (*c.reason == '\0')
        EXPECT_EQ(why, "");
    else
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
}

constexpr double kNone = std::numeric_limits<double>::infinity();  // no match

INSTANTIATE_TEST_SUITE_P(
    Seams, FitVerdictTest,
    ::testing::Values(VerdictCase{"both_seams_better",
                                  {{{2, 2, 3}, {2, 3, 3}}},
                                  {{{0.2, 0.3, 0.2}, {0.3, 0.2, 0.4}}},
                                  ""},
                      // The indoor frame users reported: worse overall.
                      VerdictCase{"worse",
                                  {{{1.2, 1.3, 1.4}, {1.2, 1.3}}},
                                  {{{2.0, 2.1, 1.9}, {2.0, 2.2}}},
                                  "do not align the seams better"},
                      VerdictCase{"equal_within_the_noise",
                                  {{{0.02, 0.03}, {0.02, 0.03}}},
                                  {{{0.01, 0.02}, {0.01, 0.02}}},
                                  "do not align the seams better"},
                      // One seam much better, the other clearly worse: not better.
                      VerdictCase{"one_seam_worse",
                                  {{{3, 3, 3, 3}, {0.5, 0.5, 0.5}}},
                                  {{{0.2, 0.2, 0.2, 0.2}, {2.5, 2.5, 2.5}}},
                                  "camera's left side worse"},
                      VerdictCase{"one_seam_slightly_worse",
                                  {{{3, 3, 3, 3}, {0.5, 0.5, 0.5}}},
                                  {{{0.2, 0.2, 0.2, 0.2}, {0.6, 0.7, 0.6}}},
                                  ""},
                      // Patches without a match count as beyond reach: matching most of
                      // those the default misses is better, losing matches is worse.
                      VerdictCase{"default_mostly_unmatched",
                                  {{{kNone, kNone, 1.0}, {kNone, 4.0}}},
                                  {{{0.5, 0.6, 0.4}, {0.5, 0.7}}},
                                  ""},
                      VerdictCase{"fit_loses_a_seam",
                                  {{{0.5, 0.6, 0.5}, {1.0, 1.1, 0.9}}},
                                  {{{0.1, 0.1, 0.1}, {kNone, kNone, 0.2}}},
                                  "camera's left side worse"},
                      VerdictCase{"neither_mostly_matched_more_matches",
                                  {{{kNone, kNone, 1.0}, {kNone, kNone}}},
                                  {{{kNone, 0.3, 0.2}, {kNone, kNone}}},
                                  ""}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The image circle on its own, at 1920x960.

struct CircleCase {
    const char* name;
    LensParams a;
    Scene scene;
    // Paints what is not scene: flare in a corner, say.
    std::function<void(Image&)> spoil;
};

class ImageCircleTest : public ::testing::TestWithParam<CircleCase> {};

Color plainScene(const Vec3& d) {
    const float t = static_cast<float>(0.5 + 0.4 * d.y);
    return {0.3f + 0.5f * t, 0.4f + 0.4f * t, 0.5f + 0.3f * t};
}

// Below the horizon the scene is almost black: the rim there hardly shows.
Color darkGroundScene(const Vec3& d) {
    return d.y < 0 ? Color{0.03f, 0.03f, 0.03f} : plainScene(d);
}

TEST_P(ImageCircleTest, FindsTheCircleWithinAPixel) {
    const CircleCase& c = GetParam();
    constexpr int kSide = 960;
    Image frame = synthesizeFrame(LensModel(LensId::A, c.a), LensModel(LensId::B, LensParams{}),
                                  kSide, c.scene, 2);
    if (c.spoil) c.spoil(frame);
    const GreyImage grey = greyOf(frame);
    ImageCircle circle;
    std::string why;
    ASSERT_TRUE(findImageCircle({&grey}, kSide, kSide, circle, why)) << why;
    EXPECT_NEAR(circle.centerX, kSide + c.a.centerX * kSide, 1.0);
    EXPECT_NEAR(circle.centerY, c.a.centerY * kSide, 1.0);
    EXPECT_NEAR(circle.radius, c.a.radius * kSide, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Lens, ImageCircleTest,
    ::testing::Values(
        CircleCase{"small_off_centre", lens(Projection::Equidistant, 190, 0.48, 0.52, 0.46),
                   plainScene, nullptr},
        CircleCase{"cut_by_frame_and_square",
                   lens(Projection::Equidistant, 200, 0.50, 0.495, 0.535), plainScene, nullptr},
        CircleCase{"dark_ground", lens(Projection::Equidistant, 190, 0.51, 0.49, 0.47),
                   darkGroundScene, nullptr},
        CircleCase{"flare_in_a_corner", lens(Projection::Equidistant, 190, 0.50, 0.50, 0.47),
                   plainScene,
                   [](Image& frame) {
                       // A bright smear over the corner of lens A's square.
                       for (int y = 0; y < 140; ++y)
                           for (int x = frame.width - 160; x < frame.width; ++x)
                               for (int k = 0; k < 3; ++k) frame.pixel(x, y)[k] = 230;
                   }}),
    [](const ::testing::TestParamInfo<CircleCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Frames in other layouts: both circles found wherever they lie, and the fit
// made in them.

struct LayoutCase {
    const char* name;
    int width, height;
    LayoutKind kind;
    // Circles as fractions of defaultLayout's squares.
    LensParams a, b;
    // Also calibrated: the fit finds the lenses as it does in 2:1 frames.
    bool fit = false;
};

class FrameLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// The true circle of a lens in the frame's pixels.
LensSquare trueCircle(const LensSquare& square, const LensParams& p) {
    return squareAround(square.left + p.centerX * square.side, square.top + p.centerY * square.side,
                        p.radius * square.side);
}

void expectCircle(const LensSquare& found, const LensSquare& truth, const char* lensName) {
    SCOPED_TRACE(std::string("lens ") + lensName);
    EXPECT_NEAR(found.centerX(), truth.centerX(), 1.0);
    EXPECT_NEAR(found.centerY(), truth.centerY(), 1.0);
    EXPECT_NEAR(found.side / 2, truth.side / 2, 1.0);
}

TEST_P(FrameLayoutTest, FindsBothCirclesWithinAPixel) {
    const LayoutCase& c = GetParam();
    const FrameLayout layout = defaultLayout(c.kind, c.width, c.height);
    FrameOptions options;
    options.samplesPerAxis = 2;
    const Image frame = synthesizeFrame(LensModel(LensId::A, c.a), LensModel(LensId::B, c.b),
                                        layout, detailedScene, options);
    const LensSquare truthA = trueCircle(layout.a, c.a), truthB = trueCircle(layout.b, c.b);

    const GreyImage grey = greyOf(frame);
    FrameLayout found;
    std::string why;
    ASSERT_TRUE(detectFrameLayout({&grey}, found, why)) << why;
    EXPECT_EQ(found.width, c.width);
    EXPECT_EQ(found.height, c.height);
    EXPECT_EQ(found.kind(), c.kind);
    expectCircle(found.a, truthA, "A");
    expectCircle(found.b, truthB, "B");
    if (!c.fit) return;

    const CalibrationResult result = calibrateLenses({frame});
    ASSERT_EQ(result.status, CalibrationStatus::Ok) << result.message;
    EXPECT_TRUE(result.report.layoutDetected);
    EXPECT_EQ(result.report.layout.kind(), c.kind);
    const FrameLayout circles = circleLayout(result.layout, result.lensA, result.lensB);
    expectCircle(circles.a, truthA, "A");
    expectCircle(circles.b, truthB, "B");
    EXPECT_NEAR(result.lensA.fovDegrees, c.a.fovDegrees, kFovDegrees);
    EXPECT_NEAR(result.lensB.yawDegrees, c.b.yawDegrees, 2 * kRotationDegrees);
    EXPECT_NEAR(result.lensB.pitchDegrees, c.b.pitchDegrees, 2 * kRotationDegrees);
    EXPECT_NEAR(result.lensB.rollDegrees, c.b.rollDegrees, 2 * kRotationDegrees);
    EXPECT_FALSE(result.report.defaultKept) << result.report.whyDefaultKept;
    EXPECT_LT(result.report.after.medianDegrees, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Layout, FrameLayoutTest,
    ::testing::Values(
        // Today's frames: the halves of a 2:1 frame.
        LayoutCase{"side_by_side_2to1", 960, 480, LayoutKind::SideBySide,
                   lens(Projection::Equidistant, 200, 0.495, 0.505, 0.470),
                   lens(Projection::Equidistant, 200, 0.505, 0.497, 0.465)},
        // 16:9 with black bars above and below two whole circles.
        LayoutCase{"side_by_side_16to9_bars", 960, 540, LayoutKind::SideBySide,
                   lens(Projection::Equidistant, 200, 0.500, 0.500, 0.490),
                   lens(Projection::Equidistant, 200, 0.500, 0.500, 0.490, 1.2, -0.7, 0.9), true},
        LayoutCase{"stacked", 480, 960, LayoutKind::Stacked,
                   lens(Projection::Equidistant, 195, 0.497, 0.503, 0.480),
                   lens(Projection::Equidistant, 195, 0.502, 0.498, 0.485, -0.8, 0.6, 1.1), true},
        // Circles wider than the frame is high, cut at the top and the bottom.
        LayoutCase{"cut_by_the_edges", 960, 400, LayoutKind::SideBySide,
                   lens(Projection::Equidistant, 200, 0.500, 0.505, 0.560),
                   lens(Projection::Equidistant, 200, 0.498, 0.495, 0.555)},
        // Lens B's circle smaller and off its square's centre.
        LayoutCase{"different_radii", 960, 540, LayoutKind::SideBySide,
                   lens(Projection::Equidistant, 200, 0.500, 0.500, 0.490),
                   lens(Projection::Equidistant, 200, 0.540, 0.460, 0.400)},
        // Odd sizes, small frames.
        LayoutCase{"odd_small_stacked", 97, 191, LayoutKind::Stacked,
                   lens(Projection::Equidistant, 190, 0.500, 0.500, 0.470),
                   lens(Projection::Equidistant, 190, 0.500, 0.500, 0.470)}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// Frames whose layout cannot be told: refused with the reason.
TEST(FrameLayoutRefusalTest, SaysWhyItCannotTell) {
    const FrameLayout layout = defaultLayout(LayoutKind::SideBySide, 960, 540);
    FrameOptions options;
    options.samplesPerAxis = 1;
    Image oneCircle =
        synthesizeFrame(LensModel(LensId::A, LensParams{}), LensModel(LensId::B, LensParams{}),
                        layout, detailedScene, options);
    for (int y = 0; y < oneCircle.height; ++y)
        for (int x = 0; x < oneCircle.width / 2; ++x)
            for (int k = 0; k < 3; ++k) oneCircle.pixel(x, y)[k] = 0;
    const struct {
        const char* name;
        Image frame;
        const char* reason;
    } cases[] = {
        {"one_circle", oneCircle, "only one image circle"},
        {"blank", Image(960, 540), "no lit picture"},
        {"a_panorama", renderPanorama(960, 540, detailedScene, 1), "no image circle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GreyImage grey = greyOf(c.frame);
        FrameLayout found;
        std::string why;
        EXPECT_FALSE(detectFrameLayout({&grey}, found, why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        // The calibration says it cannot tell the layout, and leaves it empty.
        const CalibrationResult result = calibrateLenses({c.frame});
        EXPECT_EQ(result.status, CalibrationStatus::NoImageCircle) << result.message;
        EXPECT_NE(result.message.find("cannot tell where the lenses lie"), std::string::npos)
            << result.message;
        EXPECT_EQ(result.report.layout.width, 0);
    }
}

// A layout given is where the circles are looked for, even where they could
// not be told from the frame alone.
TEST(FrameLayoutRefusalTest, AGivenLayoutIsUsed) {
    CalibrationOptions options;
    options.layout = defaultLayout(LayoutKind::Stacked, 480, 960);
    const Image frame =
        synthesizeFrame(LensModel(LensId::A, LensParams{}), LensModel(LensId::B, LensParams{}),
                        *options.layout, detailedScene, FrameOptions{});
    const CalibrationResult result = calibrateLenses({frame}, options);
    ASSERT_EQ(result.status, CalibrationStatus::Ok) << result.message;
    EXPECT_FALSE(result.report.layoutDetected);
    EXPECT_EQ(result.layout.kind(), LayoutKind::Stacked);
    EXPECT_NEAR(result.lensA.radius, 0.5, 1.0 / 480);
    EXPECT_NEAR(result.lensB.centerY, 0.5, 1.0 / 480);
}

// ---------------------------------------------------------------------------
// Frames the fit cannot use.

struct RefusalCase {
    const char* name;
    std::function<std::vector<Image>()> frames;
    CalibrationStatus status;
    const char* reason;  // part of the message
};

class CalibrationRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CalibrationRefusalTest, SaysWhy) {
    const RefusalCase& c = GetParam();
    const CalibrationResult result = calibrateLenses(c.frames());
    EXPECT_EQ(result.status, c.status) << calibrationStatusName(result.status);
    EXPECT_NE(result.message.find(c.reason), std::string::npos) << result.message;
    EXPECT_EQ(result.message.find('\n'), std::string::npos) << result.message;
}

Image defaultFrame(int height, const Scene& scene) {
    return synthesizeFrame(LensModel(LensId::A, LensParams{}), LensModel(LensId::B, LensParams{}),
                           height, scene, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CalibrationRefusalTest,
    ::testing::Values(
        RefusalCase{"no_frames", [] { return std::vector<Image>{}; }, CalibrationStatus::BadFrames,
                    "no frames"},
        // Not 2:1, and no circles to tell a layout by.
        RefusalCase{"no_layout_to_tell", [] { return std::vector<Image>{Image(600, 400)}; },
                    CalibrationStatus::NoImageCircle,
                    "cannot tell where the lenses lie in the 600x400 frame"},
        RefusalCase{"sizes_differ",
                    [] {
                        return std::vector<Image>{Image(640, 320), Image(512, 256)};
                    },
                    CalibrationStatus::BadFrames, "differ in size"},
        RefusalCase{"too_small", [] { return std::vector<Image>{Image(200, 100)}; },
                    CalibrationStatus::BadFrames, "too small"},
        RefusalCase{"black", [] { return std::vector<Image>{Image(640, 320)}; },
                    CalibrationStatus::NoImageCircle, "lens A"},
        RefusalCase{"a_panorama_not_a_dual_fisheye_frame",
                    [] { return std::vector<Image>{renderPanorama(640, 320, testScene, 1)}; },
                    CalibrationStatus::NoImageCircle, "no image circle"},
        RefusalCase{"nothing_to_align_on",
                    [] {
                        return std::vector<Image>{defaultFrame(320, [](const Vec3&) {
                            return Color{0.5f, 0.5f, 0.5f};
                        })};
                    },
                    CalibrationStatus::TooLittleTexture, "too little detail"},
        // Two cameras: each frame's circles found on their own disagree.
        RefusalCase{"circles_of_two_cameras",
                    [] {
                        LensParams smaller;
                        smaller.radius = 0.46;
                        return std::vector<Image>{
                            defaultFrame(320, detailedScene),
                            synthesizeFrame(LensModel(LensId::A, smaller),
                                            LensModel(LensId::B, smaller), 320, detailedScene, 1)};
                    },
                    CalibrationStatus::BadFrames, "the frames' image circles differ"},
        // Image circles and detail everywhere, but no scene the lenses share:
        // the fit finds some least bad setting, which no patch supports.
        RefusalCase{"no_common_scene",
                    [] { return std::vector<Image>{test::noiseDiscsFrame(320)}; },
                    CalibrationStatus::TooLittleTexture, "do not show one scene"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bisphere
