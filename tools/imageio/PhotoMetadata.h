// The metadata of a photo that still holds for a picture made from it: the
// camera, the dates, the place, the exposure (EXIF) and the colour space (ICC
// profile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ImageIO.h"
#include "PanoramaXmp.h"

namespace bisphere {

// Reads the EXIF and ICC profile of a JPEG or PNG photo with Exiv2, for
// carrying into a picture made from it. Left out is what describes the
// photo's pixels or file rather than the scene: the orientation, pixel
// dimensions and layout, the thumbnail, the subject's position, an XMP or ICC
// copy inside the EXIF, and the maker's private notes (which hold previews and
// offsets into the original file). The profile is kept only when it describes
// RGB, which is what every picture is decoded to. Throws ImageError when Exiv2
// cannot read the metadata.
PictureMetadata readPhotoMetadata(const std::uint8_t* data, std::size_t size);

// The camera that took a photo, from the EXIF readPhotoMetadata keeps: its
// make, model and serial number (body or camera), joined by " / ", without
// control bytes; empty when the EXIF names neither make nor model or cannot
// be read.
std::string cameraIdentity(const PictureMetadata& metadata);

// How the camera was turned when it took the photo, as photo-sphere (GPano)
// XMP records it: every pose field that holds a finite number.
// PoseHeadingDegrees is the compass heading of the picture's centre,
// PosePitchDegrees the front above the horizon, PoseRollDegrees the picture's
// horizon turned counterclockwise (the camera turned clockwise). Nothing of a
// field that is missing or cannot be read, or of any when the XMP cannot be.
PanoramaPose readRecordedPose(const std::uint8_t* data, std::size_t size);

}  // namespace bisphere
