/*
 * Drives the GL blender end to end: each test gets a fresh Blender from Blender::create and
 * reaches its textures, framebuffer, programs and lens meshes by casting it to BisphereBlender.
 * The first group pins the result codes and the order of calls: setImageDirection only while a
 * lens lacks a mesh, loadAfnTable for both lenses, outputSize with 1280 x 640 or 1920 x 960, then
 * process with a frame of that same size. The pixel tests compare the output with modelSample, a
 * CPU model of the tilt and lens lookup, and with a mirrored frame. The last group checks the GL
 * state a frame leaves behind, and that destroyed blenders release their GL objects and memory.
 */
#include <BisphereBlender/Blender.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "AfnFixtures.h"
#include "gl/BisphereBlender.h"
#include "GLTestContext.h"
#include "Sanitizers.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Bisphere::IMAGE_COLOR_FORMAT_ARGB;
using Bisphere::IMAGE_COLOR_FORMAT_RGB;

constexpr double kPi = 3.14159265358979323846;

// Runs GLTest::SetUp before creating the blender, so whatever GL setup it does exists first;
// TearDown destroys the blender.
class StitcherGL : public GLTest {
  protected:
    void SetUp() override {
        GLTest::SetUp();
        blender.reset(Bisphere::Blender::create());
        ASSERT_NE(blender, nullptr);
    }
    void TearDown() override { blender.reset(); }

    // Assumes Blender::create hands back a BisphereBlender; gives the tests its textures, programs
    // and lens meshes.
    BisphereBlender& impl() { return static_cast<BisphereBlender&>(*blender); }
    // Loads the same identity table for lens A and lens B.
    RESULT_CODE loadIdentityTables() {
        return blender->loadAfnTable(table.data(), table.size(), table.data(), table.size());
    }

    const Bytes table = afn::identityTable();
    BlenderPtr blender;
};

// ---- codes and their order

TEST_F(StitcherGL, OutputSizeAcceptsOnlyTheTwoSizes) {
    ASSERT_EQ(loadIdentityTables(), RESULT_OK);
    // Swapped sides, a 16:9 size, zero, negative and tiny sizes must all be refused.
    const int bad[][2] = {{960, 1920}, {1280, 960}, {1920, 1080}, {0, 0}, {-1920, -960}, {1, 1}};
    for (const auto& size : bad) {
        EXPECT_EQ(blender->outputSize(size[0], size[1], IMAGE_COLOR_FORMAT_RGB),
                  RESULT_UNSUPPORTED_SIZE);
        // A refused size leaves the output texture at width 1, so the target is not resized.
        EXPECT_EQ(impl().outputTexture().size().x, 1);
    }
    // Each accepted size reaches the targets; the checks spread over the render A, input, stitch
    // and output textures.
    EXPECT_EQ(blender->outputSize(1280, 640, IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    EXPECT_EQ(impl().renderTextureA().size().x, 1280);
    EXPECT_EQ(impl().inputTexture().size().y, 640);
    EXPECT_EQ(blender->outputSize(1920, 960, IMAGE_COLOR_FORMAT_ARGB), RESULT_OK);
    EXPECT_EQ(impl().stitchTexture().size().x, 1920);
    EXPECT_EQ(impl().outputTexture().size().y, 960);
}

TEST_F(StitcherGL, ProcessChecksRunInOrder) {
    Bytes frame(1920 * 960 * 4, 0);
    unsigned char* p = frame.data();
    // Bad size before null pointers; null pointers and a missing output size answer 10.
    EXPECT_EQ(blender->process(nullptr, 1920, 640, nullptr, IMAGE_COLOR_FORMAT_RGB),
              RESULT_UNSUPPORTED_SIZE);
    EXPECT_EQ(blender->process(p, 1920, 960, nullptr, IMAGE_COLOR_FORMAT_RGB),
              RESULT_PROCESS_ERROR);
    EXPECT_EQ(blender->process(nullptr, 1920, 960, p, IMAGE_COLOR_FORMAT_RGB),
              RESULT_PROCESS_ERROR);
    // One buffer may serve as input and output; this error comes only from outputSize not having
    // been called yet.
    EXPECT_EQ(blender->process(p, 1920, 960, p, IMAGE_COLOR_FORMAT_RGB), RESULT_PROCESS_ERROR);

    // outputSize before the tables resizes the targets but its trial frame fails.
    EXPECT_EQ(blender->outputSize(1920, 960, IMAGE_COLOR_FORMAT_RGB), RESULT_PROCESS_ERROR);
    EXPECT_EQ(impl().outputTexture().size().x, 1920);
    // Filled with 0xAB so the check below can show that a failing process writes nothing.
    Bytes out(frame.size(), 0xAB);
    EXPECT_EQ(blender->process(p, 1920, 960, out.data(), IMAGE_COLOR_FORMAT_RGB),
              RESULT_PROCESS_ERROR);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](unsigned char c) { return c == 0xAB; }));

    ASSERT_EQ(loadIdentityTables(), RESULT_OK);
    // Once the tables load the same call succeeds, while a 640-row frame no longer matches the
    // 960-row output and is refused.
    EXPECT_EQ(blender->process(p, 1920, 960, out.data(), IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    EXPECT_EQ(blender->process(p, 1920, 640, out.data(), IMAGE_COLOR_FORMAT_RGB),
              RESULT_UNSUPPORTED_SIZE);
}

TEST_F(StitcherGL, FrameOfAnotherSizeThanTheOutputIsRefusedUntouched) {
    ASSERT_EQ(loadIdentityTables(), RESULT_OK);
    ASSERT_EQ(blender->outputSize(1280, 640, IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    // A 1280x640 buffer: a 1920x960 frame's read-back would overrun it.
    Bytes small(1280 * 640 * 3, 0x11);
    Bytes big(1920 * 960 * 3, 0x22);
    EXPECT_EQ(blender->process(big.data(), 1920, 960, small.data(), IMAGE_COLOR_FORMAT_RGB),
              RESULT_UNSUPPORTED_SIZE);
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](unsigned char c) { return c == 0x11; }));
    // The refused frame also leaves the input texture at the output's width.
    EXPECT_EQ(impl().inputTexture().size().x, 1280);
}

