// The preparation of a dual-fisheye frame before it is stitched, the same for
// photos and videos (and for any host: the command-line tool, a binding, a
// media framework's element): the lens halves put in their places, the two
// lenses' exposure and colour matched at the seam, and the orientation the
// stitcher is to turn the panorama by. The frame is changed in place; what
// the stitcher must apply comes back from each call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "SeamColorMatch.h"
#include "lens/FrameLayout.h"
#include "prepare/ColorMatch.h"

namespace bisphere::prepare {

// How the camera was turned, in degrees, as Blender::setOrientation takes it:
// yaw (its front to the right), pitch (its front up), roll (clockwise, seen
// from behind).
struct Orientation {
    double yaw = 0, pitch = 0, roll = 0;
};
bool operator==(const Orientation& a, const Orientation& b);
bool operator!=(const Orientation& a, const Orientation& b);

// How the camera was held, as a photo's metadata records it (GPano
// PosePitchDegrees and PoseRollDegrees), in degrees.
struct Pose {
    double pitch = 0, roll = 0;
};

// Whether frames stand alone or follow one another.
enum class FrameSeries {
    Stills,  // photos: each frame's colours matched on its own
    Video,   // the frames of one video, in presentation order: the lenses'
             // gains estimated on every tenth frame and followed smoothly, so
             // that a change of light fades in instead of flickering
};

struct PrepareSettings {
    // The front lens (A) is in the frame's left half: the two square halves
    // change places (in a frame laid out otherwise, the lenses' squares).
    bool swapHalves = false;
    // Where the lenses lie in frames that are not 2:1 with a lens in each
    // half: a layout measured for the camera (scaled to each frame's size),
    // or a kind of layout whose circles fill their halves (lens/FrameLayout.h).
    // prepare() throws std::invalid_argument for a frame whose layout neither
    // tells.
    std::optional<FrameLayout> layout;
    std::optional<LayoutKind> layoutKind;
    // Match the lenses' exposure and colour where both see the scene, around
    // the seam (one gain per lens and channel in linear light), and undo
    // their light fall-off towards the rim.
    bool colorMatch = true;
    // The stitcher applies the colour matching while it samples the lenses
    // (Blender::setLensShading): the frame's colours are left as they are,
    // and Prepared says what to apply.
    bool correctInStitcher = false;
    // The lenses' fall-off (k of lens/Falloff.h) when a camera profile gives
    // it; estimated on the frames otherwise.
    std::optional<double> falloff;
    // The lens tables, as the stitcher takes them, that place the seam's
    // sample pairs. Tables that cannot be decoded leave the colours alone.
    std::vector<std::uint8_t> tableA, tableB;
    // How the camera was turned.
    Orientation orientation;
    // Level each frame with its own pose, where it has one: its pitch and
    // roll replace the orientation's (the yaw stays).
    bool level = false;
    FrameSeries series = FrameSeries::Stills;
    // A part of a longer video, stitched apart from the rest (a clip cut at
    // its key frames over several machines): the clip's frames before the
    // part's first.
    std::int64_t firstFrame = 0;
    // The clip's gain estimates before the part (measure()), one per
    // kVideoGainInterval frames from the clip's first, samples 0 where none
    // could be made. Given, the part's gains follow them, and then the
    // estimates made on the part's own frames, exactly as one run over the
    // whole clip does.
    std::shared_ptr<const std::vector<LensGains>> clipEstimates;
};

// A video series' gains are estimated on one frame in this many.
constexpr int kVideoGainInterval = 10;

// One frame to prepare: width * height RGB pixels, 3 bytes each, rows packed,
// lens B in the left half and lens A in the right one once prepared.
struct FrameView {
    std::uint8_t* rgb = nullptr;
    int width = 0, height = 0;
    std::int64_t index = 0;  // frames of the series before this one
    double seconds = 0;      // presentation time
    std::optional<Pose> pose;
};

// What the stitcher must apply to the prepared frame, and what was done to it.
struct Prepared {
    Orientation orientation;
    // What each lens was multiplied by (or, with correctInStitcher, is to
    // be); samples 0 when the colours were left as they were.
    LensGains gains;
    // With correctInStitcher: where the lenses' field angles lie in the
    // frame, for the correction (lensCorrections).
    std::shared_ptr<const FrameRadii> radii;
};

class FramePreparer {
  public:
    explicit FramePreparer(const PrepareSettings& settings);

    // Prepares the frame in place. The frames of a video series come in
    // presentation order, from one thread at a time.
    Prepared prepare(const FrameView& frame);

    // For a video series: puts the frame's lenses in their places (in
    // place) and, for the frames a run estimates its gains on (one in
    // kVideoGainInterval of the clip), returns the frame's own estimate;
    // nothing for the others, or without colour matching.
    std::optional<LensGains> measure(const FrameView& frame);

  private:
    std::optional<FrameLayout> place(const FrameView& frame);
    LensGainTracker& trackerFor(const FrameView& frame, const std::optional<FrameLayout>& layout);

    LayoutChoice _layout;
    bool _swapHalves, _level, _inStitcher;
    Orientation _orientation;
    FrameSeries _series;
    std::optional<SeamColorMatch> _colorMatch;
    std::unique_ptr<LensGainTracker> _tracker;
    int _trackerWidth = 0, _trackerHeight = 0;
    std::int64_t _firstFrame = 0;
    std::shared_ptr<const std::vector<LensGains>> _clipEstimates;
    LensGainFollower _follower;
    std::size_t _followed = 0;  // clip estimates the follower has taken
};

}  // namespace bisphere::prepare
