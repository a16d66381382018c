#include <GLTK/GLTKConsole.h>
#include <GLTK/GLTKDrawable.h>
#include <GLTK/GLTKProgram.h>
#include <GLTK/GLTKRenderBuffer.h>
#include <GLTK/GLTKSync.h>
#include <GLTK/GLTKwchar.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <vector>

#include "AfnFixtures.h"
#include "CameraAfnDraw.h"
#include "GLTestContext.h"
#include "core/LensMesh.h"
#include "gl/ShaderSources.h"

namespace {

using Pixels = std::vector<unsigned char>;

void bindPositionAndTexcoord(GLTK::Program::AttributeBinder& b) {
    b.bind("position", 0);
    b.bind("texcoord", 1);
}

void loadSimple(GLTK::Program& program) {
    program.loadShaders(Bisphere::shaders::common_vert, Bisphere::shaders::simple_frag,
                        bindPositionAndTexcoord,
                        [](GLTK::Program::UniformBinder& b) { b.bind("texture"); });
}

GLTK::Texture rgbaTexture(GLenum unit, int w, int h, const void* pixels = nullptr) {
    return GLTK::Texture(unit, GLTK::Vector2i(w, h), pixels, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST,
                         GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE);
}

Pixels readRgba(int w, int h) {
    Pixels out(static_cast<size_t>(w * h * 4));
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    return out;
}

GLint currentProgram() {
    GLint id = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &id);
    return id;
}

// ---- console and wide text

TEST(Console, MessageAfterNarrowOutputStaysInOrder) {
    const std::string printed = captureStdout([] {
        std::printf("narrow before\n");
        GLTK::Console::out(L"Failed to make complete framebuffer object for %ls: %x\n",
                           L"_stitchTexture", 0x8CD6u);
        std::printf("narrow after\n");
    });
    EXPECT_EQ(printed,
              "narrow before\nFailed to make complete framebuffer object for _stitchTexture: "
              "8cd6\nnarrow after\n");
}

TEST(WideText, CutsLongLogsAt2048Characters) {
    EXPECT_EQ(std::wcslen(GLTK::wchar::mbs2wcs(std::string(3000, 'x')).c_str()), 2048u);
    const std::wstring shortText = GLTK::wchar::mbs2wcs("log line");
    EXPECT_EQ(shortText.size(), 16u);  // twice the byte length, zero-padded
    EXPECT_STREQ(shortText.c_str(), L"log line");
    EXPECT_TRUE(GLTK::wchar::mbs2wcs("").empty());
}

// ---- programs

class ProgramGL : public GLTest {};

TEST_F(ProgramGL, StitcherSourcesLinkWithFixedAttributeLocations) {
    const char* pairs[][2] = {
        {Bisphere::shaders::common_vert, Bisphere::shaders::simple_frag},
        {Bisphere::shaders::common_vert, Bisphere::shaders::vflip_frag},
        {Bisphere::shaders::common_vert, Bisphere::shaders::stitch_frag},
        {Bisphere::shaders::common_vert, Bisphere::shaders::tilt_frag},
        {Bisphere::shaders::vflip_vert, Bisphere::shaders::tilt_frag},
    };
    for (const auto& pair : pairs) {
        GLTK::Program program;
        const std::string printed = captureStdout([&] {
            program.loadShaders(pair[0], pair[1], bindPositionAndTexcoord,
                                [](GLTK::Program::UniformBinder&) {});
        });
        EXPECT_EQ(printed, "");
        ASSERT_NE(program.id(), 0u);
        EXPECT_EQ(glGetAttribLocation(program.id(), "position"), 0);
        EXPECT_EQ(glGetAttribLocation(program.id(), "texcoord"), 1);
        GLint shaders = -1;
        glGetProgramiv(program.id(), GL_ATTACHED_SHADERS, &shaders);
        EXPECT_EQ(shaders, 0);
    }
}

