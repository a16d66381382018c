#include "BisphereBlender.h"

#include <epoxy/gl.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "GLTK/GLTKHostState.h"
#include "GLTK/GLTKSync.h"
#include "core/FrameSizes.h"
#include "core/Orientation.h"
#include "ShaderSources.h"

namespace {

constexpr std::size_t kAlignment = 16;

// The allocation rule of the stitcher's storage: alignment 1 takes plain
// malloc, a power of two below 8 is raised to 8, anything else goes to
// posix_memalign. Null on failure.
void* alignedAllocate(std::size_t size, std::size_t alignment) {
    if (alignment == 1) return std::malloc(size);
    if (alignment < 8) alignment = 8;
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size) != 0) return nullptr;
    return p;
}

bool supportedSize(const GLTK::Vector2i& size) {
    return Bisphere::glEngineTakes(size);
}

void bindAttributes(GLTK::Program::AttributeBinder& binder) {
    binder.bind("position", 0);
    binder.bind("texcoord", 1);
}

void bindTexture(GLTK::Program::UniformBinder& binder) {
    binder.bind("texture");
}

void bindTextureAndTilt(GLTK::Program::UniformBinder& binder) {
    binder.bind("texture");
    binder.bind("tilt");
}

void bindStitchTextures(GLTK::Program::UniformBinder& binder) {
    binder.bind("textureA");
    binder.bind("textureB");
}

// ARGB bytes to RGBA bytes: a right rotation by 8 of each little-endian word.
void argbToRgba(const unsigned char* in, unsigned char* out, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t w;
        std::memcpy(&w, in + 4 * i, 4);
        w = ((w >> 8) & 0x00FFFFFFu) | ((w << 24) & 0xFF000000u);
        std::memcpy(out + 4 * i, &w, 4);
    }
}

// RGBA bytes back to ARGB in place: a left rotation by 8.
void rgbaToArgb(unsigned char* buffer, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t w;
        std::memcpy(&w, buffer + 4 * i, 4);
        w = ((w << 8) & 0xFFFFFF00u) | ((w >> 24) & 0x000000FFu);
        std::memcpy(buffer + 4 * i, &w, 4);
    }
}

// The lens passes read the input on the simple program, which mirrors it for
// direction 1; the tilt pass draws mirrored for direction 1.
void buildSimpleProgram(GLTK::Program& program, Bisphere::IMAGE_DIRECTION direction) {
    const bool vflip = direction == Bisphere::IMAGE_DIRECTION_VFLIP;
    program.loadShaders(Bisphere::shaders::common_vert,
                        vflip ? Bisphere::shaders::vflip_frag : Bisphere::shaders::simple_frag,
                        bindAttributes, bindTexture);
}

void buildTiltProgram(GLTK::Program& program, Bisphere::IMAGE_DIRECTION direction) {
    const bool vflip = direction == Bisphere::IMAGE_DIRECTION_VFLIP;
    program.loadShaders(vflip ? Bisphere::shaders::vflip_vert : Bisphere::shaders::common_vert,
                        Bisphere::shaders::tilt_frag, bindAttributes, bindTextureAndTilt);
}

// The stitcher samples textures on units 0 and 1.
constexpr int kTextureUnits = 2;

struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};

const GLTK::Vector2i kUnsized(1, 1);

}  // namespace

void* BisphereBlender::operator new(std::size_t size) noexcept {
    return alignedAllocate(size, kAlignment);
}

void BisphereBlender::operator delete(void* p) noexcept {
    std::free(p);
}

BisphereBlender* BisphereBlender::createOnCurrentContext() {
    // Without a current context the GL loader would abort at the first call.
    if (GLTK::currentContext() == nullptr) return nullptr;
    try {
        // The class's own allocation function answers null rather than
        // throwing, and then nothing is constructed.
        return new BisphereBlender();
    } catch (...) {
        return nullptr;
    }
}

