/*
 * Replays the stitcher's GL frame one pass at a time so each pass can be timed alone. The
 * constructor builds the three shader programs, loads both lens tables and sizes every render
 * target. A frame then calls stageAndUpload, lensA, lensB, seam, tilt and readBack in that order,
 * because each pass samples what the pass before wrote: both lens passes read the input, the seam
 * reads both lens textures and the tilt reads the stitch texture. All passes share one framebuffer
 * and attach their own target to it first. Each pass ends with glFinish so its queued GPU work
 * falls within its own time.
 */
#include "StagedPipeline.h"

#include <epoxy/gl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "BisphereBlender/ShaderSources.h"

namespace bench {

namespace {

// Textures start at 1x1; the render targets get their real size in the constructor, and the input
// texture gets its size at each upload.
const GLTK::Vector2i kUnsized(1, 1);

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

// Frees the malloc'd staging buffer when stageAndUpload returns or throws.
struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

}  // namespace

// The lens and stitch textures repeat horizontally and clamp vertically, while the input and
// output textures clamp both ways. The tilt is a roll of -π/2.
StagedPipeline::StagedPipeline(const std::vector<std::uint8_t>& tableA,
                               const std::vector<std::uint8_t>& tableB, GLTK::Vector2i size,
                               Bisphere::IMAGE_COLOR_FORMAT format)
    : _size(size),
      _argb(format == Bisphere::IMAGE_COLOR_FORMAT_ARGB),
      _inputTexture(GL_TEXTURE0, kUnsized, nullptr, GL_RGBA, GL_UNSIGNED_BYTE, GL_LINEAR,
                    GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE),
      _renderTextureA(GL_TEXTURE0, kUnsized, nullptr, GL_RGBA, GL_UNSIGNED_BYTE, GL_LINEAR,
                      GL_REPEAT, GL_CLAMP_TO_EDGE),
      _renderTextureB(GL_TEXTURE1, kUnsized, nullptr, GL_RGBA, GL_UNSIGNED_BYTE, GL_LINEAR,
                      GL_REPEAT, GL_CLAMP_TO_EDGE),
      _stitchTexture(GL_TEXTURE0, kUnsized, nullptr, GL_RGBA, GL_UNSIGNED_BYTE, GL_LINEAR,
                     GL_REPEAT, GL_CLAMP_TO_EDGE),
      _outputTexture(GL_TEXTURE0, kUnsized, nullptr, GL_RGBA, GL_UNSIGNED_BYTE, GL_LINEAR,
                     GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE),
      _tilt(GLTK::Matrix3x3::rotateRoll(-1.5707964f)) {
    glDisable(GL_DEPTH_TEST);
    _simpleProgram.loadShaders(Bisphere::shaders::common_vert, Bisphere::shaders::simple_frag,
                               bindAttributes, bindTexture);
    _stitchProgram.loadShaders(Bisphere::shaders::common_vert, Bisphere::shaders::stitch_frag,
                               bindAttributes, bindStitchTextures);
    _tiltProgram.loadShaders(Bisphere::shaders::common_vert, Bisphere::shaders::tilt_frag,
                             bindAttributes, bindTextureAndTilt);
    // A program id of 0 means its shaders did not build, so construction fails before any pass can
    // run without a program.
    if (_simpleProgram.id() == 0 || _stitchProgram.id() == 0 || _tiltProgram.id() == 0)
        throw std::runtime_error("a shader program failed to build");
    if (!_cameraA.load2(tableA.data(), static_cast<unsigned long>(tableA.size())) ||
        !_cameraB.load(tableB.data(), static_cast<unsigned long>(tableB.size())))
        throw std::runtime_error("a lens table was refused");

    // Uploads and targets use RGBA for ARGB frames because the channels are reordered on the way
    // in and again on the way out.
    const GLenum glFormat = _argb ? GL_RGBA : GL_RGB;
    for (GLTK::Texture* target :
         {&_renderTextureA, &_renderTextureB, &_stitchTexture, &_outputTexture}) {
        target->load(size, nullptr, glFormat, GL_UNSIGNED_BYTE);
        _frameBuffer.attach();
        target->attach();
        // Each target is checked once on the shared framebuffer, so an unusable size or format
        // throws here rather than inside a timed pass.
        if (!_frameBuffer.checkFrameStatus(L"render target"))
            throw std::runtime_error("incomplete framebuffer");
    }
    glFinish();
}

void StagedPipeline::stageAndUpload(const std::uint8_t* in) {
    const std::size_t n = static_cast<std::size_t>(_size.x) * static_cast<std::size_t>(_size.y);
    std::unique_ptr<std::uint8_t, FreeDeleter> staging(
        static_cast<std::uint8_t*>(std::malloc(n * (_argb ? 4 : 3))));
    if (!staging) throw std::bad_alloc();
    if (_argb) {
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t w;
            std::memcpy(&w, in + 4 * i, 4);
            // On a little-endian host the bytes A R G B load as a word. Shifting it right by 8
            // leaves R G B, and moving its low byte A to the top adds A, so memory ends up holding
            // R G B A.
            w = ((w >> 8) & 0x00FFFFFFu) | ((w << 24) & 0xFF000000u);
            std::memcpy(staging.get() + 4 * i, &w, 4);
        }
    } else {
        std::memcpy(staging.get(), in, n * 3);
    }
    _inputTexture.load(_size, staging.get(), _argb ? GL_RGBA : GL_RGB, GL_UNSIGNED_BYTE);
    glFinish();
}

void StagedPipeline::lensA() {
    _frameBuffer.attach();
    _renderTextureA.attach();
    _renderTextureA.viewPort();
    _simpleProgram.attach().uniform("texture", _inputTexture);
    _cameraA.drawElements();
    glFinish();
}

void StagedPipeline::lensB() {
    _frameBuffer.attach();
    _renderTextureB.attach();
    _renderTextureB.viewPort();
    _simpleProgram.attach().uniform("texture", _inputTexture);
    _cameraB.drawElements();
    glFinish();
}

void StagedPipeline::seam() {
    _frameBuffer.attach();
    _stitchTexture.attach();
    _stitchTexture.viewPort();
    GLTK::Program& stitch = _stitchProgram.attach();
    stitch.uniform("textureA", _renderTextureA);
    stitch.uniform("textureB", _renderTextureB);
    _panel.drawElements();
    glFinish();
}

void StagedPipeline::tilt() {
    _frameBuffer.attach();
    _outputTexture.attach();
    _outputTexture.viewPort();
    GLTK::Program& tilt = _tiltProgram.attach();
    tilt.uniform("texture", _stitchTexture);
    tilt.uniform("tilt", _tilt, 1);
    _panel.drawElements();
    glFinish();
}

void StagedPipeline::readBack(std::uint8_t* out) {
    _frameBuffer.attach();
    _outputTexture.attach();
    // `out` must hold width × height × 4 bytes for ARGB, or × 3 for RGB.
    glReadPixels(0, 0, _size.x, _size.y, _argb ? GL_RGBA : GL_RGB, GL_UNSIGNED_BYTE, out);
    if (_argb) {
        const std::size_t n = static_cast<std::size_t>(_size.x) * static_cast<std::size_t>(_size.y);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t w;
            std::memcpy(&w, out + 4 * i, 4);
            // The opposite shifts turn R G B A back into A R G B.
            w = ((w << 8) & 0xFFFFFF00u) | ((w >> 24) & 0x000000FFu);
            std::memcpy(out + 4 * i, &w, 4);
        }
    }
}

}  // namespace bench
