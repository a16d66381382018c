#include "FramePreparer.h"

#include <algorithm>

namespace bisphere::prepare {

bool operator==(const Orientation& a, const Orientation& b) {
    return a.yaw == b.yaw && a.pitch == b.pitch && a.roll == b.roll;
}

bool operator!=(const Orientation& a, const Orientation& b) {
    return !(a == b);
}

namespace {

// For cameras that store the front lens (A) in the left half: the two square
// halves change places.
void swapHalves(std::uint8_t* rgb, int width, int height) {
    const std::size_t row = std::size_t(width) * 3, half = row / 2;
    for (int y = 0; y < height; ++y, rgb += row) std::swap_ranges(rgb, rgb + half, rgb + half);
}

}  // namespace

FramePreparer::FramePreparer(const PrepareSettings& settings)
    : _layout{settings.layout, settings.layoutKind, settings.swapHalves},
      _swapHalves(settings.swapHalves),
      _level(settings.level),
      _orientation(settings.orientation),
      _series(settings.series) {
    if (settings.colorMatch) {
        GainOptions options;
        if (settings.falloff) {
            options.fitFalloff = false;
            options.falloff = *settings.falloff;
        }
        _colorMatch.emplace(settings.tableA, settings.tableB, options);
    }
}

Prepared FramePreparer::prepare(const FrameView& frame) {
    Prepared prepared;
    // A frame laid out otherwise has its lenses' squares swapped instead.
    const std::optional<FrameLayout> layout = _layout.resolve(frame.width, frame.height);
    if (_swapHalves && !layout) swapHalves(frame.rgb, frame.width, frame.height);
    if (_colorMatch && _series == FrameSeries::Stills) {
        prepared.gains = _colorMatch->correct(frame.rgb, frame.width, frame.height, layout);
    } else if (_colorMatch) {
        if (!_tracker || frame.width != _trackerWidth || frame.height != _trackerHeight) {
            _tracker = _colorMatch->tracker(frame.width, frame.height, kVideoGainInterval, layout);
            _trackerWidth = frame.width;
            _trackerHeight = frame.height;
        }
        _tracker->correct(frame.rgb, frame.width, frame.height);
        prepared.gains = _tracker->gains();
    }
    prepared.orientation = _orientation;
    if (_level && frame.pose) {
        prepared.orientation.pitch = frame.pose->pitch;
        prepared.orientation.roll = frame.pose->roll;
    }
    return prepared;
}

}  // namespace bisphere::prepare
