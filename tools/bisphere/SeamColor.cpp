/*
 * Decodes both lens tables once and keeps the seam's sample pairs per frame size. It then uses
 * those pairs to estimate each lens's gains on a frame and apply them in place, or to seed a
 * tracker for a video's frames.
 */
#include "SeamColor.h"

#include <stdexcept>

namespace bisphere::cli {

SeamColorMatch::SeamColorMatch(const LensTable& lensA, const LensTable& lensB) {
    try {
        _lensA = decodeAfnTable(lensA.bytes.data(), lensA.bytes.size());
        _lensB = decodeAfnTable(lensB.bytes.data(), lensB.bytes.size());
    } catch (const std::runtime_error&) {
        _lensA.reset();
        _lensB.reset();
    }
}

const std::vector<SeamPair>& SeamColorMatch::pairs(int width, int height) {
    auto it = _pairs.find({width, height});
    if (it == _pairs.end()) {
        std::vector<SeamPair> made;
        // The pairs for a size are computed once; later frames of that size reuse the cached
        // vector by reference.
        if (_lensA && _lensB) made = seamPairs(*_lensA, *_lensB, width, height);
        it = _pairs.emplace(std::make_pair(width, height), std::move(made)).first;
    }
    return it->second;
}

LensGains SeamColorMatch::correct(std::uint8_t* rgb, int width, int height) {
    Image view;
    view.width = width;
    view.height = height;
    // The estimate reads a copy of the pixels; only apply() writes to the caller's buffer, and
    // only when the estimate found samples.
    view.rgb.assign(rgb, rgb + static_cast<std::size_t>(width) * height * 3);
    const LensGains gains = estimateLensGains(view, pairs(width, height));
    if (gains.samples > 0) LensGainTables(gains).apply(rgb, width, height);
    return gains;
}

std::unique_ptr<LensGainTracker> SeamColorMatch::tracker(int width, int height, int interval) {
    return std::make_unique<LensGainTracker>(pairs(width, height), interval);
}

}  // namespace bisphere::cli
