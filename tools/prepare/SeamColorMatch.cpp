/*
 * Matches the two lenses' exposure, colour and fall-off from their lens tables. The tables are
 * decoded once. forSize() caches the seam pairs and field-angle radii for each frame size, and
 * correct(), estimate(), radii() and tracker() all go through it.
 */
#include "SeamColorMatch.h"

#include <stdexcept>

namespace bisphere::prepare {

SeamColorMatch::SeamColorMatch(const std::vector<std::uint8_t>& tableA,
                               const std::vector<std::uint8_t>& tableB, const GainOptions& options)
    : _options(options) {
    // If either table fails to decode, both are cleared. forSize() then stores empty pairs and
    // default radii.
    try {
        _lensA = decodeAfnTable(tableA.data(), tableA.size());
        _lensB = decodeAfnTable(tableB.data(), tableB.size());
    } catch (const std::runtime_error&) {
        _lensA.reset();
        _lensB.reset();
    }
}

const SeamColorMatch::ForSize& SeamColorMatch::forSize(int width, int height,
                                                       const std::optional<FrameLayout>& layout) {
    // The cache is keyed by size alone. The layout passed on the first call for a size is kept,
    // and later layouts are ignored.
    auto it = _sizes.find({width, height});
    if (it == _sizes.end()) {
        ForSize made;
        if (_lensA && _lensB && layout) {
            made.pairs = seamPairs(*_lensA, *_lensB, *layout);
            made.radii = frameRadii(*_lensA, *_lensB, *layout);
        } else if (_lensA && _lensB) {
            made.pairs = seamPairs(*_lensA, *_lensB, width, height);
            made.radii = frameRadii(*_lensA, *_lensB, width, height);
        }
        // A shared copy lets radii() hand out a pointer that outlives the caller's use of the
        // cache entry.
        made.shared = std::make_shared<const FrameRadii>(made.radii);
        it = _sizes.emplace(std::make_pair(width, height), std::move(made)).first;
    }
    return it->second;
}

LensGains SeamColorMatch::correct(std::uint8_t* rgb, int width, int height,
                                  const std::optional<FrameLayout>& layout) {
    const ForSize& size = forSize(width, height, layout);
    const LensGains gains =
        estimateLensGains(rgb, width, height, size.pairs, _options, &size.radii);
    // The frame is changed only when the estimate rests on at least one sample.
    if (gains.samples > 0) LensGainTables(gains, size.radii).apply(rgb, width, height);
    return gains;
}

LensGains SeamColorMatch::estimate(const std::uint8_t* rgb, int width, int height,
                                   const std::optional<FrameLayout>& layout) {
    const ForSize& size = forSize(width, height, layout);
    return estimateLensGains(rgb, width, height, size.pairs, _options, &size.radii);
}

std::unique_ptr<LensGainTracker> SeamColorMatch::tracker(int width, int height, int interval,
                                                         const std::optional<FrameLayout>& layout) {
    const ForSize& size = forSize(width, height, layout);
    return std::make_unique<LensGainTracker>(size.pairs, interval, 3.0, _options, size.radii);
}

}  // namespace bisphere::prepare
