// Exposure and colour matching across the two lenses. The lenses meter light
// on their own, so the same scene comes out brighter or tinted in one half of
// the frame; at the seam that shows as a step. Both lenses see a band around
// the seam (each covers a little more than a half sphere): pairs of frame
// positions that look in the same direction through lens A and through lens
// B give, in linear light, the ratio of the two lenses' responses per colour
// channel. Half of that ratio is undone on each lens, so the overall exposure
// is kept, by a lookup table per lens and channel applied to the frame before
// it is stitched. Works with any lens tables, so with either engine.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "AfnTable.h"
#include "Image.h"

namespace bisphere {

// Frame positions (pixels, centres at whole numbers) of one direction seen
// through lens A and through lens B.
struct SeamPair {
    float ax, ay, bx, by;
};

// Pairs spread along the whole seam and across a band of `halfBandDegrees` on
// either side of it, for frames of the given size, from the two lens tables.
std::vector<SeamPair> seamPairs(const AfnGrid& lensA, const AfnGrid& lensB, int width, int height,
                                double halfBandDegrees = 2.0);

// What each lens's linear-light channels are multiplied by.
struct LensGains {
    std::array<double, 3> a{1, 1, 1}, b{1, 1, 1};
    // The pairs the estimate rests on; 0 when there were too few (the gains
    // are then 1).
    int samples = 0;
};

// The gains that make both lenses agree at the seam, their product 1 per
// channel. Pairs where either side is nearly black, nearly saturated, or on
// an edge (where a small misalignment or parallax changes the colour) are
// left out; the ratio is the median over the rest, so moving things and
// mismatches in a minority of pairs do not pull it.
LensGains estimateLensGains(const Image& frame, const std::vector<SeamPair>& pairs);
// The same on a frame held elsewhere (width * height RGB pixels, rows packed).
LensGains estimateLensGains(const std::uint8_t* rgb, int width, int height,
                            const std::vector<SeamPair>& pairs);

// The gains as 8-bit lookup tables (sRGB in and out, multiplied in linear
// light), applied to the frame in place: lens B's left half, lens A's right.
class LensGainTables {
  public:
    explicit LensGainTables(const LensGains& gains);
    void apply(std::uint8_t* rgb, int width, int height) const;
    void apply(Image& frame) const { apply(frame.rgb.data(), frame.width, frame.height); }

  private:
    std::array<std::array<std::uint8_t, 256>, 3> _a, _b;
};

// For video: estimates on every `interval`-th frame and follows the estimates
// smoothly (an exponential average of the log gains, reaching a step change
// by two thirds after `settle` estimates), so that the picture does not
// flicker when the light changes or something passes the seam.
class LensGainTracker {
  public:
    LensGainTracker(std::vector<SeamPair> pairs, int interval = 10, double settle = 3.0);
    // Corrects one frame (RGB, the size the pairs were made for) in place.
    void correct(std::uint8_t* rgb, int width, int height);
    const LensGains& gains() const { return _gains; }

  private:
    std::vector<SeamPair> _pairs;
    int _interval;
    double _weight;
    long _frames = 0;
    bool _started = false;
    std::array<double, 3> _logRatio{0, 0, 0};
    LensGains _gains;
    LensGainTables _tables{LensGains{}};
};

// sRGB transfer function, 0..1 both ways.
double srgbToLinear(double v);
double linearToSrgb(double v);

}  // namespace bisphere
