// bisphere stitch: dual-fisheye photos and videos to equirectangular panoramas.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CalibrationText.h"
#include "Commands.h"
#include "Common.h"
#include "LensOptions.h"
#include "Progress.h"
#include "SeamColor.h"
#include "Stitcher.h"
#include "VideoStitch.h"
#include "imageio/AtomicFile.h"
#include "imageio/ImageIO.h"
#include "imageio/PhotoMetadata.h"
#include "imageio/Scale.h"
#include "lens/AfnTable.h"

namespace bisphere::cli {

namespace {

struct StitchOptions {
    std::vector<std::string> inputs;
    std::string output, outDir, format = "jpg", afnA, afnB, engine = "auto";
    bool flip = false, force = false, swapLenses = false, quiet = false;
    bool noColorMatch = false, level = false, autoCalibrate = false;
    StitchSettings settings;
    int quality = 92;
    LensOptions lens;
    VideoOptions video;
};

// One photo or video and the panorama made of it.
struct Job {
    std::string input, output;
    bool video = false;
};

using Tables = std::pair<LensTable, LensTable>;

std::string outputFor(const StitchOptions& o, const std::string& input) {
    if (!o.output.empty()) return o.output;
    const std::string folder = o.outDir.empty() ? folderOf(input) : o.outDir;
    if (isVideoInput(input)) return videoOutputName(input, folder);
    return folder + "/" + stemOf(input) + "-pano." + o.format;
}

// The file a path names, for comparing paths however they are spelled: its
// device and inode where it exists, else its folder resolved, then its name
// (the two kinds never meet: only the second holds a '/'). An input is the
// file read, through any symbolic link; an output is what its rename replaces,
// a link itself rather than what it points to.
std::string fileKey(const std::string& path, bool followLink) {
    struct stat info {};
    if ((followLink ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) == 0)
        return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    return absolute(folderOf(path)) + "/" + path.substr(path.find_last_of('/') + 1);
}

bool isPictureName(const std::string& path) {
    try {
        formatForPath(path);
        return true;
    } catch (const ImageError&) {
        return false;
    }
}

// Every input with its panorama. Two panoramas on one file, or a panorama on
// one of the inputs, would lose a picture: refused before any work.
std::vector<Job> planJobs(const StitchOptions& o) {
    if (!o.output.empty() && o.inputs.size() > 1)
        throw UsageError("-o names one panorama; use --out-dir for several inputs");
    std::map<std::string, const std::string*> inputs, outputs;
    for (const std::string& input : o.inputs) inputs.emplace(fileKey(input, true), &input);
    std::vector<Job> jobs;
    for (const std::string& input : o.inputs) {
        Job job{input, outputFor(o, input), isVideoInput(input)};
        if (!job.video) {
            formatForPath(job.output);
        } else if (isVideoOutput(job.output)) {
            if (!o.video.at.empty())
                throw UsageError(
                    "--at takes one panorama out of a video: name a .jpg or .png "
                    "output");
        } else if (!isPictureName(job.output)) {
            throw UsageError("'" + job.output +
                             "': unknown output type for a video (use .mp4, .mov or .mkv, or "
                             ".jpg or .png for one panorama)");
        }
        if (job.video && o.autoCalibrate)
            throw UsageError(
                "--auto-calibrate fits photos; for a video, calibrate on a frame "
                "taken with --at and pass the profile with --camera");
        const std::string key = fileKey(job.output, false);
        if (const auto it = outputs.find(key); it != outputs.end())
            throw UsageError("'" + *it->second + "' and '" + input +
                             "' would both be stitched into '" + job.output +
                             "'; stitch them into separate folders");
        if (const auto it = inputs.find(key); it != inputs.end())
            throw UsageError(
                "the panorama of '" + input + "' would replace the input '" + *it->second + "'" +
                (job.output == *it->second ? "" : ": '" + job.output + "' is the same file"));
        outputs.emplace(key, &input);
        jobs.push_back(std::move(job));
    }
    return jobs;
}

LensTable readTable(const std::string& path, const char* lens) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = readFile(path, kAfnTableSize);
    } catch (const ImageError& e) {
        throw StitchError(std::string("lens ") + lens + "'s table: " + e.what());
    }
    if (bytes.size() != kAfnTableSize)
        throw StitchError(std::string("lens ") + lens + "'s table '" + path + "' is " +
                          std::to_string(bytes.size()) + " bytes, not " +
                          std::to_string(kAfnTableSize));
    return {std::move(bytes), path};
}

Tables tablesFor(const StitchOptions& o) {
    if (!o.afnA.empty()) return {readTable(o.afnA, "A"), readTable(o.afnB, "B")};
    const auto [a, b] = o.lens.models();
    return {LensTable{makeAfnTable(a), "lens model"}, LensTable{makeAfnTable(b), "lens model"}};
}