TEST_F(StitcherGL, OneBadTableAnswers8AndTheOtherLensStillLoads) {
    // Only lens A's copy has byte 0 spoiled.
    Bytes bad = table;
    bad[0] = 0;
    EXPECT_EQ(blender->loadAfnTable(bad.data(), bad.size(), table.data(), table.size()),
              RESULT_AFN_TABLE_ERROR);
    EXPECT_TRUE(impl().cameraA().index().empty());
    // Lens B still builds its mesh, with the 28560 indices the 169 x 85 grid gives in the lens
    // mesh tests.
    EXPECT_EQ(impl().cameraB().index().size(), 28560u);
    // Lens A has no mesh, so the direction can still change and frames fail.
    EXPECT_EQ(blender->setImageDirection(Bisphere::IMAGE_DIRECTION_VFLIP), RESULT_OK);
    EXPECT_EQ(blender->outputSize(1280, 640, IMAGE_COLOR_FORMAT_RGB), RESULT_PROCESS_ERROR);
    // A null lens A table and a 100-byte lens B table are each refused.
    EXPECT_EQ(blender->loadAfnTable(nullptr, 114928, table.data(), table.size()),
              RESULT_AFN_TABLE_ERROR);
    EXPECT_EQ(blender->loadAfnTable(table.data(), table.size(), table.data(), 100),
              RESULT_AFN_TABLE_ERROR);
}

TEST_F(StitcherGL, DirectionLocksOnceBothMeshesExist) {
    EXPECT_EQ(blender->setImageDirection(Bisphere::IMAGE_DIRECTION_VFLIP), RESULT_OK);
    // Before the tables load, even the value 2 is accepted and stored unchanged.
    EXPECT_EQ(blender->setImageDirection(static_cast<Bisphere::IMAGE_DIRECTION>(2)), RESULT_OK);
    EXPECT_EQ(impl().imageDirection(), 2);
    EXPECT_EQ(blender->setImageDirection(Bisphere::IMAGE_DIRECTION_NORMAL), RESULT_OK);
    ASSERT_EQ(loadIdentityTables(), RESULT_OK);
    // After loading, every value, even the current 0 and also -1, is refused and the stored
    // direction stays 0.
    for (int direction : {0, 1, 2, -1}) {
        EXPECT_EQ(blender->setImageDirection(static_cast<Bisphere::IMAGE_DIRECTION>(direction)),
                  RESULT_DIRECTION_LOCKED);
    }
    EXPECT_EQ(impl().imageDirection(), 0);
}

// ---- pixels

