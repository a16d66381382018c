// A single-channel floating-point picture and its pyramid: what the lens
// calibration measures on.
//
// Continuous positions are in pixels with (0, 0) at the top-left corner of the
// first pixel, so pixel (x, y) covers [x, x + 1) x [y, y + 1) and its centre is
// (x + 0.5, y + 0.5). Halving a picture halves every position exactly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "lens/Image.h"

namespace bisphere {

struct GreyImage {
    int width = 0;
    int height = 0;
    std::vector<float> values;  // luminance 0..255, first row first

    GreyImage() = default;
    GreyImage(int w, int h) : width(w), height(h), values(static_cast<std::size_t>(w) * h) {}

    float at(int x, int y) const { return values[static_cast<std::size_t>(y) * width + x]; }
    float& at(int x, int y) { return values[static_cast<std::size_t>(y) * width + x]; }

    // Bilinear value at a continuous position, clamped to the picture.
    float sample(double x, double y) const {
        const double fx = std::clamp(x - 0.5, 0.0, width - 1.0);
        const double fy = std::clamp(y - 0.5, 0.0, height - 1.0);
        const int x0 = std::min(static_cast<int>(fx), std::max(width - 2, 0));
        const int y0 = std::min(static_cast<int>(fy), std::max(height - 2, 0));
        const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
        const float ax = static_cast<float>(fx - x0), ay = static_cast<float>(fy - y0);
        const float top = at(x0, y0) + ax * (at(x1, y0) - at(x0, y0));
        const float bottom = at(x0, y1) + ax * (at(x1, y1) - at(x0, y1));
        return top + ay * (bottom - top);
    }
};

// Rec. 601 luminance of an RGB picture.
GreyImage greyOf(const Image& image);

// Each pixel the mean of a 2 x 2 block; an odd last row or column is dropped.
GreyImage halved(const GreyImage& image);

}  // namespace bisphere
