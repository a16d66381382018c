// The settings of a stitch session as every face takes them: their names,
// their bounds, and the failures that speak of them.
//
// The command-line tool, the Python module and the GStreamer element set the
// same settings under their own spellings (--engine, engine=, the engine
// property). A session's messages name a setting through the words its face
// gave it (SettingWords), so that each user reads the name they typed.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace bisphere::stitch {

enum class Setting {
    Engine,
    Seam,
    Blend,
    Layout,
    Size,
    Yaw,
    Pitch,
    Roll,
    Threads,
    Camera,
    AfnA,
    AfnB,
    AutoCalibrate,
    // A video's settings.
    Start,
    Duration,
    At,
    Bitrate,
    KeepPartial,
};

// The setting's own name, as the GStreamer element's property and (with '_'
// for '-') the Python keyword: "engine", "afn-a", ...
const char* settingName(Setting setting);

// How a face names its settings in messages.
struct SettingWords {
    // The setting alone: "--engine", "engine=", "the engine property"; empty
    // for a setting the face does not have.
    std::function<std::string(Setting)> name;
    // The setting with a value: "--engine cpu", "engine='cpu'", "engine=cpu".
    std::function<std::string(Setting, const std::string& value)> choice;
};

// The plain words a host of the session gets unless it gives its own:
// "engine", "engine=cpu".
SettingWords plainWords();

// The bounds every face checks its settings against.
struct Bounds {
    double low, high;
    bool holds(double value) const { return value >= low && value <= high; }
};
// The orientation (yaw, pitch, roll) in degrees: one full turn either way.
constexpr Bounds kAngleBounds{-360, 360};
// The seam blend's width in degrees (the CPU engine's; the GL engine blends
// over 1.8). Keep it within the lenses' overlap.
constexpr Bounds kBlendBounds{0.1, 30};
// Threads per frame on the CPU engine (0 or none: one per core).
constexpr int kMaxThreads = 256;

// A failure of a stitch session: the library's result code (RESULT_CODE of
// Blender.h: 8 a lens table refused, 9 a size not taken, 10 a failure in the
// frame or a setting the engine cannot follow, 11 out of memory) and one line
// that names settings in the face's words.
class StitchError : public std::runtime_error {
  public:
    StitchError(int code, const std::string& message)
        : std::runtime_error(message.empty() ? "the stitcher failed" : message), _code(code) {}
    int code() const { return _code; }

  private:
    int _code;
};

}  // namespace bisphere::stitch
