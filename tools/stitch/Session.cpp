#include "Session.h"

#include <utility>

namespace bisphere::stitch {

namespace {

StitchSettings withLayout(StitchSettings stitch, const LayoutChoice& layout,
                          const LensTables& tables) {
    stitch.layout = layout;
    if (tables.fromProfile) stitch.profile = tables.profile;
    return stitch;
}

}  // namespace

Session::Session(SessionSettings settings)
    : _settings(std::move(settings)),
      _stitcher(_settings.tables.a, _settings.tables.b, _settings.flip, _settings.engine,
                withLayout(_settings.stitch, layoutChoice(), _settings.tables)),
      _turned{_settings.stitch.yaw, _settings.stitch.pitch, _settings.stitch.roll} {}

LayoutChoice Session::layoutChoice() const {
    return {_settings.tables.layout, _settings.layoutKind, _settings.swapLenses};
}

prepare::PrepareSettings Session::preparation(prepare::FrameSeries series) const {
    prepare::PrepareSettings p;
    p.swapHalves = _settings.swapLenses;
    p.layout = _settings.tables.layout;
    p.layoutKind = _settings.layoutKind;
    p.colorMatch = _settings.colorMatch;
    if (p.colorMatch) {
        p.tableA = _settings.tables.a.bytes;
        p.tableB = _settings.tables.b.bytes;
        p.falloff = _settings.falloff ? _settings.falloff : _settings.tables.falloff;
    }
    const StitchSettings& s = _settings.stitch;
    p.orientation = {s.yaw, s.pitch, s.roll};
    p.level = _settings.level;
    p.series = series;
    return p;
}

void Session::stitch(const std::uint8_t* rgb, int width, int height,
                     const prepare::Orientation& orientation, std::uint8_t* panorama) {
    if (orientation != _turned) {
        _stitcher.setOrientation(orientation.yaw, orientation.pitch, orientation.roll);
        _turned = orientation;
    }
    _stitcher.stitch(rgb, width, height, panorama);
}

}  // namespace bisphere::stitch
