#include "video/ClipStitch.h"

#include <sys/stat.h>

extern "C" {
#include <libavutil/eval.h>
#include <libavutil/parseutils.h>
}

#include <algorithm>
#include <any>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "imageio/AtomicFile.h"
#include "imageio/ImageIO.h"
#include "imageio/OutputFiles.h"
#include "video/Av.h"
#include "video/ClipReader.h"
#include "video/ColorConvert.h"
#include "video/Demuxer.h"
#include "video/Encoder.h"
#include "video/FrameReader.h"
#include "video/Muxer.h"

namespace bisphere::video {

namespace {

using stitch::PanoramaPlan;
using stitch::Stitcher;

// Frames waiting between two stages. Each frame of 3840x1920 is 22 MB of RGB.
constexpr std::size_t kQueueFrames = 2;

// How far short of its stated duration a file's packets may end before the
// file counts as cut short, at the least (the last packet's duration is not
// always known): the larger of this and two frames.
constexpr double kTruncationSlack = 0.1;

// A video read to its end that stops short of its own stated duration or
// frame count fails when more than one frame and this share of the whole is
// missing (an encoder's rounding, or a last frame of unknown length, stays
// within it).
constexpr double kShortVideoShare = 0.02;

// Damaged frames (left out or decoded with errors) beyond this share of the
// frames make the run fail; up to it they are decoded past and reported.
constexpr double kDamagedShare = 0.10;

// The largest frame any engine stitches (the CPU engine's 8192x4096): a
// file whose header states larger frames is refused before it is probed.
constexpr std::int64_t kMaxVideoPixels = 8192LL * 4096;

// Opens a video, refusing one whose header states frames no engine takes.
std::unique_ptr<Demuxer> openVideo(const std::string& path,
                                   const std::atomic<bool>* stop = nullptr) {
    try {
        return std::make_unique<Demuxer>(path, stop, kMaxVideoPixels);
    } catch (const FrameTooLarge& e) {
        throw std::runtime_error(std::string(e.what()) +
                                 ", larger than any engine stitches (8192x4096 at most)");
    }
}

std::string timeText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// "3 damaged frames (2 left out, 1 decoded with errors)", or nothing.
std::string damageText(int refused, int flawed) {
    if (refused + flawed == 0) return "";
    std::string text = std::to_string(refused + flawed) + " damaged frame" +
                       (refused + flawed == 1 ? "" : "s") + " (";
    if (refused > 0) text += std::to_string(refused) + " left out";
    if (refused > 0 && flawed > 0) text += ", ";
    if (flawed > 0) text += std::to_string(flawed) + " decoded with errors";
    return text + ")";
}

// Refuses a frame the engine cannot stitch; the panorama's size otherwise.
PanoramaPlan checkFrameSize(const std::string& input, int width, int height, Stitcher& stitcher,
                            const stitch::SettingWords& words) {
    PanoramaPlan plan;
    try {
        plan = stitcher.plan(width, height);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error("'" + input + "': " + e.what());
    }
    if (plan.placed) {
        // Laid out otherwise, or another panorama size: the CPU engine.
        if (!Bisphere::Blender::supportsLayoutFrame(Bisphere::ENGINE_CPU, width, height))
            throw std::runtime_error("'" + input + "' is " + sizeText(width, height) +
                                     ": the CPU engine takes frames of 64 to 8192 pixels a side");
        return plan;
    }
    if (stitcher.engineFor(width, height).engine == Bisphere::ENGINE_GL) {
        if (!stitch::glEngineSize(width, height))
            throw std::runtime_error("'" + input + "' is " + sizeText(width, height) +
                                     ": the GL engine stitches 1920x960 and 1280x640 videos "
                                     "only (" +
                                     words.choice(stitch::Setting::Engine, "cpu") +
                                     " takes any 2:1 size)");
    } else if (!stitch::cpuEngineSize(width, height)) {
        throw std::runtime_error("'" + input + "' is " + sizeText(width, height) +
                                 ": the CPU engine stitches 2:1 frames with an even height, "
                                 "from 64x32 to 8192x4096");
    }
    return plan;
}

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// What is missing of a video track read to its end, against what the stream
// (or else the file) states: one line, or nothing when within the threshold.
std::string videoShortfall(const Demuxer& demuxer, const AVStream& in, const ClipReader& reader,
                           const ClipCut& cut, AVRational rate) {
    // A cut that ends before the file does can still read to the file's end
    // (the decoder holds the frames past the cut until the last packet) and
    // stop at its own end: nothing is missing.
    if (!reader.reachedEnd() || reader.endedAtBound()) return "";
    const double origin = static_cast<double>(demuxer.startTime()) / AV_TIME_BASE;
    double stated = demuxer.duration();
    // The file's duration covers every stream and is not always exact: it
    // gets the slack of the check on the packets' end.
    bool ownDuration = false;
    if (in.duration > 0 && in.duration != AV_NOPTS_VALUE) {
        ownDuration = true;
        const double start =
            in.start_time != AV_NOPTS_VALUE ? seconds(in.start_time, in.time_base) : origin;
        stated = start - origin + seconds(in.duration, in.time_base);
    }
    // A part asked for ends where it ends, if the video reaches that far.
    if (cut.frames > 0 && reader.given() >= cut.frames) return "";
    if (cut.length >= 0)
        stated = std::min(stated, static_cast<double>(cut.start + cut.length) / AV_TIME_BASE);
    const double frame = rate.num > 0 && rate.den > 0 ? 1.0 / av_q2d(rate) : 0.0;
    const double end = reader.videoEndInFile();
    // Frames left out as damaged are counted as damage, not as missing.
    double allowed = frame * (1 + reader.refused());
    if (!ownDuration) allowed = std::max({allowed, kTruncationSlack, 2 * frame});
    allowed += kShortVideoShare * stated;
    const bool timeShort = stated > 0 && stated - end > allowed;
    const bool whole = !cut.hasStart && cut.length < 0 && cut.frames == 0;
    const std::int64_t statedFrames = whole ? in.nb_frames : 0;
    const std::int64_t got = reader.given() + reader.refused();
    const bool framesShort =
        statedFrames > 0 && static_cast<double>(statedFrames - got) >
                                1 + kShortVideoShare * static_cast<double>(statedFrames);
    if (!timeShort && !framesShort) return "";
    std::string text = "the video ends after ";
    if (statedFrames > 0)
        text += std::to_string(reader.given()) + " of " + std::to_string(statedFrames) +
                " frames (" + secondsText(end) + " of " + secondsText(stated) + ")";
    else
        text += secondsText(end) + " of the " + secondsText(stated) + " it states";
    return text;
}

// Which video stream is stitched, when the file has several; else nothing.
std::string streamChoiceNote(const Demuxer& demuxer, const AVStream& in) {
    if (demuxer.videoStreamCount() < 2) return "";
    return "note: '" + demuxer.path() + "' has " + std::to_string(demuxer.videoStreamCount()) +
           " video streams: stream " + std::to_string(in.index) + " (" +
           sizeText(in.codecpar->width, in.codecpar->height) + ") is stitched";
}

const AVStream& videoStreamOf(const Demuxer& demuxer) {
    if (demuxer.videoStream() < 0)
        throw std::runtime_error("'" + demuxer.path() + "' has no video stream");
    return *demuxer.stream(demuxer.videoStream());
}

std::string streamText(const AVStream& stream) {
    const char* type = av_get_media_type_string(stream.codecpar->codec_type);
    return std::string(type ? type : "data") + " " + avcodec_get_name(stream.codecpar->codec_id);
}

std::int64_t expectedFrames(const Demuxer& demuxer, const AVStream& stream, const ClipCut& cut) {
    const AVRational rate = demuxer.frameRate(stream.index);
    const double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
    double total =
        stream.nb_frames > 0 ? static_cast<double>(stream.nb_frames) : demuxer.duration() * fps;
    if (cut.hasStart) total -= static_cast<double>(cut.start) / AV_TIME_BASE * fps;
    if (cut.length >= 0)
        total = std::min(total, static_cast<double>(cut.length) / AV_TIME_BASE * fps);
    std::int64_t frames = std::max<std::int64_t>(0, std::llround(total));
    if (cut.frames > 0) frames = frames > 0 ? std::min(frames, cut.frames) : cut.frames;
    return frames;
}

// The input's streams besides the video that go into the output as they
// are: the routes (input stream, output stream) of those whose packets are
// copied, attachments added whole, and a note for each left out.
struct CopiedStreams {
    std::vector<std::pair<int, int>> routes;
    int copied = 0;
    std::vector<std::string> notes;
};

CopiedStreams addOtherStreams(const Demuxer& demuxer, const AVStream& video, Muxer& muxer,
                              const char* container, const std::string& input,
                              const std::string& output) {
    CopiedStreams result;
    for (int i = 0; i < demuxer.streamCount(); ++i) {
        const AVStream& s = *demuxer.stream(i);
        if (i == video.index) continue;
        // Files attached to a Matroska file go into a Matroska output;
        // cover pictures, and attachments elsewhere, are left out with a
        // note.
        const bool attachment = s.codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT;
        const bool cover = (s.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
        if (attachment && std::strcmp(container, "matroska") == 0 &&
            av_dict_get(s.metadata, "filename", nullptr, 0) && muxer.addCopy(s)) {
            ++result.copied;
            continue;
        }
        if (attachment || cover) {
            const AVDictionaryEntry* name = av_dict_get(s.metadata, "filename", nullptr, 0);
            result.notes.push_back(
                "note: '" + input + "' stream " + std::to_string(i) + " (" +
                (cover ? std::string("cover picture ") + avcodec_get_name(s.codecpar->codec_id)
                       : "attached file" +
                             (name ? " '" + std::string(name->value) + "'" : std::string())) +
                ") left out: the output does not take it");
            continue;
        }
        if (AVStream* copy = muxer.addCopy(s)) {
            result.routes.emplace_back(i, copy->index);
            ++result.copied;
        } else {
            result.notes.push_back("note: '" + input + "' stream " + std::to_string(i) + " (" +
                                   streamText(s) + ") left out: ." + lowerExtension(output) +
                                   " files cannot hold it");
        }
    }
    return result;
}

}  // namespace

ClipCut clipCut(const VideoOptions& o, const stitch::SettingWords& words) {
    ClipCut cut;
    if (!o.start.empty()) {
        cut.hasStart = true;
        cut.start = parseTime(o.start, words.name(stitch::Setting::Start));
    }
    if (!o.duration.empty())
        cut.length = parseTime(o.duration, words.name(stitch::Setting::Duration));
    cut.frames = o.frames;
    return cut;
}

namespace {

class VideoRun {
  public:
    VideoRun(const VideoJob& job, Stitcher& stitcher, const StitchStages& stages)
        : _job(job), _stitcher(stitcher), _stages(stages) {}

