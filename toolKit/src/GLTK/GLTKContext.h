// A headless OpenGL context for hosts that have none of their own.
//
// init() creates an EGL context with no window or surface and makes it current
// on the calling thread: a hardware EGL device where one is present, else
// Mesa's surfaceless platform (software rendering); compatibility profile, no
// object sharing. It then checks that the driver offers every entry point the
// stitcher needs and, when it does not, prints the capability report on
// standard output and returns null. Failures of EGL itself are one line each,
// naming the failing call and the EGL error; those of a display skipped on the
// way to one that serves are printed only when none serves, or as they happen
// when the environment variable BISPHERE_EGL_DEBUG is set (not empty or "0").
//
// A host with its own GLX or EGL context does not need this class. Its context
// must be current on the calling thread during every call into the library
// (construction and destruction of the stitcher included) and must be a
// compatibility (not core) profile context of OpenGL 3.0 or later, or 2.1 with
// ARB_vertex_array_object and ARB_framebuffer_object: the stitcher uses GLSL
// 1.10 shaders without a version line, framebuffer objects with texture
// attachments, vertex array objects with client-side index arrays, and fence
// sync objects where the context has them (3.2, or ARB_sync; else glFinish).
#pragma once

#include <GLTK/GLTKExport.h>

#include <memory>

class GLTK_EXPORT GLTKContext {
  public:
    // A new context, current on the calling thread, or null with the reason on
    // standard output.
    static std::unique_ptr<GLTKContext> init();

    // Releases the context, and its display when this was the last context of
    // the library on it and the library initialised it (a display the host had
    // initialised stays initialised). The context is made not current first
    // when it is current on the calling thread.
    ~GLTKContext();

    GLTKContext(const GLTKContext&) = delete;
    GLTKContext& operator=(const GLTKContext&) = delete;

    // Makes this context current on the calling thread again, after the host has
    // made another one current. Returns false when EGL refuses.
    bool makeCurrent();

    // The native handle: an EGLContext.
    void* context() const;
    // The EGLDisplay the context belongs to.
    void* display() const;

    struct Impl;

  private:
    explicit GLTKContext(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};
