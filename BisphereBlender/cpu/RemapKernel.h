// The per-frame work of the CPU engine: one output row resampled from the
// frame. The row's sources are interpolated from the two map grid rows around
// it, in 16.16 fixed-point frame pixels; each pixel is then a bilinear sample
// (1/128 pixel steps) of lens A, of lens B, or of both blended across the seam.
// With shading, each lens's sample is first corrected as multiplying its
// linear light would: on sRGB codes v that is v' = s (v + 14) - 14 with
// s = m^(1/2.4), exact wherever m v stays above the curve's linear toe.
#pragma once

#include <cstdint>

namespace Bisphere {
namespace cpu {

struct RowArgs {
    // The whole frame (width x height pixels) and the first pixel of the
    // output row, outWidth pixels long (0: the frame's width).
    const std::uint8_t* frame = nullptr;
    std::uint8_t* out = nullptr;
    int width = 0, height = 0;
    int outWidth = 0;
    // 4-byte pixels (alpha, red, green, blue) instead of 3-byte ones.
    bool argb = false;
    // Grid spacing (2, 4 or 8) and points per grid row.
    int step = 8;
    int columns = 0;
    // The grid rows above and below the output row (RemapGrid::row) and the
    // row's position between them, 0..1.
    const float* above = nullptr;
    const float* below = nullptr;
    float fraction = 0.0f;
    // Room for kScratchPerColumn * columns 32-bit values.
    std::int32_t* scratch = nullptr;
    // Output rows ahead whose pixels are fetched into the cache while this
    // row is made, for frames too large for the cache (0: none).
    int lookAhead = 0;
    // Shading (null: none): lens A's then lens B's radial factor s at every
    // point of the grid rows above and below (columns values each); and each
    // lens's channel factors s (red, green, blue; lens A first), in kGainOne
    // units. Factors beyond kFactorLimit are taken as kFactorLimit.
    const float* shadeAbove = nullptr;
    const float* shadeBelow = nullptr;
    std::int32_t shadeGain[2][3] = {{0, 0, 0}, {0, 0, 0}};
};

// Channel factors are held as factor * kGainOne; each factor, radial or
// channel, is taken up to kFactorLimit (a factor of 2 on codes).
constexpr std::int32_t kGainOne = 4096;
constexpr std::int32_t kFactorLimit = 2 * kGainOne - 1;

inline int outputWidth(const RowArgs& args) {
    return args.outWidth > 0 ? args.outWidth : args.width;
}

// 32-bit scratch values per grid column: the row's grid values
// (RemapGrid::kValues), each lens's radial shading factor and, per lens, how
// far its samples move in the frame (in bytes) over lookAhead output rows.
constexpr int kScratchPerColumn = 9;

// The vectorised kernel for the best instruction set of this machine.
void remapRow(const RowArgs& args);

// The same computation one pixel at a time, in plain C++: the reference the
// vector code must match bit for bit, and the compiler-only baseline.
void remapRowScalar(const RowArgs& args);

// The instruction set remapRow uses here, for reports.
const char* remapTargetName();

}  // namespace cpu
}  // namespace Bisphere
