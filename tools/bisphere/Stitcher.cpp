#include "Stitcher.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cctype>
#include <cmath>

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

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Mesa's software rasterizers, by the renderer names they report.
bool softwareRenderer(const std::string& renderer) {
    const std::string name = lower(renderer);
    for (const char* software : {"llvmpipe", "softpipe", "swrast", "software"})
        if (name.find(software) != std::string::npos) return true;
    return false;
}

// Whether EGL lists a device that is not Mesa's software one.
bool hardwareEglDevice() {
    if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_device_enumeration")) return false;
    EGLint count = 0;
    if (!eglQueryDevicesEXT(0, nullptr, &count) || count <= 0) return false;
    std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
    if (!eglQueryDevicesEXT(count, devices.data(), &count)) return false;
    devices.resize(static_cast<std::size_t>(std::max(count, 0)));
    for (EGLDeviceEXT device : devices) {
        const char* extensions = eglQueryDeviceStringEXT(device, EGL_EXTENSIONS);
        if (std::string(extensions ? extensions : "").find("EGL_MESA_device_software") ==
            std::string::npos)
            return true;
    }
    return false;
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

EngineChoice parseEngineChoice(const std::string& name) {
    if (name == "auto") return EngineChoice::Auto;
    if (name == "gl") return EngineChoice::Gl;
    if (name == "cpu") return EngineChoice::Cpu;
    throw std::invalid_argument("engine '" + name + "' is not auto, gl or cpu");
}

bool glEngineSize(int width, int height) {
    return (width == 1920 && height == 960) || (width == 1280 && height == 640);
}

GpuProbe probeGpu() {
    if (!hardwareEglDevice())
        return {false, "no hardware OpenGL device (EGL lists none besides Mesa's software one)"};
    const auto context = GLTKContext::init();
    if (!context) return {false, "the hardware OpenGL device gives no usable context"};
    const std::string renderer = glText(GL_RENDERER);
    if (softwareRenderer(renderer))
        return {false, "OpenGL runs on " + renderer + ", a software renderer"};
    return {true, "OpenGL runs on " + renderer};
}

EngineDecision decideEngine(EngineChoice choice, int width, int height,
                            std::optional<GpuProbe>& probe, const StitchSettings& settings) {
    if (choice == EngineChoice::Gl) return {Bisphere::ENGINE_GL, "asked for with --engine gl"};
    if (choice == EngineChoice::Cpu) return {Bisphere::ENGINE_CPU, "asked for with --engine cpu"};
    if (settings.blendDegrees > 0 && std::abs(settings.blendDegrees - 1.8) > 1e-4)
        return {Bisphere::ENGINE_CPU, "only the CPU engine takes another blend width"};
    if (!glEngineSize(width, height))
        return {Bisphere::ENGINE_CPU,
                std::to_string(width) + "x" + std::to_string(height) +
                    " is not one of the GL engine's sizes (1920x960, 1280x640)"};
    if (!probe) probe = probeGpu();
    return {probe->hardware ? Bisphere::ENGINE_GL : Bisphere::ENGINE_CPU, probe->reason};
}

Stitcher::Stitcher(LensTable lensA, LensTable lensB, bool upsideDown, EngineChoice choice,
                   StitchSettings settings)
    : _lensA(std::move(lensA)),
      _lensB(std::move(lensB)),
      _upsideDown(upsideDown),
      _choice(choice),
      _settings(settings) {}

void Stitcher::setOrientation(double yaw, double pitch, double roll) {
    _settings.yaw = yaw;
    _settings.pitch = pitch;
    _settings.roll = roll;
    for (Engine* e : {&_gl, &_cpu}) {
        if (!e->blender) continue;
        if (e == &_gl && _context) _context->makeCurrent();
        if (e->blender->setOrientation(static_cast<float>(yaw), static_cast<float>(pitch),
                                       static_cast<float>(roll)) != RESULT_OK)
            throw StitchError("the stitcher refused the orientation");
    }
}

Stitcher::~Stitcher() {
    // The GL stitcher goes while its context is still current.
    if (_gl.blender && _context) _context->makeCurrent();
    _gl.blender.reset();
}

const EngineDecision& Stitcher::engineFor(int width, int height) {
    if (!_decision || width != _decisionWidth || height != _decisionHeight) {
        _decision = decideEngine(_choice, width, height, _probe, _settings);
        _decisionWidth = width;
        _decisionHeight = height;
    }
    return *_decision;
}

void Stitcher::load(Bisphere::Blender& blender) {
    if (_upsideDown && blender.setImageDirection(Bisphere::IMAGE_DIRECTION_VFLIP) != RESULT_OK)
        throw StitchError("cannot switch the stitcher to upside-down frames");
    if (loads(blender, _lensA.bytes, _lensB.bytes)) return;

    // Find out which table was refused by pairing each with a table from the
    // default lens model, which the stitcher always accepts.
    const auto goodA = makeAfnTable(LensModel(LensId::A, LensParams{}));
    const auto goodB = makeAfnTable(LensModel(LensId::B, LensParams{}));
    const bool aRefused = !loads(blender, _lensA.bytes, goodB);
    const bool bRefused = !loads(blender, goodA, _lensB.bytes);
    if (aRefused && bRefused)
        throw StitchError("the stitcher refused both lens tables ('" + _lensA.source + "', '" +
                          _lensB.source + "')");
    if (bRefused) throw StitchError("the stitcher refused lens B's table '" + _lensB.source + "'");
    throw StitchError("the stitcher refused lens A's table '" + _lensA.source + "'");
}

Stitcher::Engine& Stitcher::engine(Bisphere::ENGINE which) {
    Engine& e = which == Bisphere::ENGINE_GL ? _gl : _cpu;
    if (which == Bisphere::ENGINE_GL) {
        if (!_context) _context = makeContext();
        if (!_context->makeCurrent()) throw StitchError("cannot make the OpenGL context current");
    }
    if (!e.blender) {
        e.blender.reset(Bisphere::Blender::create(which));
        if (!e.blender) throw StitchError("cannot create the stitcher: out of memory");
        load(*e.blender);
        if (e.blender->setOrientation(static_cast<float>(_settings.yaw),
                                      static_cast<float>(_settings.pitch),
                                      static_cast<float>(_settings.roll)) != RESULT_OK)
            throw StitchError("the stitcher refused the orientation");
        if (_settings.blendDegrees > 0 &&
            e.blender->setBlendWidth(static_cast<float>(_settings.blendDegrees)) != RESULT_OK)
            throw StitchError(which == Bisphere::ENGINE_GL
                                  ? "the GL engine blends over 1.8 degrees only; --blend needs "
                                    "the CPU engine"
                                  : "the stitcher refused the blend width");
    }
    return e;
}

void Stitcher::stitch(const std::uint8_t* frame, int width, int height, std::uint8_t* panorama) {
    Engine& e = engine(engineFor(width, height).engine);
    if (width != e.width || height != e.height) {
        const RESULT_CODE code =
            e.blender->outputSize(width, height, Bisphere::IMAGE_COLOR_FORMAT_RGB);
        if (code != RESULT_OK)
            throw StitchError("the stitcher cannot make a " + std::to_string(width) + "x" +
                              std::to_string(height) + " panorama (code " + std::to_string(code) +
                              ")");
        e.width = width;
        e.height = height;
    }
    const RESULT_CODE code =
        e.blender->process(frame, width, height, panorama, Bisphere::IMAGE_COLOR_FORMAT_RGB);
    if (code != RESULT_OK)
        throw StitchError("the stitcher failed on the frame (code " + std::to_string(code) + ")");
}

Image Stitcher::stitch(const Image& frame) {
    Image panorama(frame.width, frame.height);
    stitch(frame.rgb.data(), frame.width, frame.height, panorama.rgb.data());
    return panorama;
}

}  // namespace bisphere::cli