// Creates --out-dir and checks every panorama's folder and name.
void prepareOutputs(const StitchOptions& o, const std::vector<Job>& jobs) {
    if (!o.outDir.empty()) makeFolders(o.outDir);
    for (const Job& job : jobs) checkWritable(job.output);
}

struct Photo {
    Image frame;
    PictureMetadata metadata;
};

// The photo's pixels and the metadata that goes on into its panorama. Metadata
// that cannot be read is left behind with a notice; the photo is still used.
Photo readPhoto(const std::string& input, Progress& progress) {
    const std::vector<std::uint8_t> bytes = readFile(input);
    Photo photo{decodeFile(input, bytes), {}};
    try {
        photo.metadata = readPhotoMetadata(bytes.data(), bytes.size());
    } catch (const ImageError& e) {
        progress.message("'" + input + "': " + e.what() + "; the panorama goes without it");
    }
    return photo;
}

// The frame at a size its engine takes. The CPU engine takes every 2:1 size
// with an even height from 64x32 to 8192x4096: other frames are scaled to the
// nearest such size. The GL engine takes 1920x960 and 1280x640: other frames
// are scaled to the nearer of the two. Either way the tool says so.
Image supportedFrame(Image frame, const std::string& input, Stitcher& stitcher,
                     Progress& progress) {
    if (frame.width != 2 * frame.height)
        throw ImageError("'" + input + "' is " + std::to_string(frame.width) + "x" +
                         std::to_string(frame.height) + ", not a 2:1 dual-fisheye frame");
    int height = frame.height;
    if (stitcher.engineFor(frame.width, frame.height).engine == Bisphere::ENGINE_GL) {
        if (glEngineSize(frame.width, frame.height)) return frame;
        height = std::abs(frame.width - 1920) <= std::abs(frame.width - 1280) ? 960 : 640;
    } else {
        height = std::clamp(height - height % 2, 32, 4096);
        if (height == frame.height) return frame;
    }
    progress.message("'" + input + "': scaling " + std::to_string(frame.width) + "x" +
                     std::to_string(frame.height) + " to " + std::to_string(2 * height) + "x" +
                     std::to_string(height));
    return scaleImage(frame, 2 * height, height);
}

// For cameras that store the front lens (A) in the left half: the two square
// halves change places.
void swapHalves(std::uint8_t* rgb, int width, int height) {
    const std::size_t row = std::size_t(width) * 3, half = row / 2;
    for (int y = 0; y < height; ++y, rgb += row) std::swap_ranges(rgb, rgb + half, rgb + half);
}

// --auto-calibrate: the lens model fitted to this photo (as the stitcher reads
// it, upright, before any scaling) replaces the tables; the stitcher and the
// colour matching start again from them.
void calibrateOn(const StitchOptions& o, const Job& job, const Image& frame, Tables& tables,
                 std::optional<Stitcher>& stitcher, std::optional<SeamColorMatch>& colorMatch,
                 Progress& progress) {
    const CalibrationResult fit =
        calibrateFrames({o.flip ? flippedRows(frame) : frame}, {}, "'" + job.input + "': ");
    progress.message("'" + job.input + "': calibrated: " + calibrationSummary(fit));
    tables = {LensTable{makeAfnTable(LensModel(LensId::A, fit.lensA)), "calibration"},
              LensTable{makeAfnTable(LensModel(LensId::B, fit.lensB)), "calibration"}};
    stitcher.reset();
    colorMatch.reset();
}

// --level: the camera's pitch and roll from the photo's own pose, the yaw from
// the command line.
void levelWithPose(const StitchOptions& o, const Job& job, Stitcher& stitcher, Progress& progress) {
    const std::vector<std::uint8_t> bytes = readFile(job.input);
    const std::optional<CameraPose> pose = readPhotoPose(bytes.data(), bytes.size());
    if (!pose) {
        progress.message("'" + job.input + "': no camera pose in its metadata; not levelled");
        stitcher.setOrientation(o.settings.yaw, 0, 0);
        return;
    }
    stitcher.setOrientation(o.settings.yaw, pose->pitchDegrees, pose->rollDegrees);
}

