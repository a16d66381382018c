/*
 * Stitches one incoming picture into one outgoing panorama. stitch() first turns the frame into
 * packed RGB (rgbOf). On the first frame only, when asked to, it fits lens tables (chooseLens).
 * When the session changes pixels, it runs the preparer on the RGB copy. It then stitches, either
 * straight into the output or into _panorama, which write() converts to the output's format. With
 * the GL engine, every call that touches the session runs on GlThread. ready() must come before
 * stitch(), and orientation changes take effect on the next frame.
 */
#include "FrameStitch.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "lens/LensModel.h"
#include "stitch/LensFits.h"

namespace bisphere::gst {

namespace {

// Byte offsets of red, green and blue in the 4-byte formats.
struct Channels {
    // Only four-byte formats use these offsets. For example, Xrgb gives {1,2,3}; Rgbx falls to the
    // default {0,1,2}.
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
    try {
        // The two lens tables are given together or not at all, and never together with a camera
        // profile. Without either, the default lens model's tables are built and checked.
        if (!source.afnA.empty() || !source.afnB.empty()) {
            if (source.afnA.empty() || source.afnB.empty())
                throw StitchFailure("afn-a and afn-b go together: give both lens tables");
            if (!source.camera.empty())
                throw StitchFailure("give the camera profile or the two lens tables, not both");
            return stitch::tablesFromFiles(source.afnA, source.afnB);
        }
        if (!source.camera.empty()) return stitch::tablesFromProfileFile(source.camera);
        Tables tables = stitch::tablesFromModel(LensModel(LensId::A, LensParams{}),
                                                LensModel(LensId::B, LensParams{}));
        stitch::checkTables(tables);
        return tables;
    } catch (const StitchFailure&) {
        throw;
    } catch (const std::exception& e) {
        throw StitchFailure(e.what());
    }
}

stitch::SettingWords propertyWords() {
    // Words that stitch errors use to name the element's settings, for example "the seam property"
    // or "seam=flow".
    return {[](stitch::Setting s) -> std::string {
                switch (s) {
                    case stitch::Setting::Size:
                        return "other panorama sizes";
                    case stitch::Setting::AutoCalibrate:
                        return "";
                    default:
                        return std::string("the ") + stitch::settingName(s) + " property";
                }
            },
            [](stitch::Setting s, const std::string& value) {
                return std::string(stitch::settingName(s)) + "=" + value;
            }};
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
        // _task points at the caller's function. This stays valid because the caller blocks here
        // until loop() clears _task.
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
            // A pending task runs even when _stop is set. The loop ends only once no task is left.
            _wake.wait(lock, [this] { return _stop || _task; });
            if (!_task) return;
            const std::function<void()>* task = _task;
            // The lock is released while the task runs, so the thread does not hold the mutex
            // during stitching.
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

FrameStitch::FrameStitch(FrameStitchSettings s)
    : _fitLens(s.fitLens), _wanted{s.yaw, s.pitch, s.roll} {
    stitch::SessionSettings session;
    session.tables = std::move(s.tables);
    session.engine = s.engine == Engine::Gl ? stitch::EngineChoice::Gl : stitch::EngineChoice::Cpu;
    session.stitch.yaw = s.yaw;
    session.stitch.pitch = s.pitch;
    session.stitch.roll = s.roll;
    session.stitch.blendDegrees = s.blendDegrees;
    session.stitch.seam = s.seam;
    session.stitch.threads = s.threads;
    session.stitch.words = propertyWords();
    session.swapLenses = s.swapLenses;
    session.layoutKind = s.layoutKind;
    session.colorMatch = s.colorMatch;
    // For GL, the session is built on the GL thread so that its stitcher's context belongs to that
    // thread.
    auto make = [&] { _session = std::make_unique<stitch::Session>(std::move(session)); };
    if (s.engine == Engine::Gl) {
        _glThread = std::make_unique<GlThread>();
        _glThread->run(make);
    } else {
        make();
    }
    // This needs _session, so it comes after the session is made.
    restartSeries();
}

FrameStitch::~FrameStitch() {
    if (_glThread) {
        // The GL stitcher goes on its own thread, with its context.
        try {
            // The session, and its GL context, is released on the thread it was made on. Errors
            // are swallowed because this is a destructor.
            _glThread->run([this] { _session.reset(); });
        } catch (...) {
        }
    }
}

void FrameStitch::ready(Size frame, Size panorama) {
    try {
        auto work = [&] {
            // The panorama width is set before ready() so that the stitcher prepares for the
            // negotiated output size.
            _session->stitcher().setPanoramaWidth(panorama.width);
            _session->stitcher().ready(frame.width, frame.height);
        };
        if (_glThread)
            _glThread->run(work);
        else
            work();
    } catch (const stitch::StitchError& e) {
        throw StitchFailure(e.what());
    } catch (const std::bad_alloc&) {
        throw StitchFailure("out of memory");
    }
}

void FrameStitch::setOrientation(double yaw, double pitch, double roll) {
    // Only stored here. Each stitch() copies it into prepared.orientation, and restartSeries()
    // copies it into the new preparer.
    _wanted = {yaw, pitch, roll};
}

void FrameStitch::restartSeries() {
    // The preparer takes the session's video-series settings, and the frame index starts again at
    // 0 for it.
    prepare::PrepareSettings p = _session->preparation(prepare::FrameSeries::Video);
    p.orientation = _wanted;
    _preparer.emplace(p);
    _index = 0;
    auto restart = [this] { _session->stitcher().startSeries(true); };
    if (_glThread)
        _glThread->run(restart);
    else
        restart();
}

const std::uint8_t* FrameStitch::rgbOf(const Picture& f) {
    const int w = f.width, h = f.height;
    const std::size_t row = static_cast<std::size_t>(w) * 3;
    // The frame is returned without a copy only when it is tightly packed RGB and nothing reads
    // _frame. When the session changes pixels, stitch() runs the preparer on _frame, so the copy
    // must be made. For example, at width 1920 a row is 5760 bytes, and any larger stride means
    // padding.
    if (f.format == PixelFormat::Rgb && !_session->changesPixels() &&
        f.strides[0] == static_cast<int>(row))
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
        // The three offsets are three of 0 to 3, so the one left over is 6 minus their sum. Xrgb
        // gives 6-6=0, and Rgbx and Bgrx give 6-3=3. That byte is written as 255.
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
        // I420 is written straight into the output's planes. Any other format gets planar chroma
        // in _chroma first, and each U,V pair is then interleaved into plane 1.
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
                            const prepare::Prepared& prepared, std::uint8_t* panorama) {
    auto work = [&] { _session->stitch(rgb, width, height, prepared, panorama); };
    if (_glThread)
        _glThread->run(work);
    else
        work();
}

void FrameStitch::chooseLens(const std::uint8_t* rgb, int width, int height, int panoramaWidth) {
    // Cleared first, so the fit is tried only once, even when it fails or finds nothing.
    _fitLens = false;
    Image picture(width, height);
    std::copy(rgb, rgb + picture.rgb.size(), picture.rgb.begin());
    stitch::LensFits fits;
    const stitch::LensChoice choice =
        fits.choose(picture, "the first frame", _session->settings().swapLenses);
    _lensNote = fits.describe(choice, "the first frame");
    // A negative fit means none was chosen, and the current tables stay in use.
    if (choice.fit < 0) return;
    // The panorama's size was settled with the caps: a fit that needs
    // another layout cannot change it.
    if (fits[choice.fit].tables.layout) {
        _lensNote += "; not used: its frame layout would change the negotiated panorama";
        return;
    }
    stitch::SessionSettings settings = _session->settings();
    settings.tables = fits[choice.fit].tables;
    // The new session gets the fitted tables and the same panorama width and frame size, so that
    // it is ready at once. The preparer is then rebuilt from the new session's settings.
    auto remake = [&] {
        _session = std::make_unique<stitch::Session>(std::move(settings));
        _session->stitcher().setPanoramaWidth(panoramaWidth);
        _session->stitcher().ready(width, height);
    };
    if (_glThread)
        _glThread->run(remake);
    else
        remake();
    restartSeries();
}

void FrameStitch::stitch(const Picture& frame, const Picture& panorama, double seconds) {
    try {
        const int w = frame.width, h = frame.height;
        const std::uint8_t* rgb = rgbOf(frame);
        if (_fitLens) chooseLens(rgb, w, h, panorama.width);
        prepare::Prepared prepared;
        if (_session->changesPixels())
            prepared = _preparer->prepare({_frame.data(), w, h, _index, seconds, std::nullopt});
        prepared.orientation = _wanted;
        ++_index;
        // The panorama has the size negotiated downstream.
        _session->stitcher().setPanoramaWidth(panorama.width);
        const std::size_t row = static_cast<std::size_t>(panorama.width) * 3;
        // Tightly packed RGB output is stitched in place. Any other output goes through _panorama
        // and write().
        if (panorama.format == PixelFormat::Rgb && panorama.strides[0] == static_cast<int>(row)) {
            stitchRgb(rgb, w, h, prepared, panorama.planes[0]);
            return;
        }
        _panorama.resize(row * panorama.height);
        stitchRgb(rgb, w, h, prepared, _panorama.data());
        write(_panorama.data(), panorama);
    } catch (const stitch::StitchError& e) {
        throw StitchFailure(e.what());
    } catch (const std::bad_alloc&) {
        throw StitchFailure("out of memory");
    }
}

}  // namespace bisphere::gst
