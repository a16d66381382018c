/*
 * Decides whether a frame size and a panorama size can be stitched, and which panorama size to
 * offer. frameSizeProblem() first resolves the layout. A frame that resolves to a layout, or a
 * panorama that differs from the frame, is checked only against the CPU engine, because GL is
 * refused there. Only a 2:1 frame with a panorama of its own size reaches the per-engine checks.
 * panoramaSizeFor() asks the stitch planner for the size and falls back to the frame's own size.
 */
#include "FrameSizes.h"

#include <BisphereBlender/Blender.h>

#include <stdexcept>

#include "stitch/Stitcher.h"

namespace bisphere::gst {

namespace {

std::string text(Size s) {
    return sizeText(s.width, s.height);
}

}  // namespace

std::string frameSizeProblem(Engine engine, Size frame, Size panorama, const LayoutChoice& layout) {
    std::optional<FrameLayout> laid;
    try {
        // resolve() throws invalid_argument for a frame it cannot lay out. An explicit layout's
        // message is passed on as is; with no layout set, the message explains the 2:1 frame that
        // is expected.
        laid = layout.resolve(frame.width, frame.height);
    } catch (const std::invalid_argument& e) {
        if (layout.layout) return e.what();
        return "the frame is " + text(frame) +
               ", not a 2:1 dual-fisheye frame (lens B in the left square, lens A in the right): "
               "set the layout property (side-by-side or stacked) or a camera profile whose "
               "layout it is";
    }
    // Either a resolved layout or a panorama that differs from the frame takes this path. The
    // frame is checked with supportsLayoutFrame and the panorama with supports.
    if (laid || panorama.width != frame.width || panorama.height != frame.height) {
        if (engine == Engine::Gl)
            return "the GL engine stitches 2:1 frames into panoramas of their own size; other "
                   "layouts and panorama sizes need engine=cpu";
        if (!Bisphere::Blender::supportsLayoutFrame(Bisphere::ENGINE_CPU, frame.width,
                                                    frame.height))
            return "the CPU engine takes frames of 64 to 8192 pixels a side in a layout, not " +
                   text(frame);
        if (!Bisphere::Blender::supports(Bisphere::ENGINE_CPU, panorama.width, panorama.height))
            return "the panorama must be twice as wide as high with an even height from 64x32 "
                   "to 8192x4096, not " +
                   text(panorama);
        return {};
    }
    // From here the frame has no layout and the panorama is the frame's own size.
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

Size panoramaSizeFor(Size frame, const LayoutChoice& layout) {
    stitch::StitchSettings settings;
    settings.layout = layout;
    try {
        const stitch::PanoramaPlan plan = stitch::planPanorama(settings, frame.width, frame.height);
        return {plan.width, plan.height};
    } catch (const std::invalid_argument&) {
        // A frame the planner refuses is offered its own size, and frameSizeProblem() then reports
        // the problem.
        return frame;
    }
}

}  // namespace bisphere::gst