TEST_F(ProgramGL, CompileFailurePrintsTheLogAndKeepsThePreviousProgramCurrent) {
    GLTK::Program good;
    loadSimple(good);
    good.attach();
    GLTK::Program broken;
    bool uniformsCalled = false;
    const std::string printed = captureStdout([&] {
        broken.loadShaders(Bisphere::shaders::common_vert, "void main() { gl_FragColor = oops; }",
                           bindPositionAndTexcoord,
                           [&](GLTK::Program::UniformBinder&) { uniformsCalled = true; });
    });
    EXPECT_EQ(printed.rfind("Program complie failed:\n", 0), 0u) << printed;
    EXPECT_NE(printed.find("oops"), std::string::npos) << "the driver's log: " << printed;
    EXPECT_EQ(printed.back(), '\n');
    EXPECT_EQ(broken.id(), 0u);
    EXPECT_FALSE(uniformsCalled);
    broken.attach();
    EXPECT_EQ(currentProgram(), static_cast<GLint>(good.id()));
}

TEST_F(ProgramGL, LinkFailurePrintsTheLogAndLeavesTheProgramEmpty) {
    GLTK::Program program;
    const std::string printed = captureStdout([&] {
        program.loadShaders(Bisphere::shaders::common_vert,
                            "vec4 missing(); void main() { gl_FragColor = missing(); }",
                            bindPositionAndTexcoord, [](GLTK::Program::UniformBinder&) {});
    });
    EXPECT_EQ(printed.rfind("Program link failed:\n", 0), 0u) << printed;
    EXPECT_EQ(program.id(), 0u);
}

TEST_F(ProgramGL, ReloadReleasesTheOldProgramAndAddressesTheNewOne) {
    GLTK::Program program;
    loadSimple(program);
    const GLuint first = program.id();
    program.loadShaders(Bisphere::shaders::common_vert, Bisphere::shaders::tilt_frag,
                        bindPositionAndTexcoord, [](GLTK::Program::UniformBinder& b) {
                            b.bind("texture");
                            b.bind("tilt");
                        });
    EXPECT_FALSE(glIsProgram(first));
    ASSERT_NE(program.id(), 0u);
    EXPECT_EQ(program.uniforms().at("tilt"),
              static_cast<std::uint32_t>(glGetUniformLocation(program.id(), "tilt")));
}

TEST_F(ProgramGL, UnusedAndUnknownUniformNames) {
    GLTK::Program program;
    program.loadShaders(Bisphere::shaders::common_vert, Bisphere::shaders::simple_frag,
                        bindPositionAndTexcoord, [](GLTK::Program::UniformBinder& b) {
                            b.bind("texture");
                            b.bind("notInTheShader");
                        });
    EXPECT_EQ(program.uniforms().at("notInTheShader"), 0xFFFFFFFFu);
    program.attach();
    GLTK::Texture texture = rgbaTexture(GL_TEXTURE0, 1, 1);
    program.uniform("neverBound", texture);
    EXPECT_EQ(program.uniforms().at("neverBound"), 0u);
}

// A panel drawn through a framebuffer into a texture, sampling another texture.
class RenderGL : public GLTest {};

// Every toolkit object of one pass: a panel copies `input` into `target`.
struct CopyPass {
    CopyPass(int w, int h, const void* pixels)
        : input(rgbaTexture(GL_TEXTURE0, w, h, pixels)), target(rgbaTexture(GL_TEXTURE0, w, h)) {
        loadSimple(program);
    }
    void draw() {
        frameBuffer.attach();
        target.attach();
        target.viewPort();
        program.attach().uniform("texture", input);
        panel.drawElements();
    }
    GLTK::Texture input;
    GLTK::Texture target;
    GLTK::FrameBuffer frameBuffer;
    GLTK::Program program;
    GLTK::Drawable::Panel panel;
};

TEST_F(RenderGL, PanelCopiesATextureThroughTheFramebuffer) {
    const int w = 4, h = 3;
    Pixels source(w * h * 4);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 5 + 1);
    CopyPass pass(w, h, source.data());
    pass.draw();
    EXPECT_EQ(captureStdout([&] { EXPECT_TRUE(pass.frameBuffer.checkFrameStatus(L"target")); }),
              "");
    EXPECT_EQ(readRgba(w, h), source);
    // A second draw reuses the uploaded vertices.
    const GLuint vao = pass.panel.vao();
    pass.draw();
    EXPECT_EQ(pass.panel.vao(), vao);
    EXPECT_EQ(readRgba(w, h), source);
}