void stitchOne(const StitchOptions& o, const Job& job, Tables& tables,
               std::optional<Stitcher>& stitcher, std::optional<SeamColorMatch>& colorMatch,
               Progress& progress) {
    refuseExisting(job.output, o.force);
    Photo photo = readPhoto(job.input, progress);
    if (o.autoCalibrate) calibrateOn(o, job, photo.frame, tables, stitcher, colorMatch, progress);
    if (!stitcher)
        stitcher.emplace(tables.first, tables.second, o.flip, parseEngineChoice(o.engine),
                         o.settings);
    Image frame = supportedFrame(std::move(photo.frame), job.input, *stitcher, progress);
    if (o.swapLenses) swapHalves(frame.rgb.data(), frame.width, frame.height);
    if (o.level) levelWithPose(o, job, *stitcher, progress);
    if (!o.noColorMatch) {
        if (!colorMatch) colorMatch.emplace(tables.first, tables.second);
        colorMatch->correct(frame);
    }
    const Image panorama = stitcher->stitch(frame);
    writePicture(job.output, panorama, true, o.force, o.quality, photo.metadata);
    progress.message("panorama: " + absolute(job.output) + " (" + std::to_string(panorama.width) +
                     "x" + std::to_string(panorama.height) + ")");
}

// Frames of a video pass through the photo's corrections on their way to the
// stitcher: halves swapped, lenses matched. The lenses' gains are estimated on
// every tenth frame and followed smoothly, so a change of light fades in
// instead of flickering.
constexpr int kGainInterval = 10;

FrameCorrection videoCorrection(const StitchOptions& o, SeamColorMatch* colorMatch) {
    if (!o.swapLenses && !colorMatch) return {};
    auto tracker = std::make_shared<std::unique_ptr<LensGainTracker>>();
    return [swap = o.swapLenses, colorMatch, tracker](const FrameView& frame) {
        if (swap) swapHalves(frame.rgb, frame.width, frame.height);
        if (!colorMatch) return;
        if (!*tracker) *tracker = colorMatch->tracker(frame.width, frame.height, kGainInterval);
        (*tracker)->correct(frame.rgb, frame.width, frame.height);
    };
}

// Returns 0, or 128 + a signal's number when a signal stopped the run.
int stitchVideoJob(const StitchOptions& o, const Job& job, const Tables& tables,
                   std::optional<Stitcher>& stitcher, std::optional<SeamColorMatch>& colorMatch,
                   Progress& progress) {
    refuseExisting(job.output, o.force);
    if (!stitcher)
        stitcher.emplace(tables.first, tables.second, o.flip, parseEngineChoice(o.engine),
                         o.settings);
    if (o.level)
        progress.message("'" + job.input +
                         "': --level reads a photo's pose; the video is not "
                         "levelled (--pitch and --roll level it)");
    stitcher->setOrientation(o.settings.yaw, o.settings.pitch, o.settings.roll);
    if (!o.noColorMatch && !colorMatch) colorMatch.emplace(tables.first, tables.second);
    VideoJob video{job.input, job.output, o.force, o.quality, o.video, {}, o.quiet};
    video.correction = videoCorrection(o, o.noColorMatch ? nullptr : &*colorMatch);
    return stitchVideo(video, *stitcher);
}

int runStitch(const StitchOptions& o) {
    const std::vector<Job> jobs = planJobs(o);
    Tables tables = o.autoCalibrate ? Tables{} : tablesFor(o);
    prepareOutputs(o, jobs);
    std::optional<Stitcher> stitcher;
    std::optional<SeamColorMatch> colorMatch;
    // A video draws its own progress line: no bar for the batch then.
    const bool videos = std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.video; });
    Progress progress(static_cast<int>(jobs.size()), o.quiet, !videos);
    for (const Job& job : jobs) {
        progress.start(job.input);
        try {
            if (job.video) {
                const int status = stitchVideoJob(o, job, tables, stitcher, colorMatch, progress);
                if (status != 0) return status;  // stopped by a signal
                progress.finish(true);
                continue;
            }
            stitchOne(o, job, tables, stitcher, colorMatch, progress);
            progress.finish(true);
            continue;
        } catch (const StitchError& e) {
            // The stitcher itself is unusable: no point in going on.
            progress.error(std::string("bisphere: ") + e.what());
            return 1;
        } catch (const std::bad_alloc&) {
            progress.error("bisphere: '" + job.input + "': out of memory");
        } catch (const std::exception& e) {
            progress.error(std::string("bisphere: ") + e.what());
        }
        progress.finish(false);
    }
    progress.summary();
    return progress.failures() == 0 ? 0 : 1;
}

}  // namespace

