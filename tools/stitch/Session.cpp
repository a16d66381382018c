/*
 * Runs one stitch session. The stitcher is built once from the session's tables, flip, engine and
 * stitch settings; each frame is then stitched, and orientation and lens corrections are passed on
 * only when they differ from the last frame's. preparation fills the frame-preparation settings
 * from the same session settings, so both sides agree on swapping, layout and colour matching. On
 * the CPU engine, corrections for a prepared frame are given to the stitcher as shading; on other
 * engines they go through tables applied to a copy of the frame.
 */
#include "Session.h"

#include <utility>

namespace bisphere::stitch {

namespace {

StitchSettings withLayout(StitchSettings stitch, const LayoutChoice& layout,
                          const LensTables& tables) {
    stitch.layout = layout;
    // A profile's name is passed on only when the tables came from a camera profile.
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
    p.correctInStitcher = true;
    // Table bytes and fall-off are copied only when colour matching is on.
    if (p.colorMatch) {
        p.tableA = _settings.tables.a.bytes;
        p.tableB = _settings.tables.b.bytes;
        // A fall-off in the session's settings takes precedence over the profile's.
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
    // setOrientation is called only when the angles change from the last frame.
    if (orientation != _turned) {
        _stitcher.setOrientation(orientation.yaw, orientation.pitch, orientation.roll);
        _turned = orientation;
    }
    _stitcher.stitch(rgb, width, height, panorama);
}

}  // namespace bisphere::stitch

namespace bisphere::stitch {

namespace {

bool sameGains(const LensGains& x, const LensGains& y) {
    return x.a == y.a && x.b == y.b && x.falloff == y.falloff;
}

}  // namespace

void Session::stitch(const std::uint8_t* rgb, int width, int height,
                     const prepare::Prepared& prepared, std::uint8_t* panorama) {
    // Corrections apply only with radii present and at least one gain sample behind the gains.
    const bool correct = prepared.radii && prepared.gains.samples > 0;
    if (_stitcher.engineFor(width, height).engine == Bisphere::ENGINE_CPU) {
        // Told again only when it changes: a new fall-off rebuilds the
        // engine's factors over its map.
        if (!correct) {
            // Shading is cleared only if it was set; the reset then forces a rebuild when
            // corrections come back.
            if (_shadedGains) _stitcher.setShading(std::nullopt);
            _shadedGains.reset();
        } else if (!_shadedGains || !sameGains(*_shadedGains, prepared.gains) ||
                   _shadedRadii != prepared.radii) {
            _stitcher.setShading(lensCorrections(prepared.gains, *prepared.radii));
            _shadedGains = prepared.gains;
            _shadedRadii = prepared.radii;
        }
        stitch(rgb, width, height, prepared.orientation, panorama);
        return;
    }
    if (!correct) {
        stitch(rgb, width, height, prepared.orientation, panorama);
        return;
    }
    // _tablesGains is set together with _tables, so it holds a value whenever the first test
    // passes; the short-circuit skips the dereference otherwise.
    if (!_tables || !sameGains(*_tablesGains, prepared.gains) || _tablesRadii != prepared.radii) {
        _tables.emplace(prepared.gains, *prepared.radii);
        _tablesGains = prepared.gains;
        _tablesRadii = prepared.radii;
    }
    // Corrects a copy so the caller's frame is left unchanged; the buffer is kept between frames,
    // so a frame of the same size can reuse its capacity.
    _corrected.assign(rgb, rgb + static_cast<std::size_t>(width) * height * 3);
    _tables->apply(_corrected.data(), width, height);
    stitch(_corrected.data(), width, height, prepared.orientation, panorama);
}

}  // namespace bisphere::stitch
