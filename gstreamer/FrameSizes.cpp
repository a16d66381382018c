#include "FrameSizes.h"

#include <BisphereBlender/Blender.h>

namespace bisphere::gst {

namespace {

std::string text(Size s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

}  // namespace

std::string frameSizeProblem(Engine engine, Size frame, Size panorama) {
    if (frame.width != 2 * frame.height)
        return "the frame is " + text(frame) +
               ", not a 2:1 dual-fisheye frame (lens B in the left square, lens A in the right)";
    if (panorama.width != frame.width || panorama.height != frame.height)
        return "the panorama must be the frame's size (" + text(frame) + "), not " + text(panorama);
    if (engine == Engine::Gl) {
        if (!Bisphere::Blender::supports(Bisphere::ENGINE_GL))
            return "the GL engine is not built in; use engine=cpu";
        if (!Bisphere::Blender::supports(Bisphere::ENGINE_GL, frame.width, frame.height))
            return "the GL engine takes 1920x960 and 1280x640 frames, not " + text(frame) +
                   "; use engine=cpu";
        return {};
    }
    if (!Bisphere::Blender::supports(Bisphere::ENGINE_CPU, frame.width, frame.height))
        return "the CPU engine takes 2:1 frames with an even height from 64x32 to 8192x4096, not " +
               text(frame);
    return {};
}

Size panoramaSizeFor(Size frame) {
    return frame;
}

}  // namespace bisphere::gst
