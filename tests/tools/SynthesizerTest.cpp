// The frame synthesizer and the built-in scene, checked against the lens model
// and, through a CPU model of the stitcher, against the lens tables.
#include <gtest/gtest.h>

#include <cmath>

#include "lens/AfnTable.h"
#include "prepare/ColorMatch.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"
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

// Fall-off darkens a uniform grey scene by V(theta) in linear light, theta
// being the angle from the mounted lens's own axis, whatever the projection.
struct FalloffCase {
    const char* name;
    LensParams lens;
    Falloff falloff;
};

class FalloffTest : public ::testing::TestWithParam<FalloffCase> {};

TEST_P(FalloffTest, UniformSceneDarkensTowardsTheRimByTheModel) {
    const FalloffCase& c = GetParam();
    const LensModel a(LensId::A, c.lens), b(LensId::B, c.lens);
    constexpr double kGrey = 0.6;
    const Scene grey = [](const Vec3&) { return Color{0.6f, 0.6f, 0.6f}; };
    FrameOptions options;
    options.samplesPerAxis = 1;  // one sample at each pixel's centre
    options.falloff = c.falloff;
    const int height = 200;
    const Image frame = synthesizeFrame(a, b, height, grey, options);
    int checked = 0;
    for (const LensModel* lens : {&a, &b}) {
        const int left = lens == &a ? height : 0;
        // Along a diagonal of the square, from the circle's centre to its rim.
        for (int step = 0; step < 100; ++step) {
            const int x = static_cast<int>(lens->params().centerX * height) + step;
            const int y = static_cast<int>(lens->params().centerY * height) + step / 2;
            const double r = std::hypot((x + 0.5) / height - lens->params().centerX,
                                        (y + 0.5) / height - lens->params().centerY);
            if (r > lens->params().radius * 0.999) break;
            const double theta = lens->angleForRadius(r);
            const double t = theta / radians(c.falloff.referenceDegrees);
            const double gain = std::max(0.0, 1.0 - c.falloff.strength * t * t * t * t);
            const double want = 255.0 * linearToSrgb(gain * srgbToLinear(kGrey));
            const std::uint8_t* p = frame.pixel(left + x, y);
            ASSERT_NEAR(p[1], want, 1.0)
                << "lens " << lensName(lens->lens()) << " at " << degrees(theta) << " degrees";
            EXPECT_EQ(p[0], p[1]);
            EXPECT_EQ(p[2], p[1]);
            ++checked;
        }
    }
    EXPECT_GT(checked, 100);
}