TEST_F(RenderGL, MatrixUniformWithTransposeArrivesRowByRow) {
    GLTK::Texture target = rgbaTexture(GL_TEXTURE0, 1, 1);
    GLTK::FrameBuffer frameBuffer;
    GLTK::Program program;
    program.loadShaders(
        Bisphere::shaders::common_vert,
        "uniform mat3 tilt; void main() { gl_FragColor = vec4((tilt * vec3(0.0, 1.0, 0.0)).x, "
        "(tilt * vec3(1.0, 0.0, 0.0)).y, 0.0, 1.0); }",
        bindPositionAndTexcoord, [](GLTK::Program::UniformBinder& b) { b.bind("tilt"); });
    ASSERT_NE(program.id(), 0u);
    GLTK::Drawable::Panel panel;
    frameBuffer.attach();
    target.attach();
    target.viewPort();
    // Row 0 = (0, 0.25, 0), row 1 = (0.75, 0, 0): m01 = 0.25, m10 = 0.75.
    const GLTK::Matrix3x3 m(0, 0.25f, 0, 0.75f, 0, 0, 0, 0, 1);
    program.attach().uniform("tilt", m, 1);
    panel.drawElements();
    Pixels px = readRgba(1, 1);
    EXPECT_NEAR(px[0], 64, 1);
    EXPECT_NEAR(px[1], 191, 1);
    program.uniform("tilt", m, 0);
    panel.drawElements();
    px = readRgba(1, 1);
    EXPECT_NEAR(px[0], 191, 1);
    EXPECT_NEAR(px[1], 64, 1);
}

// ---- textures and framebuffer

class TextureGL : public GLTest {};

TEST_F(TextureGL, ReloadKeepsTheNameAndTakesTheNewSize) {
    GLTK::Texture texture = rgbaTexture(GL_TEXTURE1, 1, 1);
    const GLuint name = texture.id();
    ASSERT_NE(name, 0u);
    texture.load(GLTK::Vector2i(64, 32), nullptr, GL_RGB, GL_UNSIGNED_BYTE);
    EXPECT_EQ(texture.id(), name);
    EXPECT_EQ(texture.size().x, 64);
    EXPECT_EQ(texture.size().y, 32);
    GLint active = 0, bound = -1, width = 0, height = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(active, GL_TEXTURE1);
    EXPECT_EQ(bound, 0);
    texture.bind();
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 32);
}

TEST_F(TextureGL, IncompleteFramebufferPrintsOneLineWithItsStatusInHex) {
    GLTK::FrameBuffer frameBuffer;
    frameBuffer.attach();
    bool complete = true;
    const std::string printed =
        captureStdout([&] { complete = frameBuffer.checkFrameStatus(L"_renderTextureA"); });
    EXPECT_FALSE(complete);
    EXPECT_EQ(printed, "Failed to make complete framebuffer object for _renderTextureA: 8cd7\n");
}

TEST_F(TextureGL, TearDownTwiceAndAttachAfterTearDownMakeNoCall) {
    GLTK::FrameBuffer frameBuffer;
    const GLuint name = frameBuffer.id();
    frameBuffer.tearDown();
    frameBuffer.tearDown();
    EXPECT_EQ(frameBuffer.id(), 0u);
    EXPECT_FALSE(glIsFramebuffer(name));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    frameBuffer.attach();
    GLint bound = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0);
}

// ---- drawables

class DrawableGL : public GLTest {};

struct EmptyMesh : GLTK::Drawable::Base {
    void addVertex() { _vertices.emplace_back(0, 0, 0, 0, 0); }
};

TEST_F(DrawableGL, EmptyListsRaiseOutOfRangeAndBuildNothing) {
    EmptyMesh mesh;
    EXPECT_EQ(mesh.mode(), static_cast<std::uint32_t>(GL_TRIANGLE_STRIP));
    EXPECT_THROW(mesh.drawElements(), std::out_of_range);
    EXPECT_EQ(mesh.vao(), 0u);
    EXPECT_EQ(mesh.vbo(), 0u);
    mesh.addVertex();
    EXPECT_THROW(mesh.drawElements(), std::out_of_range);  // no indices
    EXPECT_NE(mesh.vao(), 0u);
    const GLuint vao = mesh.vao(), vbo = mesh.vbo();
    mesh.tearDown();
    mesh.tearDown();
    EXPECT_FALSE(glIsVertexArray(vao));
    EXPECT_FALSE(glIsBuffer(vbo));
    EXPECT_TRUE(mesh.vertices().empty());
}

