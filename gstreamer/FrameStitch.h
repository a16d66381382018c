// The element's work on one video, free of GStreamer: the frames of one
// stream, in any of the element's pixel formats, prepared and stitched through
// the same stitch session as the command-line tool's video frames
// (stitch::Session, with FrameSeries::Video), and written out in the
// panorama's pixel format.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "FrameSizes.h"
#include "prepare/FramePreparer.h"
#include "stitch/Session.h"
#include "video/YuvRgb.h"

namespace bisphere::gst {

// A failure to report on the bus: the stitcher cannot be made (a refused
// table, an unreadable profile) or cannot stitch a frame.
class StitchFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The pixel formats the element takes and gives.
enum class PixelFormat {
    Rgb,   // R G B
    Rgbx,  // R G B x
    Xrgb,  // x R G B
    Bgrx,  // B G R x
    I420,  // Y plane, U plane, V plane, 4:2:0
    Nv12,  // Y plane, interleaved U V plane, 4:2:0
};

// YUV values' meaning, for I420 and NV12.
struct YuvColor {
    double kr = 0.299, kb = 0.114;  // BT.601
    bool fullRange = false;
};

// A picture of the stream: up to three planes with their row strides.
struct Picture {
    PixelFormat format = PixelFormat::Rgb;
    int width = 0, height = 0;
    std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    YuvColor color;
};

// The lens tables and what is made of them: from a camera profile, from two
// table files, or from the default lens model when neither is given.
struct LensSource {
    std::string camera;      // camera profile (JSON) path
    std::string afnA, afnB;  // table files, both or neither
};

using Tables = stitch::LensTables;

// Reads the tables; StitchFailure with one line when a file cannot be read,
// a profile is not one, or a table is refused (naming the lens).
Tables loadTables(const LensSource& source);

// The element's words for its properties in messages: "the blend
// property", "engine=cpu".
stitch::SettingWords propertyWords();

struct FrameStitchSettings {
    Engine engine = Engine::Cpu;
    Tables tables;
    double yaw = 0, pitch = 0, roll = 0;
    double blendDegrees = 0;  // 0: the engine's own
    stitch::SeamChoice seam = stitch::SeamChoice::Auto;
    bool colorMatch = true;
    bool swapLenses = false;
    int threads = 0;  // 0: one per core
    // The layout property's kind, for frames that are not 2:1 halves.
    std::optional<LayoutKind> layoutKind;
    // lens=auto without a camera profile, tables or layout: the first frame's
    // seams are measured and, where the default lens model misaligns them,
    // the lens model is fitted to it (stitch/LensFits.h).
    bool fitLens = false;
};

class FrameStitch {
  public:
    explicit FrameStitch(FrameStitchSettings settings);
    ~FrameStitch();
    FrameStitch(const FrameStitch&) = delete;
    FrameStitch& operator=(const FrameStitch&) = delete;

    // How the camera was turned, from the next frame on.
    void setOrientation(double yaw, double pitch, double roll);

    // Makes the stitcher ready for frames of `frame` into panoramas of
    // `panorama` (the engine, its context and map), ahead of the first frame.
    // Throws StitchFailure.
    void ready(Size frame, Size panorama);

    // The next frame starts a new series: the lenses' gains and the seam's
    // moves are estimated afresh (after a seek or a new size).
    void restartSeries();

    // Stitches `frame` into `panorama` (sizes as frameSizeProblem takes them;
    // formats may differ).
    // `seconds` is the frame's presentation time. Throws StitchFailure.
    void stitch(const Picture& frame, const Picture& panorama, double seconds);

    // After a frame: the line saying what lens=auto chose for the lenses,
    // once; empty otherwise.
    std::string takeLensNote() { return std::exchange(_lensNote, {}); }

  private:
    class GlThread;

    const std::uint8_t* rgbOf(const Picture& frame);
    void write(const std::uint8_t* rgb, const Picture& panorama);
    void stitchRgb(const std::uint8_t* rgb, int width, int height,
                   const prepare::Prepared& prepared, std::uint8_t* panorama);

    void chooseLens(const std::uint8_t* rgb, int width, int height, int panoramaWidth);

    bool _fitLens = false;
    std::string _lensNote;
    prepare::Orientation _wanted;
    std::optional<prepare::FramePreparer> _preparer;
    std::int64_t _index = 0;
    // The GL engine's context lives on a thread of its own, where the
    // session's stitcher is made, used and deleted.
    std::unique_ptr<GlThread> _glThread;
    std::unique_ptr<stitch::Session> _session;
    std::vector<std::uint8_t> _frame, _panorama, _chroma;
};

}  // namespace bisphere::gst
