// Resizing pictures with FFmpeg's libswscale (Lanczos filter).
#pragma once

#include "lens/Image.h"

namespace bisphere {

// The picture resampled to width x height. Throws ImageError when libswscale
// cannot set up the conversion.
Image scaleImage(const Image& image, int width, int height);

}  // namespace bisphere
