// Headless EGL context: a hardware EGL device when one is present, else Mesa's
// surfaceless platform; desktop OpenGL, compatibility profile, no sharing.
#include "GLTK/GLTKContext.h"

#include <epoxy/egl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "GLTK/GLTKCapability.h"
#include "GLTK/GLTKContextImpl.h"

namespace {

const char* eglErrorName(EGLint error) {
    switch (error) {
        case EGL_SUCCESS:
            return "EGL_SUCCESS";
        case EGL_NOT_INITIALIZED:
            return "EGL_NOT_INITIALIZED";
        case EGL_BAD_ACCESS:
            return "EGL_BAD_ACCESS";
        case EGL_BAD_ALLOC:
            return "EGL_BAD_ALLOC";
        case EGL_BAD_ATTRIBUTE:
            return "EGL_BAD_ATTRIBUTE";
        case EGL_BAD_CONFIG:
            return "EGL_BAD_CONFIG";
        case EGL_BAD_CONTEXT:
            return "EGL_BAD_CONTEXT";
        case EGL_BAD_CURRENT_SURFACE:
            return "EGL_BAD_CURRENT_SURFACE";
        case EGL_BAD_DISPLAY:
            return "EGL_BAD_DISPLAY";
        case EGL_BAD_MATCH:
            return "EGL_BAD_MATCH";
        case EGL_BAD_NATIVE_PIXMAP:
            return "EGL_BAD_NATIVE_PIXMAP";
        case EGL_BAD_NATIVE_WINDOW:
            return "EGL_BAD_NATIVE_WINDOW";
        case EGL_BAD_PARAMETER:
            return "EGL_BAD_PARAMETER";
        case EGL_BAD_SURFACE:
            return "EGL_BAD_SURFACE";
        case EGL_CONTEXT_LOST:
            return "EGL_CONTEXT_LOST";
        default:
            return "unknown EGL error";
    }
}

// EGL hands out one display per device or platform, shared by every context
// made on it, and eglTerminate would destroy all of them. Displays are
// therefore counted, and terminated when their last GLTKContext goes away,
// but only when the library initialised them: a display the host had already
// initialised stays the host's, with its own contexts on it.
class DisplayCounts {
  public:
    // Never destroyed, so that a GLTKContext held in a static object can
    // still be released while the process exits.
    static DisplayCounts& instance() {
        // A function-local static is initialised once, on the first call, even when several
        // threads make that call at the same time.
        static DisplayCounts* counts = new DisplayCounts;
        return *counts;
    }
    // The first user of a display decides its ownership, and later calls only count. For example,
    // if the host has initialised display D, the vendor query answers, owned stays false and the
    // count becomes 1. When release brings it back to 0, the entry is erased without eglTerminate.
    bool initialize(EGLDisplay display) {
        std::lock_guard<std::mutex> lock(_mutex);
        // operator[] inserts a zeroed Entry for a display not seen yet, which is why a failed
        // eglInitialize erases it again.
        Entry& entry = _entries[display];
        if (entry.count == 0) {
            // eglQueryString answers only on an initialised display.
            entry.owned = eglQueryString(display, EGL_VENDOR) == nullptr;
            EGLint major = 0, minor = 0;
            if (entry.owned && !eglInitialize(display, &major, &minor)) {
                _entries.erase(display);
                return false;
            }
        }
        // The count rises only once initialisation has succeeded, so each true return must be
        // matched by exactly one release.
        ++entry.count;
        return true;
    }
    void release(EGLDisplay display) {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _entries.find(display);
        // A display never counted is ignored, so an unmatched release neither terminates nor
        // underflows.
        if (it == _entries.end()) return;
        if (--it->second.count == 0) {
            if (it->second.owned) eglTerminate(display);
            _entries.erase(it);
        }
    }

  private:
    struct Entry {
        int count = 0;
        bool owned = false;
    };
    std::mutex _mutex;
    std::map<EGLDisplay, Entry> _entries;
};

}  // namespace

