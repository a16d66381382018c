// Exposure, colour and light fall-off matching of the two lenses: decodes the
// lens tables once and keeps the seam's sample pairs and the lenses' field
// angles per frame size.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lens/AfnTable.h"
#include "prepare/ColorMatch.h"

namespace bisphere::prepare {

class SeamColorMatch {
  public:
    // The lens tables as the stitcher takes them. Tables the stitcher would
    // refuse leave the frames as they are (the stitcher then says what is
    // wrong with them).
    SeamColorMatch(const std::vector<std::uint8_t>& tableA, const std::vector<std::uint8_t>& tableB,
                   const GainOptions& options = {});

    // Estimates the lenses' gains on the frame (width * height RGB pixels,
    // rows packed; lens B in the left half and lens A in the right one, or
    // where `layout` says) and corrects it in place.
    LensGains correct(std::uint8_t* rgb, int width, int height,
                      const std::optional<FrameLayout>& layout = std::nullopt);

    // The same estimate, the frame left as it is.
    LensGains estimate(const std::uint8_t* rgb, int width, int height,
                       const std::optional<FrameLayout>& layout = std::nullopt);
    // Where the lenses' field angles lie in frames of this size (kept as
    // long as this object).
    std::shared_ptr<const FrameRadii> radii(
        int width, int height, const std::optional<FrameLayout>& layout = std::nullopt) {
        return forSize(width, height, layout).shared;
    }

    // A tracker for the frames of one video: estimates on every `interval`-th
    // frame and follows smoothly.
    std::unique_ptr<LensGainTracker> tracker(
        int width, int height, int interval,
        const std::optional<FrameLayout>& layout = std::nullopt);

  private:
    struct ForSize {
        std::vector<SeamPair> pairs;
        FrameRadii radii;
        std::shared_ptr<const FrameRadii> shared;
    };
    // The pairs of frames of one size (one layout per size).
    const ForSize& forSize(int width, int height, const std::optional<FrameLayout>& layout);

    GainOptions _options;
    std::optional<AfnGrid> _lensA, _lensB;
    std::map<std::pair<int, int>, ForSize> _sizes;
};

}  // namespace bisphere::prepare
