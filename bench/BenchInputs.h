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
#include "prepare/ColorMatch.h"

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

// The lenses' colour gains (5 % apart in red and blue) and, with `falloff`,
// a fall-off of k 0.36 that the colour benchmarks correct.
bisphere::LensGains benchGains(bool falloff);
// Where the default lenses' field angles lie in frames of this size.
bisphere::FrameRadii benchRadii(const Inputs& inputs, int width, int height);
// Has the CPU engine correct `corrections` while it stitches
// (setLensShading); false when it refuses them.
bool shadeInStitcher(Bisphere::Blender& blender, const bisphere::LensCorrections& corrections);

// Synthesizes the test scene's dual-fisheye frame with the default lenses.
bisphere::Image synthesizeSceneFrame(int height, int samplesPerAxis);

}  // namespace bench
