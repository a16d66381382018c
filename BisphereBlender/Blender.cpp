#include "BisphereBlender/Blender.h"

#include "BisphereBlender.h"

namespace Bisphere {

Blender* Blender::create() {
    return BisphereBlender::createOnCurrentContext();
}

RESULT_CODE Blender::outputSize(int width, int height, IMAGE_COLOR_FORMAT format) {
    return outputSize(GLTK::Vector2i(width, height), format);
}

RESULT_CODE Blender::process(unsigned char const* in, int width, int height, unsigned char* out,
                             IMAGE_COLOR_FORMAT format) {
    return process(in, GLTK::Vector2i(width, height), out, format);
}

}  // namespace Bisphere
