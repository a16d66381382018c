// Exposure and colour matching across the two lenses. The lenses meter light
// on their own, so the same scene comes out brighter or tinted in one half of
// the frame; at the seam that shows as a step. Both lenses see a band around
// the seam (each covers a little more than a half sphere): pairs of frame
// positions that look in the same direction through lens A and through lens
// B give, in linear light, the ratio of the two lenses' responses per colour
// channel. Half of that ratio is undone on each lens, so the overall exposure
// is kept, by a lookup table per lens and channel applied to the frame before
// it is stitched. Works with any lens tables, so with either engine.
//
// The same pairs also give the lenses' light fall-off towards the rim
// (Falloff.h): across the band one lens sees a direction further out than the
// other, and the ratio changes with that difference. The fall-off is undone
// in the same lookup, with one table per small step of gain.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lens/AfnTable.h"
#include "lens/Falloff.h"
#include "lens/Image.h"

namespace bisphere {

// Frame positions (pixels, centres at whole numbers) of one direction seen
// through lens A and through lens B.
// The field angle, in degrees, at which each lens sees it, and for each lens
// the frame point two pixels further from its circle's centre: where that is
// black, the sample lies on the circle's rim, darkened by the black beyond.
struct SeamPair {
    float ax, ay, bx, by;
    float thetaA = 90, thetaB = 90;
    float axOut = 0, ayOut = 0, bxOut = 0, byOut = 0;
};

// Pairs spread along the whole seam and across a band of `halfBandDegrees` on
// either side of it, for frames of the given size, from the two lens tables.
std::vector<SeamPair> seamPairs(const AfnGrid& lensA, const AfnGrid& lensB, int width, int height,
                                double halfBandDegrees = 4.0);
// The same for a frame laid out as `layout` says.
std::vector<SeamPair> seamPairs(const AfnGrid& lensA, const AfnGrid& lensB,
                                const FrameLayout& layout, double halfBandDegrees = 4.0);

// What each lens's linear-light channels are multiplied by.
struct LensGains {
    std::array<double, 3> a{1, 1, 1}, b{1, 1, 1};
    // Both lenses' light fall-off (the k of Falloff.h); each pixel is also
    // divided by its transmission. 0: none.
    double falloff = 0;
    // The fall-off was fitted and the fit trusted (falloff may then be 0:
    // none); false when it was given, or could not be told from the frame.
    bool falloffMeasured = false;
    // ... and measured on each lens's own picture (RadialFalloff.h), the seam
    // band not telling it.
    bool falloffFromPicture = false;
    // The pairs the estimate rests on; 0 when there were too few (the gains
    // are then 1).
    int samples = 0;
};

struct GainOptions {
    // Estimate the fall-off from the pairs; otherwise take `falloff` as it is
    // (from a camera profile, or 0 for none).
    bool fitFalloff = true;
    double falloff = 0;
};

// The gains that make both lenses agree at the seam, their product 1 per
// channel. Pairs where either side is nearly black, nearly saturated, or on
// an edge (where a small misalignment or parallax changes the colour) are
// left out; the ratio is the median over the rest, so moving things and
// mismatches in a minority of pairs do not pull it.
//
// The fall-off is fitted first, on the pairs' overall brightness: the k whose
// correction leaves the two lenses' ratio flattest across the band (a robust
// spread, so that parallax and moving things in a minority of pairs do not
// pull it). It is kept at 0 when the band is too narrow to tell, the lenses
// do not agree closely enough at the seam to trust it, or the fit explains
// next to nothing. The colour ratios are then taken on the pairs
// with the fall-off undone.
LensGains estimateLensGains(const Image& frame, const std::vector<SeamPair>& pairs,
                            const GainOptions& options = {});
// The same on a frame held elsewhere (width * height RGB pixels, rows packed).
// With `radii` (the lenses' field angles in frames of this size), where the
// band cannot tell the fall-off, it is measured on the lenses' own pictures.
LensGains estimateLensGains(const std::uint8_t* rgb, int width, int height,
                            const std::vector<SeamPair>& pairs, const GainOptions& options = {},
                            const FrameRadii* radii = nullptr);

// The gains as 8-bit lookup tables (sRGB in and out, multiplied in linear
// light), applied to the frame in place: lens B's left half, lens A's right.
// With a fall-off, each pixel's gain also depends on its field angle: the
// correction 1 / V is taken in steps of 0.4 % (a quarter of a code at most),
// one table per step.
class LensGainTables {
  public:
    // Without fall-off (gains.falloff is not used).
    explicit LensGainTables(const LensGains& gains);
    // With the fall-off of `gains`, for frames of the size `radii` were made
    // for (frames of another size are left as they are).
    LensGainTables(const LensGains& gains, const FrameRadii& radii);
    void apply(std::uint8_t* rgb, int width, int height) const;
    void apply(Image& frame) const { apply(frame.rgb.data(), frame.width, frame.height); }

