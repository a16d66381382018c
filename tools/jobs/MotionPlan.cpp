/*
 * Works out, for a video, the orientation each frame is stitched with to steady it or lock its
 * horizon. planMotion first tries the file's motion track, checking that it covers the video and,
 * with --motion-lag auto, measuring its lag on the picture's turns. It falls back to picturePass
 * (or, with --motion visual, uses only picturePass): a low-resolution stitch in the camera's own
 * directions that feeds visual tracking and the search for the world's up. One PictureLooks is
 * kept so a single pass can serve both the lag and the horizon. A second pass is made only when
 * the horizon lock still has no looks. The path is then steadied, logged as CSV, and stored in a
 * MotionPlan that at() looks up by nearest frame time.
 */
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
#include "motion/PictureLevel.h"
#include "motion/SteadyPath.h"
#include "motion/TrackOffset.h"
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

// What a pass over the picture is to look for: the camera's turns (the
// frames up to `trackSeconds` after the first), and the world's up every
// `upEvery` seconds (0: not at all).
struct PassWants {
    // Whether the camera's turns are tracked at all; trackSeconds limits tracking to the frames
    // that many seconds after the first, and infinity means the whole clip.
    bool track = false;
    double trackSeconds = std::numeric_limits<double>::infinity();
    // When positive, the world's up is looked for at most once per this many seconds, and
    // picturePass then keeps reading to the end of the clip.
    double upEvery = 0;
};

struct PictureLooks {
    CameraPath path;  // the turns seen, where tracked
    std::vector<TimedUp> ups;
    // Counts every frame searched for the up, including those where none was found, so the notes
    // can report ups.size() or an agreeing count out of it.
    int looked = 0;  // frames looked at for the up
};

// A pass over the picture: the frames decoded, and those looked at scaled
// down and stitched with no orientation (their panoramas then hold the
// directions of the camera's own frame).
PictureLooks picturePass(const MotionInput& in, const PassWants& wants) {
    video::FrameReader frames(in.path, in.cut);
    StitchSettings settings;
    settings.seam = SeamChoice::Blend;
    settings.layout = in.layout;
    std::optional<Stitcher> stitcher;
#if BISPHERE_VISUAL_MOTION
    std::unique_ptr<VisualMotion> visual;
#endif
    int w = 0, h = 0, fromW = 0, fromH = 0;
    // The frame scaled down (sw x sh), and whether its lenses are laid out
    // otherwise than in 2:1 halves.
    int sw = 0, sh = 0;
    bool laidOut = false;
    std::vector<std::uint8_t> grey;
    Image panorama;
    PictureLooks looks;
    std::optional<double> first;
    double nextUp = -std::numeric_limits<double>::infinity();
    // The pass only stops early once tracking has run past its window and no ups are wanted. When
    // ups are wanted, frames between looks are read but skipped, so their times keep advancing to
    // the next look.
    while (frames.next()) {
        const double t = frames.seconds();
        if (!first) first = t;
        const bool track = wants.track && t - *first <= wants.trackSeconds;
        const bool lookUp = wants.upEvery > 0 && t >= nextUp;
        if (!track && !lookUp) {
            if (wants.upEvery > 0) continue;
            break;
        }
        // Geometry is worked out on the first frame and again whenever the frame size changes. The
        // stitcher and panorama are made only once, so a later size change only changes the scale
        // of the input frame.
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
                // Rounded down to an even height, with a 2:1 panorama: a full height of 1920 gives
                // 480 x 960, and one of 301 gives 300 x 600.
                h = std::min(kAnalysisHeight, full) & ~1;
                w = 2 * h;
                panorama = Image(w, h);
                grey.resize(static_cast<std::size_t>(w) * h);
                settings.panoramaWidth = w;
                stitcher.emplace(in.lensA, in.lensB, in.flip, EngineChoice::Cpu, settings);
            }
            // The same scale shrinks the whole frame: with a full panorama height of 1920 and a
            // 3840-wide frame, s is 0.25 and sw is 960, and no side falls below 64. Without a
            // layout, the frame is read at the panorama's own w x h, two h x h squares side by
            // side.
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
        stitcher->stitch(rgb, sw, sh, panorama.rgb.data());
        if (lookUp) {
            // A look counts even when upFromPicture finds nothing. The next look falls due upEvery
            // seconds after this frame's time, whether or not an up was found.
            ++looks.looked;
            if (const std::optional<PictureUp> up = upFromPicture(panorama))
                looks.ups.push_back({t, up->up});
            nextUp = t + wants.upEvery;
        }
#if BISPHERE_VISUAL_MOTION
        if (track) {
            if (!visual) visual = std::make_unique<VisualMotion>(w, h);
            const std::uint8_t* p = panorama.rgb.data();
            // Grey as (77 R + 150 G + 29 B) / 256; the weights sum to 256, so white stays 255.
            for (std::size_t i = 0; i < grey.size(); ++i)
                grey[i] = static_cast<std::uint8_t>(
                    (77 * p[3 * i] + 150 * p[3 * i + 1] + 29 * p[3 * i + 2]) >> 8);
            looks.path.times.push_back(t);
            // One orientation per tracked frame, in step with the time pushed just before.
            looks.path.orientations.push_back(visual->add(grey.data()));
        }
#endif
    }
    return looks;
}