// Renders a lens mesh over a 2 x 1 frame: red on the left, green on the right.
Pixels drawLens(CameraAfnDraw& lens, GLTK::Program& program, GLTK::Texture& frame,
                GLTK::Texture& target, GLTK::FrameBuffer& frameBuffer) {
    frameBuffer.attach();
    target.attach();
    target.viewPort();
    program.attach().uniform("texture", frame);
    lens.drawElements();
    return readRgba(2, 2);
}

TEST_F(DrawableGL, LensLoadedAgainAfterDrawingDrawsTheNewMesh) {
    const unsigned char frameRgba[] = {255, 0, 0, 255, 0, 255, 0, 255};
    GLTK::Texture frame = rgbaTexture(GL_TEXTURE0, 2, 1, frameRgba);
    GLTK::Texture target = rgbaTexture(GL_TEXTURE0, 2, 2);
    GLTK::FrameBuffer frameBuffer;
    GLTK::Program program;
    loadSimple(program);
    // Every grid point at the centre of the lens square: u = 0.25 as lens B, 0.75 as lens A.
    std::vector<unsigned char> table = afn::emptyTable(2, 2);
    for (int i = 0; i < 4; ++i) afn::putRecord(table, i, 1458, 1458);
    CameraAfnDraw lens;
    ASSERT_TRUE(lens.load(table.data(), table.size()));
    Pixels px = drawLens(lens, program, frame, target, frameBuffer);
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[1], 0);
    ASSERT_TRUE(lens.load2(table.data(), table.size()));
    px = drawLens(lens, program, frame, target, frameBuffer);
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[1], 255);
}

TEST_F(DrawableGL, LensDrawableHoldsTheCoreMeshAsAStrip) {
    const std::vector<unsigned char> table = afn::identityTable();
    for (bool lensA : {true, false}) {
        CameraAfnDraw lens;
        Bisphere::LensMesh mesh;
        ASSERT_TRUE(lensA ? lens.load2(table.data(), table.size())
                          : lens.load(table.data(), table.size()));
        ASSERT_TRUE(Bisphere::loadLensMesh(table.data(), table.size(), lensA, mesh));
        EXPECT_EQ(lens.mode(), static_cast<std::uint32_t>(GL_TRIANGLE_STRIP));
        EXPECT_EQ(lens.index(), mesh.indices);
        ASSERT_EQ(lens.vertices().size(), mesh.vertices.size());
        EXPECT_EQ(std::memcmp(lens.vertices().data(), mesh.vertices.data(),
                              mesh.vertices.size() * sizeof(GLTK::VertexData)),
                  0);
        EXPECT_EQ(lens.stitchBegin(), mesh.stitchBegin);
        EXPECT_EQ(lens.stitchEnd(), mesh.stitchEnd);
        EXPECT_EQ(lens.gridSize().x, 169);
    }
}

TEST_F(DrawableGL, StitchBandDrawsNothingBeforeABandIsSet) {
    CameraAfnDraw lens;
    EXPECT_NO_THROW(lens.drawElementsForStitch());
    EXPECT_EQ(lens.vao(), 0u);
}

// ---- fence

TEST_F(DrawableGL, FenceWaitsAreRepeatable) {
    GLTK::Sync sync;
    EXPECT_TRUE(sync.hasFence());
    sync.wait(GL_TIMEOUT_IGNORED);
    sync.wait(GL_TIMEOUT_IGNORED);
    sync.wait(0);
    GLTK::Sync::waitWithFinish(nullptr, 0);
}

// ---- release

TEST_F(RenderGL, DestroyingEveryToolkitObjectLeavesNoGLObject) {
    GLuint texture = 0, frameBufferName = 0, programName = 0, vao = 0, vbo = 0;
    {
        CopyPass pass(2, 2, nullptr);
        pass.draw();
        GLTK::Sync sync;
        sync.wait(GL_TIMEOUT_IGNORED);
        texture = pass.input.id();
        frameBufferName = pass.frameBuffer.id();
        programName = pass.program.id();
        vao = pass.panel.vao();
        vbo = pass.panel.vbo();
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glUseProgram(0);
        glBindVertexArray(0);
    }
    EXPECT_FALSE(glIsTexture(texture));
    EXPECT_FALSE(glIsFramebuffer(frameBufferName));
    EXPECT_FALSE(glIsProgram(programName));
    EXPECT_FALSE(glIsVertexArray(vao));
    EXPECT_FALSE(glIsBuffer(vbo));
}

}  // namespace