BisphereBlender::BisphereBlender()
    : _frameBuffer(),
      _inputTexture(GL_TEXTURE0, kUnsized, nullptr, GL_RGBA, GL_UNSIGNED_BYTE, GL_LINEAR,
                    GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE),
      _renderTextureA(GL_TEXTURE0, kUnsized, nullptr, GL_RGBA, GL_UNSIGNED_BYTE, GL_LINEAR,
                      GL_REPEAT, GL_CLAMP_TO_EDGE),
      _renderTextureB(GL_TEXTURE1, kUnsized, nullptr, GL_RGBA, GL_UNSIGNED_BYTE, GL_LINEAR,
                      GL_REPEAT, GL_CLAMP_TO_EDGE),
      _stitchTexture(GL_TEXTURE0, kUnsized, nullptr, GL_RGBA, GL_UNSIGNED_BYTE, GL_LINEAR,
                     GL_REPEAT, GL_CLAMP_TO_EDGE),
      _outputTexture(GL_TEXTURE0, kUnsized, nullptr, GL_RGBA, GL_UNSIGNED_BYTE, GL_LINEAR,
                     GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE) {
    _imageDirection = Bisphere::IMAGE_DIRECTION_NORMAL;
    glDisable(GL_DEPTH_TEST);
    _tilt = GLTK::Matrix3x3::rotateRoll(-1.5707964f);
    _simpleProgram.loadShaders(Bisphere::shaders::common_vert, Bisphere::shaders::simple_frag,
                               bindAttributes, bindTexture);
    _stitchProgram.loadShaders(Bisphere::shaders::common_vert, Bisphere::shaders::stitch_frag,
                               bindAttributes, bindStitchTextures);
    _tiltProgram.loadShaders(Bisphere::shaders::common_vert, Bisphere::shaders::tilt_frag,
                             bindAttributes, bindTextureAndTilt);
    _context = GLTK::currentContext();
    _stateFeatures = GLTK::StateFeatures::probe();
}

BisphereBlender::~BisphereBlender() {
    // Deleting names on another context would delete that context's objects.
    if (!onOwnContext()) abandonGLObjects();
}

bool BisphereBlender::onOwnContext() const {
    return _context != nullptr && GLTK::currentContext() == _context;
}

void BisphereBlender::abandonGLObjects() {
    _cameraA.abandon();
    _cameraB.abandon();
    _frameBuffer.abandon();
    _inputTexture.abandon();
    _renderTextureA.abandon();
    _renderTextureB.abandon();
    _stitchTexture.abandon();
    _outputTexture.abandon();
    _simpleProgram.abandon();
    _stitchProgram.abandon();
    _tiltProgram.abandon();
    _panel.abandon();
}

RESULT_CODE BisphereBlender::setImageDirection(Bisphere::IMAGE_DIRECTION direction) {
    if (!_cameraA.index().empty() && !_cameraB.index().empty()) return RESULT_DIRECTION_LOCKED;
    if (!onOwnContext()) return RESULT_PROCESS_ERROR;
    try {
        // Both programs are built before either is replaced, so a failure
        // leaves the stitcher as it was.
        GLTK::Program simple;
        GLTK::Program tilt;
        buildSimpleProgram(simple, direction);
        buildTiltProgram(tilt, direction);
        _simpleProgram.swap(simple);
        _tiltProgram.swap(tilt);
        _imageDirection = direction;
        return RESULT_OK;
    } catch (const std::bad_alloc&) {
        return RESULT_OUT_OF_MEMORY;
    } catch (...) {
        return RESULT_PROCESS_ERROR;
    }
}

RESULT_CODE BisphereBlender::setOrientation(float yaw, float pitch, float roll) {
    if (!std::isfinite(yaw) || !std::isfinite(pitch) || !std::isfinite(roll))
        return RESULT_INVALID_ARGUMENT;
    // The tilt is uploaded with every frame: nothing to do on the GPU now.
    _tilt = Bisphere::tiltFor(yaw, pitch, roll);
    return RESULT_OK;
}