// The track's lag is measured on this many seconds of the clip's start.
constexpr double kLagSeconds = 10.0;

// What the note says of a measured lag.
std::string lagNote(const std::string& path, double lag, const CameraPath& seen) {
    char text[200];
    const double ms = std::fabs(lag) * 1000;
    // A lag under half a millisecond is reported as a match. Otherwise a positive lag runs behind
    // the picture and a negative one ahead of it, and the note gives the span of turns it was
    // measured on.
    if (ms < 0.5)
        std::snprintf(text, sizeof text,
                      "': the motion track's times match the picture's (measured on its turns "
                      "over %.1f s)",
                      seen.times.back() - seen.times.front());
    else
        std::snprintf(text, sizeof text,
                      "': the motion track's times run %.0f ms %s the picture's (measured on its "
                      "turns over %.1f s) and are moved to match",
                      ms, lag >= 0 ? "behind" : "ahead of", seen.times.back() - seen.times.front());
    return "'" + path + text;
}

// Seconds between looks for the up over a clip of `seconds`: twice a second,
// and no more than kMostLooks looks in all.
constexpr int kMostLooks = 60;
double lookSpacing(double seconds) {
    // Two looks a second on short clips, spaced wider on long ones: 10 s gives 0.5 s (20 looks),
    // and 120 s gives 2 s (60 looks).
    return std::max(0.5, seconds / kMostLooks);
}

std::string csvLine(double time, const YawPitchRoll& raw, const YawPitchRoll& smooth,
                    const YawPitchRoll& applied) {
    char text[256];
    // Ten columns in the order of the header planMotion writes: time with six decimals, then raw,
    // smoothed and applied yaw, pitch and roll with four.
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
    // Accepts either the word auto or a number from -1 to 1; planMotion passes any number to
    // std::stod.
    command
        .add_option("--motion-lag", o.trackLag,
                    "seconds by which the motion track's times run behind the frames' (within "
                    "+-1), or auto: measured on the picture's turns over the first 10 s")
        ->check(CLI::IsMember({"auto"}) | numberFrom(-1.0, 1.0))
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
    // Chooses the nearer of the neighbouring frame times. Past the last time the last frame is
    // used, before the first the first, and on an exact tie the later one: for times {0, 1}, t =
    // 0.4 gives frame 0 and t = 0.5 gives frame 1.
    if (i == _times.size() || (i > 0 && t - _times[i - 1] < *next - t)) --i;
    return _applied[i];
}

