/*
 * Stitches two lens pictures into an equirectangular panorama on the CPU. Every public call first
 * takes the Busy guard, and each setter validates its input before marking cached state stale.
 * prepareMap then rebuilds lazily, in order: the lens grids, the sampling level, the remap grid,
 * the shading grid, the seam flow, the moved node copy and the per-worker scratch. process checks
 * sizes, stages an input that overlaps the output and prepares the map. When the flow is on it
 * moves the seam points for this frame, then splits the output rows into tasks on the worker pool,
 * averaging n x n samples per pixel when the level is above 1.
 */
#include "CpuBlender.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>

#include "RemapKernel.h"
#include "core/FrameSizes.h"

namespace Bisphere {
namespace cpu {

namespace {

// Upper bound on worker threads, applied in ensurePool and again when setThreadCount checks what
// it got.
constexpr int kMaxThreads = 256;
// Frames from this size on are read from memory rather than the cache, at
// places the processor cannot predict: each row then fetches the pixels it
// will read a few rows on. Below it the fetching costs more than it saves
// (measured on 2560x1280 and 1920x960 ARGB frames, 9.8 and 7.4 MB).
constexpr std::size_t kLookAheadBytes = 8u << 20;
constexpr int kLookAheadRows = 3;

// Any format other than ARGB is counted as three bytes per pixel.
std::size_t bytesPerPixel(IMAGE_COLOR_FORMAT format) {
    return format == IMAGE_COLOR_FORMAT_ARGB ? 4 : 3;
}

bool overlaps(const unsigned char* a, const unsigned char* b, std::size_t n) {
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    // True when the byte ranges [a, a + n) and [b, b + n) intersect; process passes the larger of
    // the frame and panorama sizes as n for both.
    return x < y + n && y < x + n;
}

// Holds the stitcher for one call: false when another thread is inside a call
// on the same stitcher, which then answers 10 instead of racing it.
class Busy {
  public:
    explicit Busy(std::atomic<bool>& flag)
        : _flag(flag), _owned(!flag.exchange(true, std::memory_order_acquire)) {}
    ~Busy() {
        // A refused caller never clears the flag, which still belongs to the call inside.
        if (_owned) _flag.store(false, std::memory_order_release);
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    explicit operator bool() const { return _owned; }

  private:
    std::atomic<bool>& _flag;
    bool _owned;
};

}  // namespace

bool supportedSize(const Vector2i& size) {
    return cpuEngineTakes(size);
}

CpuBlender::CpuBlender() = default;

CpuBlender::~CpuBlender() = default;

bool CpuBlender::meshesLoaded() const {
    // A failed load leaves that lens's mesh empty, so both tables must have loaded.
    return !_meshA.empty() && !_meshB.empty();
}

Geometry CpuBlender::geometry(int level) const {
    Geometry g;
    // The level multiplies the panorama size, so the map at level n has n x n points per output
    // pixel. Without a placement the frame is sampled at that size too.
    g.width = _outputSize.x * level;
    g.height = _outputSize.y * level;
    g.frameWidth = g.width;
    g.frameHeight = g.height;
    g.vflip = _imageDirection == IMAGE_DIRECTION_VFLIP;
    if (_placed) {
        g.placed = true;
        g.frameWidth = _layout.frameSize.x;
        g.frameHeight = _layout.frameSize.y;
        const double frameHeight = _layout.frameSize.y;
        // The mesh's u runs over both lens squares side by side (lens B's in
        // 0..0.5, lens A's in 0.5..1) and v over their height; each square
        // is put where its placement says.
        auto place = [&](const LensPlacement& p, bool lensA, LensToFrame& f) {
            const double side = 2.0 * p.radius;
            const double left = p.centerX - p.radius;
            const double top = p.centerY - p.radius;
            // u runs 0..1 over two squares side by side, so one square spans 0.5 of u and xu is
            // twice its side. Lens A's u starts at 0.5, hence the extra side subtracted. Radius
            // 500 and centre x 1500 give side 1000 and left 1000, so lens A's x0 is -0.5: u = 0.5
            // gives 999.5 and u = 1 gives 1999.5, the square's pixel edges.
            f.xu = 2.0 * side;
            f.x0 = (lensA ? left - side : left) - 0.5;
            if (g.vflip) {
                // Stored bottom row first: row y of the picture is row
                // height - 1 - y of the buffer.
                f.y0 = (frameHeight - top) - 0.5;
                f.yv = -side;
            } else {
                f.y0 = top - 0.5;
                f.yv = side;
            }
        };
        place(_layout.lensA, true, g.lensA);
        place(_layout.lensB, false, g.lensB);
    }
    // The GL path's tilt (in the single precision it is uploaded in) after
    // undoing the camera's orientation.
    const Rotation rotation = joinedFromPanorama(_orientation);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) g.rotation[r][c] = rotation.m[r][c];
    g.blendWidth = _blendWidth;
    return g;
}

void CpuBlender::ensurePool() {
    int wanted = _requestedThreads;
    // Zero or a negative request means one worker per hardware thread. hardware_concurrency may
    // report 0, which the clamp raises to 1.
    if (wanted <= 0) wanted = static_cast<int>(std::thread::hardware_concurrency());
    wanted = std::clamp(wanted, 1, kMaxThreads);
    // The pool is kept when its size already matches. Otherwise the scratch goes with it, since it
    // holds one buffer per worker.
    if (_pool && _pool->size() == wanted) return;
    _pool.reset();
    _scratch.clear();
    try {
        _pool = std::make_unique<WorkerPool>(wanted);
    } catch (...) {
        // Threads cannot be started: the calling thread does the work alone.
        _pool = std::make_unique<WorkerPool>(1);
    }
}

int CpuBlender::chooseLevel() const {
    // Without a placement the frame is sampled at the panorama's own size, so one sample per pixel
    // suffices.
    if (!_placed) return 1;
    // How many frame pixels one panorama pixel spans down the panorama (along
    // a meridian, where its pixels are as far apart everywhere), at points
    // spread over it; the median decides.
    const Geometry g = geometry(1);
    std::vector<double> spans;
    for (int j = 1; j < 8; ++j) {
        // Seven rows from 0.2375 to 0.7625 of the height by sixteen columns, 112 points in all,
        // each compared with the point one panorama row below.
        const double y = g.height * (0.15 + 0.7 * j / 8.0);
        for (int i = 0; i < 16; ++i) {
            const double x = g.width * (i + 0.5) / 16.0;
            const MapPoint p = mapPoint(g, _lensA, _lensB, x, y);
            const MapPoint q = mapPoint(g, _lensA, _lensB, x, y + 1.0);
            // The ramp is lens B's weight, so below 0.5 lens A's coordinates are the ones
            // measured.
            const bool a = p.ramp < 0.5;
            const double dx = a ? q.xA - p.xA : q.xB - p.xB;
            const double dy = a ? q.yA - p.yA : q.yB - p.yB;
            spans.push_back(std::hypot(dx, dy));
        }
    }
    // A partial sort up to element 56 of 112 finds the median without sorting the rest.
    std::nth_element(spans.begin(), spans.begin() + spans.size() / 2, spans.end());
    const double span = spans[spans.size() / 2];
    // Up to one and a half pixels one bilinear sample keeps the detail
    // without moire; beyond, each output pixel averages n x n samples, n the
    // nearest whole number, so that each sample spans about one frame pixel:
    // the panorama is what stitching at the frame's resolution and averaging
    // down would give, without holding that larger panorama.
    if (!(span >= 1.5)) return 1;
    return static_cast<int>(std::clamp(std::lround(span), 2L, 8L));
}

bool CpuBlender::prepareMap() {
    if (!meshesLoaded() || _outputSize.x == 0) return false;
    // The pool comes first because the grid build runs on it.
    ensurePool();
    const bool flow = _seamMode != SEAM_BLEND;
    if (_gridStale) {
        _scratch.clear();
        _lensA = LensGrid(_meshA.vertices, _meshA.gridSize);
        _lensB = LensGrid(_meshB.vertices, _meshB.gridSize);
        const int level = chooseLevel();
        if (level != _level) {
            _level = level;
            _flowStale = true;
        }
        // A little wider than the moving band, so that every grid cell the
        // move reaches has its points listed.
        const double band = SeamFlow::kBand + 2.0 * gridStep(_outputSize.x) / _outputSize.y;
        // The band of seam points is collected only when the flow is on; the blend passes no list.
        if (!_grid.build(geometry(), _lensA, _lensB, _pool.get(), flow ? &_band : nullptr, band))
            return false;
        _gridStale = false;
        // A new grid means new node positions. The shading must then be sampled again, and the
        // moved copy is taken afresh below.
        _shadeStale = true;
        _moved.clear();
    }
    if (!prepareShade()) return false;
    if (flow) {
        // The flow is prepared again after the level, or anything else marked _flowStale, changes.
        if (_flowStale || !_flow.prepared()) {
            if (!_flow.prepare(geometry(), _lensA, _lensB)) return false;
            _flowStale = false;
        }
        // The flow compares the lenses' pictures as the panorama shows them.
        if (!_shaded) {
            _flow.unshade();
        } else {
            if (!_flow.shaded() || _flowShadeStale) {
                if (!_flow.shade([&](bool lensA, double x, double y) {
                        return _shadeCurve[lensA ? 0 : 1].at(x + 0.5, y + 0.5);
                    }))
                    return false;
                _flowShadeStale = false;
            }
            auto mean = [&](int l) {
                // The channel gains are weighted 1, 2, 1 and divided by 4 and by kGainOne, so
                // gains all at kGainOne give a mean of 1.
                return static_cast<float>(_shadeGain[l][0] + 2 * _shadeGain[l][1] +
                                          _shadeGain[l][2]) /
                       (4.0f * kGainOne);
            };
            _flow.shadeGains(mean(0), mean(1));
        }
        // The moved nodes start as a copy of the grid; moveSeam rewrites only the band's points in
        // it each frame.
        if (_moved.size() != _grid.nodes().size()) {
            try {
                _moved = _grid.nodes();
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
    }
    // Scratch rows for every worker thread, sized for the grid.
    const std::size_t scratch = static_cast<std::size_t>(_grid.columns()) * kScratchPerColumn;
    // The size test runs first, so front() is never called on an empty list, since the pool has at
    // least one worker. The scratch is rebuilt when the pool or the grid's width changes.
    if (_scratch.size() != static_cast<std::size_t>(_pool->size()) ||
        _scratch.front().size() != scratch) {
        _scratch.clear();
        try {
            _scratch.assign(static_cast<std::size_t>(_pool->size()),
                            std::vector<std::int32_t>(scratch));
        } catch (const std::bad_alloc&) {
            _scratch.clear();
            return false;
        }
    }
    return true;
}

bool CpuBlender::prepareShade() {
    // With shading off, no grid is kept and the call succeeds.
    if (!_shaded) {
        _shadeGrid.clear();
        return true;
    }
    if (!_shadeStale) return true;
    const std::size_t columns = static_cast<std::size_t>(_grid.columns());
    try {
        // Two floats per grid node: each shade row holds lens A's factors for all columns, then
        // lens B's.
        _shadeGrid.resize(columns * 2 * static_cast<std::size_t>(_grid.rows()));
    } catch (const std::bad_alloc&) {
        _shadeGrid.clear();
        return false;
    }
    for (int r = 0; r < _grid.rows(); ++r) {
        // A grid row holds four arrays of columns values, lens A's x and y then lens B's x and y,
        // which the reads below take by offset.
        const float* row = _grid.row(r);
        float* out = &_shadeGrid[static_cast<std::size_t>(r) * 2 * columns];
        for (std::size_t c = 0; c < columns; ++c) {
            // Grid positions count pixel centres from 0; the curve's centre
            // is a continuous position.
            out[c] = _shadeCurve[0].at(row[c] + 0.5, row[columns + c] + 0.5);
            out[columns + c] =
                _shadeCurve[1].at(row[2 * columns + c] + 0.5, row[3 * columns + c] + 0.5);
        }
    }
    _shadeStale = false;
    return true;
}

RESULT_CODE CpuBlender::setLensShading(LensShading const* lensA, LensShading const* lensB) {
    const Busy busy(_busy);
    if (!busy) return RESULT_PROCESS_ERROR;
    // Each factor must be finite and in (0, 1000].
    auto factorOk = [](float v) { return std::isfinite(v) && v > 0.0f && v <= 1000.0f; };
    auto valid = [&](const LensShading* s) {
        if (s == nullptr) return true;
        for (float g : s->gain)
            if (!factorOk(g)) return false;
        if (!std::isfinite(s->centerX) || !std::isfinite(s->centerY) ||
            !(std::isfinite(s->radiusStep) && s->radiusStep > 0.0f) || s->falloffCount < 0 ||
            s->falloffCount > 65536 || (s->falloffCount > 0 && s->falloff == nullptr))
            return false;
        for (int i = 0; i < s->falloffCount; ++i)
            if (!factorOk(s->falloff[i])) return false;
        return true;
    };
    // Both lenses are checked before anything changes, so a refused call keeps the previous
    // shading.
    if (!valid(lensA) || !valid(lensB)) return RESULT_INVALID_ARGUMENT;
    try {
        // On codes, a linear factor m is m^(1 / 2.4) (RemapKernel.h).
        auto onCodes = [](double m) { return std::pow(m, 1.0 / 2.4); };
        // Curves and gains are built in locals and stored only once every allocation has
        // succeeded, so running out of memory also leaves the old shading in place.
        ShadeCurve curves[2];
        std::int32_t gains[2][3];
        for (int l = 0; l < 2; ++l) {
            const LensShading* s = l == 0 ? lensA : lensB;
            for (int c = 0; c < 3; ++c) {
                // A lens without shading gets gain kGainOne on each channel. Otherwise a factor m
                // becomes m^(1/2.4) times kGainOne, rounded and capped at kFactorLimit, so m = 1
                // gives kGainOne.
                const double g = s ? onCodes(s->gain[c]) * kGainOne : kGainOne;
                gains[l][c] =
                    static_cast<std::int32_t>(std::min<double>(std::lround(g), kFactorLimit));
            }
            // A lens with no falloff keeps a default-constructed curve.
            if (s == nullptr || s->falloffCount == 0) continue;
            curves[l].centerX = s->centerX;
            curves[l].centerY = s->centerY;
            curves[l].step = s->radiusStep;
            curves[l].codes.resize(static_cast<std::size_t>(s->falloffCount));
            // Falloff codes are capped at 2.0.
            for (int i = 0; i < s->falloffCount; ++i)
                curves[l].codes[static_cast<std::size_t>(i)] =
                    static_cast<float>(std::min(onCodes(s->falloff[i]), 2.0));
        }
        const bool shaded = lensA != nullptr || lensB != nullptr;
        // The shade grid is marked stale only when shading is switched or a curve differs; a
        // change of gains alone does not mark it.
        if (shaded != _shaded || !(curves[0] == _shadeCurve[0]) || !(curves[1] == _shadeCurve[1]))
            _shadeStale = true;
        _shadeCurve[0] = std::move(curves[0]);
        _shadeCurve[1] = std::move(curves[1]);
        std::memcpy(_shadeGain, gains, sizeof gains);
        _shaded = shaded;
        return RESULT_OK;
    } catch (const std::bad_alloc&) {
        return RESULT_OUT_OF_MEMORY;
    }
}

RESULT_CODE CpuBlender::setImageDirection(IMAGE_DIRECTION direction) {
    const Busy busy(_busy);
    if (!busy) return RESULT_PROCESS_ERROR;
    // The direction is locked once both meshes are loaded, so it must be set before loadAfnTable.
    if (meshesLoaded()) return RESULT_DIRECTION_LOCKED;
    _imageDirection = direction;
    _gridStale = true;
    _flowStale = true;
    return RESULT_OK;
}

RESULT_CODE CpuBlender::loadAfnTable(unsigned char const* tableA, unsigned long sizeA,
                                     unsigned char const* tableB, unsigned long sizeB) {
    const Busy busy(_busy);
    if (!busy) return RESULT_PROCESS_ERROR;
    // Out of memory while a mesh is built leaves that lens without one; the
    // other lens still loads.
    bool outOfMemory = false;
    // Both lenses are attempted even when the first fails, and the grid and flow are marked stale
    // whatever the outcome.
    auto load = [&](LensMesh& mesh, bool lensA, unsigned char const* table, unsigned long size) {
        try {
            return loadLensMesh(table, size, lensA, mesh);
        } catch (...) {
            outOfMemory = true;
            return false;
        }
    };
    const bool a = load(_meshA, true, tableA, sizeA);
    const bool b = load(_meshB, false, tableB, sizeB);
    _gridStale = true;
    _flowStale = true;
    // Running out of memory is reported ahead of a refused table.
    if (outOfMemory) return RESULT_OUT_OF_MEMORY;
    return a && b ? RESULT_OK : RESULT_AFN_TABLE_ERROR;
}

RESULT_CODE CpuBlender::outputSize(Vector2i const& size, IMAGE_COLOR_FORMAT) {
    const Busy busy(_busy);
    if (!busy) return RESULT_PROCESS_ERROR;
    if (!supportedSize(size)) return RESULT_UNSUPPORTED_SIZE;
    try {
        // The size is stored before the mesh check, so a host may set it before loading the
        // tables. That call still answers RESULT_PROCESS_ERROR until both meshes are in.
        if (size.x != _outputSize.x || size.y != _outputSize.y) {
            _outputSize = size;
            _gridStale = true;
            _flowStale = true;
        }
        if (!meshesLoaded()) return RESULT_PROCESS_ERROR;
        // process reuses a prepared map while nothing is marked stale; a failure here is reported
        // as out of memory.
        return prepareMap() ? RESULT_OK : RESULT_OUT_OF_MEMORY;
    } catch (...) {
        return RESULT_OUT_OF_MEMORY;
    }
}

RESULT_CODE CpuBlender::process(unsigned char const* in, Vector2i const& size, unsigned char* out,
                                IMAGE_COLOR_FORMAT format) {
    const Busy busy(_busy);
    if (!busy) return RESULT_PROCESS_ERROR;
    try {
        // With a placement, the frame must fit the layout limits and equal its frameSize;
        // otherwise it must be the panorama's size.
        if (_placed ? !cpuEngineTakesLayoutFrame(size) : !supportedSize(size))
            return RESULT_UNSUPPORTED_SIZE;
        if (in == nullptr || out == nullptr) return RESULT_PROCESS_ERROR;
        if (_outputSize.x == 0) return RESULT_PROCESS_ERROR;
        const Vector2i expected = _placed ? _layout.frameSize : _outputSize;
        if (size.x != expected.x || size.y != expected.y) return RESULT_UNSUPPORTED_SIZE;

        const bool argb = format == IMAGE_COLOR_FORMAT_ARGB;
        const std::size_t bpp = bytesPerPixel(format);
        const std::size_t bytes = static_cast<std::size_t>(size.x) * size.y * bpp;
        const std::size_t outBytes = static_cast<std::size_t>(_outputSize.x) * _outputSize.y * bpp;
        // A frame that shares memory with the panorama is copied first, so
        // that no output pixel overwrites a source still to be read.
        const unsigned char* frame = in;
        // Overlap is tested with the larger of the two sizes for both ranges.
        if (overlaps(in, out, std::max(bytes, outBytes))) {
            // The staging buffer only grows and is kept between calls. A failed allocation resets
            // its size to 0, so the next call tries again.
            if (_stagingSize < bytes) {
                _staging.reset(static_cast<unsigned char*>(std::malloc(bytes)));
                _stagingSize = _staging ? bytes : 0;
                if (!_staging) return RESULT_OUT_OF_MEMORY;
            }
            std::memcpy(_staging.get(), in, bytes);
            frame = _staging.get();
        }
        if (!meshesLoaded()) return RESULT_PROCESS_ERROR;
        if (!prepareMap()) return RESULT_OUT_OF_MEMORY;
        const int n = _level;
        // Each worker gets a fine row of n x width pixels and one 16-bit sum per output byte; 64
        // samples of 255 make 16320, which fits.
        if (n > 1) {
            // Room for one fine row and its sums per worker thread.
            const std::size_t fine = static_cast<std::size_t>(_outputSize.x) * n * bpp;
            const std::size_t sums = static_cast<std::size_t>(_outputSize.x) * bpp;
            const std::size_t workers = static_cast<std::size_t>(_pool->size());
            if (_fineRow.size() != workers || _fineRow.front().size() != fine) {
                try {
                    _fineRow.assign(workers, std::vector<unsigned char>(fine));
                    _fineSums.assign(workers, std::vector<std::uint16_t>(sums));
                } catch (const std::bad_alloc&) {
                    _fineRow.clear();
                    _fineSums.clear();
                    return RESULT_OUT_OF_MEMORY;
                }
            }
        }

        const bool flow = _seamMode != SEAM_BLEND;
        // The seam is moved before any row is remapped, since the rows read the moved nodes.
        if (flow) moveSeam(frame, argb);
        const float* nodes = flow ? _moved.data() : _grid.row(0);
        const std::size_t rowValues =
            static_cast<std::size_t>(_grid.columns()) * RemapGrid::kValues;

        const int height = _outputSize.y;
        const std::size_t rowBytes = static_cast<std::size_t>(_outputSize.x) * bpp;
        const int workers = _pool->size();
        // About sixteen tasks per worker: height 960 on 8 workers gives 7 rows per task and 138
        // tasks.
        const int rowsPerTask = std::max(1, height / (workers * 16));
        const int tasks = (height + rowsPerTask - 1) / rowsPerTask;
        const int step = _grid.step();
        // The reciprocal of n * n in 1/65536: sums of up to 64 samples.
        const std::uint32_t reciprocal = (65536u + n * n / 2) / (n * n);
        _pool->run(tasks, [&](int task, int worker) {
            RowArgs args;
            args.frame = frame;
            args.width = size.x;
            args.height = size.y;
            args.outWidth = _outputSize.x * n;
            args.argb = argb;
            args.step = step;
            args.columns = _grid.columns();
            args.scratch = _scratch[static_cast<std::size_t>(worker)].data();
            // The look-ahead scales with n, because n map rows are read per output row.
            args.lookAhead = bytes >= kLookAheadBytes ? kLookAheadRows * n : 0;
            if (_shaded) std::memcpy(args.shadeGain, _shadeGain, sizeof _shadeGain);
            // Row y of the map's panorama, into `row`.
            auto remap = [&](int y, unsigned char* row) {
                // Map rows fall between node rows placed every step rows. With step 16, y = 37
                // lies between node rows 2 and 3 at fraction 0.3125, and the row below is held at
                // the grid's last row.
                const int above = y / step;
                args.above = nodes + rowValues * static_cast<std::size_t>(above);
                args.below = nodes + rowValues * static_cast<std::size_t>(
                                                     std::min(above + 1, _grid.rows() - 1));
                args.fraction = static_cast<float>(y - above * step) / static_cast<float>(step);
                if (_shaded) {
                    const std::size_t shadeRow = 2 * static_cast<std::size_t>(_grid.columns());
                    args.shadeAbove =
                        _shadeGrid.data() + shadeRow * static_cast<std::size_t>(above);
                    args.shadeBelow =
                        _shadeGrid.data() +
                        shadeRow * static_cast<std::size_t>(std::min(above + 1, _grid.rows() - 1));
                }
                args.out = row;
                remapRow(args);
            };
            const int end = std::min(height, (task + 1) * rowsPerTask);
            // Each task writes only its own output rows, and the per-worker buffers are picked by
            // worker index, so no two tasks write the same memory.
            for (int y = task * rowsPerTask; y < end; ++y) {
                unsigned char* o = out + rowBytes * static_cast<std::size_t>(y);
                if (n == 1) {
                    remap(y, o);
                    continue;
                }
                unsigned char* fine = _fineRow[static_cast<std::size_t>(worker)].data();
                std::uint16_t* sums = _fineSums[static_cast<std::size_t>(worker)].data();
                std::fill_n(sums, rowBytes, std::uint16_t{0});
                for (int j = 0; j < n; ++j) {
                    // Map row y * n + j is the j-th fine row of output row y. Each output pixel
                    // adds the n neighbouring fine pixels of each of the n fine rows.
                    remap(y * n + j, fine);
                    const unsigned char* p = fine;
                    for (std::size_t x = 0; x < static_cast<std::size_t>(_outputSize.x); ++x)
                        for (int i = 0; i < n; ++i)
                            for (std::size_t c = 0; c < bpp; ++c)
                                sums[x * bpp + c] =
                                    static_cast<std::uint16_t>(sums[x * bpp + c] + *p++);
                }
                for (std::size_t i = 0; i < rowBytes; ++i)
                    o[i] = static_cast<unsigned char>((sums[i] * reciprocal + 32768u) >> 16);
            }
        });
        return RESULT_OK;
    } catch (...) {
        // Any other exception on the way is reported as a processing error.
        return RESULT_PROCESS_ERROR;
    }
}

RESULT_CODE CpuBlender::setLensLayout(LensLayout const* layout) {
    const Busy busy(_busy);
    if (!busy) return RESULT_PROCESS_ERROR;
    if (layout == nullptr) {
        // Dropping a placement goes back to one sample per pixel and frees the fine-row buffers.
        if (_placed) {
            _placed = false;
            _level = 1;
            _fineRow.clear();
            _fineSums.clear();
            _gridStale = true;
            _flowStale = true;
        }
        return RESULT_OK;
    }
    const Vector2i size = layout->frameSize;
    if (!cpuEngineTakesLayoutFrame(size)) return RESULT_INVALID_ARGUMENT;
    auto fits = [&](const LensPlacement& p) {
        // The lens circle may reach up to one frame size beyond each edge. On a frame 2000 wide,
        // centerX - radius must be at least -2000 and centerX + radius at most 4000.
        return std::isfinite(p.centerX) && std::isfinite(p.centerY) && std::isfinite(p.radius) &&
               p.radius > 0.0f && p.centerX - p.radius >= -size.x &&
               p.centerX + p.radius <= 2.0f * size.x && p.centerY - p.radius >= -size.y &&
               p.centerY + p.radius <= 2.0f * size.y;
    };
    if (!fits(layout->lensA) || !fits(layout->lensB)) return RESULT_INVALID_ARGUMENT;
    _layout = *layout;
    _placed = true;
    _gridStale = true;
    _flowStale = true;
    return RESULT_OK;
}

RESULT_CODE CpuBlender::setOrientation(float yaw, float pitch, float roll) {
    const Busy busy(_busy);
    if (!busy) return RESULT_PROCESS_ERROR;
    if (!std::isfinite(yaw) || !std::isfinite(pitch) || !std::isfinite(roll))
        return RESULT_INVALID_ARGUMENT;
    _orientation = cameraOrientation(yaw, pitch, roll);
    // Only the grid is marked stale; the flow is left as it is.
    _gridStale = true;
    return RESULT_OK;
}

RESULT_CODE CpuBlender::setBlendWidth(float degrees) {
    const Busy busy(_busy);
    if (!busy) return RESULT_PROCESS_ERROR;
    if (!(degrees > 0.0f && degrees <= 30.0f)) return RESULT_INVALID_ARGUMENT;
    // The width becomes a fraction of the joined sphere's 180 degrees: 1.8 degrees gives 0.01.
    _blendWidth = degrees / 180.0;
    _gridStale = true;
    return RESULT_OK;
}

void CpuBlender::moveSeam(const unsigned char* frame, bool argb) {
    // Measures the flow on this frame first; shiftAt below reads that measurement.
    _flow.measure(frame, argb, _seamMode == SEAM_FLOW_VIDEO, _pool.get());
    const Geometry g = geometry();
    const std::size_t columns = static_cast<std::size_t>(_grid.columns());
    const std::size_t count = _band.size();
    const int workers = _pool->size();
    const int tasks = workers * 4;
    _pool->run(tasks, [&](int task, int) {
        // The band points are split into four even index ranges per worker.
        const std::size_t begin = count * static_cast<std::size_t>(task) / tasks;
        const std::size_t end = count * static_cast<std::size_t>(task + 1) / tasks;
        for (std::size_t k = begin; k < end; ++k) {
            const BandPoint& p = _band[k];
            const std::size_t r = p.index / columns, c = p.index % columns;
            // _moved has the grid's layout. Row r holds kValues arrays of columns values, the
            // first four being lens A's x and y and lens B's x and y, columns apart.
            float* at = &_moved[r * columns * RemapGrid::kValues + c];
            const float* base = _grid.row(static_cast<int>(r)) + c;
            const double shift = _flow.shiftAt(p.qs, p.qt);
            // A zero shift restores the grid's own values, undoing any move from an earlier frame.
            if (shift == 0) {
                for (int v = 0; v < 4; ++v) at[v * columns] = base[v * columns];
                continue;
            }
            double x = 0, y = 0;
            // Lens A is sampled at qt + shift and lens B at qt - shift, each passed through
            // RemapGrid::limit with the frame's size.
            lensSource(g, _lensA, Lens::A, p.qs, p.qt + shift, x, y);
            at[0] = RemapGrid::limit(x, g.frameWidth);
            at[columns] = RemapGrid::limit(y, g.frameHeight);
            lensSource(g, _lensB, Lens::B, p.qs, p.qt - shift, x, y);
            at[2 * columns] = RemapGrid::limit(x, g.frameWidth);
            at[3 * columns] = RemapGrid::limit(y, g.frameHeight);
        }
    });
}

RESULT_CODE CpuBlender::setSeamMode(SEAM_MODE mode) {
    const Busy busy(_busy);
    if (!busy) return RESULT_PROCESS_ERROR;
    if (mode != SEAM_BLEND && mode != SEAM_FLOW && mode != SEAM_FLOW_VIDEO)
        return RESULT_INVALID_ARGUMENT;
    // The grid lists the seam's points only for the flow.
    if ((mode == SEAM_BLEND) != (_seamMode == SEAM_BLEND)) _gridStale = true;
    _seamMode = mode;
    // The flow's state is reset on every call, even when the mode is unchanged.
    _flow.reset();
    return RESULT_OK;
}

RESULT_CODE CpuBlender::setThreadCount(int threads) {
    const Busy busy(_busy);
    if (!busy) return RESULT_PROCESS_ERROR;
    try {
        _requestedThreads = threads;
        ensurePool();
        // The wanted count is worked out as ensurePool does it. A pool that fell back to one
        // worker is then reported as out of memory, though it can still run.
        int wanted = threads > 0 ? threads : static_cast<int>(std::thread::hardware_concurrency());
        wanted = std::clamp(wanted, 1, kMaxThreads);
        return _pool->size() == wanted ? RESULT_OK : RESULT_OUT_OF_MEMORY;
    } catch (...) {
        return RESULT_OUT_OF_MEMORY;
    }
}

}  // namespace cpu
}  // namespace Bisphere
