#include "FrameStitch.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "lens/AfnTable.h"
#include "lens/CameraProfile.h"
#include "lens/LensModel.h"
#include "lens/RegularFile.h"

namespace bisphere::gst {

namespace {

cli::LensTable readTable(const std::string& path, const char* lens) {
    try {
        return {readRegularFile(path, kAfnTableSize), path};
    } catch (const FileReadError& e) {
        throw StitchFailure(std::string("lens ") + lens + "'s table: " + e.what());
    }
}

void checkTable(const cli::LensTable& table, const char* lens) {
    try {
        decodeAfnTable(table.bytes.data(), table.bytes.size());
    } catch (const std::exception& e) {
        throw StitchFailure(std::string("the stitcher refused lens ") + lens + "'s table '" +
                            table.source + "': " + e.what());
    }
}

// Byte offsets of red, green and blue in the 4-byte formats.
struct Channels {
    int r, g, b;
};

Channels channelsOf(PixelFormat format) {
    switch (format) {
        case PixelFormat::Xrgb:
            return {1, 2, 3};
        case PixelFormat::Bgrx:
            return {2, 1, 0};
        default:
            return {0, 1, 2};
    }
}

bool fourBytes(PixelFormat f) {
    return f == PixelFormat::Rgbx || f == PixelFormat::Xrgb || f == PixelFormat::Bgrx;
}

}  // namespace

Tables loadTables(const LensSource& source) {
    Tables tables;
    if (!source.afnA.empty() || !source.afnB.empty()) {
        if (source.afnA.empty() || source.afnB.empty())
            throw StitchFailure("afn-a and afn-b go together: give both lens tables");
        if (!source.camera.empty())
            throw StitchFailure("give the camera profile or the two lens tables, not both");
        tables.a = readTable(source.afnA, "A");
        tables.b = readTable(source.afnB, "B");
    } else if (!source.camera.empty()) {
        CameraProfile profile;
        std::string error;
        if (!loadCameraProfile(source.camera, profile, error)) throw StitchFailure(error);
        // A 2:1 frame's lenses in its halves, as the stitcher takes them;
        // other frames keep the profile's layout.
        profile = profileInHalves(profile);
        tables.layout = profile.layout;
        tables.a = {makeAfnTable(LensModel(LensId::A, profile.lensA)), source.camera};
        tables.b = {makeAfnTable(LensModel(LensId::B, profile.lensB)), source.camera};
        tables.falloff = profile.falloff;
    } else {
        tables.a = {makeAfnTable(LensModel(LensId::A, LensParams{})), "lens model"};
        tables.b = {makeAfnTable(LensModel(LensId::B, LensParams{})), "lens model"};
    }
    checkTable(tables.a, "A");
    checkTable(tables.b, "B");
    return tables;
}

// A thread that runs one task at a time for the caller, who waits for it: the
// GL engine's stitcher and its context stay on this thread whichever
// streaming thread feeds the element.
class FrameStitch::GlThread {
  public:
    GlThread() : _thread([this] { loop(); }) {}
    ~GlThread() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        _thread.join();
    }
    GlThread(const GlThread&) = delete;
    GlThread& operator=(const GlThread&) = delete;

    // Runs `task` on the thread; rethrows what it throws.
    void run(const std::function<void()>& task) {
        std::unique_lock<std::mutex> lock(_mutex);
        _task = &task;
        _error = nullptr;
        _wake.notify_all();
        _wake.wait(lock, [this] { return _task == nullptr; });
        if (_error) std::rethrow_exception(_error);
    }