RESULT_CODE BisphereBlender::setBlendWidth(float degrees) {
    // The seam pass blends over one hundredth of the joined sphere's height.
    return std::fabs(degrees - 1.8f) <= 1e-4f ? RESULT_OK : RESULT_INVALID_ARGUMENT;
}

RESULT_CODE BisphereBlender::loadAfnTable(unsigned char const* tableA, unsigned long sizeA,
                                          unsigned char const* tableB, unsigned long sizeB) {
    // A lens whose mesh cannot be built for want of memory is left without
    // one, like a refused table; the other lens still loads.
    bool outOfMemory = false;
    auto load = [&outOfMemory](CameraAfnDraw& camera, bool lensA, unsigned char const* table,
                               unsigned long size) {
        try {
            return lensA ? camera.load2(table, size) : camera.load(table, size);
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
            return false;
        } catch (...) {
            return false;
        }
    };
    const bool a = load(_cameraA, true, tableA, sizeA);
    const bool b = load(_cameraB, false, tableB, sizeB);
    if (outOfMemory) return RESULT_OUT_OF_MEMORY;
    return a && b ? RESULT_OK : RESULT_AFN_TABLE_ERROR;
}

RESULT_CODE BisphereBlender::outputSize(GLTK::Vector2i const& size,
                                        Bisphere::IMAGE_COLOR_FORMAT format) {
    if (!supportedSize(size)) return RESULT_UNSUPPORTED_SIZE;
    if (!onOwnContext()) return RESULT_PROCESS_ERROR;
    const GLenum glFormat = format == Bisphere::IMAGE_COLOR_FORMAT_RGB ? GL_RGB : GL_RGBA;
    const struct {
        GLTK::Texture& texture;
        const wchar_t* name;
    } targets[] = {{_renderTextureA, L"_renderTextureA"},
                   {_renderTextureB, L"_renderTextureB"},
                   {_stitchTexture, L"_stitchTexture"},
                   {_outputTexture, L"_outputTexture"}};
    try {
        GLTK::clearErrors();  // the host's, not ours
        {
            GLTK::FrameState state(_stateFeatures, kTextureUnits);
            for (const auto& entry : targets) {
                entry.texture.load(size, nullptr, glFormat, GL_UNSIGNED_BYTE);
            }
            for (const auto& entry : targets) {
                target(entry.texture);
                _frameBuffer.checkFrameStatus(entry.name);
            }
        }
        if (GLTK::clearErrors() != GL_NO_ERROR) return RESULT_PROCESS_ERROR;
    } catch (const std::bad_alloc&) {
        return RESULT_OUT_OF_MEMORY;
    } catch (...) {
        return RESULT_PROCESS_ERROR;
    }
    // The trial frame runs the whole pipeline once on a scratch frame that is
    // both its input and its output.
    const std::size_t bytesPerPixel = format == Bisphere::IMAGE_COLOR_FORMAT_RGB ? 3 : 4;
    std::unique_ptr<unsigned char, FreeDeleter> scratch(static_cast<unsigned char*>(std::calloc(
        static_cast<std::size_t>(size.x) * static_cast<std::size_t>(size.y), bytesPerPixel)));
    if (!scratch) return RESULT_OUT_OF_MEMORY;
    return process(scratch.get(), size, scratch.get(), format);
}