namespace GLTK {

// Each line is either printed now or kept for printKept, never both.
void EglFailures::note(const std::string& line) {
    if (_verbose) {
        std::printf("%s\n", line.c_str());
    } else {
        _kept.push_back(line);
    }
}

void EglFailures::noteCall(const char* call) {
    // eglGetError reports and resets the calling thread's last EGL error, so this must follow the
    // failing call with no EGL call in between.
    note(std::string("GLTKContext: ") + call + " failed: " + eglErrorName(eglGetError()));
}

void EglFailures::printKept() {
    // Clearing means a later printKept call repeats nothing. init relies on this when the
    // capability check fails after createOnFirst has kept failures from skipped displays.
    for (const std::string& line : _kept) std::printf("%s\n", line.c_str());
    _kept.clear();
}

bool eglDebugRequested() {
    const char* value = std::getenv("BISPHERE_EGL_DEBUG");
    // For example, unset, "" and "0" give false, while "1", "yes" and even "00" give true.
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace GLTK

// Also runs after a failed create, so it must cope with any partly built state. The surface and
// context go before release because release may terminate the display they belong to.
GLTKContext::Impl::~Impl() {
    if (display == EGL_NO_DISPLAY) return;
    // eglGetCurrentContext is per thread, so a context current on another thread is not unbound
    // here.
    if (context != EGL_NO_CONTEXT && eglGetCurrentContext() == context) {
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    DisplayCounts::instance().release(display);
}

// The display is stored only after initialize succeeds. The destructor then releases once for each
// successful initialize, whichever later step fails.
bool GLTKContext::Impl::create(EGLDisplay dpy, GLTK::EglFailures& failures) {
    if (!DisplayCounts::instance().initialize(dpy)) {
        failures.noteCall("eglInitialize");
        return false;
    }
    display = dpy;
    // The bound API is per-thread state that eglCreateContext reads, so it must be set on this
    // thread before the context is made.
    if (!eglBindAPI(EGL_OPENGL_API)) {
        failures.noteCall("eglBindAPI(EGL_OPENGL_API)");
        return false;
    }
    const bool noConfig = epoxy_has_egl_extension(display, "EGL_KHR_no_config_context") ||
                          epoxy_has_egl_extension(display, "EGL_MESA_configless_context");
    const bool surfaceless = epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context");

    // 32-bit colour where the display offers such a config; all drawing
    // goes to framebuffer objects, so a configless context serves as well.
    const EGLint configAttribs[] = {EGL_RED_SIZE,
                                    8,
                                    EGL_GREEN_SIZE,
                                    8,
                                    EGL_BLUE_SIZE,
                                    8,
                                    EGL_ALPHA_SIZE,
                                    8,
                                    EGL_RENDERABLE_TYPE,
                                    EGL_OPENGL_BIT,
                                    EGL_SURFACE_TYPE,
                                    surfaceless ? 0 : EGL_PBUFFER_BIT,
                                    EGL_NONE};
    // Configs are requested with RGBA 8 bits each and desktop-GL renderable. The surface type is 0
    // when the display is surfaceless, and a pbuffer otherwise, for the 1x1 surface made below.
    EGLConfig config = nullptr;
    EGLint configs = 0;
    if (!eglChooseConfig(display, configAttribs, &config, 1, &configs) || configs < 1) {
        if (!noConfig) {
            failures.note("GLTKContext: no 32-bit OpenGL config on this EGL display");
            return false;
        }
        // With either configless extension, a display that has no matching config still goes on to
        // create a context without one.
        config = EGL_NO_CONFIG_KHR;
    }

    // The profile attribute is passed only when EGL 1.5 or EGL_KHR_create_context defines it.
    // Otherwise the list is just EGL_NONE and the driver picks the profile.
    std::vector<EGLint> contextAttribs;
    if (epoxy_egl_version(display) >= 15 ||
        epoxy_has_egl_extension(display, "EGL_KHR_create_context")) {
        contextAttribs = {EGL_CONTEXT_OPENGL_PROFILE_MASK,
                          EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT};
    }
    contextAttribs.push_back(EGL_NONE);
    context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs.data());
    if (context == EGL_NO_CONTEXT) {
        failures.noteCall("eglCreateContext");
        return false;
    }
    // On a surfaceless display, surface stays EGL_NO_SURFACE and the context is made current with
    // no surface at all.
    if (!surfaceless) {
        const EGLint pbufferAttribs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        surface = eglCreatePbufferSurface(display, config, pbufferAttribs);
        if (surface == EGL_NO_SURFACE) {
            failures.noteCall("eglCreatePbufferSurface");
            return false;
        }
    }
    // Binds on the calling thread; init's caller gets the context already current there.
    if (!eglMakeCurrent(display, surface, surface, context)) {
        failures.noteCall("eglMakeCurrent");
        return false;
    }
    return true;
}

namespace {

// Client extensions are listed for EGL_NO_DISPLAY, before any display exists.
bool hasClientExtension(const char* name) {
    return epoxy_has_egl_extension(EGL_NO_DISPLAY, name);
}

// Hardware EGL devices, software ones (Mesa's llvmpipe device) left out.
std::vector<EGLDeviceEXT> hardwareDevices() {
    std::vector<EGLDeviceEXT> found;
    if (!hasClientExtension("EGL_EXT_device_enumeration") ||
        !hasClientExtension("EGL_EXT_platform_device")) {
        return found;
    }
    EGLint count = 0;
    // The first call only counts; the second fills, and may report fewer devices than counted,
    // hence the resize.
    if (!eglQueryDevicesEXT(0, nullptr, &count) || count <= 0) return found;
    std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
    if (!eglQueryDevicesEXT(count, devices.data(), &count)) return found;
    devices.resize(static_cast<size_t>(count));
    for (EGLDeviceEXT device : devices) {
        const char* extensions = eglQueryDeviceStringEXT(device, EGL_EXTENSIONS);
        const std::string list = extensions != nullptr ? extensions : "";
        // A device whose extension string is null is treated as having none, and so is kept as
        // hardware.
        if (list.find("EGL_MESA_device_software") == std::string::npos) found.push_back(device);
    }
    return found;
}

// The displays to try, best first: each hardware device's, then the
// surfaceless platform's.
std::vector<EGLDisplay> candidateDisplays(GLTK::EglFailures& failures) {
    std::vector<EGLDisplay> displays;
    for (EGLDeviceEXT device : hardwareDevices()) {
        EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, device, nullptr);
        if (display != EGL_NO_DISPLAY) displays.push_back(display);
    }
    // Without the surfaceless platform the device displays are all there is; a note is added only
    // when that list is empty.
    if (!hasClientExtension("EGL_MESA_platform_surfaceless")) {
        if (displays.empty()) {
            failures.note("GLTKContext: no hardware EGL device and no surfaceless EGL platform");
        }
        return displays;
    }
    EGLDisplay display =
        eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) {
        failures.noteCall("eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA)");
    } else {
        displays.push_back(display);
    }
    return displays;
}

}  // namespace

