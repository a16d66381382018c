#include "Stitcher.h"

#include <epoxy/gl.h>

#include "lens/AfnTable.h"

namespace bisphere::cli {

namespace {

const char* glText(GLenum name) {
    const GLubyte* text = glGetString(name);
    return text ? reinterpret_cast<const char*>(text) : "?";
}

bool loads(Bisphere::Blender& blender, const std::vector<std::uint8_t>& a,
           const std::vector<std::uint8_t>& b) {
    return blender.loadAfnTable(a.data(), a.size(), b.data(), b.size()) == RESULT_OK;
}

}  // namespace

std::unique_ptr<GLTKContext> makeContext() {
    auto context = GLTKContext::init();
    if (!context) throw StitchError("no usable OpenGL context (see 'bisphere info')");
    return context;
}

std::string driverReport() {
    return std::string(glText(GL_RENDERER)) + ", OpenGL " + glText(GL_VERSION) + ", GLSL " +
           glText(GL_SHADING_LANGUAGE_VERSION) + ", " + glText(GL_VENDOR);
}

Stitcher::Stitcher(const LensTable& lensA, const LensTable& lensB, bool upsideDown)
    : _context(makeContext()), _blender(Bisphere::Blender::create()) {
    if (!_blender) throw StitchError("cannot create the stitcher: out of memory");
    if (upsideDown && _blender->setImageDirection(Bisphere::IMAGE_DIRECTION_VFLIP) != RESULT_OK)
        throw StitchError("cannot switch the stitcher to upside-down frames");
    if (loads(*_blender, lensA.bytes, lensB.bytes)) return;

    // Find out which table was refused by pairing each with a table from the
    // default lens model, which the stitcher always accepts.
    const auto goodA = makeAfnTable(LensModel(LensId::A, LensParams{}));
    const auto goodB = makeAfnTable(LensModel(LensId::B, LensParams{}));
    const bool aRefused = !loads(*_blender, lensA.bytes, goodB);
    const bool bRefused = !loads(*_blender, goodA, lensB.bytes);
    if (aRefused && bRefused)
        throw StitchError("the stitcher refused both lens tables ('" + lensA.source + "', '" +
                          lensB.source + "')");
    if (bRefused) throw StitchError("the stitcher refused lens B's table '" + lensB.source + "'");
    throw StitchError("the stitcher refused lens A's table '" + lensA.source + "'");
}

Image Stitcher::stitch(const Image& frame) {
    if (frame.width != _width || frame.height != _height) {
        const RESULT_CODE code =
            _blender->outputSize(frame.width, frame.height, Bisphere::IMAGE_COLOR_FORMAT_RGB);
        if (code != RESULT_OK)
            throw StitchError("the stitcher cannot make a " + std::to_string(frame.width) + "x" +
                              std::to_string(frame.height) + " panorama (code " +
                              std::to_string(code) + ")");
        _width = frame.width;
        _height = frame.height;
    }
    Image panorama(frame.width, frame.height);
    const RESULT_CODE code =
        _blender->process(frame.rgb.data(), frame.width, frame.height, panorama.rgb.data(),
                          Bisphere::IMAGE_COLOR_FORMAT_RGB);
    if (code != RESULT_OK)
        throw StitchError("the stitcher failed on the frame (code " + std::to_string(code) + ")");
    return panorama;
}

}  // namespace bisphere::cli
