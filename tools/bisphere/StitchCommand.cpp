// bisphere stitch: dual-fisheye photos and videos to equirectangular panoramas.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CalibrationText.h"
#include "Commands.h"
#include "Common.h"
#include "LensOptions.h"
#include "MotionPlan.h"
#include "Progress.h"
#include "Stitcher.h"
#include "VideoStitch.h"
#include "imageio/AtomicFile.h"
#include "imageio/ImageIO.h"
#include "imageio/PanoramaXmp.h"
#include "imageio/PhotoMetadata.h"
#include "imageio/Scale.h"
#include "lens/AfnTable.h"
#include "lens/Falloff.h"
#include "prepare/FramePreparer.h"
#include "video/ClipReader.h"
#include "video/ColorConvert.h"
#include "video/Demuxer.h"

namespace bisphere::cli {

namespace {

using prepare::FramePreparer;

struct StitchOptions {
    std::vector<std::string> inputs;
    std::string output, outDir, format = "jpg", afnA, afnB, engine = "auto", seam = "auto";
    bool flip = false, force = false, swapLenses = false, quiet = false;
    bool noColorMatch = false, level = false, autoCalibrate = false;
    bool recursive = false, skipExisting = false;
    StitchSettings settings;
    int quality = 92;
    // --falloff: the lenses' fall-off as given (k of lens/Falloff.h).
    std::optional<double> falloff;
    // --layout, --size and --width.
    std::string layout, size;
    int width = 0;
    LensOptions lens;
    VideoOptions video;
    MotionOptions motion;
};

// One photo or video and the panorama made of it.
struct Job {
    std::string input, output;
    bool video = false;
};

// Lens A's and lens B's tables, and where --auto-calibrate found the lenses
// in a frame that is not 2:1 with a lens in each half.
struct Tables {
    LensTable first, second;
    std::optional<FrameLayout> layout;
};

// "-" as an input: one photo from standard input; as -o: the panorama to
// standard output.
constexpr const char* kStandardStream = "-";
constexpr const char* kStandardInputName = "standard input";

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

// Whether the file starts like a JPEG or PNG file.
bool startsLikePicture(const std::string& path) {
    std::uint8_t head[8] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(head), sizeof head);
    return formatOfBytes(head, static_cast<std::size_t>(in.gcount())).has_value();
}

// The photos and videos of a folder, added to `found`: regular files named as
// pictures or starting like one, and files whose content FFmpeg's libraries
// recognise as a video; never hidden files or the tool's own panoramas
// (NAME-pano.*). Sub-folders only with `recursive`. Returns whether the folder
// (or a sub-folder left out) holds sub-folders.
bool addFolder(const std::string& folder, bool recursive, std::vector<std::string>& found) {
    struct Close {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Close> dir(::opendir(folder.c_str()));
    if (!dir) throw FileError("cannot read the folder '" + folder + "': " + std::strerror(errno));
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get()))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    std::sort(names.begin(), names.end());
    bool subFolders = false;
    for (const std::string& name : names) {
        const std::string path = (folder == "/" ? "" : folder) + "/" + name;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            subFolders = true;
            if (recursive) addFolder(path, true, found);
            continue;
        }
        const std::string stem = stemOf(name);
        const bool ownOutput = stem.size() > 5 && stem.compare(stem.size() - 5, 5, "-pano") == 0;
        if (!S_ISREG(info.st_mode) || ownOutput) continue;
        if (isPictureName(path) || startsLikePicture(path) || isVideoInput(path, false))
            found.push_back(path);
    }
    return subFolders;
}

