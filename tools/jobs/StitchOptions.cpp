/*
 * Registers the stitch command's options on a CLI11 app and checks the values and combinations
 * given. addStitchOptions binds every option to the fields of one StitchOptions held by a shared
 * pointer, so that parsing writes straight into it. addVideoOptions adds the video group's
 * options. Validators built from OptionChecks.h and panoramaSizeProblem turn bad values into
 * messages in words. After parsing, refuseUnreadOptions checks the given options against the run's
 * jobs. parseStitchArguments runs the whole parse for a cluster's worker, turns every parse error
 * into UsageError and then refuses the options a cluster run does not take.
 */
#include "jobs/StitchOptions.h"

#include <cstdio>
#include <cstdlib>

#include "jobs/OptionChecks.h"
#include "lens/Falloff.h"

namespace bisphere::jobs {

namespace {

// All of these land in the "Video inputs" group of the help. Besides the value checks, the options
// exclude one another: --bitrate with --crf, and --at with each of --start, --duration and
// --frames.
void addVideoOptions(CLI::App& command, video::VideoOptions& o) {
    const std::string group = "Video inputs";
    // Builds a validator that runs video::parseTime only to check the text and drops the parsed
    // value. The exception's message becomes CLI11's error, and an empty string means the text is
    // accepted. `option` names the flag in that message.
    auto time = [](const char* option) {
        return CLI::Validator(
            [option](std::string& text) {
                try {
                    video::parseTime(text, option);
                    return std::string();
                } catch (const std::exception& e) {
                    return std::string(e.what());
                }
            },
            "TIME");
    };
    command
        .add_option("--codec", o.codec,
                    "video codec of the output: h264 (libx264) or hevc (libx265)")
        ->check(CLI::IsMember({"h264", "hevc"}))
        ->capture_default_str()
        ->group(group);
    // Kept so that --bitrate can exclude it. There is no captured default, so the help shows the
    // encoder's own default from the help text.
    auto* crf = command
                    .add_option("--crf", o.crf,
                                "constant quality, 0 to 51, lower is better (default: the "
                                "encoder's, 23 for h264 and 28 for hevc)")
                    ->check(numberFrom(0.0, 51.0))
                    ->group(group);
    // The names run up to a null pointer, then are copied into a vector because CLI::IsMember
    // takes a container.
    std::vector<std::string> presets;
    for (const char* const* p = video::presetNames(); *p; ++p) presets.emplace_back(*p);
    command.add_option("--preset", o.preset, "encoder preset, from ultrafast to placebo")
        ->check(CLI::IsMember(presets))
        ->capture_default_str()
        ->group(group);
    // Another check-only validator: parseBitrate's exception text is the message, and a form such
    // as 8M or 2500k passes.
    command
        .add_option("--bitrate", o.bitrate,
                    "average bit rate instead of constant quality, in FFmpeg's form (8M, 2500k)")
        ->check(CLI::Validator(
            [](std::string& text) {
                try {
                    video::parseBitrate(text, "--bitrate");
                    return std::string();
                } catch (const std::exception& e) {
                    return std::string(e.what());
                }
            },
            "RATE"))
        ->excludes(crf)
        ->group(group);
    // The pointers of --start, --duration and --frames are kept for the exclusions of --at below.
    auto* start =
        command.add_option("--start", o.start, "begin at this time (seconds or [HH:]MM:SS[.m])")
            ->check(time("--start"))
            ->group(group);
    auto* duration = command.add_option("--duration", o.duration, "take this long from the start")
                         ->check(time("--duration"))
                         ->group(group);
    auto* frames = command.add_option("--frames", o.frames, "take at most this many frames")
                       ->check(wholeNumberFrom(1))
                       ->group(group);
    command
        .add_option("--at", o.at,
                    "with a .jpg or .png output: the panorama of the frame shown at this time "
                    "(default: the first frame)")
        ->check(time("--at"))
        ->excludes(start)
        ->excludes(duration)
        ->excludes(frames)
        ->group(group);
    // A flag, so it takes no value and only sets keepPartial.
    command
        .add_flag("--keep-partial", o.keepPartial,
                  "when interrupted (Ctrl-C, SIGTERM), or when the video ends short of its stated "
                  "length or has too many damaged frames, keep a playable file of the frames done")
        ->group(group);
}

// Adapts panoramaSizeProblem to CLI11, where an empty returned string means the size passed.
CLI::Validator panoramaSizeCheck() {
    return CLI::Validator([](std::string& text) { return panoramaSizeProblem(text); }, "WxH");
}

// Options a run over a cluster takes from the tool as they are, but not
// these: the cluster names the outputs and resumes on its own, and takes whole
// clips.
void refuseOutsideCluster(const CLI::App& command) {
    // count() reports how many times an option appeared on this command line. Any of these
    // outputs, ranges, resume flags or partial-file options stops the cluster run with a
    // UsageError.
    for (const char* option : {"--output", "--at", "--start", "--duration", "--frames",
                               "--keep-partial", "--skip-existing"})
        if (command.count(option) > 0)
            throw UsageError(std::string(option) + " is not taken by a cluster run");
}

}  // namespace

// Options that only a video output reads, and --at, that only a video input
// reads: given where no panorama of the run reads them, they would be dropped
// without a word, so they are refused.
void refuseUnreadOptions(const CLI::App& command, const std::vector<Job>& jobs) {
    // A run is a video-in run when any of its jobs reads a video.
    const bool videoIn =
        std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.video; });
    // It is a video-out run only when some video job also writes a video file. Example: one video
    // input with a .jpg output (through --at) gives videoIn true and videoOut false, so --crf is
    // refused with "writes pictures only".
    const bool videoOut = std::any_of(jobs.begin(), jobs.end(), [](const Job& j) {
        return j.video && video::isVideoOutput(j.output);
    });
    if (!videoOut)
        for (const char* name :
             {"--codec", "--crf", "--preset", "--bitrate", "--start", "--duration", "--frames",
              "--keep-partial", "--stabilize", "--horizon-lock", "--smooth", "--motion",
              "--motion-lag", "--motion-log"})
            if (command.count(name) > 0)
                throw UsageError(std::string(name) +
                                 " is for a video output (.mp4, .mov, .mkv), and this run " +
                                 (videoIn ? "writes pictures only (--at picks the frame)"
                                          : "writes photo panoramas only"));
    // --at is refused only when no job reads a video. A batch that mixes photos with one video
    // keeps it.
    if (!videoIn && command.count("--at") > 0)
        throw UsageError("--at picks a frame of a video input, and this run has photos only");
    // How the path is steadied means nothing without steadying.
    if (command.count("--stabilize") == 0 && command.count("--horizon-lock") == 0)
        for (const char* name : {"--smooth", "--motion", "--motion-lag", "--motion-log"})
            if (command.count(name) > 0)
                throw UsageError(std::string(name) +
                                 " says how a video is steadied: give --stabilize or "
                                 "--horizon-lock with it");
}

