// Measures of how well a stitched panorama hides its seams, against the true
// scene it shows: for tests, benchmarks and the quality report.
#pragma once

#include "lens/Image.h"

namespace bisphere {

// The mean absolute colour step across the two seam meridians (a quarter and
// three quarters of the width), in 8-bit levels, beyond what the true scene
// itself steps there: on each row, the mean colour of the panorama between 2
// and 4 degrees on either side of a seam is compared, and the same of the
// truth subtracted. Only flat places count: rows within 15 degrees of a pole,
// and places where the truth varies within those windows, are left out.
// Returns -1 when no place is flat.
double seamStep(const Image& panorama, const Image& truth);

// PSNR in dB of the panorama against the truth after scaling each channel by
// the one gain that brings it closest to the truth (least squares): only how
// well the picture agrees with itself counts, not its overall exposure.
double psnrAfterGain(const Image& panorama, const Image& truth);

// A picture's linear-light pixels multiplied, left half (lens B's) by
// `gainB`, right half by `gainA`, per channel: a frame as two lenses that
// meter differently would take it.
Image withLensGains(const Image& frame, const double gainA[3], const double gainB[3]);

}  // namespace bisphere