// The inputs as given, each folder replaced by its photos and videos in name
// order. A folder with none is an error.
std::vector<std::string> gatherInputs(const StitchOptions& o) {
    std::vector<std::string> inputs;
    for (const std::string& input : o.inputs) {
        struct stat info {};
        if (::stat(input.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            inputs.push_back(input);
            continue;
        }
        std::string folder = input;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        const std::size_t before = inputs.size();
        const bool subFolders = addFolder(folder, o.recursive, inputs);
        if (inputs.size() == before)
            throw FileError("the folder '" + input + "' holds no photos or videos" +
                            (subFolders && !o.recursive
                                 ? " (--recursive takes those of its sub-folders)"
                                 : ""));
    }
    return inputs;
}

// Every input with its panorama. Two panoramas on one file, or a panorama on
// one of the inputs, would lose a picture: refused before any work.
// A photo through a pipe: "-" reads one photo and -o - writes one panorama.
// Returns the job, or nothing when no standard stream takes part.
std::optional<Job> planPipedJob(const StitchOptions& o, const std::vector<std::string>& given) {
    const bool in = std::find(given.begin(), given.end(), kStandardStream) != given.end();
    const bool out = o.output == kStandardStream;
    if (!in && !out) return std::nullopt;
    if (in && given.size() > 1)
        throw UsageError("'-' reads one photo from standard input: give no other input");
    if (in && !o.outDir.empty())
        throw UsageError(
            "'-' reads one photo from standard input: name its panorama with -o, "
            "not --out-dir");
    if (in && o.output.empty())
        throw UsageError(
            "'-' reads one photo from standard input: name its panorama with -o "
            "(- for standard output)");
    if (out && given.size() > 1)
        throw UsageError("-o - writes one panorama to standard output: give one input");
    if (out && isVideoInput(given.front()))
        throw UsageError("-o - writes a photo's panorama; '" + given.front() +
                         "' is a video: name an output file");
    if (in && !out && !isPictureName(o.output))
        throw UsageError("'-' reads one photo; its panorama '" + o.output +
                         "' must be .jpg or .png (videos are read from files)");
    if (out && ::isatty(STDOUT_FILENO))
        throw UsageError(
            "-o - writes the panorama to standard output, which is a terminal: "
            "redirect it to a file or a pipe");
    if (!out) {
        formatForPath(o.output);
        if (fileKey(o.output, false) == fileKey("/dev/stdin", true))
            throw UsageError("the panorama would replace standard input");
    }
    return Job{given.front(), o.output, false};
}

std::vector<Job> planJobs(const StitchOptions& o, const std::vector<std::string>& given) {
    if (std::optional<Job> piped = planPipedJob(o, given)) return {*piped};
    if (!o.output.empty() && given.size() > 1)
        throw UsageError("-o names one panorama; use --out-dir for several inputs");
    std::map<std::string, const std::string*> inputs, outputs;
    for (const std::string& input : given) inputs.emplace(fileKey(input, true), &input);
    std::vector<Job> jobs;
    for (const std::string& input : given) {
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

// Options that only a video output reads, and --at, that only a video input
// reads: given where no panorama of the run reads them, they would be dropped
// without a word, so they are refused.
void refuseUnreadOptions(const CLI::App& command, const std::vector<Job>& jobs) {
    const bool videoIn =
        std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.video; });
    const bool videoOut = std::any_of(
        jobs.begin(), jobs.end(), [](const Job& j) { return j.video && isVideoOutput(j.output); });
    if (!videoOut)
        for (const char* name : {"--codec", "--crf", "--preset", "--bitrate", "--start",
                                 "--duration", "--frames", "--keep-partial", "--stabilize",
                                 "--horizon-lock", "--smooth", "--motion", "--motion-log"})
            if (command.count(name) > 0)
                throw UsageError(std::string(name) +
                                 " is for a video output (.mp4, .mov, .mkv), and this run " +
                                 (videoIn ? "writes pictures only (--at picks the frame)"
                                          : "writes photo panoramas only"));
    if (!videoIn && command.count("--at") > 0)
        throw UsageError("--at picks a frame of a video input, and this run has photos only");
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
    if (!o.afnA.empty()) return {readTable(o.afnA, "A"), readTable(o.afnB, "B"), std::nullopt};
    const auto [a, b] = o.lens.models();
    return {LensTable{makeAfnTable(a), "lens model"}, LensTable{makeAfnTable(b), "lens model"},
            std::nullopt};
}

// Creates --out-dir and checks every panorama's folder and name.
void prepareOutputs(const StitchOptions& o, const std::vector<Job>& jobs) {
    if (!o.outDir.empty()) makeFolders(o.outDir);
    for (const Job& job : jobs)
        if (job.output != kStandardStream) checkWritable(job.output);
}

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
                Progress& progress) {
    Photo photo{decodeFile(input, bytes), {}, {}, readRecordedPose(bytes.data(), bytes.size())};
    try {
        photo.metadata = readPhotoMetadata(bytes.data(), bytes.size());
    } catch (const ImageError& e) {
        progress.message("'" + input + "': " + e.what() + "; the panorama goes without it");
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

// Where the lenses lie in frames that are not 2:1 halves: the layout
// --auto-calibrate measured on this input, or the camera profile's, or
// --layout's kind.
LayoutChoice layoutChoice(const StitchOptions& o, const std::optional<FrameLayout>& measured) {
    LayoutChoice choice;
    LayoutKind kind{};
    if (!o.layout.empty() && parseLayoutKind(o.layout, kind)) choice.kind = kind;
    choice.layout = o.autoCalibrate ? measured : o.lens.layout();
    choice.swapLenses = o.swapLenses;
    return choice;
}

// The stitcher, made at the first frame that needs it, turned as each prepared
// frame asks. The CPU engine builds its map again for every new orientation,
// so an orientation the stitcher already has is not given again.
class Stitching {
  public:
    explicit Stitching(const StitchOptions& o) : _options(o) {}

    Stitcher& stitcher(const Tables& tables) {
        if (!_stitcher) {
            StitchSettings s = _options.settings;
            s.seam = parseSeamChoice(_options.seam);
            s.layout = layoutChoice(_options, tables.layout);
            s.panoramaWidth =
                _options.width > 0 ? _options.width : std::atoi(_options.size.c_str());
            _stitcher.emplace(tables.first, tables.second, _options.flip,
                              parseEngineChoice(_options.engine), s);
            _turned = {s.yaw, s.pitch, s.roll};
        }
        return *_stitcher;
    }
    // New tables: the next frame makes a new stitcher.
    void reset() { _stitcher.reset(); }

    // The panorama of a prepared frame (after stitcher()) into `panorama`.
    void stitch(const std::uint8_t* rgb, int width, int height, const prepare::Prepared& prepared,
                std::uint8_t* panorama) {
        const prepare::Orientation& o = prepared.orientation;
        if (o != _turned) {
            _stitcher->setOrientation(o.yaw, o.pitch, o.roll);
            _turned = o;
        }
        _stitcher->stitch(rgb, width, height, panorama);
    }

  private:
    const StitchOptions& _options;
    std::optional<Stitcher> _stitcher;
    prepare::Orientation _turned;
};

// How the frames of a photo or a video are prepared: --swap-lenses, the colour
// matching and fall-off correction (unless --no-color-match; the fall-off of
// --falloff, or estimated) on the seam of these tables, and the
// orientation of --yaw, --pitch and --roll, or each photo's pose with --level.
prepare::PrepareSettings preparation(const StitchOptions& o, const Tables& tables,
                                     prepare::FrameSeries series) {
    prepare::PrepareSettings settings;
    settings.swapHalves = o.swapLenses;
    const LayoutChoice layout = layoutChoice(o, tables.layout);
    settings.layout = layout.layout;
    settings.layoutKind = layout.kind;
    settings.colorMatch = !o.noColorMatch;
    if (settings.colorMatch) {
        settings.tableA = tables.first.bytes;
        settings.tableB = tables.second.bytes;
        settings.falloff = o.falloff ? o.falloff : o.lens.falloff();
    }
    settings.orientation = {o.settings.yaw, o.settings.pitch, o.settings.roll};
    settings.level = o.level;
    settings.series = series;
    return settings;
}

// The frame at a size its engine takes. The CPU engine takes every 2:1 size
// with an even height from 64x32 to 8192x4096: other frames are scaled to the
// nearest such size. The GL engine takes 1920x960 and 1280x640: other frames
// are scaled to the nearer of the two. Either way the tool says so.
// Frames laid out otherwise, or stitched to another size (--size), go to the
// CPU engine as they are: 64 to 8192 pixels a side.
Image supportedFrame(Image frame, const std::string& input, Stitcher& stitcher,
                     Progress& progress) {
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
    progress.message("'" + input + "': scaling " + std::to_string(frame.width) + "x" +
                     std::to_string(frame.height) + " to " + std::to_string(2 * height) + "x" +
                     std::to_string(height));
    return scaleImage(frame, 2 * height, height);
}

// --auto-calibrate: the lens model fitted to this photo (as the stitcher reads
// it, upright, before any scaling) replaces the tables; the stitcher and the
// preparation of the frames start again from them.
void calibrateOn(const StitchOptions& o, const Job& job, std::vector<Image> frames, Tables& tables,
                 Stitching& stitching, std::optional<FramePreparer>& preparer, Progress& progress) {
    if (o.flip)
        for (Image& frame : frames) frame = flippedRows(frame);
    const CalibrationResult fit = calibrateFrames(frames, {}, "'" + job.input + "': ");
    progress.message("'" + job.input + "': calibrated: " + calibrationSummary(fit));
    // A 2:1 frame's lenses come back in its halves, as the stitcher takes
    // them by default; other frames keep the layout found.
    tables = {LensTable{makeAfnTable(LensModel(LensId::A, fit.lensA)), "calibration"},
              LensTable{makeAfnTable(LensModel(LensId::B, fit.lensB)), "calibration"},
              fit.layout.isHalves() ? std::nullopt : std::optional<FrameLayout>(fit.layout)};
    stitching.reset();
    preparer.reset();
}

// `preparer`: the photos' preparation, made for the first photo. `piped`:
// the photo read from standard input, for the input "-".
void stitchOne(const StitchOptions& o, const Job& job, Tables& tables, Stitching& stitching,
               std::optional<FramePreparer>& preparer, const std::vector<std::uint8_t>& piped,
               Progress& progress) {
    const bool toStdout = job.output == kStandardStream;
    if (!toStdout) refuseExisting(job.output, o.force);
    const bool fromStdin = job.input == kStandardStream;
    Photo photo = fromStdin ? readPhoto(kStandardInputName, piped, o.level, progress)
                            : readPhoto(job.input, readFile(job.input), o.level, progress);
    if (o.autoCalibrate) calibrateOn(o, job, {photo.frame}, tables, stitching, preparer, progress);
    Stitcher& stitcher = stitching.stitcher(tables);
    stitcher.startSeries(false);
    Image frame = supportedFrame(std::move(photo.frame), job.input, stitcher, progress);
    if (o.level && !photo.pose)
        progress.message("'" + job.input + "': no camera pose in its metadata; not levelled");
    if (!preparer) preparer.emplace(preparation(o, tables, prepare::FrameSeries::Stills));
    const prepare::Prepared prepared =
        preparer->prepare({frame.rgb.data(), frame.width, frame.height, 0, 0, photo.pose});
    if (prepared.gains.falloff > 0) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "': the lenses' light fall-off undone (k %.3f: %.0f %% of the light left "
                      "at 90 degrees)",
                      prepared.gains.falloff,
                      100 * falloffTransmission(prepared.gains.falloff, 90.0));
        progress.message("'" + job.input + text);
    }
    const PanoramaPlan plan = stitcher.plan(frame.width, frame.height);
    Image panorama(plan.width, plan.height);
    stitching.stitch(frame.rgb.data(), frame.width, frame.height, prepared, panorama.rgb.data());
    photo.metadata.xmp =
        panoramaXmp(panorama.width, panorama.height, panoramaPose(o, photo.recorded));
    const std::string size =
        " (" + std::to_string(panorama.width) + "x" + std::to_string(panorama.height) + ")";
    if (toStdout) {
        const ImageFormat format = o.format == "png" ? ImageFormat::Png : ImageFormat::Jpeg;
        writeStandardOutput(encodePicture(format, panorama, true, o.quality, photo.metadata));
        progress.message("panorama: standard output" + size);
        return;
    }
    writePicture(job.output, panorama, true, o.force, o.quality, photo.metadata);
    progress.message("panorama: " + absolute(job.output) + size);
}