RESULT_CODE BisphereBlender::process(unsigned char const* in, GLTK::Vector2i const& size,
                                     unsigned char* out, Bisphere::IMAGE_COLOR_FORMAT format) {
    try {
        if (!supportedSize(size)) throw RESULT_UNSUPPORTED_SIZE;
        if (in == nullptr || out == nullptr) throw RESULT_PROCESS_ERROR;
        const GLTK::Vector2i outputSize = _outputTexture.size();
        if (outputSize.x <= 1 && outputSize.y <= 1) throw RESULT_PROCESS_ERROR;
        // The read-back fills the output size; a frame of another size would
        // not fit the caller's buffer.
        if (outputSize.x != size.x || outputSize.y != size.y) throw RESULT_UNSUPPORTED_SIZE;
        // Every GL call below goes to the calling thread's current context.
        if (!onOwnContext()) throw RESULT_PROCESS_ERROR;

        // Errors the host left in the flag are its own; from here on, any
        // error is the frame's.
        GLTK::clearErrors();
        {
            GLTK::FrameState state(_stateFeatures, kTextureUnits);
            uploadFrame(in, size, format);
            process();
            // A failed pass: `out` is left unwritten.
            if (GLTK::clearErrors() != GL_NO_ERROR) throw RESULT_PROCESS_ERROR;
            readBack(out, format);
        }
        if (GLTK::clearErrors() != GL_NO_ERROR) throw RESULT_PROCESS_ERROR;
        throw RESULT_OK;
    } catch (RESULT_CODE code) {
        return code;
    } catch (...) {
        return RESULT_PROCESS_ERROR;
    }
}

void BisphereBlender::uploadFrame(unsigned char const* in, GLTK::Vector2i const& size,
                                  Bisphere::IMAGE_COLOR_FORMAT format) {
    const std::size_t n = static_cast<std::size_t>(size.x) * static_cast<std::size_t>(size.y);
    const bool argb = format == Bisphere::IMAGE_COLOR_FORMAT_ARGB;
    // The whole frame is copied before anything is written, so `in` may be
    // the caller's output buffer too.
    std::unique_ptr<unsigned char, FreeDeleter> staging(
        static_cast<unsigned char*>(std::malloc(n * (argb ? 4 : 3))));
    if (!staging) throw RESULT_OUT_OF_MEMORY;
    if (argb) {
        argbToRgba(in, staging.get(), n);
    } else {
        std::memcpy(staging.get(), in, n * 3);
    }
    _inputTexture.load(size, staging.get(), argb ? GL_RGBA : GL_RGB, GL_UNSIGNED_BYTE);
}

void BisphereBlender::readBack(unsigned char* out, Bisphere::IMAGE_COLOR_FORMAT format) {
    const GLTK::Vector2i size = _outputTexture.size();
    const bool argb = format == Bisphere::IMAGE_COLOR_FORMAT_ARGB;
    glReadPixels(0, 0, size.x, size.y, argb ? GL_RGBA : GL_RGB, GL_UNSIGNED_BYTE, out);
    if (argb) rgbaToArgb(out, static_cast<std::size_t>(size.x) * static_cast<std::size_t>(size.y));
}

void BisphereBlender::process() {
    GLTK::Sync sync;
    lensPassA();
    lensPassB();
    sync.wait(GL_TIMEOUT_IGNORED);
    seamPass();
    sync.wait(GL_TIMEOUT_IGNORED);
    tiltPass();
    sync.wait(GL_TIMEOUT_IGNORED);
}

void BisphereBlender::target(GLTK::Texture& texture) {
    _frameBuffer.attach();
    texture.attach();
    texture.viewPort();
}

void BisphereBlender::lensPassA() {
    target(_renderTextureA);
    _simpleProgram.attach().uniform("texture", _inputTexture);
    _cameraA.drawElements();
}

void BisphereBlender::lensPassB() {
    target(_renderTextureB);
    _simpleProgram.attach().uniform("texture", _inputTexture);
    _cameraB.drawElements();
}

void BisphereBlender::seamPass() {
    target(_stitchTexture);
    GLTK::Program& stitch = _stitchProgram.attach();
    stitch.uniform("textureA", _renderTextureA);
    stitch.uniform("textureB", _renderTextureB);
    _panel.drawElements();
}

void BisphereBlender::tiltPass() {
    target(_outputTexture);
    GLTK::Program& tilt = _tiltProgram.attach();
    tilt.uniform("texture", _stitchTexture);
    tilt.uniform("tilt", _tilt, 1);
    _panel.drawElements();
}
