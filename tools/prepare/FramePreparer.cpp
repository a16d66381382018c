/*
 * Prepares each frame in place and returns what the stitcher must apply. place() finds the lens
 * layout for the frame's size, swapping the halves when asked and no layout applies. prepare()
 * then takes one of four colour paths: a still corrected on its own or only estimated, a video
 * part that follows given clip estimates and then its own, or a video followed by a tracker. The
 * tracker, _follower and _followed keep state between calls, so video frames must arrive in order.
 * measure() places frames the same way and estimates only on the clip's interval frames, whose
 * results can serve as a later part's clipEstimates.
 */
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
    // Row bytes and half a row: a width of 4 gives row 12 and half 6, so pixels 0–1 trade places
    // with 2–3 on each row.
    const std::size_t row = std::size_t(width) * 3, half = row / 2;
    for (int y = 0; y < height; ++y, rgb += row) std::swap_ranges(rgb, rgb + half, rgb + half);
}

}  // namespace

FramePreparer::FramePreparer(const PrepareSettings& settings)
    : _layout{settings.layout, settings.layoutKind, settings.swapHalves},
      _swapHalves(settings.swapHalves),
      _level(settings.level),
      _inStitcher(settings.correctInStitcher),
      _orientation(settings.orientation),
      _series(settings.series),
      _firstFrame(settings.firstFrame),
      _clipEstimates(settings.clipEstimates) {
    // Without colour matching _colorMatch stays empty, and prepare() and measure() leave the
    // colours alone.
    if (settings.colorMatch) {
        GainOptions options;
        // A fall-off from the profile is used as given instead of being fitted on the frames.
        if (settings.falloff) {
            options.fitFalloff = false;
            options.falloff = *settings.falloff;
        }
        _colorMatch.emplace(settings.tableA, settings.tableB, options);
    }
}

std::optional<FrameLayout> FramePreparer::place(const FrameView& frame) {
    // A frame laid out otherwise has its lenses' squares swapped instead.
    std::optional<FrameLayout> layout = _layout.resolve(frame.width, frame.height);
    if (_swapHalves && !layout) swapHalves(frame.rgb, frame.width, frame.height);
    return layout;
}

LensGainTracker& FramePreparer::trackerFor(const FrameView& frame,
                                           const std::optional<FrameLayout>& layout) {
    // A change of frame size builds a new tracker, so what the old one followed is lost.
    if (!_tracker || frame.width != _trackerWidth || frame.height != _trackerHeight) {
        _tracker = _colorMatch->tracker(frame.width, frame.height, kVideoGainInterval, layout);
        _trackerWidth = frame.width;
        _trackerHeight = frame.height;
    }
    return *_tracker;
}

Prepared FramePreparer::prepare(const FrameView& frame) {
    Prepared prepared;
    const std::optional<FrameLayout> layout = place(frame);
    // Stills with correction in the stitcher are only estimated, and the frame keeps its colours.
    if (_colorMatch && _series == FrameSeries::Stills && _inStitcher) {
        prepared.gains = _colorMatch->estimate(frame.rgb, frame.width, frame.height, layout);
        prepared.radii = _colorMatch->radii(frame.width, frame.height, layout);
    } else if (_colorMatch && _series == FrameSeries::Stills) {
        prepared.gains = _colorMatch->correct(frame.rgb, frame.width, frame.height, layout);
    } else if (_colorMatch && _clipEstimates) {
        // The clip's estimates up to this frame's, as one run takes them:
        // those given, then the part's own, made on its frames.
        LensGainTracker& tracker = trackerFor(frame, layout);
        // The frame's position in the whole clip: firstFrame 25 and index 7 give clipFrame 32 and
        // slot 3.
        const std::int64_t clipFrame = _firstFrame + frame.index;
        const auto slot = static_cast<std::size_t>(clipFrame / kVideoGainInterval);
        // The follower takes every given estimate up to this frame's slot. The first frame of a
        // part at clipFrame 25 takes estimates 0, 1 and 2 at once.
        while (_followed < _clipEstimates->size() && _followed <= slot)
            _follower.add((*_clipEstimates)[_followed++]);
        // Own estimates are added only on interval frames past the given ones. With 4 given,
        // clipFrame 40 (slot 4) adds one and clipFrame 32 adds none.
        if (clipFrame % kVideoGainInterval == 0 && slot >= _clipEstimates->size())
            _follower.add(tracker.estimate(frame.rgb, frame.width, frame.height));
        if (!_inStitcher) tracker.apply(_follower.gains(), frame.rgb, frame.width, frame.height);
        prepared.gains = _follower.gains();
        prepared.radii = tracker.radii();
    } else if (_colorMatch) {
        LensGainTracker& tracker = trackerFor(frame, layout);
        if (_inStitcher)
            tracker.follow(frame.rgb, frame.width, frame.height);
        else
            tracker.correct(frame.rgb, frame.width, frame.height);
        prepared.gains = tracker.gains();
        prepared.radii = tracker.radii();
    }
    // When the colours were applied here, the stitcher gets no radii to correct with.
    if (!_inStitcher) prepared.radii = nullptr;
    prepared.orientation = _orientation;
    // Levelling replaces pitch and roll with the frame's pose. Yaw keeps the configured value.
    if (_level && frame.pose) {
        prepared.orientation.pitch = frame.pose->pitch;
        prepared.orientation.roll = frame.pose->roll;
    }
    return prepared;
}

std::optional<LensGains> FramePreparer::measure(const FrameView& frame) {
    const std::optional<FrameLayout> layout = place(frame);
    // The frame is placed, and possibly swapped, even when no estimate is returned.
    if (!_colorMatch || (_firstFrame + frame.index) % kVideoGainInterval != 0) return std::nullopt;
    return trackerFor(frame, layout).estimate(frame.rgb, frame.width, frame.height);
}

}  // namespace bisphere::prepare
