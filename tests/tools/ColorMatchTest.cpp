// Exposure and colour matching across the lenses: the gains come out of the
// seam band of a frame whose lens B meters brighter and warmer, whatever else
// lies in the band; correcting the frame removes the step at the seam; in
// video the gains follow a change smoothly. The lenses' light fall-off comes
// out of the same band, or where that cannot tell it out of each lens's own
// picture, and is undone.
#include <BisphereBlender/Blender.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "lens/AfnTable.h"
#include "prepare/ColorMatch.h"
#include "scenes/SeamMeasures.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"

namespace bisphere {
namespace {

// Lens B 25 % brighter, red x1.15, blue x0.9 (in linear light); lens A as is.
const double kGainA[3] = {1, 1, 1};
const double kGainB[3] = {1.25 * 1.15, 1.25, 1.25 * 0.9};

struct Fixture {
    LensModel a{LensId::A, LensParams{}}, b{LensId::B, LensParams{}};
    std::vector<std::uint8_t> tableA = makeAfnTable(a), tableB = makeAfnTable(b);
    AfnGrid gridA = decodeAfnTable(tableA.data(), tableA.size());
    AfnGrid gridB = decodeAfnTable(tableB.data(), tableB.size());

    Image frame(int height) const { return synthesizeFrame(a, b, height, testScene, 2); }

    Image stitch(const Image& frame) const {
        std::unique_ptr<Bisphere::Blender> blender(Bisphere::Blender::create(Bisphere::ENGINE_CPU));
        Image panorama(frame.width, frame.height);
        EXPECT_EQ(blender->loadAfnTable(tableA.data(), tableA.size(), tableB.data(), tableB.size()),
                  RESULT_OK);
        EXPECT_EQ(blender->outputSize(frame.width, frame.height, Bisphere::IMAGE_COLOR_FORMAT_RGB),
                  RESULT_OK);
        EXPECT_EQ(blender->process(frame.rgb.data(), frame.width, frame.height, panorama.rgb.data(),
                                   Bisphere::IMAGE_COLOR_FORMAT_RGB),
                  RESULT_OK);
        return panorama;
    }
};

// What lens A's channel is multiplied by relative to lens B's.
void expectRatios(const LensGains& gains, double tolerance) {
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(gains.a[c] * gains.b[c], 1.0, 1e-9) << "channel " << c;
        // Matched, lens B's response times its gain equals lens A's.
        EXPECT_NEAR(kGainB[c] * gains.b[c] / (kGainA[c] * gains.a[c]), 1.0, tolerance)
            << "channel " << c;
    }
}

struct GainCase {
    const char* name;
    // Paints over part of the seam band on lens B's side of the frame.
    void (*spoil)(Image& frame, const std::vector<SeamPair>& pairs);
};

void nothing(Image&, const std::vector<SeamPair>&) {}

// A tenth of the pairs clipped white on lens B's side (as a sunlit patch seen
// by one lens only), another tenth random (something moving past).
void clipAndNoise(Image& frame, const std::vector<SeamPair>& pairs) {
    std::mt19937 random(3);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const int x = static_cast<int>(pairs[i].bx), y = static_cast<int>(pairs[i].by);
        if (x < 1 || y < 1 || x + 2 >= frame.width || y + 2 >= frame.height) continue;
        const std::size_t part = i % 20;
        if (part > 1) continue;
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx)
                for (int c = 0; c < 3; ++c)
                    frame.pixel(x + dx, y + dy)[c] =
                        part == 0 ? 255 : static_cast<std::uint8_t>(random());
    }
}

class GainEstimate : public ::testing::TestWithParam<GainCase> {};

TEST_P(GainEstimate, RecoversTheLensesRatioPerChannel) {
    const Fixture f;
    Image frame = withLensGains(f.frame(480), kGainA, kGainB);
    const auto pairs = seamPairs(f.gridA, f.gridB, frame.width, frame.height);
    GetParam().spoil(frame, pairs);
    const LensGains gains = estimateLensGains(frame, pairs);
    EXPECT_GT(gains.samples, 500);
    expectRatios(gains, 0.03);
}