// What the first pass of --stabilize needs to stitch frames as the run will.
MotionInput motionInput(const StitchOptions& o, const Job& job, const Tables& tables) {
    return {job.input,     tables.first,
            tables.second, o.flip,
            o.swapLenses,  {o.settings.yaw, o.settings.pitch, o.settings.roll},
            o.force,       layoutChoice(o, tables.layout)};
}

// A part of a clip stitched apart from the rest (runClipTask): its frames,
// the whole clip's gain estimates and motion plan, and what was written.
struct PartTask {
    ClipPart part;
    std::int64_t firstFrame = 0;
    std::shared_ptr<const std::vector<LensGains>> estimates;
    std::shared_ptr<const MotionPlan> motion;
    // The flow seam follows a video's frames over time: the frames from
    // `leadFromTick` (leadFirstFrame of the clip) up to the part are stitched
    // first and left out, so that the seam comes to the part's first frame as
    // it would in one run over the whole clip (each earlier frame counts for
    // 0.7 of the one after it: 40 frames leave a millionth of the start).
    std::optional<std::int64_t> leadFromTick;
    std::int64_t leadFirstFrame = 0;
    PartWritten written;
};

// Stitches the lead-in of a part (PartTask) into a panorama no one sees.
void stitchLeadIn(const StitchOptions& o, const Job& job, const Tables& tables,
                  const PartTask& part, Stitching& stitching,
                  std::shared_ptr<const MotionPlan> plan) {
    prepare::PrepareSettings settings = preparation(o, tables, prepare::FrameSeries::Video);
    settings.firstFrame = part.leadFirstFrame;
    settings.clipEstimates = part.estimates;
    FramePreparer preparer(settings);
    video::Demuxer demuxer(job.input);
    video::ClipCut cut;
    cut.fromTick = part.leadFromTick;
    cut.toTick = part.part.fromTick;
    video::ClipReader reader(demuxer, cut);
    const AVRational tb = reader.stream().time_base;
    video::FramePtr frame = video::makeFrame();
    std::vector<std::uint8_t> rgb, panorama;
    video::RgbFromFrame convert;
    for (std::int64_t index = 0; reader.next(frame.get()); ++index) {
        rgb.resize(video::rgbBufferSize(frame->width, frame->height));
        convert.convert(*frame, rgb.data());
        const double time = video::seconds(frame->pts, tb);
        prepare::Prepared prepared =
            preparer.prepare({rgb.data(), frame->width, frame->height, index, time, std::nullopt});
        if (plan) prepared.orientation = plan->at(time + reader.shiftSeconds());
        const PanoramaPlan size = stitching.stitcher(tables).plan(frame->width, frame->height);
        panorama.resize(std::size_t(size.width) * size.height * 3);
        stitching.stitch(rgb.data(), frame->width, frame->height, prepared, panorama.data());
        av_frame_unref(frame.get());
    }
}

