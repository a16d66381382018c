// One stitch session: the lens tables, the preparation of the frames and the
// stitcher, turned only when a prepared frame asks for another orientation
// (the CPU engine builds its map again for every new one). The command-line
// tool's photos and videos, the Python module's Stitcher and the GStreamer
// element all stitch through it, so that one frame with one set of settings
// gives one panorama whichever face it came through.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "LensTables.h"
#include "Stitcher.h"
#include "prepare/FramePreparer.h"

namespace bisphere::stitch {

struct SessionSettings {
    LensTables tables;
    EngineChoice engine = EngineChoice::Auto;
    // The orientation, blend, seam, threads and panorama size; its layout is
    // the session's own (layoutChoice()).
    StitchSettings stitch;
    // Frames stored bottom row first.
    bool flip = false;
    // The front lens (A) is in the frame's left half (or upper one).
    bool swapLenses = false;
    // A kind of layout for frames that are not 2:1 halves, where the tables
    // bring no layout of their own.
    std::optional<LayoutKind> layoutKind;
    // Match the lenses' exposure and colour at the seam and undo their light
    // fall-off: this one when given, else the tables' (a camera profile's),
    // else estimated on the frames.
    bool colorMatch = true;
    std::optional<double> falloff;
    // Level each photo with the pose in its metadata.
    bool level = false;
};

class Session {
  public:
    explicit Session(SessionSettings settings);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const SessionSettings& settings() const { return _settings; }

    // Where the lenses lie: the tables' layout (a camera profile's, a
    // calibration's), else the layout kind, with the lenses swapped.
    LayoutChoice layoutChoice() const;

    // How a series of frames is prepared for this session (a new
    // prepare::FramePreparer for each photo batch, video or restart).
    prepare::PrepareSettings preparation(prepare::FrameSeries series) const;

    // Whether the preparation changes a frame's pixels (colour matching, the
    // lens swap): without it, a frame may be stitched where it lies.
    bool changesPixels() const { return _settings.colorMatch || _settings.swapLenses; }

    Stitcher& stitcher() { return _stitcher; }

    // The panorama of a prepared frame into `panorama` (plan()'s size, RGB),
    // the stitcher turned first when `orientation` is not the one it has.
    void stitch(const std::uint8_t* rgb, int width, int height,
                const prepare::Orientation& orientation, std::uint8_t* panorama);
    // The same with the colour correction the preparation found (its
    // frames are left uncorrected: preparation() asks the stitcher to
    // apply it): the CPU engine applies it while it samples the lenses; for
    // the GL engine a copy of the frame is corrected first.
    void stitch(const std::uint8_t* rgb, int width, int height, const prepare::Prepared& prepared,
                std::uint8_t* panorama);

  private:
    SessionSettings _settings;
    Stitcher _stitcher;
    prepare::Orientation _turned;
    // The correction last given to the CPU engine, and the GL engine's
    // corrected copy of the frame with the tables that made it.
    std::optional<LensGains> _shadedGains;
    std::shared_ptr<const FrameRadii> _shadedRadii;
    std::optional<LensGains> _tablesGains;
    std::shared_ptr<const FrameRadii> _tablesRadii;
    std::optional<LensGainTables> _tables;
    std::vector<std::uint8_t> _corrected;
};

}  // namespace bisphere::stitch