  private:
    using Table = std::array<std::array<std::uint8_t, 256>, 3>;
    std::array<Table, 2> _plain;  // lens A, lens B
    // With fall-off: per lens, the tables of every gain step, and the step
    // at every quarter pixel from the circle's centre.
    bool _falloff = false;
    struct Lens {
        std::vector<Table> steps;
        std::vector<std::uint8_t> stepAt;
        // Per step, the squared distances (pixels) it covers, [low, high):
        // steps only grow outwards, so each covers one ring.
        std::vector<std::array<float, 2>> ring;
        double cx = 0, cy = 0;
        // Per row of the frame the runs of one step, each as its end
        // column (upper 24 bits) and step (lower 8), from rowRuns[y] on.
        std::vector<std::uint32_t> runs;
        std::vector<std::size_t> rowRuns;
    };
    int _width = 0, _height = 0;
    LensSplit _split;
    static void findRuns(Lens& lens, bool lensA, const LensSplit& split, int width, int height);
    std::array<Lens, 2> _lens;
};

// How a video's gains follow the estimates made on its frames: an
// exponential average of the log gains (and of the fall-off), reaching a step
// change by two thirds after `settle` estimates. Kept apart from the frames so
// that a clip cut into parts stitched apart follows the path one run would.
class LensGainFollower {
  public:
    explicit LensGainFollower(double settle = 3.0);
    // Moves the gains towards one estimate; an estimate of no samples changes
    // nothing. True when the gains changed.
    bool add(const LensGains& estimate);
    const LensGains& gains() const { return _gains; }

  private:
    double _weight;
    bool _started = false;
    std::array<double, 3> _logRatio{0, 0, 0};
    double _falloff = 0;
    LensGains _gains;
};

// One lens's correction in the form a stitcher applies it while it samples
// the lens (Blender::setLensShading): each linear-light channel multiplied by
// its gain and by a factor that depends on the distance from the lens's
// centre. The same as LensGainTables makes of the frame itself.
struct LensCorrection {
    std::array<float, 3> gain{1, 1, 1};
    // The circle's centre, in continuous frame positions (pixel (i, j)
    // covers [i, i + 1) x [j, j + 1)), and the factor every `step` pixels
    // from it; none when empty.
    double centerX = 0, centerY = 0, step = 1;
    std::vector<float> falloff;
};
struct LensCorrections {
    LensCorrection a, b;
};
// The corrections of `gains` for frames whose lenses lie as `radii` says;
// nothing for gains of no samples (the frame is left as it is).
std::optional<LensCorrections> lensCorrections(const LensGains& gains, const FrameRadii& radii);

// For video: estimates on every `interval`-th frame and follows the estimates
// smoothly (LensGainFollower), so that the picture does not flicker when the
// light changes or something passes the seam.
class LensGainTracker {
  public:
    LensGainTracker(std::vector<SeamPair> pairs, int interval = 10, double settle = 3.0,
                    const GainOptions& options = {}, FrameRadii radii = {});
    // Corrects one frame (RGB, the size the pairs were made for) in place.
    void correct(std::uint8_t* rgb, int width, int height);
    // The same without touching the frame: the gains then say what to apply.
    void follow(const std::uint8_t* rgb, int width, int height);
    const std::shared_ptr<const FrameRadii>& radii() const { return _shared; }
    const LensGains& gains() const { return _follower.gains(); }

    // The parts of the above, for a clip whose gains are followed elsewhere:
    // one frame's own estimate, and the correction by gains given.
    LensGains estimate(const std::uint8_t* rgb, int width, int height) const;
    void apply(const LensGains& gains, std::uint8_t* rgb, int width, int height);

  private:
    std::vector<SeamPair> _pairs;
    GainOptions _options;
    FrameRadii _radii;
    std::shared_ptr<const FrameRadii> _shared;
    int _interval;
    long _frames = 0;
    LensGainFollower _follower;
    LensGains _applied;
    LensGainTables _tables{LensGains{}};
};

// The lenses' light fall-off of a camera whose lenses are `a` and `b`, from
// the seam band of each frame (or its lenses' own pictures): the median over the frames where it
// could be told (LensGains::falloffMeasured); none when it could be told on none.
std::optional<double> measureFalloff(const std::vector<Image>& frames, const LensParams& a,
                                     const LensParams& b);

// sRGB transfer function, 0..1 both ways.
double srgbToLinear(double v);
double linearToSrgb(double v);
// The linear value of every 8-bit sRGB code.
const std::array<float, 256>& linearTable();

}  // namespace bisphere
