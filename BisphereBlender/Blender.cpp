// What every engine shares: the defaults of the optional operations, the
// convenience forms and the size query.
#include "BisphereBlender/Blender.h"

#include "core/FrameSizes.h"

namespace Bisphere {

// Whether the GL engine exists is fixed when the library is built, through BISPHERE_WITH_GL. A
// value outside the enumeration falls past the switch and answers false.
bool Blender::supports(ENGINE engine) {
    switch (engine) {
        case ENGINE_GL:
#if BISPHERE_WITH_GL
            return true;
#else
            return false;
#endif
        case ENGINE_CPU:
            return true;
    }
    return false;
}

// supports(engine) runs first, so an engine this build lacks or an unknown value answers false
// before any size rule is consulted. That is also why every engine other than ENGINE_GL reaching
// the last line is the CPU engine.
bool Blender::supports(ENGINE engine, int width, int height) {
    if (!supports(engine)) return false;
    const Vector2i size(width, height);
    return engine == ENGINE_GL ? glEngineTakes(size) : cpuEngineTakes(size);
}

// Only the CPU engine can answer true here. It needs no build check, since the CPU engine is
// always present.
bool Blender::supportsLayoutFrame(ENGINE engine, int width, int height) {
    return engine == ENGINE_CPU && cpuEngineTakesLayoutFrame(Vector2i(width, height));
}

// Default for engines without layouts: a null layout (back to the square halves) is accepted and
// any real layout answers 12.
RESULT_CODE Blender::setLensLayout(LensLayout const* layout) {
    return layout == nullptr ? RESULT_OK : RESULT_INVALID_ARGUMENT;
}

// Only two nulls (shading off) are accepted. Giving shading for either lens answers 12.
RESULT_CODE Blender::setLensShading(LensShading const* lensA, LensShading const* lensB) {
    return lensA == nullptr && lensB == nullptr ? RESULT_OK : RESULT_INVALID_ARGUMENT;
}

RESULT_CODE Blender::setThreadCount(int) {
    return RESULT_OK;
}

// The default refuses every orientation with 12, whatever the angles.
RESULT_CODE Blender::setOrientation(float, float, float) {
    return RESULT_INVALID_ARGUMENT;
}

RESULT_CODE Blender::setBlendWidth(float) {
    return RESULT_INVALID_ARGUMENT;
}

// SEAM_BLEND is the only mode the default takes. SEAM_FLOW and SEAM_FLOW_VIDEO answer 12.
RESULT_CODE Blender::setSeamMode(SEAM_MODE mode) {
    return mode == SEAM_BLEND ? RESULT_OK : RESULT_INVALID_ARGUMENT;
}

// Packs the two ints into a Vector2i and forwards to the virtual overload, so each engine's size
// checks stay in one place.
RESULT_CODE Blender::outputSize(int width, int height, IMAGE_COLOR_FORMAT format) {
    return outputSize(Vector2i(width, height), format);
}

RESULT_CODE Blender::process(unsigned char const* in, int width, int height, unsigned char* out,
                             IMAGE_COLOR_FORMAT format) {
    return process(in, Vector2i(width, height), out, format);
}

}  // namespace Bisphere