  private:
    void loop() {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _wake.wait(lock, [this] { return _stop || _task; });
            if (!_task) return;
            const std::function<void()>* task = _task;
            lock.unlock();
            std::exception_ptr error;
            try {
                (*task)();
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            _error = error;
            _task = nullptr;
            _wake.notify_all();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    const std::function<void()>* _task = nullptr;
    std::exception_ptr _error;
    bool _stop = false;
    std::thread _thread;  // last: starts once the rest is ready
};

FrameStitch::FrameStitch(FrameStitchSettings settings)
    : _settings(std::move(settings)),
      _changesPixels(_settings.colorMatch || _settings.swapLenses),
      _wanted{_settings.yaw, _settings.pitch, _settings.roll},
      _turned(_wanted) {
    const FrameStitchSettings& s = _settings;
    cli::StitchSettings stitch;
    stitch.yaw = s.yaw;
    stitch.pitch = s.pitch;
    stitch.roll = s.roll;
    stitch.blendDegrees = s.blendDegrees;
    stitch.seam = s.seam;
    stitch.threads = s.threads;
    stitch.layout = s.layoutChoice();
    const auto choice = s.engine == Engine::Gl ? cli::EngineChoice::Gl : cli::EngineChoice::Cpu;
    auto make = [&] {
        _stitcher = std::make_unique<cli::Stitcher>(s.tables.a, s.tables.b, false, choice, stitch);
    };
    if (s.engine == Engine::Gl) {
        _glThread = std::make_unique<GlThread>();
        _glThread->run(make);
    } else {
        make();
    }
    restartSeries();
}

FrameStitch::~FrameStitch() {
    if (_glThread) {
        // The GL stitcher goes on its own thread, with its context.
        try {
            _glThread->run([this] { _stitcher.reset(); });
        } catch (...) {
        }
    }
}

void FrameStitch::setOrientation(double yaw, double pitch, double roll) {
    _wanted = {yaw, pitch, roll};
}

void FrameStitch::restartSeries() {
    prepare::PrepareSettings p;
    p.swapHalves = _settings.swapLenses;
    p.layout = _settings.tables.layout;
    p.layoutKind = _settings.layoutKind;
    p.colorMatch = _settings.colorMatch;
    if (p.colorMatch) {
        p.tableA = _settings.tables.a.bytes;
        p.tableB = _settings.tables.b.bytes;
        p.falloff = _settings.tables.falloff;
    }
    p.orientation = _wanted;
    p.series = prepare::FrameSeries::Video;
    _preparer.emplace(p);
    _index = 0;
    if (_stitcher) {
        auto restart = [this] { _stitcher->startSeries(true); };
        if (_glThread)
            _glThread->run(restart);
        else
            restart();
    }
}

const std::uint8_t* FrameStitch::rgbOf(const Picture& f) {
    const int w = f.width, h = f.height;
    const std::size_t row = static_cast<std::size_t>(w) * 3;
    if (f.format == PixelFormat::Rgb && !_changesPixels && f.strides[0] == static_cast<int>(row))
        return f.planes[0];
    _frame.resize(row * h);
    std::uint8_t* out = _frame.data();
    if (f.format == PixelFormat::Rgb) {
        for (int y = 0; y < h; ++y)
            std::memcpy(out + row * y, f.planes[0] + static_cast<std::size_t>(f.strides[0]) * y,
                        row);
    } else if (fourBytes(f.format)) {
        const Channels c = channelsOf(f.format);
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* in = f.planes[0] + static_cast<std::size_t>(f.strides[0]) * y;
            std::uint8_t* o = out + row * y;
            for (int x = 0; x < w; ++x, in += 4, o += 3) {
                o[0] = in[c.r];
                o[1] = in[c.g];
                o[2] = in[c.b];
            }
        }
    } else {
        const video::RgbFactors factors =
            video::rgbFactors(f.color.kr, f.color.kb, f.color.fullRange);
        video::ConstYuvPlanes planes{f.planes[0],  f.planes[1],  f.planes[2],
                                     f.strides[0], f.strides[1], f.strides[2]};
        if (f.format == PixelFormat::Nv12) {
            // The kernel reads planar chroma: the interleaved plane is split.
            const int cw = w / 2, ch = h / 2;
            _chroma.resize(static_cast<std::size_t>(cw) * ch * 2);
            std::uint8_t* u = _chroma.data();
            std::uint8_t* v = u + static_cast<std::size_t>(cw) * ch;
            for (int y = 0; y < ch; ++y) {
                const std::uint8_t* in = f.planes[1] + static_cast<std::size_t>(f.strides[1]) * y;
                for (int x = 0; x < cw; ++x) {
                    u[static_cast<std::size_t>(y) * cw + x] = in[2 * x];
                    v[static_cast<std::size_t>(y) * cw + x] = in[2 * x + 1];
                }
            }
            planes = {f.planes[0], u, v, f.strides[0], cw, cw};
        }
        video::yuv420ToRgb(planes, w, h, factors, out);
    }
    return out;
}

void FrameStitch::write(const std::uint8_t* rgb, const Picture& p) {
    const int w = p.width, h = p.height;
    const std::size_t row = static_cast<std::size_t>(w) * 3;
    if (p.format == PixelFormat::Rgb) {
        for (int y = 0; y < h; ++y)
            std::memcpy(p.planes[0] + static_cast<std::size_t>(p.strides[0]) * y, rgb + row * y,
                        row);
    } else if (fourBytes(p.format)) {
        const Channels c = channelsOf(p.format);
        const int x = 6 - c.r - c.g - c.b;  // the byte the colours leave
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* in = rgb + row * y;
            std::uint8_t* o = p.planes[0] + static_cast<std::size_t>(p.strides[0]) * y;
            for (int i = 0; i < w; ++i, in += 3, o += 4) {
                o[c.r] = in[0];
                o[c.g] = in[1];
                o[c.b] = in[2];
                o[x] = 255;
            }
        }
    } else {
        const video::YuvFactors factors =
            video::yuvFactors(p.color.kr, p.color.kb, p.color.fullRange);
        if (p.format == PixelFormat::I420) {
            video::rgbToYuv420(
                rgb, w, h, 0, h, factors,
                {p.planes[0], p.planes[1], p.planes[2], p.strides[0], p.strides[1], p.strides[2]});
            return;
        }
        const int cw = w / 2, ch = h / 2;
        _chroma.resize(static_cast<std::size_t>(cw) * ch * 2);
        std::uint8_t* u = _chroma.data();
        std::uint8_t* v = u + static_cast<std::size_t>(cw) * ch;
        video::rgbToYuv420(rgb, w, h, 0, h, factors, {p.planes[0], u, v, p.strides[0], cw, cw});
        for (int y = 0; y < ch; ++y) {
            std::uint8_t* o = p.planes[1] + static_cast<std::size_t>(p.strides[1]) * y;
            for (int x = 0; x < cw; ++x) {
                o[2 * x] = u[static_cast<std::size_t>(y) * cw + x];
                o[2 * x + 1] = v[static_cast<std::size_t>(y) * cw + x];
            }
        }
    }
}