INSTANTIATE_TEST_SUITE_P(ColorMatch, GainEstimate,
                         ::testing::Values(GainCase{"clean", nothing},
                                           GainCase{"clipped_and_moving", clipAndNoise}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ColorMatch, ABlackFrameLeavesTheGainsAlone) {
    const Fixture f;
    const Image black(640, 320);
    const LensGains gains = estimateLensGains(black, seamPairs(f.gridA, f.gridB, 640, 320));
    EXPECT_EQ(gains.samples, 0);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(gains.a[c] * gains.b[c], 1.0);
    Image copy = black;
    LensGainTables(gains).apply(copy);
    EXPECT_EQ(copy.rgb, black.rgb);
}

// The step across the seam falls to a quarter at most, and the panorama
// agrees better with the true scene.
TEST(ColorMatch, SeamStepFallsAndThePanoramaComesCloserToTheScene) {
    const Fixture f;
    const Image original = f.frame(480);
    const Image truth = renderPanorama(original.width, original.height, testScene, 2);
    const Image frame = withLensGains(original, kGainA, kGainB);
    Image corrected = frame;
    const LensGains gains =
        estimateLensGains(frame, seamPairs(f.gridA, f.gridB, frame.width, frame.height));
    LensGainTables(gains).apply(corrected);

    const Image before = f.stitch(frame), after = f.stitch(corrected);
    const double stepBefore = seamStep(before, truth), stepAfter = seamStep(after, truth);
    const double psnrBefore = psnrAfterGain(before, truth), psnrAfter = psnrAfterGain(after, truth);
    std::printf("seam step %.2f -> %.2f levels, PSNR %.2f -> %.2f dB\n", stepBefore, stepAfter,
                psnrBefore, psnrAfter);
    ASSERT_GT(stepBefore, 0);
    EXPECT_LE(stepAfter, stepBefore / 4);
    EXPECT_GT(psnrAfter, psnrBefore + 1.0);
}

// In video, a sudden change of one lens's exposure is followed over a few
// estimates, not in one jump, and then held.
TEST(ColorMatch, TrackerFollowsAChangeSmoothly) {
    const Fixture f;
    const Image original = f.frame(240);
    const auto pairs = seamPairs(f.gridA, f.gridB, original.width, original.height);
    LensGainTracker tracker(pairs, 2, 3.0);
    const double same[3] = {1, 1, 1};
    auto feed = [&](const double* gainB) {
        Image frame = withLensGains(original, same, gainB);
        tracker.correct(frame.rgb.data(), frame.width, frame.height);
        return tracker.gains().b[1] / tracker.gains().a[1];
    };
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(feed(same), 1.0, 0.02);
    const double brighter[3] = {1.3, 1.3, 1.3};
    std::vector<double> ratios;
    for (int i = 0; i < 30; ++i) ratios.push_back(feed(brighter));
    // The target ratio is 1 / 1.3: never overshot, reached within 2 %.
    for (std::size_t i = 1; i < ratios.size(); ++i) EXPECT_LE(ratios[i], ratios[i - 1] + 1e-9);
    EXPECT_GT(ratios[0], 0.85) << "jumped at once";
    EXPECT_NEAR(ratios.back(), 1 / 1.3, 0.02);
}

// The frame as lenses whose light falls off by 1 - k (theta/90)^4 (linear
// light) would take it, theta from each lens's own model.
Image withFalloff(const Image& frame, const Fixture& f, double k) {
    Image out = frame;
    const int side = frame.height;
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            const bool lensA = x >= side;
            const LensModel& lens = lensA ? f.a : f.b;
            const double sx = ((lensA ? x - side : x) + 0.5) / side, sy = (y + 0.5) / side;
            const double r = std::hypot(sx - lens.params().centerX, sy - lens.params().centerY);
            const double theta = lens.angleForRadius(r) * 180 / 3.14159265358979323846;
            const double v = std::max(0.2, 1 - k * std::pow(theta / 90, 4));
            std::uint8_t* p = out.pixel(x, y);
            for (int c = 0; c < 3; ++c) {
                const double lin = srgbToLinear(p[c] / 255.0) * v;
                p[c] = static_cast<std::uint8_t>(std::lround(linearToSrgb(lin) * 255));
            }
        }
    }
    return out;
}

