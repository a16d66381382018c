// Small value types of the GL toolkit: integer sizes, float vectors and the
// 32-byte interleaved vertex record that is also the GPU vertex format. They
// are the library's own types (BisphereBlender/Vector.h), known here by the
// toolkit's names.
#pragma once

#include <BisphereBlender/Vector.h>

namespace GLTK {

using Vector2i = ::Bisphere::Vector2i;
using Vector2 = ::Bisphere::Vector2;
using Vector3 = ::Bisphere::Vector3;
using VertexData = ::Bisphere::VertexData;

}  // namespace GLTK
