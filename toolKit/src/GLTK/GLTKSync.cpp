#include "GLTK/GLTKSync.h"

#include <epoxy/gl.h>

namespace GLTK {

Sync::Sync() : _fence(glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0)) {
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
