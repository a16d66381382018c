// Photo-sphere metadata: XMP in the GPano namespace, which tells photo viewers
// that a picture is a full 360 x 180 degree equirectangular panorama.
#pragma once

#include <optional>
#include <string>

namespace bisphere {

// How a picture lies, where known (GPano PoseHeadingDegrees, PosePitchDegrees,
// PoseRollDegrees): the compass heading of its centre, and the pitch and roll
// of the camera that it was not levelled for.
struct PanoramaPose {
    std::optional<double> headingDegrees, pitchDegrees, rollDegrees;
};

// The XMP packet for a full panorama of width x height pixels
// (ProjectionType, UsePanoramaViewer, FullPano and CroppedArea sizes, zero
// offsets, StitchingSoftware, and the pose fields that are known), for
// PictureMetadata::xmp. Throws ImageError when Exiv2 cannot write it.
std::string panoramaXmp(int width, int height, const PanoramaPose& pose = {});

}  // namespace bisphere
