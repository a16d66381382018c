#include "GLTK/GLTKSync.h"

#include <epoxy/gl.h>

namespace GLTK {

namespace {

// Fence sync objects are core from GL 3.2 and come with ARB_sync before that.
// Without them the GL loader has no provider for glFenceSync and would abort
// the process at the call, so the question is asked first.
bool fenceProvided() {
    return epoxy_gl_version() >= 32 || epoxy_has_gl_extension("GL_ARB_sync");
}

}  // namespace

Sync::Sync() : _fence(fenceProvided() ? glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0) : nullptr) {
    _wait = _fence != nullptr ? &Sync::waitWithSync : &Sync::waitWithFinish;
}

Sync::~Sync() {
    if (_fence != nullptr) {
        glDeleteSync(_fence);
        _fence = nullptr;
    }
}

void Sync::wait(std::uint64_t timeout) {
    _wait(_fence, timeout);
}

void Sync::waitWithSync(GLsync fence, std::uint64_t timeout) {
    glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, timeout);
}

void Sync::waitWithFinish(GLsync, std::uint64_t) {
    glFinish();
}

}  // namespace GLTK