// Each display gets a fresh Impl. A failed one is destroyed before the next attempt, which
// releases its context and its count. On success, the failures kept so far stay unprinted.
std::unique_ptr<GLTKContext::Impl> GLTK::createOnFirst(const std::vector<EGLDisplay>& displays,
                                                       EglFailures& failures) {
    for (EGLDisplay display : displays) {
        auto impl = std::make_unique<GLTKContext::Impl>();
        if (impl->create(display, failures)) return impl;
    }
    failures.printKept();
    return nullptr;
}

GLTKContext::GLTKContext(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

GLTKContext::~GLTKContext() = default;

std::unique_ptr<GLTKContext> GLTKContext::init() {
    GLTK::EglFailures failures(GLTK::eglDebugRequested());
    std::unique_ptr<Impl> impl;
    try {
        // Standard exceptions from building the lists or the count map, such as std::bad_alloc,
        // end in null after the kept failures and the message are printed.
        impl = GLTK::createOnFirst(candidateDisplays(failures), failures);
    } catch (const std::exception& e) {
        failures.printKept();
        std::printf("GLTKContext: %s\n", e.what());
        return nullptr;
    }
    if (!impl) return nullptr;

    // The check runs with the new context current on this thread. On failure the Impl is destroyed
    // on return, releasing the context and its display.
    GLTK::GLTKCapability capability;
    if (!capability.test_capability()) {
        failures.printKept();
        capability.dump_summary("");
        capability.dump_capability("");
        return nullptr;
    }
    return std::unique_ptr<GLTKContext>(new GLTKContext(std::move(impl)));
}

bool GLTKContext::makeCurrent() {
    // The stored surface is EGL_NO_SURFACE on a surfaceless display, so this rebinds exactly what
    // create bound.
    return eglMakeCurrent(_impl->display, _impl->surface, _impl->surface, _impl->context) ==
           EGL_TRUE;
}

void* GLTKContext::context() const {
    return _impl->context;
}

void* GLTKContext::display() const {
    return _impl->display;
}
