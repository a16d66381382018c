// Camera profiles: what is written reads back as the same lenses (version 1
// without a layout, version 2 with one), and every kind of bad profile is
// refused with a reason instead of giving a lens model.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "calibration/ProfileReport.h"
#include "lens/CameraProfile.h"

namespace bisphere {
namespace {

// The sample's decimals are also the text that the bad-profile cases below search for and replace
// ("203.4567", "0.5711", "-1.3612", "179.25", "\"centerX\": 0.503", "\"radius\": 0.520407").
// Changing a value here means changing its case there, or that case stops at its ASSERT_NE.
CameraProfile sampleProfile() {
    CameraProfile p;
    p.lensA.projection = Projection::Equisolid;
    p.lensA.fovDegrees = 203.4567;
    p.lensA.centerX = 0.497106;
    p.lensA.centerY = 0.501234;
    p.lensA.radius = 0.520407;
    // Lens B starts as a whole copy of lens A, so it shares A's projection, field of view, centerY
    // and radius. Only the fields set after this line differ.
    p.lensB = p.lensA;
    p.lensB.centerX = 0.503;
    p.lensB.yawDegrees = 0.5711;
    p.lensB.pitchDegrees = -1.3612;
    p.lensB.rollDegrees = 179.25;
    return p;
}

// The sample's lenses in a 1920x1080 frame, side by side between bars.
CameraProfile sampleWithLayout() {
    CameraProfile p = sampleProfile();
    // The layout's squares are 960 pixels a side in the 1920-wide frame, leaving bars of 60 rows
    // above and below. Lens A sits in the right square, so its written numbers are radius 0.520407
    // * 960 = 499.591 and centerX 960 + 0.497106 * 960 = 1437.222. Those are the texts the
    // withLayout bad cases replace, along with "\"width\": 1920".
    p.layout = defaultLayout(LayoutKind::SideBySide, 1920, 1080);
    return p;
}

// Distortion is not compared here. Angles and the field of view are held to 1e-4 degrees, and the
// circle's fractions of a half to 1e-6, which is as many digits as the written text must keep.
void expectSameLens(const LensParams& a, const LensParams& b) {
    EXPECT_EQ(a.projection, b.projection);
    EXPECT_NEAR(a.fovDegrees, b.fovDegrees, 1e-4);
    EXPECT_NEAR(a.centerX, b.centerX, 1e-6);
    EXPECT_NEAR(a.centerY, b.centerY, 1e-6);
    EXPECT_NEAR(a.radius, b.radius, 1e-6);
    EXPECT_NEAR(a.yawDegrees, b.yawDegrees, 1e-4);
    EXPECT_NEAR(a.pitchDegrees, b.pitchDegrees, 1e-4);
    EXPECT_NEAR(a.rollDegrees, b.rollDegrees, 1e-4);
}

TEST(CameraProfileTest, ReadsBackWhatItWrites) {
    CalibrationReport report;
    report.frames = 2;
    report.after.medianDegrees = 0.25;
    // A null entry calls the one-argument cameraProfileJson and &report calls the overload that
    // also writes the report, so one loop checks both.
    const CalibrationReport* const withAndWithout[] = {nullptr, &report};
    for (const CalibrationReport* with : withAndWithout) {
        const std::string json =
            with ? cameraProfileJson(sampleProfile(), *with) : cameraProfileJson(sampleProfile());
        EXPECT_NE(json.find("\"version\": 1"), std::string::npos) << json;
        // The "calibration" section must be present exactly when a report was handed in, and
        // absent otherwise.
        EXPECT_EQ(json.find("\"calibration\"") != std::string::npos, with != nullptr) << json;
        CameraProfile back;
        std::string error;
        // ASSERT rather than EXPECT, so that a failed parse does not go on to compare a
        // default-constructed profile.
        ASSERT_TRUE(parseCameraProfile(json, back, error)) << error;
        expectSameLens(back.lensA, sampleProfile().lensA);
        expectSameLens(back.lensB, sampleProfile().lensB);
    }
}

// Version 2: the circles in the frame's pixels, each lens's square the one
// around its circle; the lenses' own circles are then the inscribed ones.
TEST(CameraProfileTest, WithALayoutIsVersion2InFramePixels) {
    for (const LayoutKind kind : {LayoutKind::SideBySide, LayoutKind::Stacked}) {
        SCOPED_TRACE(layoutKindName(kind));
        CameraProfile profile = sampleProfile();
        // A portrait 1080x1920 frame, so width and height cannot be mixed up without a check below
        // catching it.
        profile.layout = defaultLayout(kind, 1080, 1920);
        // 0.25 is exact in binary, which lets the read-back value be compared with EXPECT_EQ.
        profile.falloff = 0.25;
        const std::string json = cameraProfileJson(profile);
        EXPECT_NE(json.find("\"version\": 2"), std::string::npos) << json;
        EXPECT_NE(json.find("\"width\": 1080"), std::string::npos) << json;
        EXPECT_NE(json.find(std::string("\"layout\": \"") + layoutKindName(kind) + "\""),
                  std::string::npos)
            << json;
        CameraProfile back;
        std::string error;
        ASSERT_TRUE(parseCameraProfile(json, back, error)) << error;
        // Must hold before the dereferences of back.layout below.
        ASSERT_TRUE(back.layout.has_value());
        EXPECT_EQ(back.layout->width, 1080);
        EXPECT_EQ(back.layout->height, 1920);
        EXPECT_EQ(back.layout->kind(), kind);
        EXPECT_EQ(back.falloff, profile.falloff);
        for (const LensId id : {LensId::A, LensId::B}) {
            SCOPED_TRACE(lensName(id));
            const LensParams& lens = id == LensId::A ? profile.lensA : profile.lensB;
            const LensParams& read = id == LensId::A ? back.lensA : back.lensB;
            const LensSquare& square = id == LensId::A ? profile.layout->a : profile.layout->b;
            const LensSquare& around = id == LensId::A ? back.layout->a : back.layout->b;
            // The pixel circle written for version 2 must be the lens's fractional circle mapped
            // into its square: the square's left plus the fraction times its side, and likewise
            // for top and radius, to a thousandth of a pixel.
            EXPECT_NEAR(around.centerX(), square.left + lens.centerX * square.side, 1e-3);
            EXPECT_NEAR(around.centerY(), square.top + lens.centerY * square.side, 1e-3);
            EXPECT_NEAR(around.side / 2, lens.radius * square.side, 1e-3);
            // Once the layout carries each square around its circle, the lens read back keeps its
            // field of view and mounting. Its own circle becomes the one inscribed in that square:
            // centre and radius all 0.5.
            LensParams inscribed = lens;
            inscribed.centerX = inscribed.centerY = inscribed.radius = 0.5;
            expectSameLens(read, inscribed);
        }
    }
}

// Version 3: each lens's distortion, in fractions of the halves or with a
// frame; a distortion that folds the picture is refused with its lens.
TEST(CameraProfileTest, DistortionIsVersion3WithOrWithoutAFrame) {
    // Distortion goes through both forms: circles as fractions of the halves (no layout) and
    // circles in frame pixels (with a layout).
    for (const bool withLayout : {false, true}) {
        SCOPED_TRACE(withLayout ? "with a frame" : "in halves");
        CameraProfile profile = withLayout ? sampleWithLayout() : sampleProfile();
        // Lens A's last two coefficients are zero, so a zero coefficient must also be written and
        // read back.
        profile.lensA.distortion = {-0.03, 0.004, 0, 0};
        profile.lensB.distortion = {-0.025, 0.0031, 0.0001, -0.00002};
        std::string json = cameraProfileJson(profile);
        EXPECT_NE(json.find("\"version\": 3"), std::string::npos) << json;
        CameraProfile back;
        std::string error;
        ASSERT_TRUE(parseCameraProfile(json, back, error)) << error;
        EXPECT_EQ(back.layout.has_value(), withLayout);
        for (int i = 0; i < 4; ++i) {
            // All four coefficients of both lenses must come back within 1e-7.
            EXPECT_NEAR(back.lensA.distortion[i], profile.lensA.distortion[i], 1e-7);
            EXPECT_NEAR(back.lensB.distortion[i], profile.lensB.distortion[i], 1e-7);
        }
        // The text must hold lens A's k1 written exactly as "\"k1\": -0.03". std::string::replace
        // throws std::out_of_range if find gives npos.
        const std::string k1 = "\"k1\": -0.03";
        json.replace(json.find(k1), k1.size(), "\"k1\": -0.5");
        // A k1 of -0.5 must be refused on reading, with the error naming lens A. The same `back`
        // is reused as the output.
        EXPECT_FALSE(parseCameraProfile(json, back, error));
        EXPECT_NE(error.find("lens A.distortion folds the picture"), std::string::npos) << error;
    }
    // Without distortion the older versions are written, for older readers.
    EXPECT_NE(cameraProfileJson(sampleWithLayout()).find("\"version\": 2"), std::string::npos);
}

// One malformed profile: a good profile's text with its first `from` replaced by `to`, which must
// fail to parse with `reason` somewhere in the error.
struct BadProfile {
    // Used as the gtest test name through the lambda at the end of INSTANTIATE_TEST_SUITE_P, so it
    // holds only letters, digits and underscores, and each name is different.
    const char* name;
    // Replaces `from` with `to` in a good profile's text.
    const char* from;
    const char* to;
    const char* reason;  // part of the error
    // A version 2 profile (sampleWithLayout) rather than a version 1 one.
    bool withLayout = false;
};

// Parameterised fixture with no state of its own; each case is one BadProfile from the list below.
class BadProfileTest : public ::testing::TestWithParam<BadProfile> {};

TEST_P(BadProfileTest, IsRefusedWithTheReason) {
    const BadProfile& c = GetParam();
    std::string json = cameraProfileJson(c.withLayout ? sampleWithLayout() : sampleProfile());
    // Only the first occurrence is replaced. "\"radius\": 0.520407" first appears in lens A, so
    // those cases expect "lens A", while "0.5711" and "\"centerX\": 0.503" exist only in lens B.
    const auto at = json.find(c.from);
    // Stops the case when its `from` is no longer in the written text, instead of parsing an
    // unchanged good profile.
    ASSERT_NE(at, std::string::npos) << c.from;
    json.replace(at, std::string(c.from).size(), c.to);
    // The output starts as the sample rather than as a default profile, so the check after the
    // failed parse can tell whether anything was written into it.
    CameraProfile profile = sampleProfile();
    std::string error;
    // The failing JSON is printed with the failure, so an unexpected acceptance shows what was
    // parsed.
    EXPECT_FALSE(parseCameraProfile(json, profile, error)) << json;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The profile handed in is left as it was.
    expectSameLens(profile.lensB, sampleProfile().lensB);
}

// Two cases do not reach the range checks. Doubling the comma is a syntax error reported as "not
// JSON". 1e999 overflows a double and is refused by the JSON reader as "number overflow" before
// any range test. The pitch case shows that a huge value is printed back as -1e+300. The
// withLayout cases rely on the pixel values noted at sampleWithLayout.
INSTANTIATE_TEST_SUITE_P(
    Profiles, BadProfileTest,
    ::testing::Values(
        BadProfile{"not_json", "\"version\": 1,", "\"version\": 1,,", "not JSON"},
        BadProfile{"another_format", "bisphere camera profile", "lens table",
                   "not a camera profile"},
        BadProfile{"newer_version", "\"version\": 1", "\"version\": 4", "version 4 is newer"},
        BadProfile{"version_not_a_number", "\"version\": 1", "\"version\": \"1\"", "version"},
        BadProfile{"no_lens_b", "\"B\"", "\"C\"", "no \"B\""},
        BadProfile{"unknown_projection", "\"equisolid\"", "\"fisheye\"", "unknown projection"},
        BadProfile{"field_of_view_missing", "\"fieldOfView\"", "\"fov\"", "no \"fieldOfView\""},
        // Values outside the physical ranges, each named with its range.
        BadProfile{"field_of_view_too_wide", "203.4567", "360",
                   "lens A.fieldOfView is 360; it must be at least 90 and below 360 degrees"},
        BadProfile{"field_of_view_1e_minus_300", "203.4567", "1e-300",
                   "lens A.fieldOfView is 1e-300; it must be at least 90"},
        BadProfile{"field_of_view_too_narrow", "203.4567", "89.99", "fieldOfView is 89.99"},
        BadProfile{"radius_zero", "\"radius\": 0.520407", "\"radius\": 0", "radius"},
        BadProfile{"radius_1e_minus_300", "\"radius\": 0.520407", "\"radius\": 1e-300",
                   "lens A.circle.radius is 1e-300; it must be above 0.05 and at most 2"},
        BadProfile{"radius_at_the_floor", "\"radius\": 0.520407", "\"radius\": 0.05",
                   "circle.radius is 0.05"},
        BadProfile{"radius_past_two_sides", "\"radius\": 0.520407", "\"radius\": 2.001",
                   "circle.radius is 2.001"},
        BadProfile{"centre_far_outside", "\"centerX\": 0.503", "\"centerX\": -1.01",
                   "lens B.circle.centerX is -1.01; it must be from -1 to 2"},
        BadProfile{"yaw_past_a_turn", "0.5711", "360.5",
                   "lens B.mounting.yaw is 360.5; it must be from -360 to 360 degrees"},
        BadProfile{"pitch_huge", "-1.3612", "-1e300", "lens B.mounting.pitch is -1e+300"},
        BadProfile{"roll_infinite", "179.25", "1e999", "not JSON: number overflow"},
        BadProfile{"centre_a_string", "\"centerX\": 0.497106", "\"centerX\": \"middle\"",
                   "centerX is not a number"},
        BadProfile{"mounting_not_an_object", "\"mounting\": {", "\"mounting\": 0, \"was\": {",
                   "mounting is not an object"},
        // Version 2: the frame and the circles in its pixels.
        BadProfile{"version_2_without_a_frame", "\"frame\"", "\"size\"", "no \"frame\"", true},
        BadProfile{"frame_width_zero", "\"width\": 1920", "\"width\": 0", "frame.width", true},
        BadProfile{"unknown_layout", "\"side-by-side\"", "\"diagonal\"", "layout", true},
        BadProfile{"layout_says_stacked", "\"side-by-side\"", "\"stacked\"",
                   "circles lie side by side", true},
        BadProfile{"circle_radius_under_4_pixels", "\"radius\": 499.591", "\"radius\": 3.9",
                   "lens A.circle.radius is 3.9", true},
        BadProfile{"circle_far_off_the_frame", "\"centerX\": 1437.222", "\"centerX\": 4000",
                   "more than a frame outside", true}),
    [](const ::testing::TestParamInfo<BadProfile>& info) { return std::string(info.param.name); });

// The ends of each range are read.
TEST(CameraProfileTest, SettingsAtTheEndsOfTheirRangesAreRead) {
    // Every value sits on an inclusive end of its range: field of view 90, radius 2, centre -1 and
    // 2, yaw -360, roll 360. Lens B's radius 0.050001 is just above the exclusive floor of 0.05,
    // which the radius_at_the_floor case shows is refused.
    CameraProfile edges = sampleProfile();
    edges.lensA.fovDegrees = edges.lensB.fovDegrees = 90;
    edges.lensA.radius = 2;
    edges.lensA.centerX = -1;
    edges.lensA.centerY = 2;
    edges.lensB.radius = 0.050001;
    edges.lensB.yawDegrees = -360;
    edges.lensB.rollDegrees = 360;
    CameraProfile back;
    std::string error;
    // The check goes through the written text, so the ends must also survive formatting: 0.050001
    // must come back within expectSameLens's 1e-6.
    ASSERT_TRUE(parseCameraProfile(cameraProfileJson(edges), back, error)) << error;
    expectSameLens(back.lensA, edges.lensA);
    expectSameLens(back.lensB, edges.lensB);
}

// JSON is read 64 arrays and objects deep and no deeper, in members readers
// ignore too: arrays nested in an extra member of the profile's object, so
// that 63 of them make 64 levels.
TEST(CameraProfileTest, NestingDeeperThan64IsRefused) {
    // The profile's own object is one level, so 63 arrays make 64 levels (accepted) and 64 arrays
    // make 65 (refused).
    for (const int arrays : {63, 64}) {
        std::string json = cameraProfileJson(sampleProfile());
        // 12 is the length of "\"version\": 1". The replacement writes the version back and puts
        // the "deep" member after it, inside the top object.
        json.replace(
            json.find("\"version\": 1"), 12,
            "\"version\": 1, \"deep\": " + std::string(arrays, '[') + std::string(arrays, ']'));
        CameraProfile profile;
        std::string error;
        if (arrays == 63) {
            EXPECT_TRUE(parseCameraProfile(json, profile, error)) << error;
        } else {
            EXPECT_FALSE(parseCameraProfile(json, profile, error));
            // The whole error must be exactly this message; unlike the bad-profile cases, a
            // substring is not enough.
            EXPECT_EQ(error, "JSON nested more than 64 deep");
        }
    }
}

TEST(CameraProfileTest, LoadingNamesTheFile) {
    CameraProfile profile;
    std::string error;
    // A path that cannot be opened must fail, with the path named in the error.
    EXPECT_FALSE(loadCameraProfile("/nonexistent/camera.json", profile, error));
    EXPECT_NE(error.find("/nonexistent/camera.json"), std::string::npos) << error;

    const std::string path = ::testing::TempDir() + "camera-profile-test.json";
    // The temporary ofstream is destroyed at the end of the statement, which flushes and closes
    // the file before loadCameraProfile reads it.
    std::ofstream(path) << "{\"format\": \"bisphere camera profile\", \"version\": 1}";
    EXPECT_FALSE(loadCameraProfile(path, profile, error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    // A profile with a good format and version but no lenses must name both the file and the
    // missing member.
    EXPECT_NE(error.find("no \"lenses\""), std::string::npos) << error;

    // ofstream truncates by default, so this replaces the short profile in the same file rather
    // than appending to it.
    std::ofstream(path) << cameraProfileJson(sampleProfile());
    ASSERT_TRUE(loadCameraProfile(path, profile, error)) << error;
    expectSameLens(profile.lensB, sampleProfile().lensB);
    // Reached only when the ASSERT above passes; otherwise the file stays in the temporary folder.
    std::remove(path.c_str());
}

}  // namespace
}  // namespace bisphere
