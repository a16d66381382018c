// The factory: the one place that knows both engines.
#include <new>

#include "BisphereBlender/Blender.h"
#include "cpu/CpuBlender.h"
#if BISPHERE_WITH_GL
#include "gl/BisphereBlender.h"
#endif

namespace Bisphere {

// In a build without OpenGL this is always null, matching supports(ENGINE_GL) answering false.
Blender* Blender::create() {
#if BISPHERE_WITH_GL
    return BisphereBlender::createOnCurrentContext();
#else
    return nullptr;
#endif
}

// new (std::nothrow) gives null when memory runs out. The catch covers an exception thrown by the
// CpuBlender constructor itself. An unknown engine value falls past the switch to null.
Blender* Blender::create(ENGINE engine) {
    switch (engine) {
        case ENGINE_GL:
            return create();
        case ENGINE_CPU:
            try {
                return new (std::nothrow) cpu::CpuBlender();
            } catch (...) {
                return nullptr;
            }
    }
    return nullptr;
}

}  // namespace Bisphere
