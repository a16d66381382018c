// Parallax at the seam. The two lenses sit a few centimetres apart along
// their common axis, so a thing within a metre or two is seen by each at a
// slightly different field angle: across the seam, lens A's picture of it is
// moved against lens B's, and a blend shows it twice or cut. The move is
// along the joined sphere's meridians (qt), the same on both sides of a
// point of the seam circle (qs).
//
// Each frame, the band around the seam is sampled through both lenses at
// half the panorama's resolution, in grey; for every stretch of the seam the
// move that best lines lens A's picture up with lens B's is found (both
// moved half-way, whole samples, then a parabola through the costs), with a
// confidence from how much better it is than the others. The moves are
// smoothed along the seam, weighted by confidence (a flat stretch follows its
// neighbours, and with none, stays still), and in video followed over time.
// The engine then moves each lens's samples in the band half-way towards the
// other's, fading from the seam to nothing at the band's edges.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

#include "core/RemapGeometry.h"

namespace Bisphere {
namespace cpu {

class WorkerPool;

class SeamFlow {
  public:
    // Half-width of the band whose samples move, in qt (4 degrees).
    static constexpr double kBand = 4.0 / 180.0;

    // Samples positions for frames of the geometry's size and direction
    // (its rotation does not matter). False when memory runs out.
    // Panoramas under 480 pixels wide are too coarse to measure: their seam
    // does not move.
    bool prepare(const Geometry& geometry, const LensGrid& lensA, const LensGrid& lensB);
    bool prepared() const { return _prepared; }
    // Forgets the frames measured so far.
    void reset() { _followed = false; }

    // Measures the move on one frame (the size prepare was given; 3-byte RGB
    // or 4-byte ARGB pixels). `follow`: the frame comes after the last one
    // measured in a video, and the move follows the earlier ones smoothly.
    void measure(const std::uint8_t* frame, bool argb, bool follow, WorkerPool* pool);

    // Corrects each lens's grey samples as the engine corrects its colours
    // (setLensShading): a sample's code v becomes m (v + 14) - 14, m the
    // lens's radial factor on codes at the sample's place, `radial(lensA, x,
    // y)` with x and y in frame pixels (centres from 0), times `gainA` or
    // `gainB`. shadeGains alone changes the gains. unshade() stops it.
    template <typename Radial>
    bool shade(Radial radial) {
        try {
            _shadeA.resize(_tapA.size());
            _shadeB.resize(_tapB.size());
        } catch (const std::bad_alloc&) {
            unshade();
            return false;
        }
        auto at = [&](const Tap& t, bool lensA) {
            const double x =
                static_cast<double>(t.pixel % static_cast<std::uint32_t>(_width)) + t.fx / 128.0;
            const double y =
                static_cast<double>(t.pixel / static_cast<std::uint32_t>(_width)) + t.fy / 128.0;
            return radial(lensA, x, y);
        };
        for (std::size_t k = 0; k < _tapA.size(); ++k) {
            _shadeA[k] = at(_tapA[k], true);
            _shadeB[k] = at(_tapB[k], false);
        }
        return true;
    }
    void shadeGains(float gainA, float gainB) {
        _gainA = gainA;
        _gainB = gainB;
    }
    void unshade() {
        std::vector<float>().swap(_shadeA);
        std::vector<float>().swap(_shadeB);
    }
    bool shaded() const { return !_shadeA.empty(); }

    // The move at qs: lens A's picture at qt + move / 2 shows what lens B's
    // does at qt - move / 2, in qt units.
    double moveAt(double qs) const;

    // The sample's shift in qt at the joined point (qs, qt): lens A's
    // samples move by +shift, lens B's by -shift.
    double shiftAt(double qs, double qt) const;

  private:
    int _width = 0, _height = 0;
    // Samples along the seam circle, and rows either side of it.
    int _along = 0, _rows = 0;
    // Estimation rows either side, and the largest half-move, in samples.
    int _window = 0, _reach = 0;
    // qt per sample row step.
    double _rowStep = 0;
    // Every sample's bilinear tap in the frame, row by row (2 * _rows + 1
    // rows): its top-left pixel (index into the frame) and its fractions in
    // 1/128.
    struct Tap {
        std::uint32_t pixel;
        std::uint16_t fx, fy;
    };
    std::vector<Tap> _tapA, _tapB;
    // Per tap, each lens's radial factor on codes (empty: no correction),
    // and the lenses' mean channel factors.
    std::vector<float> _shadeA, _shadeB;
    float _gainA = 1, _gainB = 1;
    std::vector<float> _greyA, _greyB, _cost;
    // Per stretch of the seam: the measured and the smoothed move, and
    // the confidence.
    std::vector<double> _measured, _confidence, _move;
    bool _followed = false;
    bool _prepared = false;
};

}  // namespace cpu
}  // namespace Bisphere