namespace {

// The first and last times of a track's samples, in seconds.
std::pair<double, double> sampleSpan(const MotionSamples& samples) {
    // With no samples at all, the span stays infinity to minus infinity; planMotion only calls
    // this when the track has samples.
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
    // The log's destination is checked before any decoding, not only when the log is written at
    // the end.
    if (!o.log.empty()) checkDestination(o.log, in.force);
    CameraPath path;
    std::string source;
    // What a pass over the picture saw, once one was made.
    std::optional<PictureLooks> looks;
    if (o.source != "visual") {
        video::Demuxer probe(in.path);
        const std::optional<ClipMotion> clip = readClipMotion(in.path, probe.videoStream());
        // A track that is there but cannot serve: said in one line, and with
        // --motion metadata the end of the run; under auto the picture serves.
        std::string unusable;
        // A track whose packets were all refused is unusable, and the message gives the first
        // reason for refusal.
        if (clip && clip->samples.empty() && clip->packets > 0)
            unusable = "'" + in.path + "' has a camera motion track (" + clip->format +
                       "), but none of its " + std::to_string(clip->packets) +
                       " packets can be read (the first: " + clip->firstRefusal + ")";
        if (clip && !clip->samples.empty() && !clip->frameTimes.empty()) {
            const auto [from, to] = sampleSpan(clip->samples);
            const double first = clip->frameTimes.front(), last = clip->frameTimes.back();
            // The seconds that the track and the video both cover. No overlap makes the track
            // unusable, while less than 90% of the video gets only a note: a video from 0 to 10 s
            // and a track from 0 to 8 s share 8 s, which is under 9 s.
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
        // Under --motion metadata, an unusable track ends the run; under auto, it leaves source
        // empty so the picture pass below takes over.
        if (!unusable.empty()) {
            if (o.source == "metadata") throw std::runtime_error(unusable);
            note(unusable + "; the motion is read from the picture instead");
        } else if (clip && !clip->samples.empty() && !clip->frameTimes.empty()) {
            path = cameraPath(clip->samples, clip->frameTimes);
            // The track's lag behind the frames, given or measured on the
            // picture's turns over the first seconds (with the looks for
            // the up, where the horizon lock wants them).
            double lag = 0;
            if (o.trackLag != "auto") {
                lag = std::stod(o.trackLag);
            } else if (visualMotionBuiltIn()) {
                PassWants wants;
                wants.track = true;
                wants.trackSeconds = kLagSeconds;
                // With the horizon locked and no gravity in the track, the same pass also looks
                // for ups over the whole clip, so the horizon step later can reuse it instead of
                // decoding again.
                if (o.horizonLock && !path.gravity)
                    wants.upEvery = lookSpacing(clip->frameTimes.back() - clip->frameTimes.front());
                looks = picturePass(in, wants);
                const std::optional<TrackLag> measured = trackLag(clip->samples, looks->path);
                if (measured && measured->trusted()) {
                    lag = measured->seconds;
                    note(lagNote(in.path, lag, looks->path));
                } else {
                    // A rate at or above kLeastRate means the picture turned enough but no lag
                    // fit; below it, the picture turned too little to measure.
                    note("'" + in.path +
                         (measured && measured->rate >= TrackLag::kLeastRate
                              ? "': the motion track's turns do not match the picture's at any "
                                "lag; its times are kept"
                              : "': the picture turns too little to measure the motion track's "
                                "lag; its times are kept"));
                }
            }
            // The path is rebuilt from the samples shifted by the lag, against the same frame
            // times.
            if (lag != 0) path = cameraPath(withoutLag(clip->samples, lag), clip->frameTimes);
            source = "the motion track (" + clip->format + ", " +
                     std::to_string(clip->samples.gyro.size()) + " gyroscope, " +
                     std::to_string(clip->samples.accel.size()) + " accelerometer, " +
                     std::to_string(clip->samples.orientation.size()) + " orientation samples" +
                     (clip->refused
                          ? ", " + std::to_string(clip->refused) + " malformed packets left out"
                          : std::string()) +
                     ")";
        } else if (o.source == "metadata" && unusable.empty()) {
            // Reached under --motion metadata when there is no track at all, or a track with no
            // samples or no frame times that was not marked unusable.
            throw std::runtime_error("'" + in.path +
                                     "' has no camera motion track (camm or gpmd): --motion "
                                     "metadata needs one (--motion visual reads the picture)");
        }
    }
    if (source.empty()) {
#if BISPHERE_VISUAL_MOTION
        note("'" + in.path + "': reading the camera's motion from the picture (a first pass)");
        PassWants wants;
        wants.track = true;
        if (o.horizonLock) {
            // The clip's length as far as it is known before it is read.
            double seconds = video::Demuxer(in.path).duration();
            // The division takes the cut's length as microseconds, and a negative length means no
            // length was set.
            if (in.cut.length >= 0) seconds = std::min(seconds, in.cut.length / 1e6);
            // An unknown or zero duration is taken as 60 s, which gives a look every second.
            wants.upEvery = lookSpacing(seconds > 0 ? seconds : 60.0);
        }
        looks = picturePass(in, wants);
        path = looks->path;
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
    // The path holds one time per frame from either source, and an empty path leaves nothing to
    // steady.
    if (path.times.empty()) throw std::runtime_error("'" + in.path + "' has no video frame");
    SteadySettings settings;
    settings.smoothSeconds = o.smooth;
    settings.horizonLock = o.horizonLock;
    settings.user = in.user;
    if (o.horizonLock && !path.gravity) {
        // The world's up from the picture's vertical lines, looked for in
        // frames spread over the clip.
        if (!looks) {
            // Reached only when no earlier pass gathered looks; this pass looks for ups and tracks
            // nothing.
            PassWants wants;
            wants.upEvery = lookSpacing(path.times.back() - path.times.front());
            looks = picturePass(in, wants);
        }
        // levelPath levels the path from the ups and gives the number of frames that agreed; it
        // gives nothing when too few lines were seen, and the horizon then stays the first
        // frame's.
        if (const std::optional<int> agreeing = levelPath(path, looks->ups))
            note("'" + in.path + "': no gravity in " + source +
                 "; the horizon levelled by the picture's vertical lines (seen alike in " +
                 std::to_string(*agreeing) + " of " + std::to_string(looks->looked) +
                 " frames looked at)");
        else
            note("'" + in.path + "': no gravity in " + source +
                 ", and too few vertical lines in the picture to tell which way is up (" +
                 std::to_string(looks->ups.size()) + " of " + std::to_string(looks->looked) +
                 " frames looked at): the horizon is the first frame's, levelled by --pitch "
                 "and --roll");
    }
    const std::vector<SteadyFrame> frames = steadyPath(path, settings);
    std::vector<prepare::Orientation> applied;
    std::string csv =
        "time,raw_yaw,raw_pitch,raw_roll,smoothed_yaw,smoothed_pitch,smoothed_roll,applied_yaw,"
        "applied_pitch,applied_roll\n";
    for (const SteadyFrame& f : frames) {
        // Each steadied frame's applied rotation becomes the orientation stored for it, and all
        // three of its rotations go into the CSV.
        const YawPitchRoll a = yawPitchRoll(f.applied);
        applied.push_back({a.yaw, a.pitch, a.roll});
        csv += csvLine(f.time, yawPitchRoll(f.raw), yawPitchRoll(f.smoothed), a);
    }
    // The log is written only after every frame is steadied, as one whole file.
    if (!o.log.empty())
        writeFileAtomically(o.log, std::vector<std::uint8_t>(csv.begin(), csv.end()), in.force);
    note("'" + in.path + "': " + (o.horizonLock ? "horizon locked" : "steadied") + " from " +
         source);
    // The plan keeps the path's frame times beside the applied orientations, for at() to search.
    return std::make_shared<MotionPlan>(path.times, std::move(applied));
}

}  // namespace bisphere::jobs
