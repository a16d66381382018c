// Photo-sphere metadata: XMP in the GPano namespace, which tells photo viewers
// that a picture is a full 360 x 180 degree equirectangular panorama.
#pragma once

#include <string>

namespace bisphere {

// The XMP packet for a full panorama of width x height pixels
// (ProjectionType, UsePanoramaViewer, FullPano and CroppedArea sizes, zero
// offsets, StitchingSoftware), for PictureMetadata::xmp. Throws ImageError
// when Exiv2 cannot write it.
std::string panoramaXmp(int width, int height);

}  // namespace bisphere
