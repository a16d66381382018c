// The CPU engine's map: the exact sources of a coarse grid of output points
// (every `step` pixels in both directions). Each output row's per-pixel
// sources are interpolated from it in fixed point while the row is resampled
// (RemapKernel). The source coordinates are smooth functions of the output
// position, so a fine grid keeps them within a few hundredths of a pixel of
// the exact values while holding well under one byte per output pixel.
#pragma once

#include <cstdint>
#include <vector>

#include "core/RemapGeometry.h"

namespace Bisphere {
namespace cpu {

class WorkerPool;

// A grid point near the seam: its index (row * columns + column) and its
// place on the lenses' joined sphere (MapPoint).
struct BandPoint {
    std::uint32_t index;
    float qs, qt;
};

class RemapGrid {
  public:
    // Values held per grid point, each as one array per grid row:
    // lens A's frame x and y, lens B's frame x and y (pixels), seam ramp.
    static constexpr int kValues = 5;

    // Computes the grid for `geometry`, spreading the work over `pool` when
    // one is given. False when its memory cannot be had (the grid is then
    // empty).
    // With `band`, the points within `bandHalfWidth` of the seam (in qt) are
    // listed there too.
    bool build(const Geometry& geometry, const LensGrid& lensA, const LensGrid& lensB,
               WorkerPool* pool, std::vector<BandPoint>* band = nullptr, double bandHalfWidth = 0);
    void clear();
    bool empty() const { return _nodes.empty(); }

    int width() const { return _width; }
    int height() const { return _height; }
    int step() const { return _step; }
    int columns() const { return _columns; }
    int rows() const { return _rows; }
    std::size_t bytes() const { return _nodes.size() * sizeof(float); }

    // Every row's values, row after row.
    const std::vector<float>& nodes() const { return _nodes; }

    // A source coordinate as the grid keeps it: within a frame's size of the
    // frame, which keeps every fixed-point value and difference in range
    // (beyond that the frame's edge is sampled anyway).
    static float limit(double v, int size);

    // Grid row r: kValues arrays of columns() floats, one after the other.
    const float* row(int r) const {
        return &_nodes[static_cast<std::size_t>(r) * kValues * _columns];
    }

  private:
    int _width = 0, _height = 0, _step = 8;
    int _columns = 0, _rows = 0;
    std::vector<float> _nodes;
};

// The grid spacing used for a panorama `width` pixels wide: 8, or 4 and 2 for
// small panoramas whose pixels span large angles.
int gridStep(int width);

}  // namespace cpu
}  // namespace Bisphere
