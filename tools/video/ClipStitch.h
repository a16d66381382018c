// A clip's stitch: a dual-fisheye video in, an equirectangular 360-degree
// video out (or one panorama out of it), through FFmpeg's libraries, with the
// sound, data and metadata carried over; or one part of it, and the parts
// joined afterwards. It wires the clip reader and the pipeline
// (StitchPipeline.h says how the frames go through the threads); how each
// frame is prepared and stitched is the caller's, in the stages it hands
// over, and what the run says and how it is stopped are the host's, through
// ClipEvents.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lens/Image.h"
#include "stitch/Stitcher.h"
#include "video/StitchPipeline.h"

namespace bisphere::video {

struct VideoOptions {
    std::string codec = "h264";  // or "hevc"
    double crf = -1;             // < 0: the encoder's default
    std::string preset = "medium";
    std::string bitrate;              // FFmpeg's form: "8M", "2500k"
    std::string start, duration, at;  // FFmpeg's time forms: "90", "1:30", "00:01:30.5"
    std::int64_t frames = 0;          // 0: all
    bool keepPartial = false;
};

// The frames --start, --duration and --frames choose (or all). Throws
// std::invalid_argument, naming the setting in the host's words, for a time
// that cannot be read.
ClipCut clipCut(const VideoOptions& options, const stitch::SettingWords& words);

// Microseconds of an FFmpeg time ("90", "1:30", "00:01:30.5", "1500ms").
// Throws std::invalid_argument, naming `setting`, for anything else.
std::int64_t parseTime(const std::string& text, const std::string& setting);

// Bits per second in FFmpeg's form ("8M", "2500k", "800000"). Throws
// std::invalid_argument, naming `setting`, for anything else.
std::int64_t parseBitrate(const std::string& text, const std::string& setting);

// Whether an input is opened as a video: a regular file (or a missing one)
// that is neither named as a picture (.jpg, .jpeg, .png) nor starts like a
// JPEG or PNG file, and whose content or name libavformat recognises.
// Everything else takes the picture path and its errors. Without `byName`,
// only the content counts (a text file's .txt names a demuxer too): for
// picking the videos out of a folder.
bool isVideoInput(const std::string& path, bool byName = true);

// Whether an output name asks for a video (.mp4, .m4v, .mov, .mkv).
bool isVideoOutput(const std::string& path);

// The output of a video named after its input: NAME-pano.mp4 in `folder`
// (.mov and .mkv inputs keep their container).
std::string videoOutputName(const std::string& input, const std::string& folder);

// Frames a video's lenses are calibrated on by default.
constexpr int kCalibrationFrames = 8;

// `count` frames of a video spread evenly over it (the middles of `count`
// equal parts; the first frame alone when the video states no duration),
// each decoded at full size from the key frame before it, as RGB. Throws
// with one line for a file that is no video, has no video stream or frames
// that are not 2:1, or has no frame that decodes.
std::vector<Image> videoFramesForCalibration(const std::string& path, int count);

// A part of a clip, stitched apart from the rest and joined to the other
// parts afterwards (joinParts): the frames from `fromTick` up to, not
// including, `toTick` (the video stream's ticks on the file's timeline; the
// part's first frame should be a key frame), the video stream alone, with
// timestamps from 0.
struct ClipPart {
    std::int64_t fromTick = 0;
    std::optional<std::int64_t> toTick;  // none: to the end
    std::int64_t frames = 0;             // the frames it is expected to hold
};

// What a part's run wrote.
struct PartWritten {
    std::int64_t frames = 0;
    // Ticks of the input's video time base the part's timestamps are behind
    // the clip's.
    std::int64_t shiftTicks = 0;
};

// What a host hears of a clip's stitch, and how it stops one. Each member
// may be left empty.
struct ClipEvents {
    // A line for the record: the streams chosen or left out, a stop under way,
    // the output written.
    std::function<void(const std::string&)> note;
    // A line for the error stream: damaged frames decoded past, an output
    // not written.
    std::function<void(const std::string&)> warning;
    // The frames start to go through, `expected` of them (0 when unknown);
    // then frameDone() once per frame (from the pipeline's threads), and
    // finished() when they are through or stopped.
    std::function<void(std::int64_t expected)> started;
    std::function<void()> frameDone;
    std::function<void()> finished;
    // Called once the run can be stopped, before any of its threads start.
    // The host keeps the guard it returns for the run and calls `stop` with a
    // signal's number, from any thread, to stop it: the frames under way are
    // finished and, with keepPartial, the file is kept; a second stop drops
    // it. The run then returns 128 + that number.
    std::function<std::shared_ptr<void>(std::function<void(int)> stop)> watch;
};

struct VideoJob {
    std::string input, output;
    bool force = false;
    int quality = 92;  // JPEG quality of a panorama taken at options.at
    VideoOptions options;
    std::optional<ClipPart> part;
    PartWritten* written = nullptr;  // filled in for a part
    ClipEvents events;
    // How the host names the video's settings in messages.
    stitch::SettingWords words = stitch::plainWords();
};

// Stitches the video into `job.output` (a video, or a picture of the frame at
// options.at): each frame goes through `stages` (prepared on the decoding
// thread, stitched on the calling thread); `stitcher` says which frame sizes
// its engine takes. Returns 0, or 128 + the signal's number when the host
// stopped the run (the output is then left out, or kept with keepPartial).
// Throws for bad input or a failed write; no output file is left behind
// either way.
int stitchVideo(const VideoJob& job, stitch::Stitcher& stitcher, const StitchStages& stages);

// One part of a joined clip: a file written for `part` (ClipPart), and the
// ticks its timestamps are behind the clip's (PartWritten::shiftTicks).
struct PartFile {
    std::string path;
    std::int64_t shiftTicks = 0;
};

// What joinParts wrote.
struct JoinedClip {
    std::int64_t frames = 0;
    int copied = 0;                  // streams copied from the input
    std::vector<std::string> notes;  // streams left out, and why
};

// Joins the parts of `input`'s video, in order, by stream copy into
// `output` with the input's other streams (sound, data), its file metadata
// and the spherical metadata, as one run over the whole clip writes them.
// Throws with one line when a part is missing, does not follow the one
// before, or was encoded otherwise; no output is left behind then.
JoinedClip joinParts(const std::string& input, const std::vector<PartFile>& parts,
                     const std::string& output, bool force);

// What tagVideo wrote.
struct TaggedClip {
    int streams = 0;                 // streams copied, the video included
    std::vector<std::string> notes;  // streams left out, and why
};

// Copies `input` into `output` (MP4, MOV or MKV) packet for packet, nothing
// encoded again, with its video stream declared a monoscopic equirectangular
// 360-degree picture, as a stitched video is: for panoramas made elsewhere (a
// media framework's pipeline, a host of the Python module) whose muxer cannot
// write that metadata. The file's metadata and the other streams (sound,
// data) come along. Throws with one line for a file that is no video, an
// output type that takes none, or a failed write; no output is left behind
// then, and an existing one is replaced only with `force`.
TaggedClip tagVideo(const std::string& input, const std::string& output, bool force);

}  // namespace bisphere::video
