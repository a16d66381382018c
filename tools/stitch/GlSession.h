// The tool's headless OpenGL context, where this build of the library has the
// GL engine. Built without OpenGL (BISPHERE_WITH_GL=OFF), every call says so
// instead of touching EGL.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace bisphere::stitch {

// Whether this build stitches with OpenGL at all.
bool glBuiltIn();

// The headless context of a run. Throws StitchError when there is none.
class GlSession {
  public:
    GlSession();
    ~GlSession();
    GlSession(const GlSession&) = delete;
    GlSession& operator=(const GlSession&) = delete;

    // Makes the context current on the calling thread again; false when EGL
    // refuses.
    bool makeCurrent();

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// One line about the driver behind a fresh headless context, or nothing when
// no context can be made (or OpenGL is not built in).
std::optional<std::string> driverReport();

// Whether OpenGL would run on a hardware device here, with the reason in
// words. Looks for a hardware EGL device first and opens a context on it only
// when there is one.
struct GpuProbe {
    bool hardware = false;
    std::string reason;
};
GpuProbe probeGpu();

}  // namespace bisphere::stitch