// Why a --size text is not a panorama size the CPU engine makes; empty when
// it is one.
std::string panoramaSizeProblem(const std::string& text) {
    // The trailing %c makes sscanf return 3 when anything follows the height, so only a return of
    // exactly 2 is a bare WxH. Example: "1920x960" gives 2; "1920x960p" and "1920x960 " give 3,
    // since %c does not skip spaces; "1920x" gives 1.
    int w = 0, h = 0;
    char end = 0;
    if (std::sscanf(text.c_str(), "%dx%d%c", &w, &h, &end) != 2)
        return "'" + text + "' is not a size WxH (for example 1920x960)";
    // The range and the 2:1 rule are decided by stitch::cpuEngineSize; the message states the rule
    // the user must meet.
    if (!stitch::cpuEngineSize(w, h))
        return std::to_string(w) + "x" + std::to_string(h) +
               " is not a panorama size: twice as wide as high with an even height, from "
               "64x32 to 8192x4096";
    return "";
}

// The stitch command and its options on `app`.
std::pair<CLI::App*, std::shared_ptr<StitchOptions>> addStitchOptions(CLI::App& app) {
    // The options sit on the heap and are shared with the caller. CLI11 writes into their fields
    // during a later parse, so they must outlive this function.
    auto options = std::make_shared<StitchOptions>();
    StitchOptions& so = *options;
    CLI::App* command = app.add_subcommand(
        "stitch",
        "Stitch dual-fisheye photos (JPEG or PNG, 2:1) into panoramas of the same size, and "
        "dual-fisheye videos into 360-degree videos with spherical metadata. Panoramas carry the "
        "photo's EXIF (less orientation, pixel dimensions and thumbnail) and ICC profile, and "
        "photo-sphere (GPano) XMP. Inputs whose panoramas would share a file, or replace an "
        "input, are refused before any work.");
    command
        ->add_option("inputs", so.inputs,
                     "dual-fisheye photos or videos, or folders of them (taken in name order, "
                     "without hidden files and NAME-pano panoramas)")
        ->required()
        ->check(nonEmptyPath());
    auto* output = command
                       ->add_option("-o,--output", so.output,
                                    "panorama file, .jpg or .png; for a video .mp4, .mov or .mkv "
                                    "(or .jpg/.png with --at). One input only; default: "
                                    "NAME-pano.jpg (NAME-pano.mp4 for a video) beside the input")
                       ->check(nonEmptyPath());
    auto* outDir = command
                       ->add_option("--out-dir", so.outDir,
                                    "folder for the panoramas, named NAME-pano.jpg or .png "
                                    "(created when missing)")
                       ->check(nonEmptyPath());
    // --output names one file and --out-dir a folder of named panoramas, so they cannot both be
    // given.
    output->excludes(outDir);
    command->add_option("--format", so.format, "type of the panoramas named after their inputs")
        ->check(CLI::IsMember({"jpg", "png"}))
        ->capture_default_str();
    auto* afnA =
        command->add_option("--afn-a", so.afnA, "lens A's table file")->check(nonEmptyPath());
    auto* afnB =
        command->add_option("--afn-b", so.afnB, "lens B's table file")->check(nonEmptyPath());
    // These two needs() calls go in both directions, so either table file given alone is refused.
    afnA->needs(afnB);
    afnB->needs(afnA);
    command->add_flag("--swap-lenses", so.swapLenses,
                      "the front lens (A, the middle of the panorama) is in the frame's left "
                      "half: swap the halves before stitching");
    command->add_flag(
        "--flip", so.flip,
        "frames stored bottom row first: the stitcher reads them bottom row first and writes "
        "the panorama bottom row first too. A camera held upside down needs --rotate-a 0,0,180 "
        "--rotate-b 0,0,180 instead");
    command
        ->add_option("--engine", so.engine,
                     "auto: the GL engine when OpenGL runs on a hardware device and the frame is "
                     "1920x960 or 1280x640, else the CPU engine; gl: always OpenGL (other sizes "
                     "are scaled to the nearer of those two); cpu: never OpenGL (any 2:1 size "
                     "from 64x32 to 8192x4096). 'bisphere info' says what auto picks here")
        ->check(CLI::IsMember({"auto", "gl", "cpu"}))
        ->capture_default_str();
    const char* picture = "Picture";
    command
        ->add_flag("--no-color-match", so.noColorMatch,
                   "leave each lens's exposure and colour as it is (by default both lenses are "
                   "matched where they see the same scene, at the seam)")
        ->group(picture);
    command
        ->add_option("--falloff", so.falloff,
                     "the lenses' light fall-off towards the rim: k of 1 - k (angle/90 degrees)^4 "
                     "in linear light, 0 for none (by default the camera profile's, or "
                     "estimated on each photo, and followed over a video, where the lenses agree "
                     "closely at the seam)")
        ->check(CLI::Range(0.0, kMaxFalloff))
        ->group(picture);
    command
        ->add_option("--seam", so.seam,
                     "how the lenses are joined: flow (near things, which the two lenses see "
                     "from a few centimetres apart, are moved into line before the blend; CPU "
                     "engine), blend (a plain blend, as every engine does) or auto (default: "
                     "flow on the CPU engine, blend on the GL engine)")
        ->check(CLI::IsMember({"auto", "flow", "blend"}))
        ->group(picture);
    // The bounds come from stitch::kBlendBounds, so the stitcher's own limits and this check
    // cannot disagree.
    command
        ->add_option("--blend", so.settings.blendDegrees,
                     "width of the seam blend in degrees (CPU engine; default 1.8). Keep it "
                     "within the lenses' overlap (about 10 degrees for 190-degree lenses)")
        ->check(numberFrom(stitch::kBlendBounds.low, stitch::kBlendBounds.high))
        ->group(picture);
    // --yaw is not excluded by --level, so both may be given; in StitchJobs, any non-zero yaw also
    // drops the recorded pitch and roll from the panorama's XMP.
    command
        ->add_option("--yaw", so.settings.yaw,
                     "the camera's front was turned this many degrees to the right: what it saw "
                     "that far to its left comes to the panorama's centre")
        ->check(numberFrom(stitch::kAngleBounds.low, stitch::kAngleBounds.high))
        ->group(picture);
    auto* pitch = command
                      ->add_option("--pitch", so.settings.pitch,
                                   "the camera's front was tilted this many degrees up: the "
                                   "panorama is levelled")
                      ->check(numberFrom(stitch::kAngleBounds.low, stitch::kAngleBounds.high))
                      ->group(picture);
    auto* roll = command
                     ->add_option("--roll", so.settings.roll,
                                  "the camera was turned this many degrees clockwise, seen from "
                                  "behind: the panorama is levelled (180: a camera held upside "
                                  "down)")
                     ->check(numberFrom(stitch::kAngleBounds.low, stitch::kAngleBounds.high))
                     ->group(picture);
    // --level finds the pitch and roll itself, so an explicit --pitch or --roll is refused with
    // it.
    command
        ->add_flag("--level", so.level,
                   "level each photo with the camera pose in its metadata (GPano "
                   "PosePitchDegrees and PoseRollDegrees in XMP), or else by the vertical "
                   "lines in its picture")
        ->excludes(pitch)
        ->excludes(roll)
        ->group(picture);
    // Kept so that --skip-existing can exclude it: one replaces existing outputs and the other
    // leaves them.
    auto* force = command->add_flag("--force", so.force, kForceHelp);
    command
        ->add_flag("--skip-existing", so.skipExisting,
                   "leave a panorama that already exists as it is and go on with the next "
                   "input (for re-running a batch); not counted as a failure")
        ->excludes(force);
    command->add_flag("--recursive", so.recursive,
                      "a folder input: take the photos and videos of its sub-folders too");
    // 1 to 100 as a whole number. The default is captured from the field so the help shows it.
    command->add_option("--quality", so.quality, "JPEG quality")
        ->check(wholeNumberFrom(1, 100))
        ->capture_default_str();
    command
        ->add_option("--layout", so.layout,
                     "where the lenses lie in frames that are not 2:1 with a lens in each half: "
                     "side-by-side (lens B left, lens A right, e.g. two circles between black bars "
                     "in a 16:9 frame) or stacked (lens B above, lens A below); each circle fills "
                     "the height (or width) of its half. --camera or --auto-calibrate measure it "
                     "instead")
        ->check(CLI::IsMember({"side-by-side", "stacked"}));
    // The text is kept as given. sessionSettings reads the width from it with atoi when --width is
    // not set, so only a checked WxH may reach that point.
    auto* size = command
                     ->add_option("--size", so.size,
                                  "the panorama's size, WxH, twice as wide as high (64x32 to "
                                  "8192x4096, an even height), for photos and videos; by default "
                                  "a 2:1 frame's own size, or the size that keeps the lenses' "
                                  "resolution (CPU engine)")
                     ->check(panoramaSizeCheck());
    command
        ->add_option("--width", so.width,
                     "the panorama's width, its height half of it (a multiple of 4 from 64 to "
                     "8192)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // A whole number in digits first: a longer one is no width.
                if (text.empty() || text.size() > 5 ||
                    text.find_first_not_of("0123456789") != std::string::npos)
                    return "'" + text +
                           "' is not a panorama width: a multiple of 4 from 64 to 8192";
                const int width = std::stoi(text);
                // A multiple of 4 keeps the height even. Example: 1920 gives 1920x960 and passes,
                // while 1922 would give the odd height 961 and is refused here before
                // cpuEngineSize is asked.
                if (width % 4 != 0 || !stitch::cpuEngineSize(width, width / 2))
                    return text + " is not a panorama width: a multiple of 4 from 64 to 8192";
                return "";
            },
            "W"))
        ->excludes(size);
    addQuietFlag(*command, so.quiet);
    addVideoOptions(*command, so.video);
    addMotionOptions(*command, so.motion);
    // Calibration replaces the tables, so it excludes the table files.
    auto* autoCalibrate = command->add_flag(
        "--auto-calibrate", so.autoCalibrate,
        "fit the lens model to each photo, or to frames spread over each video, before "
        "stitching it (as 'bisphere calibrate' does), instead of tables or lens options");
    autoCalibrate->excludes(afnA);
    autoCalibrate->excludes(afnB);
    auto* lensChoice =
        command
            ->add_option("--lens", so.lensChoice,
                         "auto: a photo or video stitched without lens settings whose seams "
                         "the default lens model misaligns (by more than 0.5 degrees) gets the "
                         "lens model fitted to it (a video's to 3 frames spread over it), and "
                         "the tool says so; ideal: the default lens model")
            ->check(CLI::IsMember({"auto", "ideal"}))
            ->capture_default_str();
    // --lens always holds a value, "auto" by default. The exclusion applies only when --lens is
    // given on the command line, so the default alone does not clash with --auto-calibrate.
    lensChoice->excludes(autoCalibrate);
    // Only --lens auto reads the cache, so calibrating the photo itself leaves nothing to
    // recalibrate.
    command
        ->add_flag("--recalibrate", so.recalibrate,
                   "--lens auto: fit the lenses anew instead of starting from the fit kept for "
                   "the camera (by its EXIF make, model and serial) in the cache folder, and keep "
                   "the new one")
        ->excludes(autoCalibrate);
    // Any lens setting: the photo is stitched with it as given.
    const auto given = [&so](const std::string&) { so.lensGiven = true; };
    // each() runs the callback for every parsed value of the option. The lensGiven it sets makes
    // autoLens in StitchJobs false, so a photo with explicit lens settings gets no automatic fit.
    afnA->each(given);
    afnB->each(given);
    // addTo registers the lens model's options and returns them. Each one excludes the table files
    // and --auto-calibrate, and also marks the lenses as given.
    for (CLI::Option* lensOption :
         so.lens.addTo(*command, "Lens model (used when no tables are given)")) {
        lensOption->excludes(afnA);
        lensOption->excludes(afnB);
        lensOption->excludes(autoCalibrate);
        lensOption->each(given);
    }
    // The command is returned so the caller can inspect it after parsing (count,
    // refuseUnreadOptions), together with the options it fills.
    return {command, options};
}

StitchOptions parseStitchArguments(const std::vector<std::string>& arguments) {
    // The app lives only for this call. Its name "bisphere" is the program name that CLI11
    // messages show.
    CLI::App app{"", "bisphere"};
    app.require_subcommand(1);
    auto [command, options] = addStitchOptions(app);
    // CLI11 treats the first word as the program name and needs the subcommand's name, so both are
    // put in front of the worker's arguments.
    std::vector<std::string> words{"bisphere", "stitch"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers point into the strings of `words`. `words` must not change until parse has
    // returned, and word.data() is writable since C++17.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    // Every CLI11 parse error, including a failed validator or exclusion, becomes a UsageError,
    // whose header gives it exit code 2.
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
    // This must come after parse, since only then do the counts reflect the given arguments.
    refuseOutsideCluster(*command);
    // A copy is returned; the app and the shared pointer that bound it go away here.
    return *options;
}

}  // namespace bisphere::jobs
