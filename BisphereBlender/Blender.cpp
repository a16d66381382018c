#include "BisphereBlender/Blender.h"

#include <new>

#include "BisphereBlender.h"
#include "cpu/CpuBlender.h"

namespace Bisphere {

Blender* Blender::create() {
    return BisphereBlender::createOnCurrentContext();
}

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

RESULT_CODE Blender::setThreadCount(int) {
    return RESULT_OK;
}

RESULT_CODE Blender::setOrientation(float, float, float) {
    return RESULT_INVALID_ARGUMENT;
}

RESULT_CODE Blender::setBlendWidth(float) {
    return RESULT_INVALID_ARGUMENT;
}

RESULT_CODE Blender::outputSize(int width, int height, IMAGE_COLOR_FORMAT format) {
    return outputSize(GLTK::Vector2i(width, height), format);
}

RESULT_CODE Blender::process(unsigned char const* in, int width, int height, unsigned char* out,
                             IMAGE_COLOR_FORMAT format) {
    return process(in, GLTK::Vector2i(width, height), out, format);
}

}  // namespace Bisphere