// Fall-off of none, a mild lens, and 1 - 0.45 (theta/95)^4: k is recovered,
// the lenses' gains stay equal, and the corrected frame stitches as well as
// one that never had the fall-off.
TEST(ColorMatch, FalloffIsFittedAndUndone) {
    const Fixture f;
    const Image clean = synthesizeFrame(f.a, f.b, 480, detailedScene, 2);
    const Image truth = renderPanorama(clean.width, clean.height, detailedScene, 2);
    const double reference = psnrAfterGain(f.stitch(clean), truth);
    const auto pairs = seamPairs(f.gridA, f.gridB, clean.width, clean.height);
    const FrameRadii radii = frameRadii(f.gridA, f.gridB, clean.width, clean.height);
    for (const double k : {0.0, 0.15, 0.45 * std::pow(90.0 / 95.0, 4)}) {
        SCOPED_TRACE(k);
        Image frame = withFalloff(clean, f, k);
        const double before = psnrAfterGain(f.stitch(frame), truth);
        const LensGains gains = estimateLensGains(frame, pairs);
        EXPECT_TRUE(gains.falloffMeasured);
        EXPECT_NEAR(gains.falloff, k, 0.03);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(gains.b[c] / gains.a[c], 1.0, 0.03);
        LensGainTables(gains, radii).apply(frame);
        const double after = psnrAfterGain(f.stitch(frame), truth);
        std::printf("k %.3f: fitted %.3f, PSNR %.2f -> %.2f dB (no fall-off: %.2f)\n", k,
                    gains.falloff, before, after, reference);
        EXPECT_GT(after, reference - 1.0);
    }
}

// A room seen from lenses 3 cm apart: the band's pairs disagree (parallax),
// so the fall-off is measured on the lenses' own pictures; where there is
// none, none is found.
TEST(ColorMatch, FalloffFromTheLensesOwnPicturesWhereTheBandCannotTell) {
    const Fixture f;
    FrameOptions options;
    options.samplesPerAxis = 2;
    options.baseline = 0.03;
    options.rigCenter = kRoomRigCenter;
    Image clean = synthesizeFrame(f.a, f.b, 480, roomScene, options);
    addSensorNoise(clean, 2.0);
    const auto pairs = seamPairs(f.gridA, f.gridB, clean.width, clean.height);
    const FrameRadii radii = frameRadii(f.gridA, f.gridB, clean.width, clean.height);
    for (const double k : {0.0, 0.2, 0.45 * std::pow(90.0 / 95.0, 4)}) {
        SCOPED_TRACE(k);
        const Image frame = withFalloff(clean, f, k);
        EXPECT_FALSE(estimateLensGains(frame, pairs).falloffMeasured);
        const LensGains gains =
            estimateLensGains(frame.rgb.data(), frame.width, frame.height, pairs, {}, &radii);
        EXPECT_NEAR(gains.falloff, k, 0.04);
        EXPECT_EQ(gains.falloffFromPicture, k > 0);
    }
}

// A profile's fall-off is taken as it is, not fitted.
TEST(ColorMatch, AKnownFalloffIsNotFitted) {
    const Fixture f;
    const Image frame = f.frame(240);
    GainOptions known;
    known.fitFalloff = false;
    known.falloff = 0.3;
    const auto pairs = seamPairs(f.gridA, f.gridB, frame.width, frame.height);
    EXPECT_EQ(estimateLensGains(frame, pairs, known).falloff, 0.3);
}

}  // namespace
}  // namespace bisphere
