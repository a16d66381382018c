// The flow seam: near things seen from two lens centres a few centimetres
// apart are joined at the seam instead of doubled, the rest of the panorama
// is left as the blend makes it, and in video the seam holds still.
#include <BisphereBlender/Blender.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

#include "lens/AfnTable.h"
#include "lens/Sphere.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"

namespace bisphere {
namespace {

// The detailed test scene painted on a sphere of `radius` metres around the
// rig, seen from a point `offset` metres along `axis` from its centre.
Scene nearSphere(double radius, Vec3 axis, double offset) {
    return [=](const Vec3& d) {
        const Vec3 o = offset * axis;
        const double od = dot(o, d);
        const double t = -od + std::sqrt(od * od - dot(o, o) + radius * radius);
        return detailedScene(normalized(o + t * d));
    };
}

struct Rig {
    LensModel a{LensId::A, LensParams{}}, b{LensId::B, LensParams{}};
    std::vector<std::uint8_t> tableA = makeAfnTable(a), tableB = makeAfnTable(b);

    // Lens A's half from its own centre, lens B's from its own, the lenses
    // `baseline` metres apart along lens A's axis.
    Image frame(int height, double radius, double baseline) const {
        const Image fromA =
            synthesizeFrame(a, b, height, nearSphere(radius, a.forward(), baseline / 2), 2);
        Image frame =
            synthesizeFrame(a, b, height, nearSphere(radius, a.forward(), -baseline / 2), 2);
        for (int y = 0; y < height; ++y)
            std::copy_n(fromA.pixel(height, y), 3 * height, frame.pixel(height, y));
        return frame;
    }

    std::unique_ptr<Bisphere::Blender> stitcher(int width, int height,
                                                Bisphere::SEAM_MODE mode) const {
        std::unique_ptr<Bisphere::Blender> s(Bisphere::Blender::create(Bisphere::ENGINE_CPU));
        EXPECT_EQ(s->loadAfnTable(tableA.data(), tableA.size(), tableB.data(), tableB.size()),
                  RESULT_OK);
        EXPECT_EQ(s->setSeamMode(mode), RESULT_OK);
        EXPECT_EQ(s->outputSize(width, height, Bisphere::IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
        return s;
    }

    Image stitch(Bisphere::Blender& s, const Image& frame) const {
        Image out(frame.width, frame.height);
        EXPECT_EQ(s.process(frame.rgb.data(), frame.width, frame.height, out.rgb.data(),
                            Bisphere::IMAGE_COLOR_FORMAT_RGB),
                  RESULT_OK);
        return out;
    }
};

// PSNR within `halfDegrees` of either seam (x = W/4 and 3W/4), and outside.
struct BandPsnr {
    double seams, rest;
};

BandPsnr bandPsnr(const Image& a, const Image& truth, double halfDegrees = 5.0) {
    double sum[2] = {0, 0};
    long count[2] = {0, 0};
    const double half = halfDegrees / 360.0 * a.width;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            const double from =
                std::min(std::abs(x + 0.5 - a.width / 4.0), std::abs(x + 0.5 - 3 * a.width / 4.0));
            const int k = from < half ? 0 : 1;
            for (int c = 0; c < 3; ++c) {
                const double d = double(a.pixel(x, y)[c]) - truth.pixel(x, y)[c];
                sum[k] += d * d;
            }
            count[k] += 3;
        }
    }
    auto psnr = [](double s, long n) { return 10 * std::log10(255.0 * 255.0 * n / s); };
    return {psnr(sum[0], count[0]), psnr(sum[1], count[1])};
}

// A room-sized sphere 0.8 m away all round, lenses 3 cm apart: the flow
// seam raises the seams' PSNR and leaves the rest as the blend has it. At
// infinity (no baseline) it changes next to nothing.
TEST(SeamFlow, JoinsNearThingsAndLeavesTheRest) {
    const Rig rig;
    constexpr int kHeight = 480;
    const Image truth = renderPanorama(2 * kHeight, kHeight, detailedScene, 2);
    for (const double baseline : {0.0, 0.03}) {
        SCOPED_TRACE(baseline);
        const Image frame = rig.frame(kHeight, 0.8, baseline);
        auto blend = rig.stitcher(frame.width, frame.height, Bisphere::SEAM_BLEND);
        auto flow = rig.stitcher(frame.width, frame.height, Bisphere::SEAM_FLOW);
        const BandPsnr b = bandPsnr(rig.stitch(*blend, frame), truth);
        const BandPsnr f = bandPsnr(rig.stitch(*flow, frame), truth);
        std::printf("baseline %.2f m: seams %.2f -> %.2f dB, rest %.2f -> %.2f dB\n", baseline,
                    b.seams, f.seams, b.rest, f.rest);
        if (baseline > 0) {
            EXPECT_GT(f.seams, b.seams + 2.0);
        } else {
            EXPECT_GT(f.seams, b.seams - 0.2);
        }
        EXPECT_NEAR(f.rest, b.rest, 0.2);
    }
}

// A still camera filmed with sensor noise: in video the flow seam changes
// from frame to frame hardly more than the blend does (the noise itself),
// instead of flickering with each frame's own measurement.
TEST(SeamFlow, AStillVideoDoesNotFlicker) {
    const Rig rig;
    constexpr int kHeight = 240;
    const Image clean = rig.frame(kHeight, 0.8, 0.03);
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::vector<Image> frames;
    for (int i = 0; i < 8; ++i) {
        Image f = clean;
        for (auto& v : f.rgb)
            v = static_cast<std::uint8_t>(std::clamp(v + noise(random), 0.0, 255.0));
        frames.push_back(std::move(f));
    }
    // Mean change between successive panoramas within 5 degrees of the seams.
    auto flicker = [&](Bisphere::SEAM_MODE mode) {
        auto s = rig.stitcher(clean.width, clean.height, mode);
        double sum = 0;
        long count = 0;
        Image last = rig.stitch(*s, frames[0]);
        const double half = 5.0 / 360.0 * clean.width;
        for (std::size_t i = 1; i < frames.size(); ++i) {
            const Image next = rig.stitch(*s, frames[i]);
            for (int y = 0; y < clean.height; ++y)
                for (int x = 0; x < clean.width; ++x) {
                    if (std::min(std::abs(x + 0.5 - clean.width / 4.0),
                                 std::abs(x + 0.5 - 3 * clean.width / 4.0)) >= half)
                        continue;
                    for (int c = 0; c < 3; ++c, ++count)
                        sum += std::abs(double(next.pixel(x, y)[c]) - last.pixel(x, y)[c]);
                }
            last = next;
        }
        return sum / count;
    };
    const double blend = flicker(Bisphere::SEAM_BLEND);
    const double video = flicker(Bisphere::SEAM_FLOW_VIDEO);
    std::printf("change between frames at the seams: blend %.3f, flow %.3f levels\n", blend, video);
    EXPECT_LT(video, 1.25 * blend);
}

}  // namespace
}  // namespace bisphere