    int run() {
        const VideoOptions& o = _job.options;
        ClipCut cut = clipCut(o, _job.words);
        if (_job.part) {
            cut = ClipCut{};
            cut.hasStart = true;
            cut.fromTick = _job.part->fromTick;
            cut.toTick = _job.part->toTick;
        }
        EncoderSettings settings;
        settings.codec = o.codec == "hevc" ? VideoCodec::Hevc : VideoCodec::H264;
        if (o.crf >= 0) settings.crf = o.crf;
        if (!o.bitrate.empty())
            settings.bitrate = parseBitrate(o.bitrate, _job.words.name(stitch::Setting::Bitrate));
        settings.preset = o.preset;
        refuseExisting(_job.output, _job.force);
        const char* container = containerFor(_job.output);

        StitchPipeline pipeline(kQueueFrames);
        // From here on the run's threads (and FFmpeg's and the engine's) leave
        // the host's stops to its watch.
        std::shared_ptr<void> watch;
        if (_events.watch)
            watch = _events.watch([this, &pipeline](int signal) { onSignal(pipeline, signal); });

        const std::unique_ptr<Demuxer> opened = openVideo(_job.input, pipeline.cancelledFlag());
        Demuxer& demuxer = *opened;
        const AVStream& in = videoStreamOf(demuxer);
        if (const std::int64_t missing = demuxer.missingBytes())
            throw std::runtime_error("'" + _job.input +
                                     "' is cut short: " + std::to_string(missing) +
                                     " bytes of what its index lists are missing");
        const int width = in.codecpar->width, height = in.codecpar->height;
        checkFrameSize(_job.input, width, height, _stitcher, _job.words);
        ClipReader reader(demuxer, cut, pipeline.readingStopped());

        // The first frame tells the colour description the encoder needs.
        FramePtr frame = makeFrame();
        if (!reader.next(frame.get())) {
            if (const int signal = _signal.load()) return interrupted(signal, false);
            throw std::runtime_error(
                "'" + _job.input + "' has no video frame" +
                (cut.hasStart || cut.length >= 0 ? " in the part asked for" : "") +
                (reader.refused() > 0 ? " that decodes" : ""));
        }
        const PanoramaPlan plan =
            checkFrameSize(_job.input, frame->width, frame->height, _stitcher, _job.words);

        PendingFile file(_job.output);
        Muxer muxer(file.temporaryPath(), container, _job.output);
        const AVRational rate = demuxer.frameRate(in.index);
        matchInput(settings, in, *frame, rate);
        settings.width = plan.width;
        settings.height = plan.height;
        settings.globalHeader = muxer.wantsGlobalHeader();
        VideoEncoder encoder(settings);
        AVStream* out = muxer.addEncoded(encoder.context(), settings.frameRate);
        Muxer::markEquirectangular(out);
        Muxer::copySideData(in, out, AV_PKT_DATA_DISPLAYMATRIX);
        if (const AVDictionaryEntry* language = av_dict_get(in.metadata, "language", nullptr, 0))
            av_dict_set(&out->metadata, "language", language->value, 0);

        if (_events.started)
            _events.started(_job.part ? _job.part->frames : expectedFrames(demuxer, in, cut));
        Started started(*this);
        if (const std::string line = streamChoiceNote(demuxer, in); !line.empty()) note(line);
        // A part is the video alone: the sound goes in once, at the join.
        int copied = 0;
        if (!_job.part) {
            const CopiedStreams others =
                addOtherStreams(demuxer, in, muxer, container, _job.input, _job.output);
            for (const auto& [from, to] : others.routes) reader.route(from, to);
            for (const std::string& line : others.notes) note(line);
            copied = others.copied;
        }
        muxer.writeHeader(demuxer.context());

        std::int64_t encoded = 0;
        std::exception_ptr failure;
        try {
            encoded = pipeline.run(reader, *frame, {muxer, encoder, out->index}, _stages, [this] {
                if (_events.frameDone) _events.frameDone();
            });
        } catch (...) {
            failure = std::current_exception();
        }
        started.finish();
        // A run a signal cancelled ends as interrupted, whatever the threads
        // ran into on their way out.
        const int signal = _signal.load();
        if (signal && pipeline.cancelled()) return interrupted(signal, false);
        if (failure) throwFailure(failure);
        // A file read to its end must reach the duration its header states.
        const double slack =
            std::max(kTruncationSlack, rate.num > 0 ? 2.0 / av_q2d(rate) : kTruncationSlack);
        if (reader.reachedEnd() && demuxer.duration() > 0 &&
            reader.readEnd() < demuxer.duration() - slack)
            throw std::runtime_error(
                "'" + _job.input + "' ends early: its packets stop at " +
                timeText(reader.readEnd()) + " of the " + timeText(demuxer.duration()) +
                " it declares, cut short or damaged (" +
                _job.words.name(stitch::Setting::Duration) + " takes the part before)");
        // A video track that stops short, or too many damaged frames: the
        // run fails (what was written is kept with keepPartial).
        std::string fault;
        const int damaged = reader.refused() + reader.flawed();
        const std::int64_t frames = reader.given() + reader.refused();
        if (!signal && static_cast<double>(damaged) > kDamagedShare * static_cast<double>(frames))
            fault = damageText(reader.refused(), reader.flawed()) + " of " +
                    std::to_string(frames) + ", more than " +
                    std::to_string(std::lround(kDamagedShare * 100)) + " %";
        else if (!signal)
            fault = videoShortfall(demuxer, in, reader, cut, rate);
        if (!fault.empty()) {
            fault = "'" + _job.input + "': " + fault;
            if (_job.options.keepPartial) {
                muxer.finish();
                file.commit(_job.force);
                fault += "; '" + _job.output + "' kept with the " + std::to_string(encoded) +
                         " frames written (" + _job.words.name(stitch::Setting::KeepPartial) + ")";
            }
            throw std::runtime_error(fault);
        }
        muxer.finish();
        if (pipeline.cancelled()) return interrupted(_signal.load(), false);
        file.commit(_job.force);
        if (_job.written) *_job.written = {encoded, reader.shiftTicks()};

        if (const std::string damage = damageText(reader.refused(), reader.flawed());
            !damage.empty() && _events.warning)
            _events.warning("'" + _job.input + "': " + damage + "; decoding went on past " +
                            (reader.refused() + reader.flawed() == 1 ? "it" : "them"));
        std::string line = "video: " + absolute(_job.output) + " (" +
                           sizeText(plan.width, plan.height) + " " + codecName(settings.codec) +
                           ", " + std::to_string(encoded) + " frames";
        if (copied > 0)
            line +=
                ", " + std::to_string(copied) + " stream" + (copied == 1 ? "" : "s") + " copied";
        line += ")";
        if (signal) line += ", stopped early by " + std::string(signalName(signal));
        note(line);
        return signal ? interrupted(signal, true) : 0;
    }