TEST_F(StitcherGL, ArgbBytesRotateInAndOutWithOpaqueAlpha) {
    ASSERT_EQ(loadIdentityTables(), RESULT_OK);
    ASSERT_EQ(blender->outputSize(1280, 640, IMAGE_COLOR_FORMAT_ARGB), RESULT_OK);
    // Every pixel holds 10, 20, 30, 40; the identity tables give these same bytes back, but byte 0
    // must come back as 255 while bytes 1 to 3 round-trip.
    Bytes frame(1280 * 640 * 4);
    for (size_t i = 0; i < frame.size(); i += 4) {
        frame[i] = 10, frame[i + 1] = 20, frame[i + 2] = 30, frame[i + 3] = 40;
    }
    // The same buffer serves as input and output.
    ASSERT_EQ(blender->process(frame.data(), 1280, 640, frame.data(), IMAGE_COLOR_FORMAT_ARGB),
              RESULT_OK);
    for (size_t i = 0; i < frame.size(); i += 4 * 997) {
        ASSERT_EQ(frame[i], 255) << "pixel " << i / 4;
        ASSERT_EQ(frame[i + 1], 20);
        ASSERT_EQ(frame[i + 2], 30);
        ASSERT_EQ(frame[i + 3], 40);
    }
}

// Where the pipeline samples the frame for output pixel (u, v), with the
// identity tables: lens A's square (right half) or lens B's (left half) is
// stretched over the intermediate image, whose point (ui, vi) is the direction
// at latitude pi (0.5 - vi) and longitude 2 pi ui after the tilt.
struct Sample {
    // True when vi < 0.5, the upper half of the intermediate image, which this model gives to lens
    // A.
    bool lensA;
    double fx, fy;  // in the lens square, 0 to 1
    // Also copied into fx and fy, since each lens square is stretched over the whole intermediate
    // image.
    double ui, vi;
};

// Turns (u, v) into a unit direction d with y up, tilts it to p = (d.y, -d.x, d.z), and reads back
// the latitude and a longitude wrapped into 0..1. At the centre, u = v = 0.5, d = (-1, 0, 0) and p
// = (0, 1, 0), so vi = 0 and lens A; at u = 0, d = (1, 0, 0) gives vi = 1 and lens B.
Sample modelSample(double u, double v) {
    const double lat0 = kPi / 2 - kPi * v, lon0 = 2 * kPi * u;
    const double d[3] = {std::cos(lat0) * std::cos(lon0), std::sin(lat0),
                         std::cos(lat0) * std::sin(lon0)};
    const double p[3] = {d[1], -d[0], d[2]};
    // Clamped so that rounding just past 1 cannot make asin return NaN.
    const double lat = std::asin(std::max(-1.0, std::min(1.0, p[1])));
    double ui = std::atan2(p[2], p[0]) / (2 * kPi);
    // Wraps atan2's -0.5 to 0.5 range into 0 to 1.
    ui -= std::floor(ui);
    const double vi = 0.5 - lat / kPi;
    return Sample{vi < 0.5, ui, vi, ui, vi};
}

// A smooth frame: red grows across each lens square, green down it, blue tells the lens.
Bytes gradientFrame(int w, int h) {
    // Three bytes per pixel. With w = 1280 and half = 640, x = 639 gets red 255, and x = 640
    // starts again at red 0 with blue 255, marking lens A's half.
    Bytes f(static_cast<size_t>(w) * h * 3);
    const int half = w / 2;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int lx = x % half;
            unsigned char* px = &f[(static_cast<size_t>(y) * w + x) * 3];
            px[0] = static_cast<unsigned char>(std::lround(255.0 * lx / (half - 1)));
            px[1] = static_cast<unsigned char>(std::lround(255.0 * y / (h - 1)));
            px[2] = x >= half ? 255 : 0;
        }
    }
    return f;
}

