// What every benchmark stitches: the two lens tables of the default lens model
// and dual-fisheye frames of the built-in test scene, made once and kept.
#pragma once

#include <BisphereBlender/Blender.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "lens/Image.h"

namespace bench {

using Bytes = std::vector<std::uint8_t>;

// Bytes per pixel of a stitcher format.
inline std::size_t bytesPerPixel(Bisphere::IMAGE_COLOR_FORMAT format) {
    return format == Bisphere::IMAGE_COLOR_FORMAT_ARGB ? 4 : 3;
}

inline const char* formatName(Bisphere::IMAGE_COLOR_FORMAT format) {
    return format == Bisphere::IMAGE_COLOR_FORMAT_ARGB ? "ARGB" : "RGB";
}

// RGB bytes as ARGB bytes with alpha 255.
Bytes rgbToArgb(const Bytes& rgb);

class Inputs {
  public:
    // Tables of the default lens (equidistant, 190 degrees, inscribed circle).
    Inputs();

    const Bytes& tableA() const { return _tableA; }
    const Bytes& tableB() const { return _tableB; }

    // The scene's frame of height `height` (width twice that), in the given
    // format. Synthesized on first use; `samplesPerAxis` only matters then.
    const Bytes& frame(int height, Bisphere::IMAGE_COLOR_FORMAT format, int samplesPerAxis = 2);

  private:
    Bytes _tableA;
    Bytes _tableB;
    std::map<std::pair<int, int>, Bytes> _frames;
};

// Synthesizes the test scene's dual-fisheye frame with the default lenses.
bisphere::Image synthesizeSceneFrame(int height, int samplesPerAxis);

}  // namespace bench
