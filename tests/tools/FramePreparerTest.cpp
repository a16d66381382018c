// The frame preparation that photos and videos share: the halves swapped,
// the lenses' colours matched in place (each photo on its own, a video's
// frames followed smoothly), and the orientation the stitcher is to apply,
// from the settings or from the frame's pose.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lens/AfnTable.h"
#include "prepare/ColorMatch.h"
#include "prepare/FramePreparer.h"
#include "scenes/SeamMeasures.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"

namespace bisphere::prepare {
namespace {

// Lens B 25 % brighter and warmer than lens A, in linear light.
const double kSame[3] = {1, 1, 1};
const double kBrighterB[3] = {1.25 * 1.15, 1.25, 1.25 * 0.9};

struct Lenses {
    LensModel a{LensId::A, LensParams{}}, b{LensId::B, LensParams{}};

    Image frame(int height) const { return synthesizeFrame(a, b, height, testScene, 2); }

    PrepareSettings settings(FrameSeries series) const {
        PrepareSettings s;
        s.tableA = makeAfnTable(a);
        s.tableB = makeAfnTable(b);
        s.series = series;
        return s;
    }
};

Prepared prepareIn(FramePreparer& preparer, Image& frame, std::int64_t index = 0,
                   std::optional<Pose> pose = std::nullopt) {
    return preparer.prepare({frame.rgb.data(), frame.width, frame.height, index, 0, pose});
}

TEST(FramePreparer, SwapsTheHalvesAndLeavesTheColoursWhenTold) {
    Image frame(8, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            for (int c = 0; c < 3; ++c)
                frame.pixel(x, y)[c] = static_cast<std::uint8_t>(100 * (x >= 4) + 10 * y + c);
    PrepareSettings settings;
    settings.swapHalves = true;
    settings.colorMatch = false;
    FramePreparer preparer(settings);
    const Image before = frame;
    EXPECT_EQ(prepareIn(preparer, frame).gains.samples, 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(frame.pixel(x, y)[c], before.pixel((x + 4) % 8, y)[c]) << x << "," << y;
}

// A photo's lenses are matched on the photo itself: the gains undo lens B's
// metering, and they are what the frame, changed in place, was multiplied by.
TEST(FramePreparer, MatchesAPhotosLensesInPlace) {
    const Lenses lenses;
    const Image metered = withLensGains(lenses.frame(240), kSame, kBrighterB);
    FramePreparer preparer(lenses.settings(FrameSeries::Stills));
    Image frame = metered;
    const std::uint8_t* const pixels = frame.rgb.data();
    const Prepared prepared = prepareIn(preparer, frame);
    EXPECT_EQ(frame.rgb.data(), pixels);
    EXPECT_GT(prepared.gains.samples, 500);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(kBrighterB[c] * prepared.gains.b[c] / prepared.gains.a[c], 1.0, 0.03)
            << "channel " << c;
    Image expected = metered;
    LensGainTables(prepared.gains).apply(expected);
    EXPECT_EQ(frame.rgb, expected.rgb);
}

// A video's gains are estimated on its first frame and every tenth after it,
// and follow a change of light smoothly: a brighter lens B from frame 1 on
// leaves the gains alone until frame 10, which moves them part of the way.
TEST(FramePreparer, FollowsAVideosGainsEveryTenthFrame) {
    const Lenses lenses;
    const Image plain = lenses.frame(240);
    FramePreparer video(lenses.settings(FrameSeries::Video));
    auto ratio = [](const Prepared& p) { return p.gains.b[1] / p.gains.a[1]; };
    Image first = plain;
    const double start = ratio(prepareIn(video, first, 0));
    EXPECT_NEAR(start, 1.0, 0.02);
    const Image brighter = withLensGains(plain, kSame, kBrighterB);
    for (int k = 1; k < 10; ++k) {
        Image frame = brighter;
        EXPECT_EQ(ratio(prepareIn(video, frame, k)), start) << "frame " << k;
    }
    Image tenth = brighter;
    const double moved = ratio(prepareIn(video, tenth, 10));
    EXPECT_LT(moved, start - 0.05);
    EXPECT_GT(moved, 1 / kBrighterB[1] + 0.05);
}

// The orientation is the settings' unless the frame is levelled with its own
// pose, whose pitch and roll then replace the settings' (the yaw stays).
TEST(FramePreparer, OrientationComesFromTheSettingsOrTheFramesPose) {
    PrepareSettings settings;
    settings.colorMatch = false;
    settings.orientation = {30, 5, -3};
    Image frame(8, 4);
    const Pose pose{10, 4};
    FramePreparer fixed(settings);
    EXPECT_EQ(prepareIn(fixed, frame, 0, pose).orientation, (Orientation{30, 5, -3}));
    settings.level = true;
    FramePreparer level(settings);
    EXPECT_EQ(prepareIn(level, frame, 0, pose).orientation, (Orientation{30, 10, 4}));
    EXPECT_EQ(prepareIn(level, frame).orientation, (Orientation{30, 5, -3}));
}

}  // namespace
}  // namespace bisphere::prepare
