// Exposure and colour matching of the two lenses for the stitch command:
// decodes the lens tables once and keeps the seam's sample pairs per frame size.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Stitcher.h"
#include "lens/AfnTable.h"
#include "lens/ColorMatch.h"
#include "lens/Image.h"

namespace bisphere::cli {

class SeamColorMatch {
  public:
    // Tables the stitcher would refuse leave the frames as they are (the
    // stitcher then says what is wrong with them).
    SeamColorMatch(const LensTable& lensA, const LensTable& lensB);

    // Estimates the lenses' gains on the frame and corrects it in place.
    LensGains correct(std::uint8_t* rgb, int width, int height);
    LensGains correct(Image& frame) { return correct(frame.rgb.data(), frame.width, frame.height); }

    // A tracker for the frames of one video: estimates on every `interval`-th
    // frame and follows smoothly.
    std::unique_ptr<LensGainTracker> tracker(int width, int height, int interval);

  private:
    const std::vector<SeamPair>& pairs(int width, int height);

    std::optional<AfnGrid> _lensA, _lensB;
    std::map<std::pair<int, int>, std::vector<SeamPair>> _pairs;
};

}  // namespace bisphere::cli