  private:
    // The frames' run between the host's started() and finished().
    class Started {
      public:
        explicit Started(VideoRun& run) : _run(run) {}
        ~Started() { finish(); }
        void finish() {
            if (_done) return;
            _done = true;
            if (_run._events.finished) _run._events.finished();
        }

      private:
        VideoRun& _run;
        bool _done = false;
    };

    void note(const std::string& line) const {
        if (_events.note) _events.note(line);
    }

    void onSignal(StitchPipeline& pipeline, int signal) {
        const bool first = _signal.exchange(signal) == 0;
        if (first && _job.options.keepPartial) {
            pipeline.stopReading();
            note("stopping: finishing the frames under way (" + std::string(signalName(signal)) +
                 " again drops the file)");
        } else {
            pipeline.cancel();
        }
    }

    // Throws a stage's failure, in the tool's words where the pipeline has none.
    [[noreturn]] void throwFailure(std::exception_ptr failure) const {
        try {
            std::rethrow_exception(failure);
        } catch (const FrameSizeChange& e) {
            throw std::runtime_error("the frame size of '" + _job.input + "' changes from " +
                                     sizeText(e.fromWidth, e.fromHeight) + " to " +
                                     sizeText(e.toWidth, e.toHeight));
        }
    }

    int interrupted(int signal, bool kept) {
        if (!kept && _events.warning)
            _events.warning("stopped by " + std::string(signalName(signal)) + "; '" + _job.output +
                            "' not written");
        return 128 + signal;
    }

