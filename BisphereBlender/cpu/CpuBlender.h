// The CPU engine: the same stitcher interface as the GL one, without OpenGL.
//
// The lens meshes, the seam and the tilt of the GL passes are folded, once per
// output size and set of tables, into a map from every output pixel to its
// sources in the frame (RemapGrid); a frame is then one bilinear resampling
// pass, vectorised and spread over a pool of worker threads.
#pragma once

#include <BisphereBlender/Blender.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "RemapGrid.h"
#include "SeamFlow.h"
#include "WorkerPool.h"
#include "core/LensMesh.h"
#include "core/Orientation.h"

namespace Bisphere {
namespace cpu {

// Whether the CPU engine takes frames of this size: twice as wide as high,
// an even height from 32 to 4096.
bool supportedSize(const Vector2i& size);

class CpuBlender final : public Blender {
  public:
    CpuBlender();
    ~CpuBlender() override;

    using Blender::outputSize;
    using Blender::process;

    RESULT_CODE setImageDirection(IMAGE_DIRECTION direction) override;
    RESULT_CODE loadAfnTable(unsigned char const* tableA, unsigned long sizeA,
                             unsigned char const* tableB, unsigned long sizeB) override;
    RESULT_CODE outputSize(Vector2i const& size, IMAGE_COLOR_FORMAT format) override;
    RESULT_CODE process(unsigned char const* in, Vector2i const& size, unsigned char* out,
                        IMAGE_COLOR_FORMAT format) override;
    RESULT_CODE setThreadCount(int threads) override;
    RESULT_CODE setOrientation(float yawDegrees, float pitchDegrees, float rollDegrees) override;
    RESULT_CODE setBlendWidth(float degrees) override;
    RESULT_CODE setSeamMode(SEAM_MODE mode) override;
    RESULT_CODE setLensLayout(LensLayout const* layout) override;
    RESULT_CODE setLensShading(LensShading const* lensA, LensShading const* lensB) override;

    // For tests, benchmarks and reports.
    const RemapGrid& grid() const { return _grid; }
    int threadCount() const { return _pool ? _pool->size() : 0; }
    // Each panorama pixel averages n x n samples (1: one); known once the
    // map is built.
    int supersampling() const { return _level; }
    // Builds the map now if it is out of date; false without tables or memory.
    bool prepareMap();

  private:
    bool meshesLoaded() const;
    // The map's geometry for a panorama `level` times the output size in
    // both directions (each output pixel then averages level x level samples).
    Geometry geometry(int level) const;
    Geometry geometry() const { return geometry(_level); }
    // The samples per output pixel and direction that leave each sample
    // spanning about one frame pixel: 1 unless the lenses were placed.
    int chooseLevel() const;
    void ensurePool();
    // The shading's radial factors at every grid point (_shadeGrid), when
    // out of date; false without memory.
    bool prepareShade();
    // SEAM_FLOW: measures the frame and moves the band's sources in _moved.
    void moveSeam(const unsigned char* frame, bool argb);

    struct FreeDeleter {
        void operator()(unsigned char* p) const { std::free(p); }
    };

    // Set while a call runs: a second thread's call on the same stitcher
    // answers 10 and touches nothing.
    std::atomic<bool> _busy{false};
    IMAGE_DIRECTION _imageDirection = IMAGE_DIRECTION_NORMAL;
    Rotation _orientation;
    // The seam blend's width as a fraction of the joined sphere's height.
    double _blendWidth = 0.01;
    LensMesh _meshA;
    LensMesh _meshB;
    Vector2i _outputSize{0, 0};
    // The frames' layout, when one was set.
    bool _placed = false;
    LensLayout _layout;
    int _level = 1;
    // Per worker thread, when _level > 1: one row of the finer panorama, and
    // the sums of _level of them.
    std::vector<std::vector<unsigned char>> _fineRow;
    std::vector<std::vector<std::uint16_t>> _fineSums;
    RemapGrid _grid;
    bool _gridStale = true;
    // The seam's flow: its mode, the lens grids it looks sources up in, the
    // grid points near the seam, the grid with their sources moved, and
    // whether the flow's samples must be placed again (a new size, lens or
    // direction; the orientation does not matter).
    SEAM_MODE _seamMode = SEAM_BLEND;
    LensGrid _lensA, _lensB;
    SeamFlow _flow;
    std::vector<BandPoint> _band;
    std::vector<float> _moved;
    bool _flowStale = true;
    // Shading: per lens, the radial factor on codes (the linear one to the
    // power 1 / 2.4) every `step` pixels from the centre, and the channels'
    // factors on codes (kGainOne units); per grid row, both lenses' radial
    // factors at its points.
    struct ShadeCurve {
        double centerX = 0, centerY = 0, step = 1;
        std::vector<float> codes;  // empty: 1 everywhere
        bool operator==(const ShadeCurve& o) const {
            return centerX == o.centerX && centerY == o.centerY && step == o.step &&
                   codes == o.codes;
        }
        // The factor at continuous frame position (x, y).
        float at(double x, double y) const {
            if (codes.empty()) return 1.0f;
            const double i = std::hypot(x - centerX, y - centerY) / step;
            const std::size_t last = codes.size() - 1;
            if (!(i < static_cast<double>(last))) return codes[last];
            const auto k = static_cast<std::size_t>(i);
            const float f = static_cast<float>(i - static_cast<double>(k));
            return codes[k] + f * (codes[k + 1] - codes[k]);
        }
    };
    bool _shaded = false;
    ShadeCurve _shadeCurve[2];
    std::int32_t _shadeGain[2][3] = {};
    std::vector<float> _shadeGrid;
    bool _shadeStale = true;
    bool _flowShadeStale = true;
    int _requestedThreads = 0;
    std::unique_ptr<WorkerPool> _pool;
    // Per worker thread: room for one row's fixed-point sources.
    std::vector<std::vector<std::int32_t>> _scratch;
    std::unique_ptr<unsigned char, FreeDeleter> _staging;
    std::size_t _stagingSize = 0;
};

}  // namespace cpu
}  // namespace Bisphere