Command addStitchCommand(CLI::App& app) {
    auto options = std::make_shared<StitchOptions>();
    StitchOptions& stitch = *options;
    CLI::App* command = app.add_subcommand(
        "stitch",
        "Stitch dual-fisheye photos (JPEG or PNG, 2:1) into panoramas of the same size, and "
        "dual-fisheye videos into 360-degree videos with spherical metadata. Panoramas carry the "
        "photo's EXIF (less orientation, pixel dimensions and thumbnail) and ICC profile, and "
        "photo-sphere (GPano) XMP. Inputs whose panoramas would share a file, or replace an "
        "input, are refused before any work.");
    command->add_option("inputs", stitch.inputs, "dual-fisheye photos or videos")
        ->required()
        ->check(nonEmptyPath());
    auto* output = command
                       ->add_option("-o,--output", stitch.output,
                                    "panorama file, .jpg or .png; for a video .mp4, .mov or .mkv "
                                    "(or .jpg/.png with --at). One input only; default: "
                                    "NAME-pano.jpg (NAME-pano.mp4 for a video) beside the input")
                       ->check(nonEmptyPath());
    auto* outDir = command
                       ->add_option("--out-dir", stitch.outDir,
                                    "folder for the panoramas, named NAME-pano.jpg or .png "
                                    "(created when missing)")
                       ->check(nonEmptyPath());
    output->excludes(outDir);
    command->add_option("--format", stitch.format, "type of the panoramas named after their inputs")
        ->check(CLI::IsMember({"jpg", "png"}))
        ->capture_default_str();
    auto* afnA =
        command->add_option("--afn-a", stitch.afnA, "lens A's table file")->check(nonEmptyPath());
    auto* afnB =
        command->add_option("--afn-b", stitch.afnB, "lens B's table file")->check(nonEmptyPath());
    afnA->needs(afnB);
    afnB->needs(afnA);
    command->add_flag("--swap-lenses", stitch.swapLenses,
                      "the front lens (A, the middle of the panorama) is in the frame's left "
                      "half: swap the halves before stitching");
    command->add_flag(
        "--flip", stitch.flip,
        "frames stored bottom row first: the stitcher reads them bottom row first and writes "
        "the panorama bottom row first too. A camera held upside down needs --rotate-a 0,0,180 "
        "--rotate-b 0,0,180 instead");
    command
        ->add_option("--engine", stitch.engine,
                     "auto: the GL engine when OpenGL runs on a hardware device and the frame is "
                     "1920x960 or 1280x640, else the CPU engine; gl: always OpenGL (other sizes "
                     "are scaled to the nearer of those two); cpu: never OpenGL (any 2:1 size "
                     "from 64x32 to 8192x4096). 'bisphere info' says what auto picks here")
        ->check(CLI::IsMember({"auto", "gl", "cpu"}))
        ->capture_default_str();
    const char* picture = "Picture";
    command
        ->add_flag("--no-color-match", stitch.noColorMatch,
                   "leave each lens's exposure and colour as it is (by default both lenses are "
                   "matched where they see the same scene, at the seam)")
        ->group(picture);
    command
        ->add_option("--blend", stitch.settings.blendDegrees,
                     "width of the seam blend in degrees (CPU engine; default 1.8). Keep it "
                     "within the lenses' overlap (about 10 degrees for 190-degree lenses)")
        ->check(CLI::Range(0.1, 30.0))
        ->group(picture);
    command
        ->add_option("--yaw", stitch.settings.yaw,
                     "the camera's front was turned this many degrees to the right: what it saw "
                     "that far to its left comes to the panorama's centre")
        ->group(picture);
    auto* pitch = command
                      ->add_option("--pitch", stitch.settings.pitch,
                                   "the camera's front was tilted this many degrees up: the "
                                   "panorama is levelled")
                      ->group(picture);
    auto* roll = command
                     ->add_option("--roll", stitch.settings.roll,
                                  "the camera was turned this many degrees clockwise, seen from "
                                  "behind: the panorama is levelled (180: a camera held upside "
                                  "down)")
                     ->group(picture);
    command
        ->add_flag("--level", stitch.level,
                   "level each photo with the camera pose in its metadata (GPano "
                   "PosePitchDegrees and PoseRollDegrees in XMP)")
        ->excludes(pitch)
        ->excludes(roll)
        ->group(picture);
    command->add_flag("--force", stitch.force, kForceHelp);
    command->add_option("--quality", stitch.quality, "JPEG quality")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    addQuietFlag(*command, stitch.quiet);
    addVideoOptions(*command, stitch.video);
    auto* autoCalibrate = command->add_flag(
        "--auto-calibrate", stitch.autoCalibrate,
        "fit the lens model to each photo before stitching it (as 'bisphere calibrate' does), "
        "instead of tables or lens options");
    autoCalibrate->excludes(afnA);
    autoCalibrate->excludes(afnB);
    for (CLI::Option* lensOption :
         stitch.lens.addTo(*command, "Lens model (used when no tables are given)")) {
        lensOption->excludes(afnA);
        lensOption->excludes(afnB);
        lensOption->excludes(autoCalibrate);
    }
    return {command, [options] { return runStitch(*options); }};
}

}  // namespace bisphere::cli
