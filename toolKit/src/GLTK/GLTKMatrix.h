// The 3x3 float matrix the stitcher uses for its tilt rotation: the library's
// own type (core/Matrix3x3.h), known here by the toolkit's name.
#pragma once

#include <GLTK/GLTKVector.h>

#include "core/Matrix3x3.h"

namespace GLTK {

using Matrix3x3 = ::Bisphere::Matrix3x3;

}  // namespace GLTK
