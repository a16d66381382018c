#include "SeamColorMatch.h"

#include <stdexcept>

namespace bisphere::prepare {

SeamColorMatch::SeamColorMatch(const std::vector<std::uint8_t>& tableA,
                               const std::vector<std::uint8_t>& tableB) {
    try {
        _lensA = decodeAfnTable(tableA.data(), tableA.size());
        _lensB = decodeAfnTable(tableB.data(), tableB.size());
    } catch (const std::runtime_error&) {
        _lensA.reset();
        _lensB.reset();
    }
}

const std::vector<SeamPair>& SeamColorMatch::pairs(int width, int height) {
    auto it = _pairs.find({width, height});
    if (it == _pairs.end()) {
        std::vector<SeamPair> made;
        if (_lensA && _lensB) made = seamPairs(*_lensA, *_lensB, width, height);
        it = _pairs.emplace(std::make_pair(width, height), std::move(made)).first;
    }
    return it->second;
}

LensGains SeamColorMatch::correct(std::uint8_t* rgb, int width, int height) {
    const LensGains gains = estimateLensGains(rgb, width, height, pairs(width, height));
    if (gains.samples > 0) LensGainTables(gains).apply(rgb, width, height);
    return gains;
}

std::unique_ptr<LensGainTracker> SeamColorMatch::tracker(int width, int height, int interval) {
    return std::make_unique<LensGainTracker>(pairs(width, height), interval);
}

}  // namespace bisphere::prepare
