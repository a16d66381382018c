#include "jobs/StitchJobs.h"

#include <algorithm>
#include <any>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "imageio/ImageIO.h"
#include "imageio/OutputFiles.h"
#include "imageio/PanoramaXmp.h"
#include "imageio/PhotoMetadata.h"
#include "imageio/Scale.h"
#include "jobs/CalibrationText.h"
#include "jobs/Inputs.h"
#include "jobs/LensCache.h"
#include "jobs/OptionChecks.h"
#include "lens/Falloff.h"
#include "motion/PictureLevel.h"
#include "video/FrameReader.h"

namespace bisphere::jobs {

using prepare::FramePreparer;
using stitch::nearestEngineHeight;
using stitch::PanoramaPlan;
using stitch::Stitcher;
using stitch::StitchSettings;

namespace {

struct Photo {
    Image frame;
    PictureMetadata metadata;
    std::optional<prepare::Pose> pose;  // when asked for and the metadata has one
    PanoramaPose recorded;              // the pose fields of its GPano XMP
};

// The photo's pixels and the metadata that goes on into its panorama, and,
// with `withPose`, the camera's pose (for --level), all from one read of the
// file. Metadata that cannot be read is left behind with a notice; the photo
// is still used.
Photo readPhoto(const std::string& input, const std::vector<std::uint8_t>& bytes, bool withPose,
                const Note& note) {
    Photo photo{decodeFile(input, bytes), {}, {}, readRecordedPose(bytes.data(), bytes.size())};
    try {
        photo.metadata = readPhotoMetadata(bytes.data(), bytes.size());
    } catch (const ImageError& e) {
        note("'" + input + "': " + e.what() + "; the panorama goes without it");
    }
    const PanoramaPose& r = photo.recorded;
    if (withPose && (r.pitchDegrees || r.rollDegrees))
        photo.pose = prepare::Pose{r.pitchDegrees.value_or(0), r.rollDegrees.value_or(0)};
    return photo;
}

// The pose a photo recorded, as far as it holds for its panorama. The heading
// of the centre moves with --yaw: what the camera saw that far to its left is
// the centre now. The pitch and roll hold only for a panorama that was not
// turned (no --level, --yaw, --pitch or --roll): levelling takes them out, and
// a turn moves them to other axes.
PanoramaPose panoramaPose(const StitchOptions& o, const PanoramaPose& recorded) {
    PanoramaPose pose;
    if (recorded.headingDegrees) {
        double heading = std::fmod(*recorded.headingDegrees - o.settings.yaw, 360.0);
        if (heading < 0) heading += 360.0;
        pose.headingDegrees = heading >= 360.0 ? 0.0 : heading + 0.0;
    }
    const StitchSettings& s = o.settings;
    if (!o.level && s.yaw == 0 && s.pitch == 0 && s.roll == 0) {
        pose.pitchDegrees = recorded.pitchDegrees;
        pose.rollDegrees = recorded.rollDegrees;
    }
    return pose;
}

// The frame at a size its engine takes. The CPU engine takes every 2:1 size
// with an even height from 64x32 to 8192x4096: other frames are scaled to the
// nearest such size. The GL engine takes 1920x960 and 1280x640: other frames
// are scaled to the nearer of the two. Either way the tool says so.
// Frames laid out otherwise, or stitched to another size (--size), go to the
// CPU engine as they are: 64 to 8192 pixels a side.
Image supportedFrame(Image frame, const std::string& input, Stitcher& stitcher, const Note& note) {
    PanoramaPlan plan;
    try {
        plan = stitcher.plan(frame.width, frame.height);
    } catch (const std::invalid_argument& e) {
        throw ImageError("'" + input + "': " + e.what());
    }
    if (plan.placed) {
        if (!Bisphere::Blender::supportsLayoutFrame(Bisphere::ENGINE_CPU, frame.width,
                                                    frame.height))
            throw ImageError("'" + input + "' is " + std::to_string(frame.width) + "x" +
                             std::to_string(frame.height) +
                             ": the CPU engine takes frames of 64 to 8192 pixels a side");
        return frame;
    }
    const int height =
        nearestEngineHeight(stitcher.engineFor(frame.width, frame.height).engine, frame.height);
    if (height == frame.height) return frame;
    note("'" + input + "': scaling " + std::to_string(frame.width) + "x" +
         std::to_string(frame.height) + " to " + std::to_string(2 * height) + "x" +
         std::to_string(height));
    return scaleImage(frame, 2 * height, height);
}

// --auto-calibrate: the lens model fitted to this photo (as the stitcher reads
// it, upright, before any scaling) replaces the tables; the stitcher and the
// preparation of the frames start again from them.
void calibrateOn(const StitchOptions& o, const Job& job, std::vector<Image> frames, Tables& tables,
                 Stitching& stitching, std::optional<FramePreparer>& preparer, const Note& note) {
    for (Image& frame : frames) {
        if (o.flip) frame = flippedRows(frame);
        // The lenses where the stitcher sees them.
        if (o.swapLenses && frame.width == 2 * frame.height) swapHalves(frame);
    }
    const CalibrationResult fit = calibrateFrames(frames, {}, "'" + job.input + "': ");
    note("'" + job.input + "': calibrated: " + calibrationSummary(fit));
    // A 2:1 frame's lenses come back in its halves, as the stitcher takes
    // them by default; other frames keep the layout found.
    tables =
        stitch::tablesFromModel(LensModel(LensId::A, fit.lensA), LensModel(LensId::B, fit.lensB));
    tables.a.source = tables.b.source = "calibration";
    if (!fit.layout.isHalves()) tables.layout = fit.layout;
    stitching.reset();
    preparer.reset();
}

// --lens auto: the frames of a video its lenses are measured and fitted on.
constexpr int kVideoLensFrames = 3;

bool autoLens(const StitchOptions& o) {
    return o.lensChoice == "auto" && !o.lensGiven && !o.autoCalibrate;
}

// Puts fit `index` (-1: the options' own tables) in use.
void useLens(int index, Tables& tables, Stitching& stitching,
             std::optional<FramePreparer>& preparer) {
    if (stitching.fitInUse == index) return;
    tables = index < 0 ? *stitching.defaults : stitching.fits[index].tables;
    stitching.fitInUse = index;
    stitching.reset();
    preparer.reset();
}

// The line that says what --lens auto chose for `what`, when there is one to
// say; `notFittedHint` follows it when no fit did better.
void noteLens(const Job& job, const stitch::LensFits& fits, const stitch::LensChoice& choice,
              const std::string& what, const std::string& notFittedHint, const Note& note) {
    std::string line = fits.describe(choice, what);
    if (line.empty()) return;
    if (choice.outcome == stitch::LensChoice::Outcome::Fitted)
        line += "; --lens ideal keeps the default model";
    else if (choice.outcome == stitch::LensChoice::Outcome::NotFitted)
        line += notFittedHint;
    note("'" + job.input + "': " + line);
}

// --lens auto: the lenses the photo is stitched with (stitch/LensFits.h),
// and a line when they are not the default model's or it misaligns the
// seams.
void chooseLens(const StitchOptions& o, const Job& job, const Photo& photo, Tables& tables,
                Stitching& stitching, std::optional<FramePreparer>& preparer, const Note& note) {
    if (!stitching.defaults) stitching.defaults = tables;
    // Lens tables of a profile with a layout, or the layout given, are the
    // user's: only the lens model's defaults are fitted.
    if (stitching.defaults->layout || !o.layout.empty()) return;
    const Image& frame = photo.frame;
    // The camera's fit from an earlier run, tried first.
    const std::string camera = cameraIdentity(photo.metadata);
    const std::string cacheFile =
        camera.empty() ? std::string() : lensCacheFile(camera, frame.width, frame.height);
    auto& read = stitching.cacheFilesRead;
    if (!cacheFile.empty() && !o.recalibrate &&
        std::find(read.begin(), read.end(), cacheFile) == read.end()) {
        read.push_back(cacheFile);
        if (const std::optional<CameraProfile> kept =
                loadLensFit(cacheFile, frame.width, frame.height))
            stitching.fits.adopt(stitch::LensFits::fitOf(
                *kept->layout, kept->lensA, kept->lensB,
                "this camera (" + camera + ") in an earlier run, kept in '" + cacheFile + "'"));
    }
    const stitch::LensChoice choice =
        stitching.fits.choose(o.flip ? flippedRows(frame) : frame, job.input, o.swapLenses);
    useLens(choice.fit, tables, stitching, preparer);
    if (choice.outcome == stitch::LensChoice::Outcome::Fitted && !cacheFile.empty()) {
        const stitch::LensFits::Fit& fit = stitching.fits[choice.fit];
        try {
            storeLensFit(cacheFile, CameraProfile{fit.a, fit.b, std::nullopt, fit.layout});
        } catch (const std::exception& e) {
            if (!stitching.cacheRefused)
                note("'" + job.input + "': the fit is not kept for the next run: " + e.what());
            stitching.cacheRefused = true;
        }
    }
    noteLens(job, stitching.fits, choice, "the photo",
             "; try 'bisphere calibrate' on several photos of the camera", note);
}

// The same for a video, on frames spread over it: every part of a clip
// stitched apart makes the same choice from the same frames.
// A part says nothing: every part of the clip would say the same.
void chooseVideoLens(const StitchOptions& o, const Job& job, Tables& tables, Stitching& stitching,
                     const Note& note, bool part) {
    std::optional<FramePreparer> none;
    if (!autoLens(o) || stitching.clipLensGiven) return;
    if (!stitching.defaults) stitching.defaults = tables;
    if (stitching.defaults->layout || !o.layout.empty())
        return useLens(-1, tables, stitching, none);
    std::vector<Image> frames = video::videoFramesForCalibration(job.input, kVideoLensFrames);
    if (o.flip)
        for (Image& frame : frames) frame = flippedRows(frame);
    const stitch::LensChoice choice = stitching.fits.choose(frames, job.input, o.swapLenses);
    useLens(choice.fit, tables, stitching, none);
    if (!part) noteLens(job, stitching.fits, choice, "frames of the clip", "", note);
}

// Stitches the lead-in of a part (PartTask) into a panorama no one sees.
void stitchLeadIn(const Job& job, const Tables& tables, const PartTask& part, Stitching& stitching,
                  std::shared_ptr<const MotionPlan> plan) {
    prepare::PrepareSettings settings =
        stitching.session(tables).preparation(prepare::FrameSeries::Video);
    settings.firstFrame = part.leadFirstFrame;
    settings.clipEstimates = part.estimates;
    FramePreparer preparer(settings);
    video::ClipCut cut;
    cut.fromTick = part.leadFromTick;
    cut.toTick = part.part.fromTick;
    video::FrameReader frames(job.input, cut);
    std::vector<std::uint8_t> panorama;
    while (frames.next()) {
        const int w = frames.width(), h = frames.height();
        const double time = frames.seconds();
        prepare::Prepared prepared =
            preparer.prepare({frames.rgb(), w, h, frames.index(), time, std::nullopt});
        if (plan) prepared.orientation = plan->at(time + frames.reader().shiftSeconds());
        const PanoramaPlan size = stitching.stitcher(tables).plan(w, h);
        panorama.resize(std::size_t(size.width) * size.height * 3);
        stitching.stitch(frames.rgb(), w, h, prepared, panorama.data());
    }
}

}  // namespace

// The tables of --afn-a and --afn-b, else of the lens options (a camera
// profile's with its fall-off and layout).
Tables tablesFor(const StitchOptions& o) {
    if (!o.afnA.empty()) return stitch::tablesFromFiles(o.afnA, o.afnB);
    return o.lens.tables();
}

// The session of these options on these tables: the engine of --engine, the
// seam, blend, orientation and panorama size, the lenses where --layout, the
// camera profile or --auto-calibrate put them, --swap-lenses, the colour
// matching and fall-off correction (unless --no-color-match; the fall-off of
// --falloff, or the profile's, or estimated), and each photo's pose with
// --level.
stitch::SessionSettings sessionSettings(const StitchOptions& o, const Tables& tables) {
    stitch::SessionSettings s;
    s.tables = tables;
    s.engine = stitch::parseEngineChoice(o.engine);
    s.stitch = o.settings;
    s.stitch.seam = stitch::parseSeamChoice(o.seam);
    s.stitch.panoramaWidth = o.width > 0 ? o.width : std::atoi(o.size.c_str());
    s.stitch.words = cliWords();
    s.flip = o.flip;
    s.swapLenses = o.swapLenses;
    LayoutKind kind{};
    if (!o.layout.empty() && parseLayoutKind(o.layout, kind)) s.layoutKind = kind;
    s.colorMatch = !o.noColorMatch;
    s.falloff = o.falloff;
    s.level = o.level;
    return s;
}

// A picture levelled by its lines and found tilted by more than kSecondLook
// degrees is looked at again upright, and turned again where the second
// look finds it more than kLevelEnough degrees off.
constexpr double kSecondLook = 3.0, kLevelEnough = 0.1;

// --level for a photo without a pose in its metadata: the world's up found in
// the stitched panorama's vertical lines, and the panorama stitched again
// turned upright (its heading kept as near as the turn allows).
void levelByPicture(const Job& job, const Image& frame, Stitching& stitching,
                    prepare::Prepared& prepared, Image& panorama, const Note& note) {
    const std::optional<motion::PictureUp> up = motion::upFromPicture(panorama);
    if (!up) {
        note("'" + job.input +
             "': no camera pose in its metadata, and too few vertical lines in the picture "
             "to tell which way is up; not levelled");
        return;
    }
    const prepare::Orientation& was = prepared.orientation;
    motion::Quat turn =
        motion::levelling(up->up) * motion::fromYawPitchRoll({was.yaw, was.pitch, was.roll});
    motion::YawPitchRoll turned = motion::yawPitchRoll(turn);
    const double tilt = degrees(std::acos(std::clamp(up->up.y, -1.0, 1.0)));
    prepared.orientation = {turned.yaw, turned.pitch, turned.roll};
    stitching.stitch(frame.rgb.data(), frame.width, frame.height, prepared, panorama.rgb.data());
    // The lines of a much tilted picture are looked at where the
    // equirectangular picture stretches them most; upright, they are seen
    // better, and a second look takes off what the first left.
    if (tilt > kSecondLook)
        if (const std::optional<motion::PictureUp> again = motion::upFromPicture(panorama)) {
            const double left = degrees(std::acos(std::clamp(again->up.y, -1.0, 1.0)));
            if (left > kLevelEnough) {
                turn = motion::levelling(again->up) * turn;
                turned = motion::yawPitchRoll(turn);
                prepared.orientation = {turned.yaw, turned.pitch, turned.roll};
                stitching.stitch(frame.rgb.data(), frame.width, frame.height, prepared,
                                 panorama.rgb.data());
            }
        }
    char text[200];
    std::snprintf(text, sizeof text,
                  "': no camera pose in its metadata; levelled by the picture's vertical lines "
                  "(tilted %.1f degrees: now pitch %.1f, roll %.1f)",
                  tilt, turned.pitch, turned.roll);
    note("'" + job.input + text);
}

// `preparer`: the photos' preparation, made for the first photo. `piped`:
// the photo read from standard input, for the input "-".
void stitchOne(const StitchOptions& o, const Job& job, Tables& tables, Stitching& stitching,
               std::optional<FramePreparer>& preparer, const std::vector<std::uint8_t>& piped,
               const Note& note) {
    const bool toStdout = job.output == kStandardStream;
    if (!toStdout) refuseExisting(job.output, o.force);
    const bool fromStdin = job.input == kStandardStream;
    Photo photo = fromStdin ? readPhoto(kStandardInputName, piped, o.level, note)
                            : readPhoto(job.input, readFile(job.input), o.level, note);
    if (o.autoCalibrate) calibrateOn(o, job, {photo.frame}, tables, stitching, preparer, note);
    if (autoLens(o)) chooseLens(o, job, photo, tables, stitching, preparer, note);
    Stitcher& stitcher = stitching.stitcher(tables);
    stitcher.startSeries(false);
    Image frame = supportedFrame(std::move(photo.frame), job.input, stitcher, note);
    if (!preparer)
        preparer.emplace(stitching.session(tables).preparation(prepare::FrameSeries::Stills));
    prepare::Prepared prepared =
        preparer->prepare({frame.rgb.data(), frame.width, frame.height, 0, 0, photo.pose});
    if (prepared.gains.falloff > 0) {
        char text[200];
        std::snprintf(
            text, sizeof text,
            "': the lenses' light fall-off undone (k %.3f: %.0f %% of the light left "
            "at 90 degrees%s)",
            prepared.gains.falloff, 100 * falloffTransmission(prepared.gains.falloff, 90.0),
            prepared.gains.falloffFromPicture ? ", measured on the lenses' own pictures" : "");
        note("'" + job.input + text);
    }
    const PanoramaPlan plan = stitcher.plan(frame.width, frame.height);
    Image panorama(plan.width, plan.height);
    stitching.stitch(frame.rgb.data(), frame.width, frame.height, prepared, panorama.rgb.data());
    if (o.level && !photo.pose) levelByPicture(job, frame, stitching, prepared, panorama, note);
    photo.metadata.xmp =
        panoramaXmp(panorama.width, panorama.height, panoramaPose(o, photo.recorded));
    const std::string size =
        " (" + std::to_string(panorama.width) + "x" + std::to_string(panorama.height) + ")";
    if (toStdout) {
        const ImageFormat format = o.format == "png" ? ImageFormat::Png : ImageFormat::Jpeg;
        writeStandardOutput(encodePicture(format, panorama, true, o.quality, photo.metadata));
        note("panorama: standard output" + size);
        return;
    }
    writePicture(job.output, panorama, true, o.force, o.quality, photo.metadata);
    note("panorama: " + absolute(job.output) + size);
}

// What the first pass of --stabilize needs to stitch frames as the run will.
MotionInput motionInput(const StitchOptions& o, const Job& job, const Tables& tables,
                        Stitching& stitching) {
    return {job.input,
            tables.a,
            tables.b,
            o.flip,
            o.swapLenses,
            {o.settings.yaw, o.settings.pitch, o.settings.roll},
            o.force,
            stitching.session(tables).layoutChoice(),
            video::clipCut(o.video, cliWords())};
}

// The tables a video is stitched with: --auto-calibrate's fit to frames
// spread over it, or those of the options.
ClipLensChoice chooseClipLens(const StitchOptions& o, const Job& job, Tables& tables,
                              Stitching& stitching, const Note& note) {
    if (!autoLens(o)) return {};
    chooseVideoLens(o, job, tables, stitching, note, false);
    return {true, stitching.fitInUse};
}

void useClipLens(Tables& tables, Stitching& stitching,
                 const std::optional<stitch::LensFits::Fit>& fit) {
    std::optional<FramePreparer> none;
    if (!stitching.defaults) stitching.defaults = tables;
    if (fit) {
        stitching.fits.adopt(*fit);
        useLens(stitching.fits.size() - 1, tables, stitching, none);
    } else {
        useLens(-1, tables, stitching, none);
    }
    stitching.clipLensGiven = true;
}

void calibrateVideo(const StitchOptions& o, const Job& job, Tables& tables, Stitching& stitching,
                    const Note& note) {
    if (!o.autoCalibrate) return;
    std::optional<FramePreparer> none;
    calibrateOn(o, job, video::videoFramesForCalibration(job.input, video::kCalibrationFrames),
                tables, stitching, none, note);
}

// The frames of a video take the photos' preparation, as one series: the
// lenses' gains followed smoothly from frame to frame. Returns 0, or 128 + a
// signal's number when a signal stopped the run. With `part`, only that part
// of the clip, its gains and orientations given for the whole clip.
int stitchVideoJob(const StitchOptions& o, const Job& job, Tables& tables, Stitching& stitching,
                   const Note& note, const video::ClipEvents& events, PartTask* part) {
    refuseExisting(job.output, o.force || part);
    chooseVideoLens(o, job, tables, stitching, note, part != nullptr);
    calibrateVideo(o, job, tables, stitching, note);
    Stitcher& stitcher = stitching.stitcher(tables);
    stitcher.startSeries(true);
    if (o.level && !part)
        note("'" + job.input +
             "': --level reads a photo's pose; the video is not "
             "levelled (--pitch and --roll level it)");
    prepare::PrepareSettings settings =
        stitching.session(tables).preparation(prepare::FrameSeries::Video);
    if (part) {
        settings.firstFrame = part->firstFrame;
        settings.clipEstimates = part->estimates;
    }
    FramePreparer preparer(settings);
    // --stabilize, --horizon-lock: each frame's orientation from the steadied
    // path, the user's turn composed in.
    std::shared_ptr<const MotionPlan> plan;
    if (part)
        plan = part->motion;
    else if (o.motion.wanted())
        plan = planMotion(o.motion, motionInput(o, job, tables, stitching), note);
    if (part && part->leadFromTick && o.seam != "blend")
        stitchLeadIn(job, tables, *part, stitching, plan);
    video::StitchStages stages;
    stages.prepare = [&preparer, plan](const video::VideoFrame& f) -> std::any {
        prepare::Prepared prepared =
            preparer.prepare({f.rgb, f.width, f.height, f.index, f.seconds, std::nullopt});
        if (plan) prepared.orientation = plan->at(f.fileSeconds);
        return prepared;
    };
    stages.stitch = [&stitching](const video::VideoFrame& f, const std::any& prepared,
                                 std::uint8_t* panorama) {
        stitching.stitch(f.rgb, f.width, f.height,
                         std::any_cast<const prepare::Prepared&>(prepared), panorama);
    };
    video::VideoJob video;
    video.input = job.input;
    video.output = job.output;
    video.force = o.force;
    video.quality = o.quality;
    video.options = o.video;
    video.events = events;
    video.words = cliWords();
    if (part) {
        video.force = true;
        video.part = part->part;
        video.written = &part->written;
    }
    return video::stitchVideo(video, stitcher, stages);
}

}  // namespace bisphere::jobs
