// The stitcher on a context it shares with its host: whatever ordinary state
// the host leaves set, and whether or not the stitcher's context is current on
// the calling thread, a call never crashes, never writes outside the caller's
// buffer and never answers 0 with a wrong panorama.
#include <BisphereBlender/Blender.h>
#include <GLTK/GLTKContext.h>
#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "gl/BisphereBlender.h"
#include "FrameFixtures.h"
#include "GLTestContext.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Bisphere::IMAGE_COLOR_FORMAT_RGB;

// Each frame is 1280 by 640 RGB, so kFrameBytes is 1280 * 640 * 3 = 2,457,600. frames::gradient
// splits it into two 640-wide lens squares.
constexpr int kW = 1280, kH = 640;
constexpr size_t kFrameBytes = static_cast<size_t>(kW) * kH * 3;

// A writable block whose last byte is followed by an inaccessible page, so
// that a write past its end faults at once.
class GuardedBuffer {
  public:
    // Rounds the size up to whole pages and adds one page for the guard. With 4096-byte pages and
    // kFrameBytes, that is 600 pages plus 1, and _data equals _base. For 10 bytes, the span is
    // 8192 and _data sits 10 bytes below the guard page.
    explicit GuardedBuffer(size_t bytes) : _bytes(bytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        _span = (bytes + page - 1) / page * page + page;
        void* base =
            mmap(nullptr, _span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // On failure _data stays null, so every test checks data() before writing.
        if (base == MAP_FAILED) return;
        _base = static_cast<unsigned char*>(base);
        // If the guard page cannot be protected, _base is still set so the destructor unmaps it,
        // but data() stays null.
        if (mprotect(_base + _span - page, page, PROT_NONE) != 0) return;
        _data = _base + _span - page - bytes;
    }
    ~GuardedBuffer() {
        if (_base != nullptr) munmap(_base, _span);
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    unsigned char* data() { return _data; }
    // Copies the contents so they can be compared with reference().
    Bytes bytes() const { return Bytes(_data, _data + _bytes); }
    void fill(unsigned char value) { std::memset(_data, value, _bytes); }
    // Used after fill(0xAB) to show that a failed call wrote nothing into the buffer.
    bool allEqual(unsigned char value) const {
        return std::all_of(_data, _data + _bytes, [value](unsigned char c) { return c == value; });
    }

  private:
    size_t _bytes;
    size_t _span = 0;
    unsigned char* _base = nullptr;
    unsigned char* _data = nullptr;
};

Bytes gradientFrame() {
    return frames::gradient(kW, kH);
}

// The panorama of gradientFrame() made on a context in its initial state.
const Bytes& reference() {
    // Built once, on the context current at the first call. HostStateRows::SetUp makes that call
    // before any host state is set. On failure the panorama is left empty, so the size check in
    // SetUp fails instead of comparing against garbage.
    static const Bytes panorama = [] {
        Bytes out(kFrameBytes);
        BlenderPtr b = frames::identityBlender();
        const Bytes frame = gradientFrame();
        if (!b || b->outputSize(kW, kH, IMAGE_COLOR_FORMAT_RGB) != RESULT_OK ||
            b->process(frame.data(), kW, kH, out.data(), IMAGE_COLOR_FORMAT_RGB) != RESULT_OK) {
            out.clear();
        }
        return out;
    }();
    return panorama;
}

// Returns 0 if the query sets nothing.
GLint integer(GLenum name) {
    GLint value = 0;
    glGetIntegerv(name, &value);
    return value;
}

// Leaves `unit` as the active texture unit as a side effect.
GLint samplerOnUnit(GLenum unit) {
    glActiveTexture(unit);
    return integer(GL_SAMPLER_BINDING);
}

// Creates a 16-byte store and leaves it bound. While it is bound, a pixel transfer treats its
// pointer as an offset into this buffer rather than into client memory. The name is dropped, so
// kept() can only check that some buffer is bound.
GLuint pixelBuffer(GLenum target) {
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(target, buffer);
    glBufferData(target, 16, nullptr, GL_STREAM_COPY);
    return buffer;
}

// One state a host may leave on the shared context: how to set it, and
// whether the host finds it as it left it once the frame is over.
struct HostState {
    // Used as the test row name.
    const char* name;
    // Runs on the current context, before the frame.
    void (*set)();
    // Runs after the frame. It checks only the part of the state named here, not every value
    // set().
    bool (*kept)();
};

// Lets gtest print a row by its name.
std::ostream& operator<<(std::ostream& os, const HostState& s) {
    return os << s.name;
}

const HostState kHostStates[] = {
    {"PackRowLength", [] { glPixelStorei(GL_PACK_ROW_LENGTH, kW + 1); },
     [] { return integer(GL_PACK_ROW_LENGTH) == kW + 1; }},
    {"PackSkipRows", [] { glPixelStorei(GL_PACK_SKIP_ROWS, 2); },
     [] { return integer(GL_PACK_SKIP_ROWS) == 2; }},
    {"PackSkipPixels", [] { glPixelStorei(GL_PACK_SKIP_PIXELS, 1); },
     [] { return integer(GL_PACK_SKIP_PIXELS) == 1; }},
    {"UnpackRowLength", [] { glPixelStorei(GL_UNPACK_ROW_LENGTH, kW + 1); },
     [] { return integer(GL_UNPACK_ROW_LENGTH) == kW + 1; }},
    {"UnpackSkipRows", [] { glPixelStorei(GL_UNPACK_SKIP_ROWS, 2); },
     [] { return integer(GL_UNPACK_SKIP_ROWS) == 2; }},
    {"UnpackSkipPixels", [] { glPixelStorei(GL_UNPACK_SKIP_PIXELS, 1); },
     [] { return integer(GL_UNPACK_SKIP_PIXELS) == 1; }},
    {"PixelPackBuffer", [] { pixelBuffer(GL_PIXEL_PACK_BUFFER); },
     [] { return integer(GL_PIXEL_PACK_BUFFER_BINDING) != 0; }},
    {"PixelUnpackBuffer", [] { pixelBuffer(GL_PIXEL_UNPACK_BUFFER); },
     [] { return integer(GL_PIXEL_UNPACK_BUFFER_BINDING) != 0; }},
    {"ScissorBox",
     [] {
         glEnable(GL_SCISSOR_TEST);
         // A 1-by-1 scissor box would clip every draw to one pixel.
         glScissor(0, 0, 1, 1);
     },
     [] { return glIsEnabled(GL_SCISSOR_TEST) == GL_TRUE; }},
    {"CullFace",
     [] {
         glEnable(GL_CULL_FACE);
         // Culling front and back faces drops every polygon.
         glCullFace(GL_FRONT_AND_BACK);
     },
     [] { return glIsEnabled(GL_CULL_FACE) == GL_TRUE; }},
    {"ColorMaskOff", [] { glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE); },
     [] {
         // Starts at all true, so a query that writes nothing counts as not kept.
         GLboolean mask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
         glGetBooleanv(GL_COLOR_WRITEMASK, mask);
         return !mask[0] && !mask[1] && !mask[2] && !mask[3];
     }},
    {"RasterizerDiscard", [] { glEnable(GL_RASTERIZER_DISCARD); },
     [] { return glIsEnabled(GL_RASTERIZER_DISCARD) == GL_TRUE; }},
    {"Blend",
     [] {
         glEnable(GL_BLEND);
         glBlendColor(0.5f, 0.5f, 0.5f, 0.5f);
         // With a constant colour of 0.5 and GL_ZERO, each drawn colour comes out halved.
         glBlendFunc(GL_CONSTANT_COLOR, GL_ZERO);
     },
     [] { return glIsEnabled(GL_BLEND) == GL_TRUE; }},
    {"PrimitiveRestartAtZero",
     [] {
         glEnable(GL_PRIMITIVE_RESTART);
         // Index 0 becomes the restart index, so any element draw that uses vertex 0 breaks its
         // primitive there.
         glPrimitiveRestartIndex(0);
     },
     [] { return glIsEnabled(GL_PRIMITIVE_RESTART) == GL_TRUE; }},
    {"SamplerObjects",
     [] {
         // Mipmapped filtering on textures without mipmaps: every sample is black.
         GLuint sampler = 0;
         glGenSamplers(1, &sampler);
         glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
         glBindSampler(0, sampler);
         glBindSampler(1, sampler);
     },
     [] {
         // Checks units 0 and 1, leaving unit 1 active, and requires both to still hold the same
         // sampler.
         const GLint a = samplerOnUnit(GL_TEXTURE0), b = samplerOnUnit(GL_TEXTURE1);
         return a != 0 && a == b;
     }},
    {"LogicOp",
     [] {
         glEnable(GL_COLOR_LOGIC_OP);
         // GL_INVERT ignores the fragment colour and inverts what is already in the framebuffer.
         glLogicOp(GL_INVERT);
     },
     [] { return glIsEnabled(GL_COLOR_LOGIC_OP) == GL_TRUE; }},
    {"PolygonModeLine", [] { glPolygonMode(GL_FRONT_AND_BACK, GL_LINE); },
     [] {
         GLint mode[2] = {};
         glGetIntegerv(GL_POLYGON_MODE, mode);
         return mode[0] == GL_LINE && mode[1] == GL_LINE;
     }},
    {"DepthTest",
     [] {
         glEnable(GL_DEPTH_TEST);
         // GL_NEVER fails every fragment's depth test.
         glDepthFunc(GL_NEVER);
     },
     [] { return glIsEnabled(GL_DEPTH_TEST) == GL_TRUE; }},
    {"StencilTest",
     [] {
         glEnable(GL_STENCIL_TEST);
         // No fragment passes a GL_NEVER stencil test.
         glStencilFunc(GL_NEVER, 0, 0xFF);
     },
     [] { return glIsEnabled(GL_STENCIL_TEST) == GL_TRUE; }},
    {"AlphaTest",
     [] {
         glEnable(GL_ALPHA_TEST);
         // The alpha test is fixed-function state, so it needs a compatibility context.
         glAlphaFunc(GL_NEVER, 0.0f);
     },
     [] { return glIsEnabled(GL_ALPHA_TEST) == GL_TRUE; }},
    {"PolygonStipple",
     [] {
         // An all-zero stipple masks every fragment.
         const GLubyte empty[128] = {};
         glPolygonStipple(empty);
         glEnable(GL_POLYGON_STIPPLE);
     },
     [] { return glIsEnabled(GL_POLYGON_STIPPLE) == GL_TRUE; }},
    {"ClipPlane",
     [] {
         // For any vertex, the plane gives 0*x + 0*y + 0*z - 1*w = -w, which is negative when w is
         // positive, so such a vertex is clipped.
         const GLdouble nothing[4] = {0.0, 0.0, 0.0, -1.0};
         glClipPlane(GL_CLIP_PLANE0, nothing);
         glEnable(GL_CLIP_PLANE0);
     },
     [] { return glIsEnabled(GL_CLIP_PLANE0) == GL_TRUE; }},
    {"ClipOriginUpperLeft", [] { glClipControl(GL_UPPER_LEFT, GL_NEGATIVE_ONE_TO_ONE); },
     [] { return integer(GL_CLIP_ORIGIN) == GL_UPPER_LEFT; }},
    {"PixelTransferScale", [] { glPixelTransferf(GL_GREEN_SCALE, 0.5f); },
     [] {
         // The query writes a float, so 0.5 compares exactly.
         GLfloat scale = 0.0f;
         glGetFloatv(GL_GREEN_SCALE, &scale);
         return scale == 0.5f;
     }},
    // The initial colour maps send every component to 0.
    {"PixelMapColor", [] { glPixelTransferi(GL_MAP_COLOR, GL_TRUE); },
     [] { return integer(GL_MAP_COLOR) == GL_TRUE; }},
    // A failure of the host's own, still in the error flag: the frame is not
    // blamed for it, and the flag is left clear.
    {"PendingGLError", [] { glEnable(0xFFFF); }, [] { return glGetError() == GL_NO_ERROR; }},
};

// Each state on a context of its own, so that no state leaks between rows.
class HostStateRows : public ::testing::TestWithParam<HostState> {
  protected:
    // A fresh context comes first, because reference() and the blender both need one current. The
    // blender is created on that context before the row's state is set.
    void SetUp() override {
        context = GLTKContext::init();
        ASSERT_NE(context, nullptr);
        ASSERT_EQ(reference().size(), kFrameBytes);
        blender = frames::identityBlender();
        ASSERT_NE(blender, nullptr);
    }
    void TearDown() override {
        // The blender is released before the context, so its GL objects go while their context
        // still exists.
        blender.reset();
        context.reset();
    }

