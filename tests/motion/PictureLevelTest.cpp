// The world's up from a panorama's picture: a room's verticals tell it
// within a degree however the camera was tilted (up to 30 degrees either
// way), and a picture without verticals tells nothing.
#include <gtest/gtest.h>

#include <cmath>

#include "motion/PictureLevel.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"

namespace {

using namespace bisphere;
using namespace bisphere::motion;

TEST(PictureLevel, TheRoomsVerticalsTellTheUpOfATiltedCamera) {
    const YawPitchRoll tilts[] = {
        {0, 0, 0}, {30, 0, 25}, {-60, 20, 0}, {10, -15, 30}, {120, 30, -20}};
    for (const YawPitchRoll& tilt : tilts) {
        SCOPED_TRACE(::testing::Message() << tilt.yaw << " " << tilt.pitch << " " << tilt.roll);
        // The panorama of a camera turned by `tilt`: its direction d sees
        // the room's direction tilt * d.
        const Quat camera = fromYawPitchRoll(tilt);
        const Image panorama = renderPanorama(
            1024, 512,
            [&](const Vec3& origin, const Vec3& d) { return roomScene(origin, rotate(camera, d)); },
            kRoomRigCenter, 2);
        const std::optional<PictureUp> found = upFromPicture(panorama);
        ASSERT_TRUE(found.has_value());
        const Vec3 truth = rotate(conjugate(camera), Vec3{0, 1, 0});
        EXPECT_LT(degrees(std::acos(std::min(1.0, dot(found->up, truth)))), 1.0);
        // Levelled, the true up is the panorama's.
        EXPECT_GT(rotate(levelling(found->up), truth).y, std::cos(radians(1.0)));
    }
}

TEST(PictureLevel, NoVerticalsNoAnswer) {
    // A sky of soft clouds: no straight edges at all.
    const Image sky = renderPanorama(
        1024, 512,
        [](const Vec3& d) {
            const float c =
                static_cast<float>(0.6 + 0.2 * std::sin(3 * d.x + 2 * d.z) * std::cos(4 * d.y));
            return Color{c, c, 0.9f};
        },
        1);
    EXPECT_FALSE(upFromPicture(sky).has_value());
}

}  // namespace