    const VideoJob& _job;
    const ClipEvents& _events = _job.events;
    Stitcher& _stitcher;
    const StitchStages& _stages;
    std::atomic<int> _signal{0};
};

// The frame on screen at options.at: the last one that starts at or before it.
int stitchStill(const VideoJob& job, Stitcher& stitcher, const StitchStages& stages) {
    formatForPath(job.output);
    refuseExisting(job.output, job.force);
    const std::string atName = job.words.name(stitch::Setting::At);
    const std::int64_t at = parseTime(job.options.at.empty() ? "0" : job.options.at, atName);
    std::unique_ptr<Demuxer> opened = openVideo(job.input);
    const AVStream& in = videoStreamOf(*opened);
    checkFrameSize(job.input, in.codecpar->width, in.codecpar->height, stitcher, job.words);
    if (const std::string note = streamChoiceNote(*opened, in); !note.empty() && job.events.note)
        job.events.note(note);
    FrameReader reader(std::move(opened));
    const Demuxer& demuxer = reader.demuxer();
    const ClipReader::Shown shown = reader.frameAt(at);
    const AVFrame* chosen = &reader.frame();
    if (shown == ClipReader::Shown::None)
        throw std::runtime_error("'" + job.input + "' has no video frame that decodes");
    const double origin = static_cast<double>(demuxer.startTime()) / AV_TIME_BASE;
    if (shown == ClipReader::Shown::Earlier)
        throw std::runtime_error(
            "'" + job.input + "' ends at " +
            timeText(seconds(chosen->pts + chosen->pkt_duration, in.time_base) - origin) +
            ", before " + atName + " " + job.options.at);
    const PanoramaPlan plan =
        checkFrameSize(job.input, chosen->width, chosen->height, stitcher, job.words);

    const int w = chosen->width, h = chosen->height;
    const double time = seconds(chosen->pts, in.time_base) - origin;
    const VideoFrame frame{reader.rgb(), w, h, 0, time, seconds(chosen->pts, in.time_base)};
    const std::any prepared = stages.prepare ? stages.prepare(frame) : std::any();
    Image panorama(plan.width, plan.height);
    stages.stitch(frame, prepared, panorama.rgb.data());
    writePicture(job.output, panorama, true, job.force, job.quality);
    if (job.events.note)
        job.events.note("panorama: " + absolute(job.output) + " (" +
                        sizeText(panorama.width, panorama.height) + ", the frame at " +
                        timeText(time) + ")");
    return 0;
}

}  // namespace

std::int64_t parseTime(const std::string& text, const std::string& setting) {
    std::int64_t us = 0;
    if (av_parse_time(&us, text.c_str(), 1) < 0 || us < 0)
        throw std::invalid_argument(setting + " '" + text +
                                    "' is not a time (seconds, or [HH:]MM:SS[.m])");
    return us;
}

std::int64_t parseBitrate(const std::string& text, const std::string& setting) {
    char* tail = nullptr;
    const double value = av_strtod(text.c_str(), &tail);
    if (tail == text.c_str() || *tail != '\0' || !(value >= 1000) || value > 1e11)
        throw std::invalid_argument(setting + " '" + text +
                                    "' is not a bit rate (bits per second, e.g. 8M or 2500k)");
    return std::llround(value);
}

bool isVideoInput(const std::string& path, bool byName) {
    const std::string ext = lowerExtension(path);
    if (ext == "jpg" || ext == "jpeg" || ext == "png") return false;
    // Folders, devices and pipes are refused as the pictures are, unread.
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) return false;
    // The head of the file: JPEG and PNG are pictures whatever their name;
    // the rest is a video when libavformat knows its content or its name.
    std::vector<unsigned char> head(4096 + AVPROBE_PADDING_SIZE, 0);
    std::streamsize n = 0;
    if (exists) {
        std::ifstream in(path, std::ios::binary);
        in.read(reinterpret_cast<char*>(head.data()), 4096);
        n = in.gcount();
    }
    if (formatOfBytes(head.data(), static_cast<std::size_t>(n))) return false;
    AVProbeData probe{};
    probe.filename = byName ? path.c_str() : "";
    probe.buf = head.data();
    probe.buf_size = static_cast<int>(n);
    int score = 0;
    // On content alone, a format that is only likely (a plain text file can
    // look like one) is not enough.
    const int least = byName ? AVPROBE_SCORE_RETRY : AVPROBE_SCORE_EXTENSION + 1;
    if (av_probe_input_format3(&probe, 1, &score) != nullptr && score >= least) return true;
    if (!byName) return false;
    void* at = nullptr;
    while (const AVInputFormat* format = av_demuxer_iterate(&at))
        if (format->extensions && av_match_ext(path.c_str(), format->extensions)) return true;
    return false;
}

bool isVideoOutput(const std::string& path) {
    return containerFor(path) != nullptr;
}

std::string videoOutputName(const std::string& input, const std::string& folder) {
    const std::string ext = lowerExtension(input);
    return folder + "/" + stemOf(input) + "-pano." + (ext == "mov" || ext == "mkv" ? ext : "mp4");
}

std::vector<Image> videoFramesForCalibration(const std::string& path, int count) {
    silenceLibraryLog();
    double length = 0;
    {
        const std::unique_ptr<Demuxer> opened = openVideo(path);
        const Demuxer& demuxer = *opened;
        const AVStream& in = videoStreamOf(demuxer);
        length = demuxer.duration();
        if (length <= 0 && in.duration > 0 && in.duration != AV_NOPTS_VALUE)
            length = seconds(in.duration, in.time_base);
    }
    if (length <= 0) count = 1;
    std::vector<Image> frames;
    for (int k = 0; k < count; ++k) {
        // A reader finds one frame from the start of the file: one each.
        FrameReader reader(path);
        const double at = length > 0 ? length * (k + 0.5) / count : 0.0;
        if (reader.frameAt(std::llround(at * AV_TIME_BASE)) == ClipReader::Shown::None) {
            if (frames.empty())
                throw std::runtime_error("'" + path + "' has no video frame that decodes");
            continue;
        }
        Image picture(reader.width(), reader.height());
        std::memcpy(picture.rgb.data(), reader.rgb(), picture.rgb.size());
        frames.push_back(std::move(picture));
    }
    return frames;
}

int stitchVideo(const VideoJob& job, Stitcher& stitcher, const StitchStages& stages) {
    silenceLibraryLog();
    if (!isVideoOutput(job.output)) return stitchStill(job, stitcher, stages);
    if (!job.options.at.empty())
        throw std::invalid_argument(job.words.name(stitch::Setting::At) +
                                    " takes one panorama out of a video: name a .jpg or .png "
                                    "output");
    return VideoRun(job, stitcher, stages).run();
}

TaggedClip tagVideo(const std::string& input, const std::string& output, bool force) {
    silenceLibraryLog();
    const char* container = containerFor(output);
    if (!container)
        throw std::invalid_argument("'" + output +
                                    "': unknown output type for a video (use .mp4, .mov or .mkv)");
    refuseExisting(output, force);
    const std::unique_ptr<Demuxer> opened = openVideo(input);
    Demuxer& source = *opened;
    const AVStream& in = videoStreamOf(source);

    PendingFile file(output);
    Muxer muxer(file.temporaryPath(), container, output);
    AVStream* picture = muxer.addCopy(in);
    if (!picture)
        throw std::runtime_error("'" + output + "' cannot hold the video of '" + input + "' (" +
                                 streamText(in) + ")");
    Muxer::markEquirectangular(picture);
    TaggedClip tagged;
    const CopiedStreams others = addOtherStreams(source, in, muxer, container, input, output);
    tagged.streams = 1 + others.copied;
    tagged.notes = others.notes;
    std::vector<int> route(static_cast<std::size_t>(source.streamCount()), -1);
    route[static_cast<std::size_t>(in.index)] = picture->index;
    for (const auto& [from, to] : others.routes) route[static_cast<std::size_t>(from)] = to;
    for (int i = 0; i < source.streamCount(); ++i)
        if (route[static_cast<std::size_t>(i)] < 0) source.stream(i)->discard = AVDISCARD_ALL;
    muxer.writeHeader(source.context());
    PacketPtr packet = makePacket();
    while (source.read(packet.get())) {
        const int to = route[static_cast<std::size_t>(packet->stream_index)];
        if (to >= 0) muxer.write(packet.get(), to, source.stream(packet->stream_index)->time_base);
        av_packet_unref(packet.get());
    }
    muxer.finish();
    file.commit(force);
    return tagged;
}

JoinedClip joinParts(const std::string& input, const std::vector<PartFile>& parts,
                     const std::string& output, bool force) {
    silenceLibraryLog();
    if (parts.empty()) throw std::invalid_argument("no parts of '" + input + "' to join");
    const char* container = containerFor(output);
    if (!container)
        throw std::invalid_argument("'" + output + "': unknown output type for a video");
    refuseExisting(output, force);
    const std::unique_ptr<Demuxer> opened = openVideo(input);
    Demuxer& source = *opened;
    const AVStream& in = videoStreamOf(source);

    // The parts one after the other, each checked against the first: the
    // same codec, size and stream header, so that a player decodes them as
    // one stream.
    std::unique_ptr<Demuxer> part = std::make_unique<Demuxer>(parts.front().path);
    const AVStream& firstStream = videoStreamOf(*part);
    const AVCodecParameters first = *firstStream.codecpar;
    const std::vector<std::uint8_t> header(first.extradata, first.extradata + first.extradata_size);

    PendingFile file(output);
    Muxer muxer(file.temporaryPath(), container, output);
    AVStream* out = muxer.addCopy(firstStream);
    if (!out)
        throw std::runtime_error("'" + output + "' cannot hold the parts' video (" +
                                 streamText(firstStream) + ")");
    out->avg_frame_rate = source.frameRate(in.index);
    av_dict_free(&out->metadata);
    if (const AVDictionaryEntry* language = av_dict_get(in.metadata, "language", nullptr, 0))
        av_dict_set(&out->metadata, "language", language->value, 0);
    Muxer::markEquirectangular(out);
    Muxer::copySideData(in, out, AV_PKT_DATA_DISPLAYMATRIX);
    JoinedClip joined;
    const CopiedStreams others = addOtherStreams(source, in, muxer, container, input, output);
    joined.copied = others.copied;
    joined.notes = others.notes;
    std::vector<int> route(static_cast<std::size_t>(source.streamCount()), -1);
    for (const auto& [from, to] : others.routes) route[static_cast<std::size_t>(from)] = to;
    // The input's video, and what is not copied, is not even read.
    for (int i = 0; i < source.streamCount(); ++i)
        if (route[static_cast<std::size_t>(i)] < 0) source.stream(i)->discard = AVDISCARD_ALL;
    muxer.writeHeader(source.context());

    // The next packet of either side, written in order of decoding time.
    PacketPtr sound = makePacket(), picture = makePacket();
    bool haveSound = false, havePicture = false;
    std::size_t partIndex = 0;
    const AVStream* partStream = &firstStream;
    std::int64_t shift =
        av_rescale_q(parts.front().shiftTicks, in.time_base, partStream->time_base);
    std::optional<double> lastDts;
    auto nextSound = [&] {
        while (source.read(sound.get())) {
            if (route[static_cast<std::size_t>(sound->stream_index)] >= 0) return true;
            av_packet_unref(sound.get());
        }
        return false;
    };
    auto nextPicture = [&] {
        for (;;) {
            if (part && part->read(picture.get())) {
                if (picture->stream_index != partStream->index) {
                    av_packet_unref(picture.get());
                    continue;
                }
                if (picture->pts != AV_NOPTS_VALUE) picture->pts += shift;
                if (picture->dts != AV_NOPTS_VALUE) picture->dts += shift;
                return true;
            }
            if (++partIndex >= parts.size()) return false;
            const PartFile& next = parts[partIndex];
            part = std::make_unique<Demuxer>(next.path);
            partStream = &videoStreamOf(*part);
            const AVCodecParameters& p = *partStream->codecpar;
            if (p.codec_id != first.codec_id || p.width != first.width ||
                p.height != first.height || p.format != first.format ||
                !std::equal(header.begin(), header.end(), p.extradata,
                            p.extradata + p.extradata_size))
                throw std::runtime_error("'" + next.path +
                                         "' was encoded otherwise than the parts before it");
            shift = av_rescale_q(next.shiftTicks, in.time_base, partStream->time_base);
        }
    };
    auto timeOf = [](const AVPacket& packet, AVRational base) {
        const std::int64_t t = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
        return t == AV_NOPTS_VALUE ? 0.0 : seconds(t, base);
    };
    haveSound = nextSound();
    havePicture = nextPicture();
    while (haveSound || havePicture) {
        const bool takePicture =
            havePicture &&
            (!haveSound || timeOf(*picture, partStream->time_base) <=
                               timeOf(*sound, source.stream(sound->stream_index)->time_base));
        if (takePicture) {
            const double dts = timeOf(*picture, partStream->time_base);
            if (lastDts && dts <= *lastDts)
                throw std::runtime_error("'" + parts[partIndex].path +
                                         "' does not follow the part before it: its timestamps "
                                         "go back");
            lastDts = dts;
            muxer.write(picture.get(), out->index, partStream->time_base);
            ++joined.frames;
            havePicture = nextPicture();
        } else {
            const int from = sound->stream_index;
            muxer.write(sound.get(), route[static_cast<std::size_t>(from)],
                        source.stream(from)->time_base);
            haveSound = nextSound();
        }
    }
    muxer.finish();
    file.commit(force);
    return joined;
}

}  // namespace bisphere::video
