// The library's stitchers as every face uses them: the engine picked for each
// frame size, the headless OpenGL context when the GL engine is used, the
// panorama's size and the frame's layout, and failures that carry the
// library's result code and name the lens whose table is refused.
#pragma once

#include <BisphereBlender/Blender.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "GlSession.h"
#include "LensTables.h"
#include "Settings.h"
#include "lens/FrameLayout.h"
#include "lens/Image.h"
#include "prepare/ColorMatch.h"

namespace bisphere::stitch {

// The engine setting: auto, gl or cpu.
enum class EngineChoice { Auto, Gl, Cpu };

// The seam setting: auto (the flow seam where the engine has it, the CPU engine; the
// blend on the GL engine), flow (the CPU engine's flow seam) or blend.
enum class SeamChoice { Auto, Flow, Blend };
SeamChoice parseSeamChoice(const std::string& name);

// What the stitchers are asked for beyond the tables.
struct StitchSettings {
    // How the camera was turned (Blender::setOrientation), in degrees.
    double yaw = 0, pitch = 0, roll = 0;
    // Seam blend width in degrees; 0 for the engine's own. Only the CPU engine
    // takes a width other than the GL engine's 1.8 degrees.
    double blendDegrees = 0;
    // How the lenses are joined at the seam.
    SeamChoice seam = SeamChoice::Auto;
    // Threads per frame on the CPU engine (Blender::setThreadCount); 0 for
    // one per core.
    int threads = 0;
    // Where the lenses lie in frames that are not 2:1 with a lens in each
    // half, as the frames' preparation is told (FramePreparer).
    LayoutChoice layout;
    // The panorama's width, its height half of it; 0 for the frame's own
    // size (a 2:1 frame) or the size that keeps the lenses' resolution
    // (panoramaHeight of the frame's layout).
    int panoramaWidth = 0;
    // How the face that made the session names these settings in messages.
    SettingWords words = plainWords();
    // The tables came from a camera profile (named, or "" for one handed
    // over in memory): a frame it does not fit is told so.
    std::optional<std::string> profile;
};

// The panorama's size for a frame of this size, and whether the frame needs
// the CPU engine's layouts: laid out otherwise than in 2:1 halves, or
// stitched to another size. Throws std::invalid_argument when the frame's
// layout cannot be told (LayoutChoice::resolve).
struct PanoramaPlan {
    int width = 0, height = 0;
    std::optional<FrameLayout> layout;
    bool placed = false;
};
PanoramaPlan planPanorama(const StitchSettings& settings, int frameWidth, int frameHeight);
EngineChoice parseEngineChoice(const std::string& name);

// Whether the GL engine takes frames of this size (1920x960 or 1280x640), and
// the CPU engine (2:1, 64x32 to 8192x4096), as the library says
// (Blender::supports). The GL answer is false when OpenGL is not built in.
bool glEngineSize(int width, int height);
bool cpuEngineSize(int width, int height);

// The height of the 2:1 size nearest to a frame `height` pixels high that the
// engine takes (the frame's own when it takes it): the larger of two equally
// near GL sizes, the smaller of two equally near CPU sizes.
int nearestEngineHeight(Bisphere::ENGINE engine, int height);

// The engine that stitches a frame of this size, and why. With `auto`, the GL
// engine when OpenGL runs on a hardware device and the size is one of its
// two, else the CPU engine. `probe` is filled on first need.
struct EngineDecision {
    Bisphere::ENGINE engine = Bisphere::ENGINE_CPU;
    std::string reason;
};
EngineDecision decideEngine(EngineChoice choice, int width, int height,
                            std::optional<GpuProbe>& probe,
                            const StitchSettings& settings = StitchSettings{});

class Stitcher {
  public:
    // Keeps the tables; the stitchers are made at the first frame that needs
    // them. `upsideDown` selects the library's vertical-flip mode.
    Stitcher(LensTable lensA, LensTable lensB, bool upsideDown, EngineChoice choice,
             StitchSettings settings = StitchSettings{});
    ~Stitcher();

    // The engine that stitches frames of this size.
    const EngineDecision& engineFor(int width, int height);

    // Turns the panoramas from the next frame on (Blender::setOrientation).
    void setOrientation(double yaw, double pitch, double roll);

    // The CPU engine corrects each lens's colours while it samples it
    // (Blender::setLensShading), from the next frame on; nothing stops it.
    // The GL engine is not told: its frames come corrected.
    void setShading(const std::optional<LensCorrections>& corrections);
    // The frames from now on are one video's, in order (or photos): the flow
    // seam follows a video's frames smoothly, starting afresh here.
    void startSeries(bool video);

    // The panorama's width from the next frame on (StitchSettings).
    void setPanoramaWidth(int width) { _settings.panoramaWidth = width; }

    // The panorama's size for frames of this size (planPanorama).
    PanoramaPlan plan(int width, int height) const {
        return planPanorama(_settings, width, height);
    }

    // The panorama of a frame, of the size plan() gives. Throws StitchError
    // with the result code (the stitcher is unusable, e.g. a refused table,
    // named by its lens; a size the engine does not take), and
    // std::invalid_argument for a frame whose layout cannot be told.
    Image stitch(const Image& frame);

    // The panorama into `panorama` (plan()'s width x height RGB bytes).
    void stitch(const std::uint8_t* frame, int width, int height, std::uint8_t* panorama);

    // Makes the engine for frames of this size ready ahead of the first one
    // (the GL engine's context and trial frame, the CPU engine's map), so that
    // the first frame costs what the others do. Throws as stitch() does.
    void ready(int width, int height);

  private:
    struct BlenderDeleter {
        void operator()(Bisphere::Blender* blender) const { delete blender; }
    };
    using BlenderPtr = std::unique_ptr<Bisphere::Blender, BlenderDeleter>;
    struct Engine {
        BlenderPtr blender;
        int width = 0, height = 0;
        // The layout the engine was given, when one was.
        std::optional<Bisphere::LensLayout> layout;
    };
    Engine& engine(Bisphere::ENGINE which);
    Engine& readyFor(int width, int height);
    void load(Bisphere::Blender& blender);
    void applySeam(Bisphere::Blender& blender, Bisphere::ENGINE which);
    void applyShading(Bisphere::Blender& blender);

    LensTable _lensA, _lensB;
    bool _upsideDown;
    EngineChoice _choice;
    StitchSettings _settings;
    std::optional<GpuProbe> _probe;
    std::optional<EngineDecision> _decision;
    bool _video = false;
    std::optional<LensCorrections> _shading;
    int _decisionWidth = 0, _decisionHeight = 0;
    // The context is declared before the GL stitcher so that it outlives it.
    std::unique_ptr<GlSession> _context;
    Engine _gl, _cpu;
};

}  // namespace bisphere::stitch
