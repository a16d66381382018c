// The inside of GLTKContext: the EGL objects of one context and the search for
// a display that serves. For the toolkit and its tests; not installed.
#pragma once

#include <GLTK/GLTKContext.h>
#include <epoxy/egl.h>

#include <memory>
#include <string>
#include <vector>

namespace GLTK {

// The EGL failures met on the way to a context. Printed on standard output as
// they happen when `verbose`; otherwise kept, so that a display skipped on the
// way to one that serves costs no output, and printed when none serves.
class EglFailures {
  public:
    explicit EglFailures(bool verbose) : _verbose(verbose) {}

    // One line of text, without its newline.
    void note(const std::string& line);
    // "GLTKContext: <call> failed: <the EGL error of the calling thread>".
    void noteCall(const char* call);
    // Prints the lines kept so far, and forgets them.
    void printKept();

    const std::vector<std::string>& kept() const { return _kept; }

  private:
    bool _verbose;
    std::vector<std::string> _kept;
};

// Whether the environment asks for every EGL failure as it happens:
// BISPHERE_EGL_DEBUG set to anything but "" or "0".
bool eglDebugRequested();

}  // namespace GLTK

struct GLTKContext::Impl {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl();

    // Initialises `dpy` and makes a current compatibility-profile context on
    // it. On failure notes the failing call and leaves cleanup to the destructor.
    bool create(EGLDisplay dpy, GLTK::EglFailures& failures);
};

namespace GLTK {

// A current context on the first of `displays` that serves. Null when none
// does, after the failures kept have been printed.
std::unique_ptr<GLTKContext::Impl> createOnFirst(const std::vector<EGLDisplay>& displays,
                                                 EglFailures& failures);

}  // namespace GLTK
