// Frames of every layout (circles side by side between black bars, stacked,
// clipped by the frame's edges, of different sizes) and panoramas of any
// size, stitched by the CPU engine from a known scene and compared with the
// scene's true panorama.
#include <BisphereBlender/Blender.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "lens/AfnTable.h"
#include "lens/FrameLayout.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"

namespace bisphere {
namespace {

using Bisphere::Blender;

// Mean squared error over every byte of a.rgb, read in step from b, turned into decibels against a
// peak of 255. For example, every byte off by 5 gives an MSE of 25 and 10 * log10(65025 / 25) ≈
// 34.2 dB. The 1e-10 floor keeps identical images finite, at about 148 dB.
double psnr(const Image& a, const Image& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.rgb.size(); ++i) {
        const double d = double(a.rgb[i]) - double(b.rgb[i]);
        sum += d * d;
    }
    return 10 * std::log10(255.0 * 255.0 / std::max(sum / a.rgb.size(), 1e-10));
}

// Converts a lens square into the blender's circle: the square's centre, with half its side as the
// radius.
Bisphere::LensPlacement placement(const LensSquare& square) {
    return {static_cast<float>(square.centerX()), static_cast<float>(square.centerY()),
            static_cast<float>(square.side / 2)};
}

// Two default lenses and their AFN tables, built once and shared by frame() and stitch(), so the
// frame and the stitch always use the same lenses.
struct Rig {
    LensModel a{LensId::A, LensParams{}}, b{LensId::B, LensParams{}};
    std::vector<std::uint8_t> tableA = makeAfnTable(a), tableB = makeAfnTable(b);

    Image frame(const FrameLayout& layout) const {
        FrameOptions options;
        options.samplesPerAxis = 3;
        return synthesizeFrame(a, b, layout, detailedScene, options);
    }

    // The panorama of `frame`, placed as `layout` says, at width x height.
    Image stitch(const Image& frame, const FrameLayout& layout, int width, int height) const {
        // A fresh CPU blender for each stitch, so no layout or output size is left over from an
        // earlier call. Calls go in this order: table, layout, output size, process.
        std::unique_ptr<Blender> s(Blender::create(Bisphere::ENGINE_CPU));
        EXPECT_EQ(s->loadAfnTable(tableA.data(), tableA.size(), tableB.data(), tableB.size()),
                  RESULT_OK);
        // The frame size and both circles, handed to the blender as the lens layout.
        const Bisphere::LensLayout placed{Bisphere::Vector2i(layout.width, layout.height),
                                          placement(layout.a), placement(layout.b)};
        EXPECT_EQ(s->setLensLayout(&placed), RESULT_OK);
        // The panorama's size is set apart from the frame's, so one frame can be stitched at any
        // width x height.
        EXPECT_EQ(s->outputSize(width, height, Bisphere::IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
        Image out(width, height);
        EXPECT_EQ(s->process(frame.rgb.data(), frame.width, frame.height, out.rgb.data(),
                             Bisphere::IMAGE_COLOR_FORMAT_RGB),
                  RESULT_OK);
        return out;
    }
};

FrameLayout withCircles(int width, int height, LensSquare a, LensSquare b) {
    FrameLayout layout;
    layout.width = width;
    layout.height = height;
    layout.a = a;
    layout.b = b;
    return layout;
}

struct LayoutCase {
    const char* name;
    FrameLayout layout;
};

// The reference is the plain side-by-side 2:1 frame. Every other layout must stitch to within 1 dB
// of it, measured against the same truth.
TEST(FrameLayout, EveryLayoutStitchesLikeTheSquareHalves) {
    const Rig rig;
    const int W = 512, H = 256;
    // The scene's own panorama, rendered directly, to score each stitch against.
    const Image truth = renderPanorama(W, H, detailedScene, 3);
    const FrameLayout halves = defaultLayout(LayoutKind::SideBySide, W, H);
    const double reference = psnr(rig.stitch(rig.frame(halves), halves, W, H), truth);
    // An absolute floor, so the relative checks below cannot pass against a poor reference.
    EXPECT_GT(reference, 24.0);
    const LayoutCase cases[] = {
        {"16:9 with bars", defaultLayout(LayoutKind::SideBySide, 512, 288)},
        {"16:9 odd size", defaultLayout(LayoutKind::SideBySide, 513, 289)},
        {"stacked", defaultLayout(LayoutKind::Stacked, 256, 512)},
        // Circles whose rims (beyond 90 degrees) the frame's edges cut.
        {"clipped",
         withCircles(500, 250, squareAround(122, 125, 128), squareAround(378, 125, 128))},
        {"different radii",
         withCircles(560, 300, squareAround(140, 150, 128), squareAround(410, 140, 120))},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Image frame = rig.frame(c.layout);
        // Stops the case if the synthesizer did not honour the layout's width, before a stitch is
        // scored on the wrong frame.
        ASSERT_EQ(frame.width, c.layout.width);
        // Every case is stitched at W x H so that it can be compared with the single truth.
        const double p = psnr(rig.stitch(frame, c.layout, W, H), truth);
        EXPECT_GT(p, reference - 1.0) << c.name << ": " << p << " dB against " << reference;
    }
}

TEST(FrameLayout, PanoramaOfAnySizeFromOneFrame) {
    const Rig rig;
    // A frame twice the size of the largest panorama below: downscaled ones
    // must not alias, larger ones must still be sharp where the frame is.
    const FrameLayout layout = defaultLayout(LayoutKind::SideBySide, 1024, 512);
    const Image frame = rig.frame(layout);
    // Each size has its own lowest PSNR. The 128x64 one is reduced eightfold from the frame and
    // has the lowest bound.
    for (const auto& [w, h, least] : {std::tuple{128, 64, 43.0}, std::tuple{256, 128, 45.0},
                                      std::tuple{1024, 512, 45.0}, std::tuple{1600, 800, 44.0}}) {
        SCOPED_TRACE(std::to_string(w));
        const Image truth = renderPanorama(w, h, detailedScene, 3);
        const double p = psnr(rig.stitch(frame, layout, w, h), truth);
        EXPECT_GT(p, least);
        std::printf("%dx%d: %.2f dB\n", w, h, p);
    }
    // A quarter-size panorama is as good as the full-size one averaged down
    // over 4 x 4 blocks afterwards.
    const Image full = rig.stitch(frame, layout, 1024, 512);
    Image averaged(256, 128);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 256; ++x)
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i < 4; ++i) sum += full.pixel(4 * x + i, 4 * y + j)[c];
                // Adding 8 before dividing by 16 rounds to the nearest value. For example, 2008 /
                // 16 = 125.5 becomes 2016 / 16 = 126.
                averaged.pixel(x, y)[c] = static_cast<std::uint8_t>((sum + 8) / 16);
            }
    const Image truth = renderPanorama(256, 128, detailedScene, 3);
    // Stitching straight to a quarter size may lose at most 0.5 dB against stitching full size and
    // averaging afterwards.
    EXPECT_GT(psnr(rig.stitch(frame, layout, 256, 128), truth), psnr(averaged, truth) - 0.5);
}

