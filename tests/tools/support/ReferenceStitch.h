// A CPU model of the stitcher's frame pipeline, used to check lens tables
// without a GPU, and picture comparison helpers shared by the tool tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lens/AfnTable.h"
#include "lens/Image.h"

namespace bisphere::test {

// Stitches a dual-fisheye frame with two decoded tables the way the GPU does,
// in a single resampling: each panorama pixel is turned into the intermediate
// image's coordinates, lens A is used above the seam and lens B below it (with
// the same narrow linear blend), the table is interpolated at that point and
// the frame is sampled bilinearly.
Image referenceStitch(const Image& frame, const AfnGrid& lensA, const AfnGrid& lensB, int width,
                      int height);

// PSNR in dB over all three channels, leaving out the columns within
// `seamBandDegrees` of the seam meridians (u = 0.25 and u = 0.75).
double psnrAwayFromSeams(const Image& a, const Image& b, double seamBandDegrees);

// Mean colour (0..255) of the pixels of `image` in a ring around the
// panorama point (u, v) on its equator, between the two radii in degrees.
struct MeanColor {
    double r = 0, g = 0, b = 0;
};
MeanColor ringMean(const Image& image, double u, double v, double innerDegrees,
                   double outerDegrees);
MeanColor rowMean(const Image& image, int row);

// A dual-fisheye frame whose lenses see no common scene: each square holds a
// lit disc (radius 0.47 of the square) of its own random grey noise on black.
// Each disc is a clear image circle with detail everywhere, and nothing in one
// lens's band around the seam matches the other's.
Image noiseDiscsFrame(int height);

// Writes the picture as PNG next to the test binary (for a person to look at
// after a failure); returns the path.
std::string saveForInspection(const Image& image, const std::string& name);

}  // namespace bisphere::test
