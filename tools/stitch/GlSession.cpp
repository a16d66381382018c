/*
 * Wraps a headless OpenGL context in GlSession and answers two questions about the machine:
 * driverReport describes whatever driver a fresh context gets, and probeGpu says whether OpenGL
 * would run on hardware. With BISPHERE_WITH_GL the calls go through GLTKContext and EGL. Without
 * it, the same functions are defined to report that OpenGL is absent, and constructing a GlSession
 * throws. Impl keeps the GLTK context out of the header, so callers need no EGL or GLTK includes.
 */
#include "GlSession.h"

#include <BisphereBlender/Blender.h>

#include "Settings.h"

#if BISPHERE_WITH_GL
#include <GLTK/GLTKContext.h>
#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cctype>
#include <vector>
#endif

namespace bisphere::stitch {

#if BISPHERE_WITH_GL

namespace {

const char* glText(GLenum name) {
    const GLubyte* text = glGetString(name);
    // glGetString can return null, for example with no current context; "?" keeps the string
    // concatenations below from starting at a null pointer.
    return text ? reinterpret_cast<const char*>(text) : "?";
}

std::string lower(std::string text) {
    // The lambda takes unsigned char because tolower on a negative char value is undefined.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Mesa's software rasterizers, by the renderer names they report.
bool softwareRenderer(const std::string& renderer) {
    const std::string name = lower(renderer);
    // Matches substrings of the lowercased name, so a renderer reported as "LLVMpipe (...)" counts
    // as software.
    for (const char* software : {"llvmpipe", "softpipe", "swrast", "software"})
        if (name.find(software) != std::string::npos) return true;
    return false;
}

// Whether EGL lists a device that is not Mesa's software one.
bool hardwareEglDevice() {
    // Without device enumeration the devices cannot be listed, so the answer is no hardware.
    if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_device_enumeration")) return false;
    EGLint count = 0;
    // The first call, given no array, only returns the count; the second fills an array of that
    // size.
    if (!eglQueryDevicesEXT(0, nullptr, &count) || count <= 0) return false;
    std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
    if (!eglQueryDevicesEXT(count, devices.data(), &count)) return false;
    // The second call may report fewer devices than the first; the resize drops unfilled entries,
    // and max keeps a negative count from wrapping.
    devices.resize(static_cast<std::size_t>(std::max(count, 0)));
    for (EGLDeviceEXT device : devices) {
        const char* extensions = eglQueryDeviceStringEXT(device, EGL_EXTENSIONS);
        // A device with no extension string counts as hardware, because the empty string lacks the
        // software marker.
        if (std::string(extensions ? extensions : "").find("EGL_MESA_device_software") ==
            std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

bool glBuiltIn() {
    return true;
}

struct GlSession::Impl {
    std::unique_ptr<GLTKContext> context;
};

GlSession::GlSession() : _impl(std::make_unique<Impl>()) {
    _impl->context = GLTKContext::init();
    // Throwing here means a constructed session always holds a context, so makeCurrent
    // dereferences it without a check.
    if (!_impl->context)
        throw StitchError(RESULT_PROCESS_ERROR, "no usable OpenGL context (see 'bisphere info')");
}

GlSession::~GlSession() = default;

bool GlSession::makeCurrent() {
    return _impl->context->makeCurrent();
}

std::optional<std::string> driverReport() {
    // The context exists only for this call; the queries below run before it is destroyed on
    // return.
    const auto context = GLTKContext::init();
    if (!context) return std::nullopt;
    return std::string(glText(GL_RENDERER)) + ", OpenGL " + glText(GL_VERSION) + ", GLSL " +
           glText(GL_SHADING_LANGUAGE_VERSION) + ", " + glText(GL_VENDOR);
}

GpuProbe probeGpu() {
    // The devices are checked first, so no context is opened when EGL lists only the software
    // device.
    if (!hardwareEglDevice())
        return {false, "no hardware OpenGL device (EGL lists none besides Mesa's software one)"};
    const auto context = GLTKContext::init();
    if (!context) return {false, "the hardware OpenGL device gives no usable context"};
    const std::string renderer = glText(GL_RENDERER);
    // A context can still land on a software renderer even when a hardware device is listed, so
    // the renderer name is checked as well.
    if (softwareRenderer(renderer))
        return {false, "OpenGL runs on " + renderer + ", a software renderer"};
    return {true, "OpenGL runs on " + renderer};
}

#else  // built without OpenGL

bool glBuiltIn() {
    return false;
}

struct GlSession::Impl {};

GlSession::GlSession() {
    // Throws unconditionally, so in this build no GlSession object can exist.
    throw StitchError(RESULT_PROCESS_ERROR,
                      "the GL engine is not built in (this bisphere was built with "
                      "BISPHERE_WITH_GL=OFF); use the CPU engine");
}

GlSession::~GlSession() = default;

bool GlSession::makeCurrent() {
    return false;
}

std::optional<std::string> driverReport() {
    return std::nullopt;
}

GpuProbe probeGpu() {
    return {false, "the GL engine is not built in"};
}

#endif

}  // namespace bisphere::stitch