// The tables a video is stitched with: --auto-calibrate's fit to frames
// spread over it, or those of the options.
void calibrateVideo(const StitchOptions& o, const Job& job, Tables& tables, Stitching& stitching,
                    Progress& progress) {
    if (!o.autoCalibrate) return;
    std::optional<FramePreparer> none;
    calibrateOn(o, job, videoFramesForCalibration(job.input, kCalibrationFrames), tables, stitching,
                none, progress);
}

// The frames of a video take the photos' preparation, as one series: the
// lenses' gains followed smoothly from frame to frame. Returns 0, or 128 + a
// signal's number when a signal stopped the run. With `part`, only that part
// of the clip, its gains and orientations given for the whole clip.
int stitchVideoJob(const StitchOptions& o, const Job& job, Tables& tables, Stitching& stitching,
                   Progress& progress, PartTask* part = nullptr) {
    refuseExisting(job.output, o.force || part);
    calibrateVideo(o, job, tables, stitching, progress);
    Stitcher& stitcher = stitching.stitcher(tables);
    stitcher.startSeries(true);
    if (o.level && !part)
        progress.message("'" + job.input +
                         "': --level reads a photo's pose; the video is not "
                         "levelled (--pitch and --roll level it)");
    prepare::PrepareSettings settings = preparation(o, tables, prepare::FrameSeries::Video);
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
        plan = planMotion(o.motion, motionInput(o, job, tables),
                          [&progress](const std::string& text) { progress.message(text); });
    if (part && part->leadFromTick && o.seam != "blend")
        stitchLeadIn(o, job, tables, *part, stitching, plan);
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
    VideoJob video;
    video.input = job.input;
    video.output = job.output;
    video.force = o.force;
    video.quality = o.quality;
    video.options = o.video;
    video.quiet = o.quiet;
    if (part) {
        video.force = true;
        video.quiet = true;
        video.part = part->part;
        video.written = &part->written;
        video.watchSignals = false;
    }
    return stitchVideo(video, stitcher, stages);
}

