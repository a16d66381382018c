// Which frame and panorama sizes the element takes. Every size decision of
// the element goes through these two functions, so that taking other layouts
// (frames that are not 2:1, panoramas of another size than the frame) is a
// change here: the caps leave the sizes open, panoramaSizeFor() picks the
// panorama's where downstream leaves it free, and frameSizeProblem() accepts
// or refuses the pair negotiated.
#pragma once

#include <string>

namespace bisphere::gst {

// The engine the element stitches with.
enum class Engine { Cpu, Gl };

struct Size {
    int width = 0, height = 0;
};

// The panorama size the element offers for a frame of `frame` (and the
// frame size it asks for a panorama of that size): for now the same.
Size panoramaSizeFor(Size frame);

// Empty when `engine` stitches frames of `frame` into panoramas of
// `panorama`; otherwise one line saying what is refused and what is taken.
std::string frameSizeProblem(Engine engine, Size frame, Size panorama);

}  // namespace bisphere::gst