TEST_F(StitcherGL, PanoramaFollowsTheGeometry) {
    const int w = 1280, h = 640;
    ASSERT_EQ(loadIdentityTables(), RESULT_OK);
    ASSERT_EQ(blender->outputSize(w, h, IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    const Bytes frame = gradientFrame(w, h);
    Bytes out(frame.size());
    ASSERT_EQ(blender->process(frame.data(), w, h, out.data(), IMAGE_COLOR_FORMAT_RGB), RESULT_OK);

    // worst is reported only on failure; close counts samples within 4 of the model in every
    // channel.
    int compared = 0, close = 0, worst = 0;
    for (int y = 0; y < h; y += 3) {
        for (int x = 0; x < w; x += 3) {
            const Sample s = modelSample((x + 0.5) / w, (y + 0.5) / h);
            // Leave out the seam band, the wrap of the intermediate image and its poles.
            if (std::fabs(s.vi - 0.5) < 0.02 || s.ui < 0.01 || s.ui > 0.99 || s.vi < 0.02 ||
                s.vi > 0.98) {
                continue;
            }
            const unsigned char* px = &out[(static_cast<size_t>(y) * w + x) * 3];
            // The frame's red and green run 0 to 255 across and down a lens square, so the
            // expected values are fx and fy scaled to 255.
            const int er = static_cast<int>(std::lround(255.0 * s.fx));
            const int eg = static_cast<int>(std::lround(255.0 * s.fy));
            const int eb = s.lensA ? 255 : 0;
            const int diff =
                std::max({std::abs(px[0] - er), std::abs(px[1] - eg), std::abs(px[2] - eb)});
            worst = std::max(worst, diff);
            ++compared;
            if (diff <= 4) ++close;
        }
    }
    ASSERT_GT(compared, 10000);
    EXPECT_GE(close, compared * 99 / 100) << "worst difference " << worst;

    auto pixel = [&](int x, int y) { return &out[(static_cast<size_t>(y) * w + x) * 3]; };
    // Lens A at the centre, lens B at the left and right edges.
    EXPECT_EQ(pixel(w / 2, h / 2)[2], 255);
    EXPECT_EQ(pixel(0, h / 2)[2], 0);
    EXPECT_EQ(pixel(w - 1, h / 2)[2], 0);
    // Row order: the first rows hold the upper hemisphere. Near the top, left of
    // the centre, the pipeline samples lens A's square near its left edge; near
    // the bottom, near its middle column. Mirrored rows would swap the two.
    const Sample top = modelSample(0.45, 0.1), bottom = modelSample(0.45, 0.9);
    // modelSample(0.45, 0.1) gives ui ≈ 0.016 and modelSample(0.45, 0.9) gives ui ≈ 0.484, both
    // with vi ≈ 0.405 in lens A, so these asserts hold before the output is read.
    ASSERT_TRUE(top.lensA && bottom.lensA);
    ASSERT_LT(top.fx, 0.05);
    ASSERT_GT(bottom.fx, 0.45);
    EXPECT_NEAR(pixel(static_cast<int>(0.45 * w), h / 10)[0], 255 * top.fx, 4);
    EXPECT_NEAR(pixel(static_cast<int>(0.45 * w), 9 * h / 10)[0], 255 * bottom.fx, 4);
    // The seam on the quarter meridians: half lens A, half lens B.
    for (int y : {h / 4, h / 2, 3 * h / 4}) {
        // u = 0.25 on the middle row gives d = (0, 0, 1), p = (0, 0, 1) and vi = 0.5, on the seam;
        // the blue of the two pixels beside it should average about 128.
        const int b = (pixel(w / 4 - 1, y)[2] + pixel(w / 4, y)[2]) / 2;
        EXPECT_NEAR(b, 128, 26) << "row " << y;
    }
}

TEST_F(StitcherGL, VerticalFlipMirrorsTheOutput) {
    const int w = 1280, h = 640;
    const Bytes frame = gradientFrame(w, h);
    Bytes mirroredFrame(frame.size());
    const size_t row = static_cast<size_t>(w) * 3;
    // Row y of mirroredFrame is row h - 1 - y of frame.
    for (int y = 0; y < h; ++y) {
        std::memcpy(&mirroredFrame[y * row], &frame[(h - 1 - y) * row], row);
    }
    ASSERT_EQ(loadIdentityTables(), RESULT_OK);
    ASSERT_EQ(blender->outputSize(w, h, IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    Bytes upright(frame.size());
    ASSERT_EQ(blender->process(frame.data(), w, h, upright.data(), IMAGE_COLOR_FORMAT_RGB),
              RESULT_OK);

    BlenderPtr flipped(Bisphere::Blender::create());
    // Set before loadAfnTable, because the direction locks once both meshes exist.
    ASSERT_EQ(flipped->setImageDirection(Bisphere::IMAGE_DIRECTION_VFLIP), RESULT_OK);
    ASSERT_EQ(flipped->loadAfnTable(table.data(), table.size(), table.data(), table.size()),
              RESULT_OK);
    ASSERT_EQ(flipped->outputSize(w, h, IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    Bytes out(frame.size());
    ASSERT_EQ(flipped->process(mirroredFrame.data(), w, h, out.data(), IMAGE_COLOR_FORMAT_RGB),
              RESULT_OK);
    size_t close = 0;
    for (int y = 0; y < h; ++y) {
        for (size_t i = 0; i < row; ++i) {
            // Flipped output row y is compared with upright row h - 1 - y, byte by byte, within 2.
            if (std::abs(out[y * row + i] - upright[(h - 1 - y) * row + i]) <= 2) ++close;
        }
    }
    EXPECT_GE(close, upright.size() * 995 / 1000);
}

TEST_F(StitcherGL, ProcessLeavesItsFramebufferProgramAndViewport) {
    ASSERT_EQ(loadIdentityTables(), RESULT_OK);
    ASSERT_EQ(blender->outputSize(1280, 640, IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    // outputSize has already run a frame; these read what that frame left bound.
    GLint framebuffer = 0, program = 0, attached = 0, viewport[4] = {};
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_VIEWPORT, viewport);
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                          GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &attached);
    // The blender's framebuffer, tilt program and output texture stay bound, and the viewport
    // keeps the output size.
    EXPECT_EQ(static_cast<GLuint>(framebuffer), impl().frameBuffer().id());
    EXPECT_EQ(static_cast<GLuint>(program), impl().tiltProgram().id());
    EXPECT_EQ(static_cast<GLuint>(attached), impl().outputTexture().id());
    EXPECT_EQ(viewport[2], 1280);
    EXPECT_EQ(viewport[3], 640);
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
}

// ---- lifetime

TEST_F(StitcherGL, DeletingReleasesTheProgramItLeftCurrent) {
    ASSERT_EQ(loadIdentityTables(), RESULT_OK);
    ASSERT_EQ(blender->outputSize(1280, 640, IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    const GLuint program = impl().tiltProgram().id();
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    ASSERT_EQ(static_cast<GLuint>(current), program);
    // Destroying the blender must unbind the program it left current and delete it.
    blender.reset();
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(current, 0);
    EXPECT_FALSE(glIsProgram(program));
}

size_t residentKilobytes() {
    // Reads the second field of /proc/self/statm, the resident pages; the factor 4 turns pages
    // into kilobytes for 4096-byte pages, and a missing or unreadable file gives 0.
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<size_t>(resident) * 4;
}

TEST_F(StitcherGL, HundredCyclesLeaveNoGLObjectOrMemoryBehind) {
    // Drops the fixture's blender so none of its GL objects survive into the name scan.
    blender.reset();
    Bytes frame(1280 * 640 * 3, 77);
    // One full lifetime: create, load both tables, set the size, process a frame in place, then
    // destroy at the end of the lambda.
    auto cycle = [&]() {
        BlenderPtr b(Bisphere::Blender::create());
        ASSERT_EQ(b->loadAfnTable(table.data(), table.size(), table.data(), table.size()),
                  RESULT_OK);
        ASSERT_EQ(b->outputSize(1280, 640, IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
        ASSERT_EQ(b->process(frame.data(), 1280, 640, frame.data(), IMAGE_COLOR_FORMAT_RGB),
                  RESULT_OK);
    };
    // Resident memory moves up and down between lifetimes (allocator, driver
    // threads); growth is judged against the highest point of a warm-up.
    size_t before = 0;
    for (int i = 0; i < 10; ++i) {
        cycle();
        before = std::max(before, residentKilobytes());
    }
    for (int i = 0; i < 100; ++i) cycle();
    const size_t after = residentKilobytes();
    // Once every blender is gone, names 1 to 511 must name no texture, framebuffer, program,
    // shader, buffer or vertex array.
    for (GLuint name = 1; name < 512; ++name) {
        ASSERT_FALSE(glIsTexture(name)) << name;
        ASSERT_FALSE(glIsFramebuffer(name)) << name;
        ASSERT_FALSE(glIsProgram(name)) << name;
        ASSERT_FALSE(glIsShader(name)) << name;
        ASSERT_FALSE(glIsBuffer(name)) << name;
        ASSERT_FALSE(glIsVertexArray(name)) << name;
    }
    if (!kAddressSanitizer) {
        // 16 * 1024 kB allows 16 MiB of growth above the warm-up peak.
        EXPECT_LT(after, before + 16 * 1024) << "resident memory grew from " << before << " kB";
    }
}

}  // namespace
