/*
 * Wraps the Bisphere blender behind one stitch call. Each frame's size yields a panorama plan and
 * an engine. That engine's blender is created on first use and loaded with both lens tables and
 * the current settings; after that, the lens layout and output size are sent again only when they
 * differ from the previous frame's. The GL and CPU blenders are kept side by side, each with its
 * own last layout and size, and the GL session is made current before any GL blender call.
 * decideEngine holds the rules for --engine auto and probes the GPU only when nothing else settles
 * the choice.
 */
#include "Stitcher.h"

#include <algorithm>
#include <cmath>

#include "lens/AfnTable.h"

namespace bisphere::cli {

namespace {

bool loads(Bisphere::Blender& blender, const std::vector<std::uint8_t>& a,
           const std::vector<std::uint8_t>& b) {
    return blender.loadAfnTable(a.data(), a.size(), b.data(), b.size()) == RESULT_OK;
}

}  // namespace

EngineChoice parseEngineChoice(const std::string& name) {
    if (name == "auto") return EngineChoice::Auto;
    if (name == "gl") return EngineChoice::Gl;
    if (name == "cpu") return EngineChoice::Cpu;
    // Only these three lowercase names are accepted; anything else throws, unlike the seam choice
    // below.
    throw std::invalid_argument("engine '" + name + "' is not auto, gl or cpu");
}

bool glEngineSize(int width, int height) {
    return Bisphere::Blender::supports(Bisphere::ENGINE_GL, width, height);
}

bool cpuEngineSize(int width, int height) {
    return Bisphere::Blender::supports(Bisphere::ENGINE_CPU, width, height);
}

// Searches outward from `height`, one step on each side per round, for a 2:1 frame the engine
// takes. At equal distance GL tries the larger height first and CPU the smaller. Example: with the
// GL sizes named in decideEngine's message (heights 960 and 640), height 900 returns 960 at d =
// 60.
int nearestEngineHeight(Bisphere::ENGINE engine, int height) {
    auto takes = [engine](int h) { return Bisphere::Blender::supports(engine, 2 * h, h); };
    const bool gl = engine == Bisphere::ENGINE_GL;
    // Candidates at or below zero are skipped; after 65536 steps each way the search gives up with
    // a StitchError.
    for (int d = 0; d <= 1 << 16; ++d) {
        const int nearer = gl ? height + d : height - d, farther = gl ? height - d : height + d;
        if (nearer > 0 && takes(nearer)) return nearer;
        if (farther > 0 && takes(farther)) return farther;
    }
    throw StitchError("the " + std::string(gl ? "GL" : "CPU") + " engine takes no frame size");
}

SeamChoice parseSeamChoice(const std::string& name) {
    if (name == "flow") return SeamChoice::Flow;
    if (name == "blend") return SeamChoice::Blend;
    // Any unrecognised seam name falls back to Auto instead of failing.
    return SeamChoice::Auto;
}

PanoramaPlan planPanorama(const StitchSettings& settings, int frameWidth, int frameHeight) {
    PanoramaPlan plan;
    plan.layout = settings.layout.resolve(frameWidth, frameHeight);
    // The size is taken in this order: an explicit panorama width (height half of it), then the
    // resolved layout's height (width twice it), else the frame's own size. Example: width 4000 on
    // a 1920x960 frame gives 4000x2000.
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
    // placed marks every case the GL engine refuses: a layout was resolved or the size differs
    // from the frame's.
    plan.placed = plan.layout || plan.width != frameWidth || plan.height != frameHeight;
    return plan;
}

EngineDecision decideEngine(EngineChoice choice, int width, int height,
                            std::optional<GpuProbe>& probe, const StitchSettings& settings) {
    bool placed = false;
    // If planning throws invalid_argument, placed stays false and the decision proceeds as for an
    // unplaced frame.
    try {
        placed = planPanorama(settings, width, height).placed;
    } catch (const std::invalid_argument&) {
        // The stitch itself says what is missing.
    }
    // An explicit gl choice throws where auto would fall back to the CPU engine.
    if (choice == EngineChoice::Gl) {
        if (!Bisphere::Blender::supports(Bisphere::ENGINE_GL))
            throw StitchError(
                "--engine gl: the GL engine is not built in (this bisphere was built with "
                "BISPHERE_WITH_GL=OFF); use --engine cpu or auto");
        if (placed)
            throw StitchError(
                "--engine gl: the GL engine stitches 2:1 frames with a lens in each half into "
                "panoramas of their own size; other layouts and --size need --engine cpu or "
                "auto");
        return {Bisphere::ENGINE_GL, "asked for with --engine gl"};
    }
    if (choice == EngineChoice::Cpu) return {Bisphere::ENGINE_CPU, "asked for with --engine cpu"};
    // The auto checks that need no GPU come first, so probeGpu runs only when the frame could
    // actually go to GL.
    if (placed)
        return {Bisphere::ENGINE_CPU,
                "only the CPU engine takes other frame layouts and panorama sizes"};
    // A zero blend width means the default. A width within 1e-4 of 1.8 degrees, the only width the
    // GL engine blends over according to the error text in engine(), does not rule GL out.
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
    // The probe is stored in the caller's optional, so one probe serves every later decision made
    // with it.
    if (!probe) probe = probeGpu();
    return {probe->hardware ? Bisphere::ENGINE_GL : Bisphere::ENGINE_CPU, probe->reason};
}

Stitcher::Stitcher(LensTable lensA, LensTable lensB, bool upsideDown, EngineChoice choice,
                   StitchSettings settings)
    : _lensA(std::move(lensA)),
      _lensB(std::move(lensB)),
      _upsideDown(upsideDown),
      _choice(choice),
      _settings(settings) {}

void Stitcher::setOrientation(double yaw, double pitch, double roll) {
    // The settings are stored first, so a blender created later by engine() picks up the new
    // angles too.
    _settings.yaw = yaw;
    _settings.pitch = pitch;
    _settings.roll = roll;
    for (Engine* e : {&_gl, &_cpu}) {
        if (!e->blender) continue;
        // The GL blender's calls need its session current; the CPU blender needs none.
        if (e == &_gl && _context) _context->makeCurrent();
        if (e->blender->setOrientation(static_cast<float>(yaw), static_cast<float>(pitch),
                                       static_cast<float>(roll)) != RESULT_OK)
            throw StitchError("the stitcher refused the orientation");
    }
}

Stitcher::~Stitcher() {
    // The GL stitcher goes while its context is still current.
    if (_gl.blender && _context) _context->makeCurrent();
    // Resetting the GL blender here, with its context made current, runs before any member is
    // destroyed, including the GL session.
    _gl.blender.reset();
}

const EngineDecision& Stitcher::engineFor(int width, int height) {
    // The decision is recomputed only when the frame size changes, so a video's frames share one
    // decision and one GPU probe.
    if (!_decision || width != _decisionWidth || height != _decisionHeight) {
        _decision = decideEngine(_choice, width, height, _probe, _settings);
        _decisionWidth = width;
        _decisionHeight = height;
    }
    return *_decision;
}

void Stitcher::load(Bisphere::Blender& blender) {
    if (_upsideDown && blender.setImageDirection(Bisphere::IMAGE_DIRECTION_VFLIP) != RESULT_OK)
        throw StitchError("cannot switch the stitcher to upside-down frames");
    // The flip is set before the tables are loaded. A successful load of both tables together ends
    // the call.
    if (loads(blender, _lensA.bytes, _lensB.bytes)) return;

    // Find out which table was refused by pairing each with a table from the
    // default lens model, which the stitcher always accepts.
    const auto goodA = makeAfnTable(LensModel(LensId::A, LensParams{}));
    const auto goodB = makeAfnTable(LensModel(LensId::B, LensParams{}));
    const bool aRefused = !loads(blender, _lensA.bytes, goodB);
    const bool bRefused = !loads(blender, goodA, _lensB.bytes);
    if (aRefused && bRefused)
        throw StitchError("the stitcher refused both lens tables ('" + _lensA.source + "', '" +
                          _lensB.source + "')");
    if (bRefused) throw StitchError("the stitcher refused lens B's table '" + _lensB.source + "'");
    throw StitchError("the stitcher refused lens A's table '" + _lensA.source + "'");
}

Stitcher::Engine& Stitcher::engine(Bisphere::ENGINE which) {
    // Each engine kind has a fixed slot. For GL, the session is created once and made current on
    // every call, before the blender is created or returned, so the caller can use the blender
    // straight away.
    Engine& e = which == Bisphere::ENGINE_GL ? _gl : _cpu;
    if (which == Bisphere::ENGINE_GL) {
        if (!_context) _context = std::make_unique<GlSession>();
        if (!_context->makeCurrent()) throw StitchError("cannot make the OpenGL context current");
    }
    if (!e.blender) {
        // On first use the new blender is configured in this order: upside-down flag and tables,
        // orientation, thread count, blend width, seam mode. Any refusal throws a StitchError.
        e.blender.reset(Bisphere::Blender::create(which));
        if (!e.blender) throw StitchError("cannot create the stitcher: out of memory");
        load(*e.blender);
        if (e.blender->setOrientation(static_cast<float>(_settings.yaw),
                                      static_cast<float>(_settings.pitch),
                                      static_cast<float>(_settings.roll)) != RESULT_OK)
            throw StitchError("the stitcher refused the orientation");
        // The thread count goes only to the CPU engine; zero leaves the blender's own count.
        if (_settings.threads > 0 && which == Bisphere::ENGINE_CPU &&
            e.blender->setThreadCount(_settings.threads) != RESULT_OK)
            throw StitchError("cannot start the stitcher's threads: out of memory");
        if (_settings.blendDegrees > 0 &&
            e.blender->setBlendWidth(static_cast<float>(_settings.blendDegrees)) != RESULT_OK)
            throw StitchError(which == Bisphere::ENGINE_GL
                                  ? "the GL engine blends over 1.8 degrees only; --blend needs "
                                    "the CPU engine"
                                  : "the stitcher refused the blend width");
        applySeam(*e.blender, which);
    }
    return e;
}

void Stitcher::applySeam(Bisphere::Blender& blender, Bisphere::ENGINE which) {
    // Blend keeps the blender's default seam, and Auto means flow on the CPU engine and blending
    // on GL. An explicit flow seam on GL reaches setSeamMode, and a refusal there gets the
    // GL-specific message. While a video series runs, the flow seam uses its video mode.
    if (_settings.seam == SeamChoice::Blend) return;
    if (_settings.seam == SeamChoice::Auto && which == Bisphere::ENGINE_GL) return;
    if (blender.setSeamMode(_video ? Bisphere::SEAM_FLOW_VIDEO : Bisphere::SEAM_FLOW) != RESULT_OK)
        throw StitchError(which == Bisphere::ENGINE_GL
                              ? "the GL engine only blends the seam; --seam flow needs the CPU "
                                "engine"
                              : "the stitcher refused the flow seam");
}

// Existing blenders get the seam again because _video changes the mode; blenders created later
// read _video in engine().
void Stitcher::startSeries(bool video) {
    _video = video;
    if (_cpu.blender) applySeam(*_cpu.blender, Bisphere::ENGINE_CPU);
    if (_gl.blender) {
        if (_context) _context->makeCurrent();
        applySeam(*_gl.blender, Bisphere::ENGINE_GL);
    }
}

void Stitcher::stitch(const std::uint8_t* frame, int width, int height, std::uint8_t* panorama) {
    // The plan and the engine both follow from this frame's size on every call; the engine
    // decision is cached, the plan is not.
    const PanoramaPlan plan = planPanorama(_settings, width, height);
    Engine& e = engine(engineFor(width, height).engine);
    std::optional<Bisphere::LensLayout> layout;
    if (plan.placed) {
        const FrameLayout placed =
            plan.layout ? *plan.layout : defaultLayout(LayoutKind::SideBySide, width, height);
        auto lens = [](const LensSquare& q) {
            return Bisphere::LensPlacement{static_cast<float>(q.centerX()),
                                           static_cast<float>(q.centerY()),
                                           static_cast<float>(q.side / 2)};
        };
        layout =
            Bisphere::LensLayout{Bisphere::Vector2i(width, height), lens(placed.a), lens(placed.b)};
    }
    // Two layouts match when both are absent, or when frame size, centres and radii are exactly
    // equal. Both sides come from the same conversion, so exact float equality suffices.
    auto same = [](const std::optional<Bisphere::LensLayout>& x,
                   const std::optional<Bisphere::LensLayout>& y) {
        if (!x || !y) return !x && !y;
        auto eq = [](const Bisphere::LensPlacement& p, const Bisphere::LensPlacement& q) {
            return p.centerX == q.centerX && p.centerY == q.centerY && p.radius == q.radius;
        };
        return x->frameSize.x == y->frameSize.x && x->frameSize.y == y->frameSize.y &&
               eq(x->lensA, y->lensA) && eq(x->lensB, y->lensB);
    };
    if (!same(layout, e.layout)) {
        // A refused layout throws invalid_argument rather than StitchError, so the stitch command
        // fails only this file and goes on with the batch.
        if (e.blender->setLensLayout(layout ? &*layout : nullptr) != RESULT_OK)
            throw std::invalid_argument(
                "the stitcher cannot take a " + std::to_string(width) + "x" +
                std::to_string(height) +
                " frame with its lenses there (frames of 64 to 8192 pixels a side)");
        e.layout = layout;
    }
    // Like the layout, the output size is sent only when the plan's size differs from the engine's
    // last one.
    if (plan.width != e.width || plan.height != e.height) {
        const RESULT_CODE code =
            e.blender->outputSize(plan.width, plan.height, Bisphere::IMAGE_COLOR_FORMAT_RGB);
        if (code != RESULT_OK)
            throw StitchError("the stitcher cannot make a " + std::to_string(plan.width) + "x" +
                              std::to_string(plan.height) + " panorama (code " +
                              std::to_string(code) + ")");
        e.width = plan.width;
        e.height = plan.height;
    }
    // `panorama` must hold plan.width * plan.height * 3 bytes; the Image overload below allocates
    // exactly that.
    const RESULT_CODE code =
        e.blender->process(frame, width, height, panorama, Bisphere::IMAGE_COLOR_FORMAT_RGB);
    if (code != RESULT_OK)
        throw StitchError("the stitcher failed on the frame (code " + std::to_string(code) + ")");
}

Image Stitcher::stitch(const Image& frame) {
    // The plan is computed here only to size the buffer; the inner stitch recomputes the same plan
    // from the same settings.
    const PanoramaPlan plan = planPanorama(_settings, frame.width, frame.height);
    Image panorama(plan.width, plan.height);
    stitch(frame.rgb.data(), frame.width, frame.height, panorama.rgb.data());
    return panorama;
}

}  // namespace bisphere::cli
