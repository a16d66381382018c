/*
 * Chooses between the library's GL and CPU blenders for each frame size, creates each blender on
 * first use and keeps it set up as settings change. planPanorama turns the settings and a frame
 * size into the panorama size and the lens layout, and decideEngine uses that plan, the settings
 * and a GPU probe to pick the engine, which Stitcher caches per size. A frame goes from stitch to
 * readyFor to engine(), which creates and loads a blender once; readyFor then sends the layout and
 * output size only when they change, and process writes the panorama. Every call that touches the
 * GL blender first makes the shared headless context current.
 */
#include "Stitcher.h"

#include <algorithm>
#include <cmath>

#include "lens/AfnTable.h"

namespace bisphere::stitch {

namespace {

// True only when the blender accepts the pair; both tables go in one call, so a refusal does not
// say which one failed.
bool loads(Bisphere::Blender& blender, const std::vector<std::uint8_t>& a,
           const std::vector<std::uint8_t>& b) {
    return blender.loadAfnTable(a.data(), a.size(), b.data(), b.size()) == RESULT_OK;
}

// What a result code says, for messages.
std::string resultText(int code) {
    // Any code not listed here reads as a general engine failure.
    switch (code) {
        case RESULT_AFN_TABLE_ERROR:
            return "a lens table was refused";
        case RESULT_UNSUPPORTED_SIZE:
            return "a size the engine does not take";
        case RESULT_OUT_OF_MEMORY:
            return "out of memory";
        case RESULT_INVALID_ARGUMENT:
            return "a value out of range";
        default:
            return "the engine failed";
    }
}

}  // namespace

// Names are matched exactly, so "GL" or "Cpu" throws std::invalid_argument with the name that was
// rejected.
EngineChoice parseEngineChoice(const std::string& name) {
    if (name == "auto") return EngineChoice::Auto;
    if (name == "gl") return EngineChoice::Gl;
    if (name == "cpu") return EngineChoice::Cpu;
    throw std::invalid_argument("engine '" + name + "' is not auto, gl or cpu");
}

bool glEngineSize(int width, int height) {
    return Bisphere::Blender::supports(Bisphere::ENGINE_GL, width, height);
}

bool cpuEngineSize(int width, int height) {
    return Bisphere::Blender::supports(Bisphere::ENGINE_CPU, width, height);
}

int nearestEngineHeight(Bisphere::ENGINE engine, int height) {
    // Asks the library about the 2:1 frame of height h, that is, width 2h.
    auto takes = [engine](int h) { return Bisphere::Blender::supports(engine, 2 * h, h); };
    const bool gl = engine == Bisphere::ENGINE_GL;
    // Searches outward from `height` one pixel each way per step: GL tries upward first and CPU
    // downward first, which settles ties. With the GL heights 640 and 960, height 800 reaches both
    // at d=160 and returns 960. Non-positive candidates are skipped, and after 65536 steps each
    // way it throws.
    for (int d = 0; d <= 1 << 16; ++d) {
        const int nearer = gl ? height + d : height - d, farther = gl ? height - d : height + d;
        if (nearer > 0 && takes(nearer)) return nearer;
        if (farther > 0 && takes(farther)) return farther;
    }
    throw StitchError(RESULT_UNSUPPORTED_SIZE,
                      "the " + std::string(gl ? "GL" : "CPU") + " engine takes no frame size");
}

// Any name other than flow or blend, unknown ones included, yields Auto; nothing is thrown here.
SeamChoice parseSeamChoice(const std::string& name) {
    if (name == "flow") return SeamChoice::Flow;
    if (name == "blend") return SeamChoice::Blend;
    return SeamChoice::Auto;
}

PanoramaPlan planPanorama(const StitchSettings& settings, int frameWidth, int frameHeight) {
    PanoramaPlan plan;
    try {
        // resolve throws UnknownLayout when it cannot place the lenses; the catch rethrows it with
        // a message worded in the face's own setting names.
        plan.layout = settings.layout.resolve(frameWidth, frameHeight);
    } catch (const UnknownLayout&) {
        const SettingWords& words = settings.words;
        // Empty when the face has no auto-calibrate setting, and then the message leaves that
        // remedy out.
        const std::string calibrate = words.name(Setting::AutoCalibrate);
        // With a camera profile the message blames the profile, quoting its name unless it was
        // handed over in memory with an empty name.
        if (settings.profile)
            throw UnknownLayout(
                sizeText(frameWidth, frameHeight) + " does not fit the camera profile" +
                (settings.profile->empty() ? "" : " '" + *settings.profile + "'") +
                ", which is for 2:1 frames with a lens in each half: give this camera's own "
                "profile, or say where its lenses lie with " +
                words.choice(Setting::Layout, "side-by-side|stacked") +
                (calibrate.empty() ? "" : " or " + calibrate));
        throw UnknownLayout(sizeText(frameWidth, frameHeight) +
                            " is not a 2:1 dual-fisheye frame with a lens in each half: say "
                            "where its lenses lie with " +
                            words.choice(Setting::Layout, "side-by-side|stacked") +
                            (calibrate.empty() ? " or " : ", ") + "a camera profile (" +
                            words.name(Setting::Camera) + ")" +
                            (calibrate.empty() ? "" : " or " + calibrate));
    }
    // A given width wins, and the height is half of it by integer division, so 4001 gives
    // 4001x2000. Otherwise a resolved layout sets the height, and a plain 2:1 frame keeps its own
    // size.
    if (settings.panoramaWidth > 0) {
        plan.width = settings.panoramaWidth;
        plan.height = settings.panoramaWidth / 2;
    } else if (plan.layout) {
        plan.height = panoramaHeight(*plan.layout);
        plan.width = 2 * plan.height;
    } else {
        plan.width = frameWidth;
        plan.height = frameHeight;
    }
    // Placed means the CPU engine's layouts are needed: 1920x960 with no width stays unplaced,
    // while the same frame with width 4000 becomes 4000x2000 and is placed.
    plan.placed = plan.layout || plan.width != frameWidth || plan.height != frameHeight;
    return plan;
}

EngineDecision decideEngine(EngineChoice choice, int width, int height,
                            std::optional<GpuProbe>& probe, const StitchSettings& settings) {
    // A frame whose layout cannot be told counts as unplaced here; the swallowed error comes back
    // when the frame is stitched.
    bool placed = false;
    try {
        placed = planPanorama(settings, width, height).placed;
    } catch (const std::invalid_argument&) {
        // The stitch itself says what is missing.
    }
    const SettingWords& words = settings.words;
    // An explicit gl is refused with a message rather than replaced when the GL engine is not
    // built in or the frame needs placing.
    if (choice == EngineChoice::Gl) {
        if (!Bisphere::Blender::supports(Bisphere::ENGINE_GL))
            throw StitchError(RESULT_PROCESS_ERROR,
                              words.choice(Setting::Engine, "gl") +
                                  ": the GL engine is not built in (this bisphere was built with "
                                  "BISPHERE_WITH_GL=OFF); use " +
                                  words.choice(Setting::Engine, "cpu") + " or auto");
        if (placed)
            throw StitchError(RESULT_PROCESS_ERROR,
                              words.choice(Setting::Engine, "gl") +
                                  ": the GL engine stitches 2:1 frames with a lens in each half "
                                  "into panoramas of their own size; other layouts and " +
                                  words.name(Setting::Size) + " need " +
                                  words.choice(Setting::Engine, "cpu") + " or auto");
        return {Bisphere::ENGINE_GL, "asked for with " + words.choice(Setting::Engine, "gl")};
    }
    if (choice == EngineChoice::Cpu)
        return {Bisphere::ENGINE_CPU, "asked for with " + words.choice(Setting::Engine, "cpu")};
    // With auto, each check that only the CPU engine can meet comes first, and the GPU is probed
    // only when all of them left GL possible.
    if (placed)
        return {Bisphere::ENGINE_CPU,
                "only the CPU engine takes other frame layouts and panorama sizes"};
    // A width within 1e-4 of 1.8 counts as the GL engine's own: 1.8 keeps auto open, 2.0 picks the
    // CPU engine, and 0 means the engine's default.
    if (settings.blendDegrees > 0 && std::abs(settings.blendDegrees - 1.8) > 1e-4)
        return {Bisphere::ENGINE_CPU, "only the CPU engine takes another blend width"};
    if (settings.seam == SeamChoice::Flow)
        return {Bisphere::ENGINE_CPU, "only the CPU engine moves the seam along its flow"};
    if (!Bisphere::Blender::supports(Bisphere::ENGINE_GL))
        return {Bisphere::ENGINE_CPU, "the GL engine is not built in"};
    if (!glEngineSize(width, height))
        return {Bisphere::ENGINE_CPU,
                std::to_string(width) + "x" + std::to_string(height) +
                    " is not one of the GL engine's sizes (1920x960, 1280x640)"};
    // The probe is stored in the caller's optional, so it runs at most once per optional, however
    // many sizes are decided.
    if (!probe) probe = probeGpu();
    return {probe->hardware ? Bisphere::ENGINE_GL : Bisphere::ENGINE_CPU, probe->reason};
}

// Only stores its arguments; no blender or GL context exists until a frame or ready() needs one.
Stitcher::Stitcher(LensTable lensA, LensTable lensB, bool upsideDown, EngineChoice choice,
                   StitchSettings settings)
    : _lensA(std::move(lensA)),
      _lensB(std::move(lensB)),
      _upsideDown(upsideDown),
      _choice(choice),
      _settings(settings) {}

// The angles go into the settings first, so a blender created later starts with them; blenders
// already made are told now.
void Stitcher::setOrientation(double yaw, double pitch, double roll) {
    _settings.yaw = yaw;
    _settings.pitch = pitch;
    _settings.roll = roll;
    for (Engine* e : {&_gl, &_cpu}) {
        if (!e->blender) continue;
        // The GL blender may be called only while the shared context is current.
        if (e == &_gl && _context) _context->makeCurrent();
        const RESULT_CODE code = e->blender->setOrientation(
            static_cast<float>(yaw), static_cast<float>(pitch), static_cast<float>(roll));
        // A refusal throws at once, after the settings already hold the new angles.
        if (code != RESULT_OK) throw StitchError(code, "the stitcher refused the orientation");
    }
}

// Members are destroyed in reverse order of declaration, so _cpu and _gl go before _context;
// resetting _gl in this body keeps its teardown under the context made current here.
Stitcher::~Stitcher() {
    // The GL stitcher goes while its context is still current.
    if (_gl.blender && _context) _context->makeCurrent();
    _gl.blender.reset();
}

// The decision is cached by frame size alone: the same size reuses it, and a new size decides
// again and replaces it.
const EngineDecision& Stitcher::engineFor(int width, int height) {
    if (!_decision || width != _decisionWidth || height != _decisionHeight) {
        _decision = decideEngine(_choice, width, height, _probe, _settings);
        _decisionWidth = width;
        _decisionHeight = height;
    }
    return *_decision;
}

void Stitcher::load(Bisphere::Blender& blender) {
    // The flip mode is set before the tables are loaded.
    if (_upsideDown) {
        const RESULT_CODE code = blender.setImageDirection(Bisphere::IMAGE_DIRECTION_VFLIP);
        if (code != RESULT_OK)
            throw StitchError(code, "cannot switch the stitcher to upside-down frames");
    }
    if (loads(blender, _lensA.bytes, _lensB.bytes)) return;

    // Find out which table was refused by pairing each with a table from the
    // default lens model, which the stitcher always accepts.
    const auto goodA = makeAfnTable(LensModel(LensId::A, LensParams{}));
    const auto goodB = makeAfnTable(LensModel(LensId::B, LensParams{}));
    const bool aRefused = !loads(blender, _lensA.bytes, goodB);
    const bool bRefused = !loads(blender, goodA, _lensB.bytes);
    auto named = [](const LensTable& table) {
        return table.source.empty() ? std::string() : " '" + table.source + "'";
    };
    // Both refused, or B alone, is reported as such; the final throw covers A alone and also
    // tables that each pass beside a default table but not with each other.
    if (aRefused && bRefused)
        throw StitchError(RESULT_AFN_TABLE_ERROR, "the stitcher refused both lens tables (A" +
                                                      named(_lensA) + ", B" + named(_lensB) + ")");
    if (bRefused)
        throw StitchError(RESULT_AFN_TABLE_ERROR,
                          "the stitcher refused lens B's table" + named(_lensB));
    throw StitchError(RESULT_AFN_TABLE_ERROR,
                      "the stitcher refused lens A's table" + named(_lensA));
}

Stitcher::Engine& Stitcher::engine(Bisphere::ENGINE which) {
    Engine& e = which == Bisphere::ENGINE_GL ? _gl : _cpu;
    // For GL the context is made current on every call, not only at creation, because the caller
    // goes on to use the blender.
    if (which == Bisphere::ENGINE_GL) {
        if (!_context) _context = std::make_unique<GlSession>();
        if (!_context->makeCurrent())
            throw StitchError(RESULT_PROCESS_ERROR, "cannot make the OpenGL context current");
    }
    // A new blender is set up in one pass: tables, orientation, threads (CPU and a positive count
    // only), blend width (positive only), seam, and shading for the CPU engine. Later changes
    // reach it through setOrientation, startSeries and setShading.
    if (!e.blender) {
        e.blender.reset(Bisphere::Blender::create(which));
        // A null from create is reported as out of memory.
        if (!e.blender)
            throw StitchError(RESULT_OUT_OF_MEMORY, "cannot create the stitcher: out of memory");
        load(*e.blender);
        RESULT_CODE code = e.blender->setOrientation(static_cast<float>(_settings.yaw),
                                                     static_cast<float>(_settings.pitch),
                                                     static_cast<float>(_settings.roll));
        if (code != RESULT_OK) throw StitchError(code, "the stitcher refused the orientation");
        if (_settings.threads > 0 && which == Bisphere::ENGINE_CPU &&
            (code = e.blender->setThreadCount(_settings.threads)) != RESULT_OK)
            throw StitchError(code, "cannot start the stitcher's threads: " + resultText(code));
        // A refusal from the GL engine is worded as its fixed 1.8-degree blend and names the
        // face's blend setting.
        if (_settings.blendDegrees > 0 &&
            (code = e.blender->setBlendWidth(static_cast<float>(_settings.blendDegrees))) !=
                RESULT_OK)
            throw StitchError(code, which == Bisphere::ENGINE_GL
                                        ? "the GL engine blends over 1.8 degrees only; " +
                                              _settings.words.name(Setting::Blend) +
                                              " needs the CPU engine"
                                        : "the stitcher refused the blend width");
        applySeam(*e.blender, which);
        if (which == Bisphere::ENGINE_CPU) applyShading(*e.blender);
    }
    return e;
}

// Kept so that a CPU blender made later gets it in engine(); an existing CPU blender gets it now,
// and the GL blender is never given it.
void Stitcher::setShading(const std::optional<LensCorrections>& corrections) {
    _shading = corrections;
    if (_cpu.blender) applyShading(*_cpu.blender);
}

void Stitcher::applyShading(Bisphere::Blender& blender) {
    RESULT_CODE code = RESULT_OK;
    // No corrections clears whatever shading was given before.
    if (!_shading) {
        code = blender.setLensShading(nullptr, nullptr);
    } else {
        auto shading = [](const LensCorrection& c) {
            Bisphere::LensShading s;
            for (int k = 0; k < 3; ++k) s.gain[k] = c.gain[static_cast<std::size_t>(k)];
            s.centerX = static_cast<float>(c.centerX);
            s.centerY = static_cast<float>(c.centerY);
            s.radiusStep = static_cast<float>(c.step);
            // The struct points into the falloff vector held in _shading rather than copying it;
            // an empty curve passes null with a count of 0.
            s.falloff = c.falloff.empty() ? nullptr : c.falloff.data();
            s.falloffCount = static_cast<int>(c.falloff.size());
            return s;
        };
        const Bisphere::LensShading a = shading(_shading->a), b = shading(_shading->b);
        code = blender.setLensShading(&a, &b);
    }
    if (code != RESULT_OK)
        throw StitchError(code, "the stitcher refused the lenses' colour correction");
}

void Stitcher::applySeam(Bisphere::Blender& blender, Bisphere::ENGINE which) {
    // Blend, and Auto on GL, send no seam mode; Flow on either engine and Auto on CPU ask for the
    // flow seam, in its video form while a video series runs.
    if (_settings.seam == SeamChoice::Blend) return;
    if (_settings.seam == SeamChoice::Auto && which == Bisphere::ENGINE_GL) return;
    const RESULT_CODE code =
        blender.setSeamMode(_video ? Bisphere::SEAM_FLOW_VIDEO : Bisphere::SEAM_FLOW);
    // On GL a refusal is reported as the GL engine having only the blended seam, naming the face's
    // flow choice.
    if (code != RESULT_OK)
        throw StitchError(code, which == Bisphere::ENGINE_GL
                                    ? "the GL engine only blends the seam; " +
                                          _settings.words.choice(Setting::Seam, "flow") +
                                          " needs the CPU engine"
                                    : "the stitcher refused the flow seam");
}

// Re-applies the seam to blenders already made, so the switch between SEAM_FLOW and
// SEAM_FLOW_VIDEO reaches the next frame; blenders made later read _video in engine().
void Stitcher::startSeries(bool video) {
    _video = video;
    if (_cpu.blender) applySeam(*_cpu.blender, Bisphere::ENGINE_CPU);
    if (_gl.blender) {
        if (_context) _context->makeCurrent();
        applySeam(*_gl.blender, Bisphere::ENGINE_GL);
    }
}

void Stitcher::ready(int width, int height) {
    // Does the same work as a stitch but without a frame: the engine is made and sized, and the
    // returned reference is dropped.
    readyFor(width, height);
}

Stitcher::Engine& Stitcher::readyFor(int width, int height) {
    // Planning first means a frame whose layout cannot be told throws std::invalid_argument before
    // any blender is made.
    const PanoramaPlan plan = planPanorama(_settings, width, height);
    Engine& e = engine(engineFor(width, height).engine);
    std::optional<Bisphere::LensLayout> layout;
    // Only placed frames get an explicit layout; a placed frame with no resolved layout (a 2:1
    // frame stitched to another size) uses the default side-by-side halves.
    if (plan.placed) {
        const FrameLayout placed =
            plan.layout ? *plan.layout : defaultLayout(LayoutKind::SideBySide, width, height);
        // Each lens square becomes a centre and a radius of half its side.
        auto lens = [](const LensSquare& q) {
            return Bisphere::LensPlacement{static_cast<float>(q.centerX()),
                                           static_cast<float>(q.centerY()),
                                           static_cast<float>(q.side / 2)};
        };
        layout =
            Bisphere::LensLayout{Bisphere::Vector2i(width, height), lens(placed.a), lens(placed.b)};
    }
    // Two absent layouts match, and an absent and a present one differ; otherwise the frame size
    // and both placements must be exactly equal.
    auto same = [](const std::optional<Bisphere::LensLayout>& x,
                   const std::optional<Bisphere::LensLayout>& y) {
        if (!x || !y) return !x && !y;
        auto eq = [](const Bisphere::LensPlacement& p, const Bisphere::LensPlacement& q) {
            return p.centerX == q.centerX && p.centerY == q.centerY && p.radius == q.radius;
        };
        return x->frameSize.x == y->frameSize.x && x->frameSize.y == y->frameSize.y &&
               eq(x->lensA, y->lensA) && eq(x->lensB, y->lensB);
    };
    // The layout is sent only when it differs from the one last given; unplaced frames send null.
    if (!same(layout, e.layout)) {
        if (e.blender->setLensLayout(layout ? &*layout : nullptr) != RESULT_OK)
            throw std::invalid_argument(
                "the stitcher cannot take a " + std::to_string(width) + "x" +
                std::to_string(height) +
                " frame with its lenses there (frames of 64 to 8192 pixels a side)");
        e.layout = layout;
    }
    // An engine's width and height start at 0, so its first frame always sets the output size;
    // later frames reset it only when the plan changes.
    if (plan.width != e.width || plan.height != e.height) {
        const RESULT_CODE code =
            e.blender->outputSize(plan.width, plan.height, Bisphere::IMAGE_COLOR_FORMAT_RGB);
        if (code != RESULT_OK)
            throw StitchError(code, "the stitcher cannot make a " + std::to_string(plan.width) +
                                        "x" + std::to_string(plan.height) +
                                        " panorama: " + resultText(code));
        e.width = plan.width;
        e.height = plan.height;
    }
    return e;
}

// `panorama` must hold width x height x 3 bytes of plan(width, height), since the output is RGB.
void Stitcher::stitch(const std::uint8_t* frame, int width, int height, std::uint8_t* panorama) {
    Engine& e = readyFor(width, height);
    const RESULT_CODE code =
        e.blender->process(frame, width, height, panorama, Bisphere::IMAGE_COLOR_FORMAT_RGB);
    if (code != RESULT_OK)
        throw StitchError(code, "the stitcher failed on the frame: " + resultText(code));
}

Image Stitcher::stitch(const Image& frame) {
    // This plan only sizes the Image; readyFor plans again and gets the same size from the same
    // settings.
    const PanoramaPlan plan = planPanorama(_settings, frame.width, frame.height);
    Image panorama(plan.width, plan.height);
    stitch(frame.rgb.data(), frame.width, frame.height, panorama.rgb.data());
    return panorama;
}

}  // namespace bisphere::stitch