TEST(FrameLayout, RefusedLayoutsChangeNothing) {
    std::unique_ptr<Blender> s(Blender::create(Bisphere::ENGINE_CPU));
    // Both circles are given the same centre, placed on the frame's middle row.
    auto layout = [](int w, int h, float cx, float r) {
        return Bisphere::LensLayout{Bisphere::Vector2i(w, h), {cx, h / 2.0f, r}, {cx, h / 2.0f, r}};
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The cases are: widths 63 and 8193, a zero radius, a NaN centre, a centre at 900 in a 256
    // wide frame, and a negative radius.
    for (const Bisphere::LensLayout& bad :
         {layout(63, 64, 32, 32), layout(8193, 64, 32, 32), layout(256, 128, 64, 0),
          layout(256, 128, nan, 64), layout(256, 128, 900, 64), layout(256, 128, 64, -1)})
        EXPECT_EQ(s->setLensLayout(&bad), RESULT_INVALID_ARGUMENT);
    // Without a layout, frames and panoramas keep their one size.
    const Rig rig;
    ASSERT_EQ(
        s->loadAfnTable(rig.tableA.data(), rig.tableA.size(), rig.tableB.data(), rig.tableB.size()),
        RESULT_OK);
    ASSERT_EQ(s->outputSize(256, 128, Bisphere::IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    std::vector<unsigned char> in(455 * 256 * 3), out(256 * 128 * 3);
    // With no layout set, a 455x256 frame is refused. This also shows that none of the refused
    // layouts above was kept.
    EXPECT_EQ(s->process(in.data(), 455, 256, out.data(), Bisphere::IMAGE_COLOR_FORMAT_RGB),
              RESULT_UNSUPPORTED_SIZE);
    // With one, the frame must have the layout's size.
    const Bisphere::LensLayout good = layout(455, 256, 114, 114);
    ASSERT_EQ(s->setLensLayout(&good), RESULT_OK);
    EXPECT_EQ(s->process(in.data(), 455, 256, out.data(), Bisphere::IMAGE_COLOR_FORMAT_RGB),
              RESULT_OK);
    // Once a layout is set, a frame only one column narrower than it is refused.
    EXPECT_EQ(s->process(in.data(), 454, 256, out.data(), Bisphere::IMAGE_COLOR_FORMAT_RGB),
              RESULT_UNSUPPORTED_SIZE);
    // Passing null clears the layout, which brings back the refusal of the 455 wide frame.
    EXPECT_EQ(s->setLensLayout(nullptr), RESULT_OK);
    EXPECT_EQ(s->process(in.data(), 455, 256, out.data(), Bisphere::IMAGE_COLOR_FORMAT_RGB),
              RESULT_UNSUPPORTED_SIZE);
    EXPECT_FALSE(Blender::supportsLayoutFrame(Bisphere::ENGINE_GL, 1920, 1080));
    // The CPU engine accepts a layout frame even with odd dimensions.
    EXPECT_TRUE(Blender::supportsLayoutFrame(Bisphere::ENGINE_CPU, 1921, 1081));
}

}  // namespace
}  // namespace bisphere
