/*
 * Fills the coarse map for one geometry: each grid row gets, per column, both lenses' frame
 * coordinates and the seam ramp from mapPoint, each clamped. Rows are independent, so a worker
 * pool may compute them in any order. Band points near the seam are collected per row and joined
 * in row order afterwards. Any allocation failure leaves the grid and the band empty and returns
 * false.
 */
#include "RemapGrid.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

#include "WorkerPool.h"

namespace Bisphere {
namespace cpu {

namespace {

// Ramp values far from the seam only decide "all lens A" or "all lens B".
constexpr double kRampLimit = 4096.0;

}  // namespace

float RemapGrid::limit(double v, int size) {
    // NaN fails v == v and becomes 0; other values are kept within -size..2*size.
    if (!(v == v)) return 0.0f;
    return static_cast<float>(std::clamp(v, -static_cast<double>(size), 2.0 * size));
}

// For example, width 4096 gives 8, width 200 gives 4 and width 100 gives 2.
int gridStep(int width) {
    if (width >= 512) return 8;
    if (width >= 128) return 4;
    return 2;
}

void RemapGrid::clear() {
    _nodes.clear();
    _nodes.shrink_to_fit();
    _columns = _rows = _width = _height = 0;
}

bool RemapGrid::build(const Geometry& g, const LensGrid& lensA, const LensGrid& lensB,
                      WorkerPool* pool, std::vector<BandPoint>* band, double bandHalfWidth) {
    clear();
    if (band) band->clear();
    const int step = gridStep(g.width);
    // Points at every step-th pixel centre, and one more past the last pixel
    // so that every pixel lies between two grid points.
    const int columns = (g.width - 1 + step - 1) / step + 1;
    const int rows = (g.height - 1 + step - 1) / step + 1;
    try {
        _nodes.resize(static_cast<std::size_t>(columns) * rows * kValues);
    } catch (const std::bad_alloc&) {
        clear();
        return false;
    }
    _width = g.width;
    _height = g.height;
    _step = step;
    _columns = columns;
    _rows = rows;
    // One vector per row, so concurrent rows never push to the same vector, and the joined band
    // stays in ascending index order.
    std::vector<std::vector<BandPoint>> bandRows(band ? static_cast<std::size_t>(rows) : 0);
    std::atomic<bool> bandFailed{false};
    auto buildRow = [&](int r, int) {
        float* out = &_nodes[static_cast<std::size_t>(r) * kValues * columns];
        for (int c = 0; c < columns; ++c) {
            const MapPoint m = mapPoint(g, lensA, lensB, double(c) * step, double(r) * step);
            out[c] = limit(m.xA, g.frameWidth);
            out[columns + c] = limit(m.yA, g.frameHeight);
            out[2 * columns + c] = limit(m.xB, g.frameWidth);
            out[3 * columns + c] = limit(m.yB, g.frameHeight);
            out[4 * columns + c] = static_cast<float>(std::clamp(m.ramp, -kRampLimit, kRampLimit));
            if (band && std::abs(m.qt - 0.5) < bandHalfWidth) {
                try {
                    bandRows[static_cast<std::size_t>(r)].push_back(
                        {static_cast<std::uint32_t>(r * columns + c), static_cast<float>(m.qs),
                         static_cast<float>(m.qt)});
                } catch (const std::bad_alloc&) {
                    // The failure is only flagged here; it is handled once every row has run.
                    bandFailed = true;
                }
            }
        }
    };
    if (pool) {
        pool->run(rows, buildRow);
    } else {
        for (int r = 0; r < rows; ++r) buildRow(r, 0);
    }
    try {
        // Rethrown so that both failure paths share the cleanup below.
        if (bandFailed) throw std::bad_alloc();
        if (band)
            for (const auto& row : bandRows) band->insert(band->end(), row.begin(), row.end());
    } catch (const std::bad_alloc&) {
        clear();
        if (band) band->clear();
        return false;
    }
    return true;
}

}  // namespace cpu
}  // namespace Bisphere