void FrameStitch::stitchRgb(const std::uint8_t* rgb, int width, int height,
                            std::uint8_t* panorama) {
    auto work = [&] {
        if (_wanted != _turned) {
            _stitcher->setOrientation(_wanted.yaw, _wanted.pitch, _wanted.roll);
            _turned = _wanted;
        }
        _stitcher->stitch(rgb, width, height, panorama);
    };
    if (_glThread)
        _glThread->run(work);
    else
        work();
}

void FrameStitch::stitch(const Picture& frame, const Picture& panorama, double seconds) {
    try {
        const int w = frame.width, h = frame.height;
        const std::uint8_t* rgb = rgbOf(frame);
        if (_changesPixels)
            _preparer->prepare({_frame.data(), w, h, _index, seconds, std::nullopt});
        ++_index;
        // The panorama has the size negotiated downstream.
        _stitcher->setPanoramaWidth(panorama.width);
        const std::size_t row = static_cast<std::size_t>(panorama.width) * 3;
        if (panorama.format == PixelFormat::Rgb && panorama.strides[0] == static_cast<int>(row)) {
            stitchRgb(rgb, w, h, panorama.planes[0]);
            return;
        }
        _panorama.resize(row * panorama.height);
        stitchRgb(rgb, w, h, _panorama.data());
        write(_panorama.data(), panorama);
    } catch (const cli::StitchError& e) {
        throw StitchFailure(e.what());
    } catch (const std::bad_alloc&) {
        throw StitchFailure("out of memory");
    }
}

}  // namespace bisphere::gst