    std::unique_ptr<GLTKContext> context;
    BlenderPtr blender;
};

TEST_P(HostStateRows, FrameIsRightAndTheHostKeepsItsState) {
    const Bytes frame = gradientFrame();
    // The guard page turns any write past the 2,457,600 bytes into an immediate fault.
    GuardedBuffer out(kFrameBytes);
    ASSERT_NE(out.data(), nullptr);
    // Set after the blender is built, so both outputSize and process run under the host's state.
    GetParam().set();
    EXPECT_EQ(blender->outputSize(kW, kH, IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    ASSERT_EQ(blender->process(frame.data(), kW, kH, out.data(), IMAGE_COLOR_FORMAT_RGB),
              RESULT_OK);
    EXPECT_TRUE(out.bytes() == reference()) << "a wrong panorama answered 0";
    EXPECT_TRUE(GetParam().kept()) << "the host's state was not given back";
}

// Names each instance after its row, for example
// HostLeft/HostStateRows.FrameIsRightAndTheHostKeepsItsState/PackRowLength.
INSTANTIATE_TEST_SUITE_P(HostLeft, HostStateRows, ::testing::ValuesIn(kHostStates),
                         [](const ::testing::TestParamInfo<HostState>& info) {
                             return std::string(info.param.name);
                         });

class HostContextGL : public GLTest {
  protected:
    void SetUp() override {
        // Makes the shared context current; the blender is then built and sized on it once per
        // test.
        GLTest::SetUp();
        blender = frames::identityBlender();
        ASSERT_NE(blender, nullptr);
        ASSERT_EQ(blender->outputSize(kW, kH, IMAGE_COLOR_FORMAT_RGB), RESULT_OK);
    }
    void TearDown() override {
        // Some tests unbind or switch contexts, so the shared one is made current again before the
        // blender is released.
        if (context()) context()->makeCurrent();
        blender.reset();
    }
    // Gives tests the implementation's accessors, such as outputTexture().
    BisphereBlender& impl() { return static_cast<BisphereBlender&>(*blender); }

    BlenderPtr blender;
};

TEST_F(HostContextGL, AGLFailureInTheFrameAnswers10AndWritesNothing) {
    // A host that deletes names it does not own takes the output texture away.
    const GLuint output = impl().outputTexture().id();
    // Deleting the name unbinds it and frees the texture, so the frame's GL work fails partway
    // through.
    glDeleteTextures(1, &output);
    const Bytes frame = gradientFrame();
    GuardedBuffer out(kFrameBytes);
    // The 0xAB pattern shows any byte the failed call wrote.
    out.fill(0xAB);
    EXPECT_EQ(blender->process(frame.data(), kW, kH, out.data(), IMAGE_COLOR_FORMAT_RGB),
              RESULT_PROCESS_ERROR);
    EXPECT_TRUE(out.allEqual(0xAB));
}

TEST_F(HostContextGL, WithoutACurrentContextCallsAnswer10AndDeleteReturns) {
    // Created while a context is still current, so that after the unbind there is a live but
    // unsized object to call setImageDirection on.
    BlenderPtr unsized(Bisphere::Blender::create());
    ASSERT_NE(unsized, nullptr);
    // Passing EGL_NO_CONTEXT releases the current context from this thread.
    ASSERT_TRUE(
        eglMakeCurrent(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    const Bytes frame = gradientFrame();
    GuardedBuffer out(kFrameBytes);
    out.fill(0xAB);
    EXPECT_EQ(blender->process(frame.data(), kW, kH, out.data(), IMAGE_COLOR_FORMAT_RGB),
              RESULT_PROCESS_ERROR);
    EXPECT_TRUE(out.allEqual(0xAB));
    EXPECT_EQ(blender->outputSize(kW, kH, IMAGE_COLOR_FORMAT_RGB), RESULT_PROCESS_ERROR);
    EXPECT_EQ(unsized->setImageDirection(Bisphere::IMAGE_DIRECTION_VFLIP), RESULT_PROCESS_ERROR);
    // Without a current context, create() must give null rather than an object.
    EXPECT_EQ(Bisphere::Blender::create(), nullptr);
    // Both objects are released with no context current; the test only requires that their
    // deletion returns.
    blender.reset();
    unsized.reset();
}

TEST_F(HostContextGL, FromAnotherThreadCallsAnswer10) {
    const Bytes frame = gradientFrame();
    GuardedBuffer out(kFrameBytes);
    out.fill(0xAB);
    RESULT_CODE processed = RESULT_OK, sized = RESULT_OK;
    // A new thread has no current GL context, because currency is per thread. Results are read
    // only after join().
    std::thread([&] {
        processed = blender->process(frame.data(), kW, kH, out.data(), IMAGE_COLOR_FORMAT_RGB);
        sized = blender->outputSize(kW, kH, IMAGE_COLOR_FORMAT_RGB);
    }).join();
    EXPECT_EQ(processed, RESULT_PROCESS_ERROR);
    EXPECT_EQ(sized, RESULT_PROCESS_ERROR);
    EXPECT_TRUE(out.allEqual(0xAB));
}

TEST_F(HostContextGL, WithAnotherContextCurrentNothingOfThatContextIsTouched) {
    // The calls that follow run on this new context, which the test takes to be current after
    // init.
    auto other = GLTKContext::init();
    ASSERT_NE(other, nullptr);
    // The other context hands out the same names as the stitcher's.
    std::vector<GLuint> textures(32);
    // With 32 names, some almost surely repeat the stitcher's own texture names on its context.
    glGenTextures(static_cast<GLsizei>(textures.size()), textures.data());
    for (GLuint t : textures) glBindTexture(GL_TEXTURE_2D, t);
    const Bytes frame = gradientFrame();
    GuardedBuffer out(kFrameBytes);
    out.fill(0xAB);
    EXPECT_EQ(blender->process(frame.data(), kW, kH, out.data(), IMAGE_COLOR_FORMAT_RGB),
              RESULT_PROCESS_ERROR);
    EXPECT_TRUE(out.allEqual(0xAB));
    blender.reset();
    // Each name must still be a texture after the blender's deletion, showing it deleted nothing
    // on the context that was current.
    for (GLuint t : textures) EXPECT_TRUE(glIsTexture(t)) << t;
    // Nothing the stitcher did left an error on the other context.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