LensParams equisolidMisaligned() {
    LensParams p;
    p.projection = Projection::Equisolid;
    p.fovDegrees = 200;
    p.centerX = 0.48;
    p.centerY = 0.52;
    p.radius = 0.46;
    p.yawDegrees = 4;
    p.pitchDegrees = -3;
    p.rollDegrees = 20;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Lens, FalloffTest,
    ::testing::Values(FalloffCase{"none", {}, {0.0, 95.0}},
                      FalloffCase{"default_lens", {}, {0.45, 95.0}},
                      FalloffCase{"equisolid_misaligned", equisolidMisaligned(), {0.45, 95.0}},
                      // Beyond 60 degrees the gain would be negative: black.
                      FalloffCase{"strong_narrow", {}, {1.0, 60.0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SynthesizerTest, RefusesFalloffOutsideItsRange) {
    const LensModel a(LensId::A, LensParams{}), b(LensId::B, LensParams{});
    for (const Falloff f : {Falloff{-0.1, 95}, Falloff{1.5, 95}, Falloff{0.5, 0}}) {
        FrameOptions options;
        options.falloff = f;
        EXPECT_THROW(synthesizeFrame(a, b, 16, testScene, options), std::invalid_argument);
    }
}

// With both lenses at one point, the near scene gives the frame of the
// scene's colours seen from that point, fall-off or not.
TEST(RoomTest, NoBaselineIsOneViewpoint) {
    const LensModel a(LensId::A, equisolidMisaligned()), b(LensId::B, LensParams{});
    const Vec3 centre = kRoomRigCenter;
    const Scene fromCentre = [&centre](const Vec3& d) { return roomScene(centre, d); };
    for (const double falloff : {0.0, 0.45}) {
        FrameOptions options;
        options.samplesPerAxis = 2;
        options.falloff.strength = falloff;
        options.rigCenter = centre;
        const Image near = synthesizeFrame(a, b, 96, roomScene, options);
        const Image distant = synthesizeFrame(a, b, 96, fromCentre, options);
        EXPECT_EQ(near.rgb, distant.rgb) << "fall-off " << falloff;
    }
}

// The room's frame, stitched, agrees with the panorama seen from the lens
// centres away from the seams, and there only: the truth from the rig's
// centre differs everywhere near things are.
TEST(RoomTest, StitchedFrameIsTheViewFromTheLensCentres) {
    const LensModel a(LensId::A, LensParams{}), b(LensId::B, LensParams{});
    FrameOptions options;
    options.samplesPerAxis = 2;
    options.baseline = 0.06;
    options.rigCenter = kRoomRigCenter;
    const int height = 320;
    const Image frame = synthesizeFrame(a, b, height, roomScene, options);
    const AfnGrid tableA = decodeAfnTable(makeAfnTable(a).data(), kAfnTableSize);
    const AfnGrid tableB = decodeAfnTable(makeAfnTable(b).data(), kAfnTableSize);
    const Image stitched = test::referenceStitch(frame, tableA, tableB, 2 * height, height);
    const Image fromLenses = renderFromLensCentres(2 * height, height, roomScene, a, options);
    const Image fromCentre =
        renderPanorama(2 * height, height, roomScene, options.rigCenter, options.samplesPerAxis);
    const double lensPsnr = test::psnrAwayFromSeams(stitched, fromLenses, 8.0);
    const double centrePsnr = test::psnrAwayFromSeams(stitched, fromCentre, 8.0);
    RecordProperty("psnr_from_lens_centres", std::to_string(lensPsnr));
    RecordProperty("psnr_from_rig_centre", std::to_string(centrePsnr));
    EXPECT_GT(lensPsnr, 33.0);
    EXPECT_LT(centrePsnr, lensPsnr - 6.0);
}

// A soft white vertical bar on black, `radius` thick, standing at `at`.
RayScene verticalBar(Vec3 at, double radius) {
    return [at, radius](const Vec3& o, const Vec3& d) {
        const double ox = o.x - at.x, oz = o.z - at.z;
        const double along = -(ox * d.x + oz * d.z) / (d.x * d.x + d.z * d.z);
        if (along <= 0) return Color{};
        const double miss = std::hypot(ox + along * d.x, oz + along * d.z);
        const float white =
            static_cast<float>(std::clamp((1.5 * radius - miss) / radius, 0.0, 1.0));
        return Color{white, white, white};
    };
}

// Each lens sees a near bar from its own centre: lens A's lies half the
// baseline ahead of the rig along A's axis (the panorama's front, -x), lens
// B's half the baseline behind.
struct ParallaxCase {
    const char* name;
    Vec3 direction;  // from the rig's centre to the bar, horizontal
    double distance, baseline;
};

class ParallaxTest : public ::testing::TestWithParam<ParallaxCase> {};

TEST_P(ParallaxTest, NearBarIsSeenFromEachLensCentre) {
    const ParallaxCase& c = GetParam();
    const LensModel a(LensId::A, LensParams{}), b(LensId::B, LensParams{});
    const Vec3 centre{0.3, 1.2, -0.4};
    const Vec3 bar = centre + c.distance * normalized(c.direction);
    FrameOptions options;
    options.samplesPerAxis = 4;
    options.baseline = c.baseline;
    options.rigCenter = centre;
    const int height = 256;
    const Image frame = synthesizeFrame(a, b, height, verticalBar(bar, 0.01), options);
    int lensesSeeingIt = 0;
    for (const LensModel* lens : {&a, &b}) {
        const double ahead = lens == &a ? -0.5 * c.baseline : 0.5 * c.baseline;
        const Vec3 lensCentre = centre + Vec3{ahead, 0, 0};
        const double wantAzimuth = std::atan2(bar.z - lensCentre.z, bar.x - lensCentre.x);
        const double fromAxis = std::acos(
            dot(normalized({bar.x - lensCentre.x, 0, bar.z - lensCentre.z}), lens->forward()));
        if (degrees(fromAxis) > 93) continue;
        ++lensesSeeingIt;
        // The bar's brightness-weighted azimuth over the rows near the horizon.
        double sx = 0, sz = 0;
        const int left = lens == &a ? height : 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < height; ++x) {
                Vec3 d;
                if (!lens->unproject({(x + 0.5) / height, (y + 0.5) / height}, d) ||
                    std::abs(d.y) > 0.3)
                    continue;
                const double w = frame.pixel(left + x, y)[0];
                const double norm = std::hypot(d.x, d.z);
                sx += w * d.x / norm;
                sz += w * d.z / norm;
            }
        }
        ASSERT_GT(std::hypot(sx, sz), 0) << "lens " << lensName(lens->lens()) << " sees no bar";
        EXPECT_NEAR(degrees(std::atan2(sz, sx)), degrees(wantAzimuth), 0.12)
            << "lens " << lensName(lens->lens());
    }
    EXPECT_GT(lensesSeeingIt, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rig, ParallaxTest,
    ::testing::Values(
        // At the seams both lenses see it, 2 atan(0.015 / 0.8) = 2.1 degrees apart.
        ParallaxCase{"left_seam", {0, 0, 1}, 0.8, 0.03},
        ParallaxCase{"right_seam", {0, 0, -1}, 0.8, 0.03},
        ParallaxCase{"left_seam_no_baseline", {0, 0, 1}, 0.8, 0.0},
        // Well inside one lens's field, a long baseline: a shift of about 6 degrees.
        ParallaxCase{"front_left", {-1, 0, 1}, 0.5, 0.1},
        ParallaxCase{"back_right", {1, 0, -1}, 0.5, 0.1}),
    [](const auto& info) { return std::string(info.param.name); });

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
