/*
 * Builds and keeps what the benchmarks stitch: two lens models with default parameters, each built
 * once on first use, give the two tables made at construction and the synthesized frames. Frames
 * are cached by height and format, and an ARGB frame is always derived from the cached RGB frame
 * of that height, so the scene is synthesized at most once per height. The remaining helpers
 * derive colour gains, field-angle radii and shading settings from the same lenses.
 */
#include "BenchInputs.h"

#include "lens/AfnTable.h"
#include "lens/LensModel.h"
#include "scenes/Synthesizer.h"
#include "scenes/TestScene.h"

namespace bench {

namespace {

// A function-local static, so the tables and every synthesized frame share one lens model, built
// on the first call.
const bisphere::LensModel& lensA() {
    static const bisphere::LensModel lens(bisphere::LensId::A, bisphere::LensParams{});
    return lens;
}

const bisphere::LensModel& lensB() {
    static const bisphere::LensModel lens(bisphere::LensId::B, bisphere::LensParams{});
    return lens;
}

}  // namespace

// Any trailing bytes short of a whole pixel are dropped: 7 input bytes give 2 pixels and 8 output
// bytes.
Bytes rgbToArgb(const Bytes& rgb) {
    const std::size_t pixels = rgb.size() / 3;
    Bytes argb(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        argb[4 * i] = 255;
        argb[4 * i + 1] = rgb[3 * i];
        argb[4 * i + 2] = rgb[3 * i + 1];
        argb[4 * i + 3] = rgb[3 * i + 2];
    }
    return argb;
}

Inputs::Inputs()
    : _tableA(bisphere::makeAfnTable(lensA())), _tableB(bisphere::makeAfnTable(lensB())) {}

const Bytes& Inputs::frame(int height, Bisphere::IMAGE_COLOR_FORMAT format, int samplesPerAxis) {
    const bool argb = format == Bisphere::IMAGE_COLOR_FORMAT_ARGB;
    // The key's second value is 1 for ARGB and 0 for RGB.
    auto found = _frames.find({height, argb});
    if (found != _frames.end()) return found->second;
    // An ARGB request with no cached ARGB frame first finds or synthesizes the RGB frame, which is
    // the only point where samplesPerAxis is used.
    auto rgb = _frames.find({height, false});
    if (rgb == _frames.end()) {
        rgb = _frames
                  .emplace(std::make_pair(height, false),
                           synthesizeSceneFrame(height, samplesPerAxis).rgb)
                  .first;
    }
    if (!argb) return rgb->second;
    // std::map keeps references valid across later insertions, so references returned earlier stay
    // usable.
    return _frames.emplace(std::make_pair(height, true), rgbToArgb(rgb->second)).first->second;
}

bisphere::Image synthesizeSceneFrame(int height, int samplesPerAxis) {
    return bisphere::synthesizeFrame(lensA(), lensB(), height, bisphere::testScene, samplesPerAxis);
}

bisphere::LensGains benchGains(bool falloff) {
    bisphere::LensGains gains;
    gains.a = {1.05, 1.0, 0.95};
    // Lens B's gains are the reciprocals of A's: red 1.05 against about 0.952, blue 0.95 against
    // about 1.053.
    gains.b = {1 / 1.05, 1.0, 1 / 0.95};
    gains.falloff = falloff ? 0.36 : 0.0;
    gains.samples = 1000;
    return gains;
}

bisphere::FrameRadii benchRadii(const Inputs& inputs, int width, int height) {
    const bisphere::AfnGrid a =
        bisphere::decodeAfnTable(inputs.tableA().data(), inputs.tableA().size());
    const bisphere::AfnGrid b =
        bisphere::decodeAfnTable(inputs.tableB().data(), inputs.tableB().size());
    return bisphere::frameRadii(a, b, width, height);
}

bool shadeInStitcher(Bisphere::Blender& blender, const bisphere::LensCorrections& corrections) {
    auto shading = [](const bisphere::LensCorrection& l) {
        Bisphere::LensShading s;
        for (int k = 0; k < 3; ++k) s.gain[k] = l.gain[static_cast<std::size_t>(k)];
        s.centerX = static_cast<float>(l.centerX);
        s.centerY = static_cast<float>(l.centerY);
        s.radiusStep = static_cast<float>(l.step);
        // The pointer refers to the storage of `corrections`; an empty fall-off gives null with a
        // count of 0.
        s.falloff = l.falloff.empty() ? nullptr : l.falloff.data();
        s.falloffCount = static_cast<int>(l.falloff.size());
        return s;
    };
    const Bisphere::LensShading a = shading(corrections.a), b = shading(corrections.b);
    return blender.setLensShading(&a, &b) == RESULT_OK;
}

}  // namespace bench
