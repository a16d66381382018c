// The element's work on one video, free of GStreamer: the frames of one
// stream, in any of the element's pixel formats, prepared and stitched as the
// command-line tool prepares and stitches a video's frames (prepare::
// FramePreparer with FrameSeries::Video, then cli::Stitcher), and written
// out in the panorama's pixel format.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FrameSizes.h"
#include "Stitcher.h"
#include "prepare/FramePreparer.h"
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

struct Tables {
    cli::LensTable a, b;
    std::optional<double> falloff;  // a camera profile's fall-off
    // A camera profile's layout, for frames that are not 2:1 halves.
    std::optional<FrameLayout> layout;
};

// Reads the tables; StitchFailure with one line when a file cannot be read,
// a profile is not one, or a table is refused (naming the lens).
Tables loadTables(const LensSource& source);

struct FrameStitchSettings {
    Engine engine = Engine::Cpu;
    Tables tables;
    double yaw = 0, pitch = 0, roll = 0;
    double blendDegrees = 0;  // 0: the engine's own
    cli::SeamChoice seam = cli::SeamChoice::Auto;
    bool colorMatch = true;
    bool swapLenses = false;
    int threads = 0;  // 0: one per core
    // The layout property's kind, for frames that are not 2:1 halves.
    std::optional<LayoutKind> layoutKind;

    // Where the lenses lie: the profile's layout, or the property's kind.
    LayoutChoice layoutChoice() const { return {tables.layout, layoutKind, swapLenses}; }
};

class FrameStitch {
  public:
    explicit FrameStitch(FrameStitchSettings settings);
    ~FrameStitch();
    FrameStitch(const FrameStitch&) = delete;
    FrameStitch& operator=(const FrameStitch&) = delete;

    // How the camera was turned, from the next frame on.
    void setOrientation(double yaw, double pitch, double roll);

    // The next frame starts a new series: the lenses' gains and the seam's
    // moves are estimated afresh (after a seek or a new size).
    void restartSeries();

    // Stitches `frame` into `panorama` (sizes as frameSizeProblem takes them;
    // formats may differ).
    // `seconds` is the frame's presentation time. Throws StitchFailure.
    void stitch(const Picture& frame, const Picture& panorama, double seconds);

  private:
    class GlThread;

    const std::uint8_t* rgbOf(const Picture& frame);
    void write(const std::uint8_t* rgb, const Picture& panorama);
    void stitchRgb(const std::uint8_t* rgb, int width, int height, std::uint8_t* panorama);

    FrameStitchSettings _settings;
    bool _changesPixels;
    prepare::Orientation _wanted, _turned;
    std::optional<prepare::FramePreparer> _preparer;
    std::int64_t _index = 0;
    // The GL engine's context lives on a thread of its own, where the
    // stitcher is made, used and deleted.
    std::unique_ptr<GlThread> _glThread;
    std::unique_ptr<cli::Stitcher> _stitcher;
    std::vector<std::uint8_t> _frame, _panorama, _chroma;
};

}  // namespace bisphere::gst
