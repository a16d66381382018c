// Photo-sphere metadata: XMP in the GPano namespace, which tells photo viewers
// that a JPEG is a full 360 x 180 degree equirectangular panorama.
#pragma once

#include <cstdint>
#include <vector>

namespace bisphere {

// The same JPEG with GPano XMP for a full panorama of width x height pixels
// (ProjectionType, UsePanoramaViewer, FullPano and CroppedArea sizes, zero
// offsets, StitchingSoftware). Throws ImageError when Exiv2 refuses the data.
std::vector<std::uint8_t> addPanoramaXmp(const std::vector<std::uint8_t>& jpeg, int width,
                                         int height);

}  // namespace bisphere
