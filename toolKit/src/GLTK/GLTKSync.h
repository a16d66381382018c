// Lets the CPU wait for the GPU: a fence placed in the command stream when the
// Sync is made, or a full glFinish where the context has no fence sync objects
// (before GL 3.2 without ARB_sync) or the driver gives no fence.
#pragma once

#include <GLTK/GLTKExport.h>

#include <cstdint>

typedef struct __GLsync* GLsync;

namespace GLTK {

class Sync {
  public:
    using WaitFunction = void (*)(GLsync fence, std::uint64_t timeout);

    // Places a fence where the context provides fence sync objects; without a
    // fence every wait is a glFinish.
    Sync();
    virtual ~Sync();

    Sync(const Sync&) = delete;
    Sync& operator=(const Sync&) = delete;

    // Blocks until the GPU has passed the fence or `timeout` nanoseconds have
    // gone by (the finish strategy ignores the timeout).
    void wait(std::uint64_t timeout);

    // Waits on `fence` with glClientWaitSync, flushing first; the status is not looked at.
    GLTK_EXPORT static void waitWithSync(GLsync fence, std::uint64_t timeout);
    // glFinish; both arguments are ignored.
    GLTK_EXPORT static void waitWithFinish(GLsync fence, std::uint64_t timeout);

    bool hasFence() const { return _fence != nullptr; }

  private:
    GLsync _fence;
    WaitFunction _wait;
};

}  // namespace GLTK
