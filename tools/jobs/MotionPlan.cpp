#include "jobs/MotionPlan.h"

extern "C" {}

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "imageio/AtomicFile.h"
#include "jobs/OptionChecks.h"
#include "motion/CameraPath.h"
#include "motion/MotionFile.h"
#include "motion/SteadyPath.h"
#include "video/Av.h"
#include "video/ClipReader.h"
#include "video/Demuxer.h"
#include "video/FrameReader.h"
#if BISPHERE_VISUAL_MOTION
#include "motion/VisualMotion.h"
#endif

namespace bisphere::jobs {

using stitch::EngineChoice;
using stitch::SeamChoice;
using stitch::Stitcher;
using stitch::StitchSettings;

namespace {

using namespace bisphere::motion;

// The first pass over the picture stitches panoramas this high at most.
constexpr int kAnalysisHeight = 480;

#if BISPHERE_VISUAL_MOTION
// The camera's path seen in the picture: every frame decoded, scaled down,
// stitched with no orientation and tracked.
CameraPath visualPath(const MotionInput& in) {
    video::FrameReader frames(in.path, in.cut);
    StitchSettings settings;
    settings.seam = SeamChoice::Blend;
    settings.layout = in.layout;
    std::optional<Stitcher> stitcher;
    std::unique_ptr<VisualMotion> visual;
    int w = 0, h = 0, fromW = 0, fromH = 0;
    // The frame scaled down (sw x sh), and whether its lenses are laid out
    // otherwise than in 2:1 halves.
    int sw = 0, sh = 0;
    bool laidOut = false;
    std::vector<std::uint8_t> panorama, grey;
    CameraPath path;
    while (frames.next()) {
        if (h == 0 || frames.width() != fromW || frames.height() != fromH) {
            fromW = frames.width();
            fromH = frames.height();
            std::optional<FrameLayout> layout;
            try {
                layout = in.layout.resolve(fromW, fromH);
            } catch (const std::invalid_argument& e) {
                throw std::runtime_error("'" + in.path + "': " + e.what());
            }
            laidOut = layout.has_value();
            // The panorama's height at full size, and the scale that brings
            // it to the analysis height at most.
            const int full = laidOut ? panoramaHeight(*layout) : fromH;
            if (h == 0) {
                h = std::min(kAnalysisHeight, full) & ~1;
                w = 2 * h;
                panorama.resize(static_cast<std::size_t>(w) * h * 3);
                grey.resize(static_cast<std::size_t>(w) * h);
                visual = std::make_unique<VisualMotion>(w, h);
                settings.panoramaWidth = w;
                stitcher.emplace(in.lensA, in.lensB, in.flip, EngineChoice::Cpu, settings);
            }
            const double s = std::min(1.0, static_cast<double>(h) / full);
            sw = laidOut ? std::max(64, static_cast<int>(std::lround(fromW * s))) : w;
            sh = laidOut ? std::max(64, static_cast<int>(std::lround(fromH * s))) : h;
        }
        std::uint8_t* const rgb = frames.rgb(sw, sh);
        // A layout's squares are swapped in the layout itself.
        if (in.swapLenses && !laidOut)
            for (int y = 0; y < h; ++y) {
                std::uint8_t* row = rgb + static_cast<std::size_t>(y) * 3 * w;
                std::swap_ranges(row, row + 3 * h, row + 3 * h);
            }
        stitcher->stitch(rgb, sw, sh, panorama.data());
        for (std::size_t i = 0; i < grey.size(); ++i)
            grey[i] = static_cast<std::uint8_t>(
                (77 * panorama[3 * i] + 150 * panorama[3 * i + 1] + 29 * panorama[3 * i + 2]) >> 8);
        path.times.push_back(frames.seconds());
        path.orientations.push_back(visual->add(grey.data()));
    }
    return path;
}
#endif

std::string csvLine(double time, const YawPitchRoll& raw, const YawPitchRoll& smooth,
                    const YawPitchRoll& applied) {
    char text[256];
    std::snprintf(text, sizeof text, "%.6f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f\n", time,
                  raw.yaw, raw.pitch, raw.roll, smooth.yaw, smooth.pitch, smooth.roll, applied.yaw,
                  applied.pitch, applied.roll);
    return text;
}

}  // namespace

bool visualMotionBuiltIn() {
    return BISPHERE_VISUAL_MOTION != 0;
}

void addMotionOptions(CLI::App& command, MotionOptions& o) {
    const std::string group = "Steady video";
    command
        .add_flag("--stabilize", o.stabilize,
                  "steady the video: the camera's shake is taken out, its slower turns (a pan) "
                  "are kept")
        ->group(group);
    command
        .add_flag("--horizon-lock", o.horizonLock,
                  "keep the horizon level (from the motion track's gravity, else the first "
                  "frame levelled by --pitch and --roll) and the heading steady")
        ->group(group);
    command
        .add_option("--smooth", o.smooth,
                    "seconds: turns slower than this are kept, faster ones taken out")
        ->check(numberFrom(0.05, 60.0))
        ->capture_default_str()
        ->group(group);
    command
        .add_option("--motion", o.source,
                    "where the camera's motion comes from: metadata (the file's motion track), "
                    "visual (the picture) or auto (the track when there is one)")
        ->check(CLI::IsMember({"auto", "metadata", "visual"}))
        ->capture_default_str()
        ->group(group);
    command
        .add_option("--motion-log", o.log,
                    "write each frame's orientations (raw, smoothed, applied) as CSV")
        ->group(group);
}

MotionPlan::MotionPlan(std::vector<double> times, std::vector<prepare::Orientation> applied)
    : _times(std::move(times)), _applied(std::move(applied)) {}

prepare::Orientation MotionPlan::at(double t) const {
    if (_times.empty()) return {};
    const auto next = std::lower_bound(_times.begin(), _times.end(), t);
    std::size_t i = static_cast<std::size_t>(next - _times.begin());
    if (i == _times.size() || (i > 0 && t - _times[i - 1] < *next - t)) --i;
    return _applied[i];
}

namespace {

// The first and last times of a track's samples, in seconds.
std::pair<double, double> sampleSpan(const MotionSamples& samples) {
    double from = std::numeric_limits<double>::infinity(), to = -from;
    auto take = [&](double t) {
        from = std::min(from, t);
        to = std::max(to, t);
    };
    for (const auto& s : samples.gyro) take(s.time);
    for (const auto& s : samples.accel) take(s.time);
    for (const auto& s : samples.orientation) take(s.time);
    return {from, to};
}

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

}  // namespace

std::shared_ptr<const MotionPlan> planMotion(const MotionOptions& o, const MotionInput& in,
                                             const std::function<void(const std::string&)>& note) {
    if (!o.log.empty()) checkDestination(o.log, in.force);
    CameraPath path;
    std::string source;
    if (o.source != "visual") {
        video::Demuxer probe(in.path);
        const std::optional<ClipMotion> clip = readClipMotion(in.path, probe.videoStream());
        // A track that is there but cannot serve: said in one line, and with
        // --motion metadata the end of the run; under auto the picture serves.
        std::string unusable;
        if (clip && clip->samples.empty() && clip->packets > 0)
            unusable = "'" + in.path + "' has a camera motion track (" + clip->format +
                       "), but none of its " + std::to_string(clip->packets) +
                       " packets can be read (the first: " + clip->firstRefusal + ")";
        if (clip && !clip->samples.empty() && !clip->frameTimes.empty()) {
            const auto [from, to] = sampleSpan(clip->samples);
            const double first = clip->frameTimes.front(), last = clip->frameTimes.back();
            const double shared = std::min(to, last) - std::max(from, first);
            if (shared <= 0) {
                unusable = "'" + in.path + "': its camera motion track (" + clip->format +
                           ") covers " + secondsText(from) + " to " + secondsText(to) +
                           " and its video " + secondsText(first) + " to " + secondsText(last) +
                           ": they do not meet";
            } else if (shared < 0.9 * (last - first)) {
                note("'" + in.path + "': its camera motion track covers " + secondsText(shared) +
                     " of the video's " + secondsText(last - first) +
                     "; the frames beyond keep the nearest reading");
            }
        }
        if (!unusable.empty()) {
            if (o.source == "metadata") throw std::runtime_error(unusable);
            note(unusable + "; the motion is read from the picture instead");
        } else if (clip && !clip->samples.empty() && !clip->frameTimes.empty()) {
            path = cameraPath(clip->samples, clip->frameTimes);
            source = "the motion track (" + clip->format + ", " +
                     std::to_string(clip->samples.gyro.size()) + " gyroscope, " +
                     std::to_string(clip->samples.accel.size()) + " accelerometer, " +
                     std::to_string(clip->samples.orientation.size()) + " orientation samples" +
                     (clip->refused
                          ? ", " + std::to_string(clip->refused) + " malformed packets left out"
                          : std::string()) +
                     ")";
        } else if (o.source == "metadata" && unusable.empty()) {
            throw std::runtime_error("'" + in.path +
                                     "' has no camera motion track (camm or gpmd): --motion "
                                     "metadata needs one (--motion visual reads the picture)");
        }
    }
    if (source.empty()) {
#if BISPHERE_VISUAL_MOTION
        note("'" + in.path + "': reading the camera's motion from the picture (a first pass)");
        path = visualPath(in);
        source = "the picture";
#else
        throw std::runtime_error(
            o.source == "visual"
                ? "'" + in.path +
                      "': --motion visual: reading motion from the picture is not built in (it "
                      "needs OpenCV)"
                : "'" + in.path +
                      "' has no camera motion track, and reading motion from the picture is not "
                      "built in (it needs OpenCV)");
#endif
    }
    if (path.times.empty()) throw std::runtime_error("'" + in.path + "' has no video frame");
    SteadySettings settings;
    settings.smoothSeconds = o.smooth;
    settings.horizonLock = o.horizonLock;
    settings.user = in.user;
    if (o.horizonLock && !path.gravity)
        note("'" + in.path + "': no gravity in " + source +
             ": the horizon is the first frame's, levelled by --pitch and --roll");
    const std::vector<SteadyFrame> frames = steadyPath(path, settings);
    std::vector<prepare::Orientation> applied;
    std::string csv =
        "time,raw_yaw,raw_pitch,raw_roll,smoothed_yaw,smoothed_pitch,smoothed_roll,applied_yaw,"
        "applied_pitch,applied_roll\n";
    for (const SteadyFrame& f : frames) {
        const YawPitchRoll a = yawPitchRoll(f.applied);
        applied.push_back({a.yaw, a.pitch, a.roll});
        csv += csvLine(f.time, yawPitchRoll(f.raw), yawPitchRoll(f.smoothed), a);
    }
    if (!o.log.empty())
        writeFileAtomically(o.log, std::vector<std::uint8_t>(csv.begin(), csv.end()), in.force);
    note("'" + in.path + "': " + (o.horizonLock ? "horizon locked" : "steadied") + " from " +
         source);
    return std::make_shared<MotionPlan>(path.times, std::move(applied));
}

}  // namespace bisphere::jobs