int runStitch(const StitchOptions& o, const CLI::App& command) {
    const std::vector<std::string> inputs = gatherInputs(o);
    const std::vector<Job> jobs = planJobs(o, inputs);
    refuseUnreadOptions(command, jobs);
    Tables tables = o.autoCalibrate ? Tables{} : tablesFor(o);
    prepareOutputs(o, jobs);
    Stitching stitching(o);
    std::optional<FramePreparer> photos;
    // A video draws its own progress line: no bar for the batch then.
    const bool videos = std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.video; });
    // A photo from standard input is read whole before any work; it must be
    // a JPEG or PNG file.
    std::vector<std::uint8_t> piped;
    if (jobs.size() == 1 && jobs.front().input == kStandardStream) {
        piped = readStandardInput(kMaxPictureFileBytes);
        if (!formatOfBytes(piped.data(), piped.size()))
            throw UsageError(
                "standard input holds no JPEG or PNG photo ('-' reads one photo; "
                "videos are read from files)");
    }
    // With -o -, standard output carries the panorama and nothing else.
    const bool toStdout = o.output == kStandardStream;
    Progress progress(static_cast<int>(jobs.size()), o.quiet, !videos, toStdout);
    for (const Job& job : jobs) {
        progress.start(job.input);
        struct stat existing {};
        if (o.skipExisting && job.output != kStandardStream &&
            ::lstat(job.output.c_str(), &existing) == 0) {
            progress.message("skipped: " + absolute(job.output) + " exists");
            progress.skip();
            continue;
        }
        try {
            if (job.video) {
                const int status = stitchVideoJob(o, job, tables, stitching, progress);
                if (status != 0) return status;  // stopped by a signal
                progress.finish(true);
                continue;
            }
            stitchOne(o, job, tables, stitching, photos, piped, progress);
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

// Why a --size text is not a panorama size the CPU engine makes; empty when
// it is one.
std::string panoramaSizeProblem(const std::string& text) {
    int w = 0, h = 0;
    char end = 0;
    if (std::sscanf(text.c_str(), "%dx%d%c", &w, &h, &end) != 2)
        return "'" + text + "' is not a size WxH (for example 1920x960)";
    if (!cpuEngineSize(w, h))
        return std::to_string(w) + "x" + std::to_string(h) +
               " is not a panorama size: twice as wide as high with an even height, from "
               "64x32 to 8192x4096";
    return "";
}

CLI::Validator panoramaSizeCheck() {
    return CLI::Validator([](std::string& text) { return panoramaSizeProblem(text); }, "WxH");
}

namespace {

// The stitch command and its options on `app`.
std::pair<CLI::App*, std::shared_ptr<StitchOptions>> addStitchOptions(CLI::App& app) {
    auto options = std::make_shared<StitchOptions>();
    StitchOptions& stitch = *options;
    CLI::App* command = app.add_subcommand(
        "stitch",
        "Stitch dual-fisheye photos (JPEG or PNG, 2:1) into panoramas of the same size, and "
        "dual-fisheye videos into 360-degree videos with spherical metadata. Panoramas carry the "
        "photo's EXIF (less orientation, pixel dimensions and thumbnail) and ICC profile, and "
        "photo-sphere (GPano) XMP. Inputs whose panoramas would share a file, or replace an "
        "input, are refused before any work.");
    command
        ->add_option("inputs", stitch.inputs,
                     "dual-fisheye photos or videos, or folders of them (taken in name order, "
                     "without hidden files and NAME-pano panoramas)")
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
        ->add_option("--falloff", stitch.falloff,
                     "the lenses' light fall-off towards the rim: k of 1 - k (angle/90 degrees)^4 "
                     "in linear light, 0 for none (by default the camera profile's, or "
                     "estimated on each photo, and followed over a video, where the lenses agree "
                     "closely at the seam)")
        ->check(CLI::Range(0.0, kMaxFalloff))
        ->group(picture);
    command
        ->add_option("--seam", stitch.seam,
                     "how the lenses are joined: flow (near things, which the two lenses see "
                     "from a few centimetres apart, are moved into line before the blend; CPU "
                     "engine), blend (a plain blend, as every engine does) or auto (default: "
                     "flow on the CPU engine, blend on the GL engine)")
        ->check(CLI::IsMember({"auto", "flow", "blend"}))
        ->group(picture);
    command
        ->add_option("--blend", stitch.settings.blendDegrees,
                     "width of the seam blend in degrees (CPU engine; default 1.8). Keep it "
                     "within the lenses' overlap (about 10 degrees for 190-degree lenses)")
        ->check(numberFrom(0.1, 30.0))
        ->group(picture);
    command
        ->add_option("--yaw", stitch.settings.yaw,
                     "the camera's front was turned this many degrees to the right: what it saw "
                     "that far to its left comes to the panorama's centre")
        ->check(finiteNumber())
        ->group(picture);
    auto* pitch = command
                      ->add_option("--pitch", stitch.settings.pitch,
                                   "the camera's front was tilted this many degrees up: the "
                                   "panorama is levelled")
                      ->check(finiteNumber())
                      ->group(picture);
    auto* roll = command
                     ->add_option("--roll", stitch.settings.roll,
                                  "the camera was turned this many degrees clockwise, seen from "
                                  "behind: the panorama is levelled (180: a camera held upside "
                                  "down)")
                     ->check(finiteNumber())
                     ->group(picture);
    command
        ->add_flag("--level", stitch.level,
                   "level each photo with the camera pose in its metadata (GPano "
                   "PosePitchDegrees and PoseRollDegrees in XMP)")
        ->excludes(pitch)
        ->excludes(roll)
        ->group(picture);
    auto* force = command->add_flag("--force", stitch.force, kForceHelp);
    command
        ->add_flag("--skip-existing", stitch.skipExisting,
                   "leave a panorama that already exists as it is and go on with the next "
                   "input (for re-running a batch); not counted as a failure")
        ->excludes(force);
    command->add_flag("--recursive", stitch.recursive,
                      "a folder input: take the photos and videos of its sub-folders too");
    command->add_option("--quality", stitch.quality, "JPEG quality")
        ->check(wholeNumberFrom(1, 100))
        ->capture_default_str();
    command
        ->add_option("--layout", stitch.layout,
                     "where the lenses lie in frames that are not 2:1 with a lens in each half: "
                     "side-by-side (lens B left, lens A right, e.g. two circles between black bars "
                     "in a 16:9 frame) or stacked (lens B above, lens A below); each circle fills "
                     "the height (or width) of its half. --camera or --auto-calibrate measure it "
                     "instead")
        ->check(CLI::IsMember({"side-by-side", "stacked"}));
    auto* size = command
                     ->add_option("--size", stitch.size,
                                  "the panorama's size, WxH, twice as wide as high (64x32 to "
                                  "8192x4096, an even height), for photos and videos; by default "
                                  "a 2:1 frame's own size, or the size that keeps the lenses' "
                                  "resolution (CPU engine)")
                     ->check(panoramaSizeCheck());
    command
        ->add_option("--width", stitch.width,
                     "the panorama's width, its height half of it (a multiple of 4 from 64 to "
                     "8192)")
        ->check(CLI::Validator(
            [](std::string& text) {
                return panoramaSizeProblem(text + "x" +
                                           std::to_string(std::atoi(text.c_str()) / 2));
            },
            "W"))
        ->excludes(size);
    addQuietFlag(*command, stitch.quiet);
    addVideoOptions(*command, stitch.video);
    addMotionOptions(*command, stitch.motion);
    auto* autoCalibrate = command->add_flag(
        "--auto-calibrate", stitch.autoCalibrate,
        "fit the lens model to each photo, or to frames spread over each video, before "
        "stitching it (as 'bisphere calibrate' does), instead of tables or lens options");
    autoCalibrate->excludes(afnA);
    autoCalibrate->excludes(afnB);
    for (CLI::Option* lensOption :
         stitch.lens.addTo(*command, "Lens model (used when no tables are given)")) {
        lensOption->excludes(afnA);
        lensOption->excludes(afnB);
        lensOption->excludes(autoCalibrate);
    }
    return {command, options};
}

}  // namespace

Command addStitchCommand(CLI::App& app) {
    auto [command, options] = addStitchOptions(app);
    return {command,
            [options = options, command = command] { return runStitch(*options, *command); }};
}

}  // namespace bisphere::cli

namespace bisphere::cli {

namespace {

using Json = nlohmann::json;

// Options a run over a cluster takes from the tool as they are, but not
// these: the cluster names the outputs and resumes on its own, and takes whole
// clips.
void refuseOutsideCluster(const CLI::App& command) {
    for (const char* option : {"--output", "--at", "--start", "--duration", "--frames",
                               "--keep-partial", "--skip-existing"})
        if (command.count(option) > 0)
            throw UsageError(std::string(option) + " is not taken by a cluster run");
}

Json gainsJson(const LensGains& g) {
    return Json::array(
        {g.a[0], g.a[1], g.a[2], g.b[0], g.b[1], g.b[2], g.falloff, g.falloffMeasured, g.samples});
}

LensGains gainsOf(const Json& j) {
    LensGains g;
    for (int c = 0; c < 3; ++c) {
        g.a[c] = j.at(c).get<double>();
        g.b[c] = j.at(3 + c).get<double>();
    }
    g.falloff = j.at(6).get<double>();
    g.falloffMeasured = j.at(7).get<bool>();
    g.samples = j.at(8).get<int>();
    return g;
}

ClipPart partOf(const Json& request) {
    ClipPart part;
    part.fromTick = request.at("from").get<std::int64_t>();
    if (request.contains("to") && !request.at("to").is_null())
        part.toTick = request.at("to").get<std::int64_t>();
    part.frames = request.value("frames", std::int64_t{0});
    return part;
}

// Every video packet's presentation time and the key frames', in the
// stream's ticks, read without decoding.
Json probeVideo(const std::string& path) {
    video::Demuxer demuxer(path);
    const int v = demuxer.videoStream();
    if (v < 0) throw std::runtime_error("'" + path + "' has no video stream");
    for (int i = 0; i < demuxer.streamCount(); ++i)
        if (i != v) demuxer.stream(i)->discard = AVDISCARD_ALL;
    const AVStream& stream = *demuxer.stream(v);
    std::vector<std::int64_t> frames, keys;
    video::PacketPtr packet = video::makePacket();
    while (demuxer.read(packet.get())) {
        if (packet->stream_index == v) {
            const std::int64_t t = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (t != AV_NOPTS_VALUE && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
                frames.push_back(t);
                if (packet->flags & AV_PKT_FLAG_KEY) keys.push_back(t);
            }
        }
        av_packet_unref(packet.get());
    }
    std::sort(frames.begin(), frames.end());
    std::sort(keys.begin(), keys.end());
    const AVRational rate = demuxer.frameRate(v);
    return {{"time_base", {stream.time_base.num, stream.time_base.den}},
            {"frames", frames},
            {"keys", keys},
            {"fps", rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0},
            {"width", stream.codecpar->width},
            {"height", stream.codecpar->height}};
}

// The gain estimates of a part's frames that a run estimates on, by their
// number in the clip.
Json measurePart(const StitchOptions& o, const Job& job, Tables& tables, Stitching& stitching,
                 Progress& progress, const ClipPart& part, std::int64_t firstFrame) {
    Json estimates = Json::array();
    if (o.noColorMatch) return estimates;
    calibrateVideo(o, job, tables, stitching, progress);
    prepare::PrepareSettings settings = preparation(o, tables, prepare::FrameSeries::Video);
    settings.firstFrame = firstFrame;
    FramePreparer preparer(settings);
    video::Demuxer demuxer(job.input);
    video::ClipCut cut;
    cut.fromTick = part.fromTick;
    cut.toTick = part.toTick;
    video::ClipReader reader(demuxer, cut);
    video::FramePtr frame = video::makeFrame();
    std::vector<std::uint8_t> rgb;
    video::RgbFromFrame convert;
    for (std::int64_t index = 0; reader.next(frame.get()); ++index) {
        if ((firstFrame + index) % prepare::kVideoGainInterval == 0) {
            rgb.resize(video::rgbBufferSize(frame->width, frame->height));
            convert.convert(*frame, rgb.data());
            if (const std::optional<LensGains> g = preparer.measure(
                    {rgb.data(), frame->width, frame->height, index, 0, std::nullopt}))
                estimates.push_back({firstFrame + index, gainsJson(*g)});
        }
        av_frame_unref(frame.get());
    }
    return estimates;
}

Json runTask(const StitchOptions& o, const Json& request) {
    const std::string task = request.at("task").get<std::string>();
    if (task == "plan") {
        Json jobs = Json::array();
        for (const Job& job : planJobs(o, gatherInputs(o)))
            jobs.push_back({{"input", job.input}, {"output", job.output}, {"video", job.video}});
        return {{"jobs", jobs}};
    }
    if (task == "probe") return probeVideo(request.at("input").get<std::string>());
    if (task == "join") {
        std::vector<PartFile> parts;
        for (const Json& p : request.at("parts"))
            parts.push_back({p.at("path").get<std::string>(), p.at("shift").get<std::int64_t>()});
        const JoinedClip joined = joinParts(request.at("input").get<std::string>(), parts,
                                            request.at("output").get<std::string>(), true);
        return {{"frames", joined.frames}, {"copied", joined.copied}, {"notes", joined.notes}};
    }

    Tables tables = o.autoCalibrate ? Tables{} : tablesFor(o);
    Progress progress(1, true, false);
    if (task == "photos") {
        // A batch, as the tool's own loop takes photos: one stitcher and one
        // preparation for all of them, each photo's failure its own.
        StitchOptions forced = o;
        forced.force = true;
        Stitching stitching(forced);
        std::optional<FramePreparer> preparer;
        Json results = Json::array();
        for (const Json& item : request.at("items")) {
            const Job photo{item.at("input").get<std::string>(),
                            item.at("output").get<std::string>(), false};
            try {
                stitchOne(forced, photo, tables, stitching, preparer, {}, progress);
                results.push_back({{"ok", true}});
            } catch (const StitchError&) {
                throw;  // the stitcher itself is unusable
            } catch (const std::bad_alloc&) {
                results.push_back({{"error", "'" + photo.input + "': out of memory"}});
            } catch (const std::exception& e) {
                results.push_back({{"error", e.what()}});
            }
        }
        return {{"results", results}};
    }
    const Job job{request.at("input").get<std::string>(), request.value("output", std::string()),
                  true};
    Stitching stitching(o);
    if (task == "motion") {
        if (!o.motion.wanted()) return nullptr;
        calibrateVideo(o, job, tables, stitching, progress);
        std::vector<std::string> notes;
        const std::shared_ptr<const MotionPlan> plan =
            planMotion(o.motion, motionInput(o, job, tables),
                       [&notes](const std::string& text) { notes.push_back(text); });
        Json orientations = Json::array();
        for (const prepare::Orientation& r : plan->applied())
            orientations.push_back({r.yaw, r.pitch, r.roll});
        return {{"times", plan->times()}, {"orientations", orientations}, {"notes", notes}};
    }
    const ClipPart part = partOf(request);
    const std::int64_t firstFrame = request.at("first_frame").get<std::int64_t>();
    if (task == "measure")
        return {{"estimates", measurePart(o, job, tables, stitching, progress, part, firstFrame)}};
    if (task == "stitch") {
        PartTask work;
        work.part = part;
        work.firstFrame = firstFrame;
        if (request.contains("lead_from") && !request.at("lead_from").is_null()) {
            work.leadFromTick = request.at("lead_from").get<std::int64_t>();
            work.leadFirstFrame = request.at("lead_first_frame").get<std::int64_t>();
        }
        if (request.contains("estimates") && !request.at("estimates").is_null()) {
            // Estimates by their number in the clip, one per interval.
            auto estimates = std::make_shared<std::vector<LensGains>>();
            for (const Json& e : request.at("estimates")) {
                const auto at = static_cast<std::size_t>(e.at(0).get<std::int64_t>() /
                                                         prepare::kVideoGainInterval);
                if (estimates->size() <= at) estimates->resize(at + 1);
                (*estimates)[at] = gainsOf(e.at(1));
            }
            work.estimates = estimates;
        }
        if (request.contains("motion") && !request.at("motion").is_null()) {
            const Json& m = request.at("motion");
            std::vector<prepare::Orientation> applied;
            for (const Json& r : m.at("orientations"))
                applied.push_back(
                    {r.at(0).get<double>(), r.at(1).get<double>(), r.at(2).get<double>()});
            work.motion = std::make_shared<MotionPlan>(m.at("times").get<std::vector<double>>(),
                                                       std::move(applied));
        }
        const int status = stitchVideoJob(o, job, tables, stitching, progress, &work);
        if (status != 0)
            throw std::runtime_error("'" + job.input + "': the part was stopped by a signal");
        return {{"frames", work.written.frames}, {"shift", work.written.shiftTicks}};
    }
    throw std::invalid_argument("unknown task '" + task + "'");
}

}  // namespace

std::string runClipTask(const std::vector<std::string>& args, const std::string& requestText) {
    CLI::App app{"", "bisphere"};
    app.require_subcommand(1);
    auto [command, options] = addStitchOptions(app);
    std::vector<std::string> words{"bisphere", "stitch"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
    refuseOutsideCluster(*command);
    Json request;
    try {
        request = Json::parse(requestText);
        return runTask(*options, request).dump();
    } catch (const Json::exception& e) {
        throw std::invalid_argument(std::string("a task the tool cannot read: ") + e.what());
    }
}

}  // namespace bisphere::cli
