// Which frame and panorama sizes the element takes. Every size decision of
// the element goes through these two functions, so that taking other layouts
// (frames that are not 2:1, panoramas of another size than the frame) is a
// change here: the caps leave the sizes open, panoramaSizeFor() picks the
// panorama's where downstream leaves it free, and frameSizeProblem() accepts
// or refuses the pair negotiated.
#pragma once

#include <string>

#include "lens/FrameLayout.h"

namespace bisphere::gst {

// The engine the element stitches with.
enum class Engine { Cpu, Gl };

struct Size {
    int width = 0, height = 0;
};

// The panorama size the element offers for a frame of `frame` where
// downstream leaves it free: a 2:1 frame's own, or for a frame laid out
// otherwise (`layout`: the camera profile's, or the layout property's kind)
// the size that keeps the lenses' resolution.
Size panoramaSizeFor(Size frame, const LayoutChoice& layout);

// Empty when `engine` stitches frames of `frame` laid out as `layout` says
// into panoramas of `panorama`; otherwise one line saying what is refused
// and what is taken. Other layouts and panorama sizes need the CPU engine.
std::string frameSizeProblem(Engine engine, Size frame, Size panorama, const LayoutChoice& layout);

}  // namespace bisphere::gst
