/*
 * Turns a dual-fisheye video into an equirectangular one, or one frame of it into a still picture.
 * A video run has three stages. A decoding thread uses Reader to decode the frames of the cut,
 * convert them to RGB, apply the optional correction, and pass held sound and other packets to the
 * muxer. The calling thread stitches. An encoding thread converts to YUV, encodes and muxes. Two
 * bounded queues of kQueueFrames link the stages, and two PicturePools recycle the RGB buffers.
 * RunState carries the first failure and the stop and cancel flags that signals set. The file is
 * written to a pending path and committed only after every check passes.
 */
#include "VideoStitch.h"

#include <sys/stat.h>

extern "C" {
#include <libavutil/eval.h>
#include <libavutil/parseutils.h>
}

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Common.h"
#include "SignalWatch.h"
#include "VideoProgress.h"
#include "imageio/AtomicFile.h"
#include "imageio/ImageIO.h"
#include "video/Av.h"
#include "video/BoundedQueue.h"
#include "video/ColorConvert.h"
#include "video/Decoder.h"
#include "video/Demuxer.h"
#include "video/Encoder.h"
#include "video/Muxer.h"

namespace bisphere::cli {

namespace {

using namespace bisphere::video;

// Frames waiting between two stages. Each frame of 3840x1920 is 22 MB of RGB.
constexpr std::size_t kQueueFrames = 2;

// How far short of its stated duration a file's packets may end before the
// file counts as cut short, at the least (the last packet's duration is not
// always known): the larger of this and two frames.
constexpr double kTruncationSlack = 0.1;

// Microseconds of an FFmpeg time ("90", "1:30", "00:01:30.5", "1500ms").
std::int64_t parseTime(const std::string& text, const char* option) {
    // The flag 1 makes av_parse_time read a duration, not a date, so "1:30" gives 90000000 µs.
    // Negative times are refused.
    std::int64_t us = 0;
    if (av_parse_time(&us, text.c_str(), 1) < 0 || us < 0)
        throw std::invalid_argument(std::string(option) + " '" + text +
                                    "' is not a time (seconds, or [HH:]MM:SS[.m])");
    return us;
}

// Bits per second in FFmpeg's form ("8M", "2500k", "800000").
std::int64_t parseBitrate(const std::string& text) {
    // The whole text must be consumed and the value must lie between 1000 and 1e11. "8M" gives
    // 8000000. "500" and "8Mb" are refused. NaN fails the `>= 1000` test and is refused too.
    char* tail = nullptr;
    const double value = av_strtod(text.c_str(), &tail);
    if (tail == text.c_str() || *tail != '\0' || !(value >= 1000) || value > 1e11)
        throw std::invalid_argument("--bitrate '" + text +
                                    "' is not a bit rate (bits per second, e.g. 8M or 2500k)");
    return std::llround(value);
}

std::string timeText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

std::string sizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// "3 damaged frames (2 left out, 1 decoded with errors)", or nothing.
std::string damageText(int refused, int flawed) {
    // Example: (0, 1) gives "1 damaged frame (1 decoded with errors)". (0, 0) gives the empty
    // string, which the caller takes to mean no report.
    if (refused + flawed == 0) return "";
    std::string text = std::to_string(refused + flawed) + " damaged frame" +
                       (refused + flawed == 1 ? "" : "s") + " (";
    if (refused > 0) text += std::to_string(refused) + " left out";
    if (refused > 0 && flawed > 0) text += ", ";
    if (flawed > 0) text += std::to_string(flawed) + " decoded with errors";
    return text + ")";
}

// Refuses a frame size the engine cannot stitch at its own size.
void checkFrameSize(const std::string& input, int width, int height, Stitcher& stitcher) {
    // The 2:1 test comes first, then the rule of whichever engine the stitcher picks for this
    // size. For the CPU engine, 3840x1920 passes, while 1002x501 (odd height) and 32x16 (height
    // under 32) are refused.
    if (width != 2 * height || height <= 0)
        throw std::runtime_error("'" + input + "' is " + sizeText(width, height) +
                                 ", not a 2:1 dual-fisheye video");
    if (stitcher.engineFor(width, height).engine == Bisphere::ENGINE_GL) {
        if (!glEngineSize(width, height))
            throw std::runtime_error("'" + input + "' is " + sizeText(width, height) +
                                     ": the GL engine stitches 1920x960 and 1280x640 videos "
                                     "only (--engine cpu takes any 2:1 size)");
    } else if (height % 2 != 0 || height < 32 || height > 4096) {
        throw std::runtime_error("'" + input + "' is " + sizeText(width, height) +
                                 ": the CPU engine stitches 2:1 frames with an even height, "
                                 "from 64x32 to 8192x4096");
    }
}

// Throws when the demuxer found no video stream, so the callers can use the returned reference
// without checking.
const AVStream& videoStreamOf(const Demuxer& demuxer) {
    if (demuxer.videoStream() < 0)
        throw std::runtime_error("'" + demuxer.path() + "' has no video stream");
    return *demuxer.stream(demuxer.videoStream());
}

AVRational frameRateOf(const Demuxer& demuxer, const AVStream& stream) {
    // FFmpeg's call takes a non-const stream, hence the cast. The guess may have a zero numerator
    // or denominator when the rate is unknown, which every caller checks for.
    return av_guess_frame_rate(demuxer.context(), const_cast<AVStream*>(&stream), nullptr);
}

// A picture on its way through the stages, with its timing in the video
// stream's time base.
struct Picture {
    // The rgb buffer is sized once by the pool that made it. pts and duration come straight from
    // the Reader's output timeline.
    std::vector<std::uint8_t> rgb;
    std::int64_t pts = 0, duration = 0;
};
using PicturePtr = std::unique_ptr<Picture>;

// Pictures that a stage is done with, for the stage before it to fill again.
class PicturePool {
  public:
    explicit PicturePool(std::size_t bytes) : _bytes(bytes) {}
    // The lock covers only the spare list, so a fresh allocation does not hold up put() on another
    // thread. Once enough pictures are in circulation, get() stops allocating.
    PicturePtr get() {
        {
            const std::lock_guard<std::mutex> hold(_lock);
            if (!_spare.empty()) {
                PicturePtr p = std::move(_spare.back());
                _spare.pop_back();
                return p;
            }
        }
        auto p = std::make_unique<Picture>();
        p->rgb.resize(_bytes);
        return p;
    }
    // Any picture is accepted back. Each stage returns a buffer to the pool of its own size
    // (frames or panoramas).
    void put(PicturePtr p) {
        const std::lock_guard<std::mutex> hold(_lock);
        _spare.push_back(std::move(p));
    }

  private:
    const std::size_t _bytes;
    std::mutex _lock;
    std::vector<PicturePtr> _spare;
};

// The part of the input a run takes.
struct Cut {
    // A cut with hasStart but start 0 still shifts the timeline to its first frame and drops sound
    // before it.
    bool hasStart = false;
    std::int64_t start = 0;    // microseconds after the file's first timestamp
    std::int64_t length = -1;  // microseconds; -1: to the end
    std::int64_t frames = 0;   // 0: all
};

// Reads the input: decodes the video frames within the cut, and holds back
// the packets of copied streams until the video has reached their time, so
// that a run cut short keeps only the sound of the frames it has. A cut with
// a start moves every timestamp so that its first frame starts at 0, and
// leaves out the sound before that frame.
class Reader {
  public:
    // Example: file start 1.4 s, --start 10, --duration 5 give _begin 11.4 s and _end 16.4 s, both
    // in the file's µs timeline. The seek happens only for a start above 0. _defaultDuration is
    // one frame in the stream's time base: 30 fps with a 1/15360 base gives 512, and it is at
    // least 1.
    Reader(Demuxer& demuxer, const Cut& cut, const std::atomic<bool>& stop)
        : _demuxer(demuxer),
          _stream(videoStreamOf(demuxer)),
          _decoder(_stream),
          _cut(cut),
          _stop(stop),
          _packet(makePacket()),
          _route(static_cast<std::size_t>(demuxer.streamCount()), -1) {
        const std::int64_t origin = demuxer.startTime();
        if (cut.hasStart) {
            _begin = origin + cut.start;
            if (cut.start > 0) demuxer.seek(cut.start);
        }
        if (cut.length >= 0) _end = (cut.hasStart ? _begin : origin) + cut.length;
        const AVRational rate = frameRateOf(demuxer, _stream);
        _defaultDuration =
            rate.num > 0 && rate.den > 0
                ? std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), _stream.time_base))
                : 1;
    }

    const AVStream& stream() const { return _stream; }
    int refused() const { return _decoder.refused(); }
    int flawed() const { return _decoder.flawed(); }
    // Whether the input ended (not the cut, the frame count or a stop).
    bool reachedEnd() const { return _reachedEnd; }
    // Output seconds at the end of the last frame given.
    double videoEnd() const { return _videoEnd; }

    // Packets of input stream `input` go to output stream `output` (the
    // others are dropped).
    void route(int input, int output) { _route[static_cast<std::size_t>(input)] = output; }

    // The next frame of the cut; pts (and pkt_duration) in the stream's time
    // base, moved to the output's timeline. False at the end.
    bool next(AVFrame* frame) {
        const AVRational tb = _stream.time_base;
        for (;;) {
            // Frames already decoded are taken first. Only when the decoder has none is another
            // packet read.
            if (_decoder.receive(frame)) {
                std::int64_t pts = frame->best_effort_timestamp;
                // A frame without a timestamp follows the previous one (pts plus duration), or
                // gets 0 if it is the first.
                if (pts == AV_NOPTS_VALUE) pts = _given > 0 ? _lastPts + _lastDuration : 0;
                // The seek lands on an earlier keyframe, so frames before _begin are decoded but
                // dropped here.
                if (_cut.hasStart && av_compare_ts(pts, tb, _begin, AV_TIME_BASE_Q) < 0) {
                    av_frame_unref(frame);
                    continue;
                }
                // Reaching the end time or the frame count sets _finished. Later calls then return
                // false without reading any more of the file.
                if ((_end && av_compare_ts(pts, tb, *_end, AV_TIME_BASE_Q) >= 0) ||
                    (_cut.frames > 0 && _given >= _cut.frames)) {
                    av_frame_unref(frame);
                    _finished = true;
                    return false;
                }
                // Timestamps must grow; a broken file may repeat one.
                if (_given > 0 && pts <= _lastPts) pts = _lastPts + 1;
                // Example: a first kept frame at pts 171008 becomes pts 0, and every later frame
                // moves back by the same amount.
                if (_given == 0 && _cut.hasStart) {
                    _shift = pts;
                    _shiftSeconds = seconds(pts, tb);
                }
                const std::int64_t duration =
                    frame->pkt_duration > 0 ? frame->pkt_duration : _defaultDuration;
                _lastPts = pts;
                _lastDuration = duration;
                ++_given;
                frame->pts = pts - _shift;
                frame->pkt_duration = duration;
                _videoTime = seconds(frame->pts, tb);
                _videoEnd = seconds(frame->pts + duration, tb);
                return true;
            }
            // After the decoder was flushed, or the cut ended, there is nothing more to take.
            if (_drained || _finished) return false;
            // Stopped: the frames still in the decoder are dropped. Draining
            // it would give frames past a gap, those whose packets come after
            // in the file but before in time.
            if (_stop.load()) {
                _finished = true;
                return false;
            }
            // At end of file the decoder is flushed with a null packet. The loop then goes round
            // to collect the frames it still holds.
            if (!_demuxer.read(_packet.get())) {
                _reachedEnd = true;
                _decoder.send(nullptr);
                _drained = true;
                continue;
            }
            // Every packet, of any stream, moves readEnd. That is what the truncation check in
            // run() compares with the declared duration.
            noteEnd(*_packet);
            if (_packet->stream_index == _stream.index)
                _decoder.send(_packet.get());
            else
                hold(*_packet);
        }
    }

    // Writes the held-back packets whose time is before `until` (output
    // seconds).
    void release(Muxer& muxer, double until) {
        // Packets leave in read order and the loop stops at the first one not yet due, so a later
        // packet with an earlier time waits behind it. Packets of unrouted streams (route -1) are
        // popped without writing. The video's shift is rescaled into each packet's own time base
        // before it is subtracted.
        while (!_held.empty() && _held.front().time - _shiftSeconds < until) {
            Held& h = _held.front();
            const int output = _route[static_cast<std::size_t>(h.packet->stream_index)];
            // A cut with a start keeps no sound from before its first frame.
            if (output >= 0 && (!_cut.hasStart || h.time >= _shiftSeconds)) {
                const std::int64_t shift = av_rescale_q(_shift, _stream.time_base, h.timeBase);
                if (h.packet->pts != AV_NOPTS_VALUE) h.packet->pts -= shift;
                if (h.packet->dts != AV_NOPTS_VALUE) h.packet->dts -= shift;
                muxer.write(h.packet.get(), output, h.timeBase);
            }
            _held.pop_front();
        }
    }
    // After the last frame: the rest of a file read to its end, or what comes
    // before the end of the last frame.
    void releaseRest(Muxer& muxer) {
        // A file read to its end releases all that is left (an infinite limit). A run cut short
        // writes only packets before the end of its last frame, and clear() drops the rest.
        release(muxer, _reachedEnd ? std::numeric_limits<double>::infinity() : _videoEnd);
        _held.clear();
    }
    // Output seconds of the last frame given.
    double videoTime() const { return _videoTime; }

    // Seconds from the file's start to the end of the last packet read.
    double readEnd() const { return _readEnd; }

  private:
    // A copy of a packet, kept with its stream's time base and its time in seconds, so release()
    // compares without looking the stream up again.
    struct Held {
        PacketPtr packet;  // timestamps as in the input
        AVRational timeBase;
        double time;  // seconds, in the input's timeline
    };

    // Packets of the other streams wait for the video to reach their time;
    // those of streams that are not copied are dropped on release (the
    // streams are known to be copied or not only once the output is set up,
    // after the first frame).
    void hold(const AVPacket& packet) {
        // Indices outside the route table are ignored. Packets with a timestamp outside the cut
        // are dropped at once. Those without one take the current video time, so they are released
        // with the frame being read.
        if (packet.stream_index < 0 || packet.stream_index >= static_cast<int>(_route.size()))
            return;
        const AVRational tb = _demuxer.stream(packet.stream_index)->time_base;
        const std::int64_t ts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
        if (ts != AV_NOPTS_VALUE) {
            if (_cut.hasStart && av_compare_ts(ts, tb, _begin, AV_TIME_BASE_Q) < 0) return;
            if (_end && av_compare_ts(ts, tb, *_end, AV_TIME_BASE_Q) >= 0) return;
        }
        PacketPtr copy(av_packet_clone(&packet));
        if (!copy) throw AvError("out of memory for a packet");
        const double time = ts != AV_NOPTS_VALUE ? seconds(ts, tb) : _videoTime + _shiftSeconds;
        _held.push_back({std::move(copy), tb, time});
    }

    // The latest end (timestamp plus duration, with a negative duration taken as 0) seen over all
    // packets, in seconds from the file's start.
    void noteEnd(const AVPacket& packet) {
        const std::int64_t ts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
        if (ts == AV_NOPTS_VALUE) return;
        const AVRational tb = _demuxer.stream(packet.stream_index)->time_base;
        _readEnd = std::max(_readEnd, seconds(ts + std::max<std::int64_t>(packet.duration, 0), tb) -
                                          static_cast<double>(_demuxer.startTime()) / AV_TIME_BASE);
    }

    Demuxer& _demuxer;
    const AVStream& _stream;
    VideoDecoder _decoder;
    const Cut _cut;
    const std::atomic<bool>& _stop;
    PacketPtr _packet;
    std::vector<int> _route;
    std::deque<Held> _held;
    // The cut in microseconds of the file's timeline, and the shift of every
    // timestamp to the output's timeline (in the video's time base and in
    // seconds).
    std::int64_t _begin = 0, _shift = 0;
    double _shiftSeconds = 0;
    std::optional<std::int64_t> _end;
    // _given counts frames returned by next(). _lastPts and _lastDuration supply timestamps for
    // frames that lack one.
    std::int64_t _defaultDuration = 1, _lastPts = 0, _lastDuration = 0, _given = 0;
    double _videoTime = 0, _videoEnd = 0, _readEnd = 0;
    bool _drained = false, _finished = false, _reachedEnd = false;
};

// What a run's threads share: the first failure and the ways to stop.
class RunState {
  public:
    // Both queues hold at most kQueueFrames pictures, which bounds memory at a few frames per
    // stage.
    explicit RunState(std::size_t queueFrames) : decoded(queueFrames), stitched(queueFrames) {}

    BoundedQueue<PicturePtr> decoded, stitched;
    // Read no further; the frames under way are finished and kept.
    std::atomic<bool> stopReading{false};
    // Everybody stops at once and the output is dropped.
    std::atomic<bool> cancelled{false};
    // The last signal number received, 0 for none. onSignal uses exchange to learn whether a
    // signal is the first.
    std::atomic<int> signal{0};

    // Cancelling the queues as well as setting the flag is what ends stages waiting in push or
    // pop.
    void cancel() {
        cancelled = true;
        decoded.cancel();
        stitched.cancel();
    }
    // Only the first error is kept; errors that follow from the cancel are dropped. Every stage is
    // then cancelled.
    void fail(std::exception_ptr error) {
        {
            const std::lock_guard<std::mutex> hold(_lock);
            if (!_failure) _failure = error;
        }
        cancel();
    }
    // Called on the calling thread after both workers are joined, so the failure surfaces as an
    // ordinary exception from run().
    void rethrow() {
        const std::lock_guard<std::mutex> hold(_lock);
        if (_failure) std::rethrow_exception(_failure);
    }

  private:
    std::mutex _lock;
    std::exception_ptr _failure;
};

// Joins a thread when it goes, whatever happened meanwhile.
class Worker {
  public:
    // No exception leaves the thread; it goes to state.fail instead. The destructor joins, so when
    // run() unwinds, the threads end before the locals their lambdas reference are destroyed,
    // since the Workers are declared after those locals.
    template <typename F>
    Worker(RunState& state, F body)
        : _thread([&state, body] {
              try {
                  body();
              } catch (...) {
                  state.fail(std::current_exception());
              }
          }) {}
    ~Worker() { join(); }
    void join() {
        if (_thread.joinable()) _thread.join();
    }

  private:
    std::thread _thread;
};

// Example output: "audio aac". A stream with no known media type is named "data".
std::string streamText(const AVStream& stream) {
    const char* type = av_get_media_type_string(stream.codecpar->codec_type);
    return std::string(type ? type : "data") + " " + avcodec_get_name(stream.codecpar->codec_id);
}

// Example: a 60 s file at 30 fps has 1800 frames. --start 10 leaves 1500, and --duration 20 caps
// it at 600. --frames 100 then gives 100. With no rate or length known, --frames alone gives its
// own count. 0 tells VideoProgress the total is unknown.
std::int64_t expectedFrames(const Demuxer& demuxer, const AVStream& stream, const Cut& cut) {
    const AVRational rate = frameRateOf(demuxer, stream);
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

class VideoRun {
  public:
    // Only references are kept, so the job and the stitcher must outlive the run.
    VideoRun(const VideoJob& job, Stitcher& stitcher) : _job(job), _stitcher(stitcher) {}

    // Options are parsed and an existing output refused before the input is opened, so such errors
    // come before any decoding.
    int run() {
        const VideoOptions& o = _job.options;
        Cut cut;
        if (!o.start.empty()) {
            cut.hasStart = true;
            cut.start = parseTime(o.start, "--start");
        }
        if (!o.duration.empty()) cut.length = parseTime(o.duration, "--duration");
        cut.frames = o.frames;
        EncoderSettings settings;
        // Any codec other than "hevc" gives H.264. The option's check allows only the two names.
        settings.codec = o.codec == "hevc" ? VideoCodec::Hevc : VideoCodec::H264;
        // A negative crf means none was given, which leaves the encoder's own default.
        if (o.crf >= 0) settings.crf = o.crf;
        if (!o.bitrate.empty()) settings.bitrate = parseBitrate(o.bitrate);
        settings.preset = o.preset;
        refuseExisting(_job.output, _job.force);
        const char* container = containerFor(_job.output);

        // state is declared before the watch, so the handler that refers to it is removed first
        // when the function ends.
        RunState state(kQueueFrames);
        // From here on the run's threads (and FFmpeg's and the engine's) leave
        // the terminal's signals to the watch.
        SignalWatch watch([&](int signal) { onSignal(state, signal); });

        Demuxer demuxer(_job.input, &state.cancelled);
        const AVStream& in = videoStreamOf(demuxer);
        // An index that lists more bytes than the file has is refused before any work is done.
        if (const std::int64_t missing = demuxer.missingBytes())
            throw std::runtime_error("'" + _job.input +
                                     "' is cut short: " + std::to_string(missing) +
                                     " bytes of what its index lists are missing");
        const int width = in.codecpar->width, height = in.codecpar->height;
        // The header's size is checked now. The first decoded frame is checked again below, since
        // it can differ.
        checkFrameSize(_job.input, width, height, _stitcher);
        Reader reader(demuxer, cut, state.stopReading);

        // The first frame tells the colour description the encoder needs.
        FramePtr frame = makeFrame();
        // The first frame is read here, before the threads start. A signal during that read ends
        // as interrupted instead of as "no frame".
        if (!reader.next(frame.get())) {
            if (const int signal = state.signal.load()) return interrupted(signal, false);
            throw std::runtime_error(
                "'" + _job.input + "' has no video frame" +
                (cut.hasStart || cut.length >= 0 ? " in the part asked for" : "") +
                (reader.refused() > 0 ? " that decodes" : ""));
        }
        if (frame->width != width || frame->height != height)
            checkFrameSize(_job.input, frame->width, frame->height, _stitcher);
        const int w = frame->width, h = frame->height;

        // The muxer writes to the pending file's temporary path. commit is reached only after
        // every check below, so a throw or early return before it never puts the output in place.
        PendingFile file(_job.output);
        Muxer muxer(file.temporaryPath(), container, _job.output);
        settings.width = w;
        settings.height = h;
        // The encoder keeps the input's video time base, so the Reader's pts pass through
        // unchanged.
        settings.timeBase = in.time_base;
        settings.frameRate = frameRateOf(demuxer, in);
        settings.sampleAspect = frame->sample_aspect_ratio;
        settings.color = colorOf(*frame);
        settings.globalHeader = muxer.wantsGlobalHeader();
        VideoEncoder encoder(settings);
        AVStream* out = muxer.addEncoded(encoder.context(), settings.frameRate);
        // Marks the stream as equirectangular 360-degree video and carries over any display-matrix
        // side data of the input.
        Muxer::markEquirectangular(out);
        Muxer::copySideData(in, out, AV_PKT_DATA_DISPLAYMATRIX);

        VideoProgress progress(expectedFrames(demuxer, in, cut), _job.quiet);
        ProgressShown shown(*this, progress);
        int copied = 0;
        // Every other stream is copied except attachments and cover pictures. A stream the
        // container cannot hold (addCopy gives null) is left out with a note. Routing tells the
        // Reader where its held packets go.
        for (int i = 0; i < demuxer.streamCount(); ++i) {
            const AVStream& s = *demuxer.stream(i);
            if (i == in.index || s.codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT ||
                (s.disposition & AV_DISPOSITION_ATTACHED_PIC))
                continue;
            if (AVStream* copy = muxer.addCopy(s)) {
                reader.route(i, copy->index);
                ++copied;
            } else {
                progress.message("note: '" + _job.input + "' stream " + std::to_string(i) + " (" +
                                 streamText(s) + ") left out: ." + lowerExtension(_job.output) +
                                 " files cannot hold it");
            }
        }
        // The header goes out after all streams are added and before any packet is written.
        muxer.writeHeader(demuxer.context());

        // The panorama has the frame's size, so one buffer size serves both pools.
        const std::size_t bytes = rgbBufferSize(w, h);
        PicturePool frames(bytes), panoramas(bytes);
        std::int64_t encoded = 0;
        {
            // The first frame is already in `frame`, hence the do-while. Each frame's size is
            // checked against the first. The correction gets the frame's index and its time on the
            // output timeline. After each push, the held packets up to that frame's start are
            // written.
            Worker decoding(state, [&] {
                RgbFromFrame toRgb;
                std::int64_t index = 0;
                do {
                    if (state.cancelled) return;
                    if (frame->width != w || frame->height != h)
                        throw std::runtime_error("the frame size of '" + _job.input +
                                                 "' changes from " + sizeText(w, h) + " to " +
                                                 sizeText(frame->width, frame->height));
                    PicturePtr picture = frames.get();
                    toRgb.convert(*frame, picture->rgb.data());
                    picture->pts = frame->pts;
                    picture->duration = frame->pkt_duration;
                    if (_job.correction)
                        _job.correction(
                            {picture->rgb.data(), w, h, index, seconds(frame->pts, in.time_base)});
                    ++index;
                    if (!state.decoded.push(std::move(picture))) return;
                    reader.release(muxer, reader.videoTime());
                } while (reader.next(frame.get()));
                // Only a run that was not cancelled gets here. It writes the remaining held
                // packets and closes the queue, which ends the stitching loop.
                reader.releaseRest(muxer);
                state.decoded.close();
            });
            // Each received packet counts as one encoded frame for `encoded` and for the progress
            // line. A panorama's buffer goes back to its pool as soon as it is converted.
            Worker encoding(state, [&] {
                FrameFromRgb toYuv(w, h, settings.color);
                FramePtr yuv = makeFrame();
                PacketPtr packet = makePacket();
                auto drain = [&] {
                    while (encoder.receive(packet.get())) {
                        muxer.write(packet.get(), out->index, settings.timeBase);
                        ++encoded;
                        progress.frameDone();
                    }
                };
                while (std::optional<PicturePtr> panorama = state.stitched.pop()) {
                    toYuv.convert((*panorama)->rgb.data(), yuv.get());
                    yuv->pts = (*panorama)->pts;
                    encoder.send(yuv.get(), (*panorama)->duration);
                    panoramas.put(std::move(*panorama));
                    drain();
                }
                // A cancelled run skips flushing the encoder, since its output is dropped anyway.
                if (state.cancelled) return;
                encoder.send(nullptr, 0);
                drain();
            });
            // Stitching runs on the calling thread. Each frame's buffer is returned to the frames
            // pool once its panorama is made. A failed push means the run was cancelled.
            try {
                while (std::optional<PicturePtr> picture = state.decoded.pop()) {
                    PicturePtr panorama = panoramas.get();
                    _stitcher.stitch((*picture)->rgb.data(), w, h, panorama->rgb.data());
                    panorama->pts = (*picture)->pts;
                    panorama->duration = (*picture)->duration;
                    frames.put(std::move(*picture));
                    if (!state.stitched.push(std::move(panorama))) break;
                }
                // Closing the queue ends the encoding loop, which then flushes the encoder.
                state.stitched.close();
            } catch (...) {
                state.fail(std::current_exception());
            }
            decoding.join();
            encoding.join();
        }
        // Clears the progress line before any final message is printed.
        progress.finish();
        // A run a signal cancelled ends as interrupted, whatever the threads
        // ran into on their way out.
        const int signal = state.signal.load();
        // A cancel caused by a signal wins over any error the threads met while stopping.
        if (signal && state.cancelled) return interrupted(signal, false);
        state.rethrow();
        // A file read to its end must reach the duration its header states.
        const AVRational rate = frameRateOf(demuxer, in);
        // Two frames of slack, but never under 0.1 s. At 30 fps 2/30 ≈ 0.067 gives 0.1, and at 10
        // fps it gives 0.2.
        const double slack =
            std::max(kTruncationSlack, rate.num > 0 ? 2.0 / av_q2d(rate) : kTruncationSlack);
        // Example: a file that declares 60 s but whose packets end at 58 s fails here, even though
        // every frame decoded.
        if (reader.reachedEnd() && demuxer.duration() > 0 &&
            reader.readEnd() < demuxer.duration() - slack)
            throw std::runtime_error("'" + _job.input + "' ends early: its packets stop at " +
                                     timeText(reader.readEnd()) + " of the " +
                                     timeText(demuxer.duration()) +
                                     " it declares, cut short or damaged (--duration takes the "
                                     "part before)");
        muxer.finish();
        // A signal that cancels during muxer.finish still keeps the file from being committed.
        if (state.cancelled) return interrupted(state.signal.load(), false);
        file.commit(_job.force);

        // Damage is reported on stderr after the output is in place, as a warning, not a failure.
        if (const std::string damage = damageText(reader.refused(), reader.flawed());
            !damage.empty())
            std::fprintf(stderr, "bisphere: '%s': %s; decoding went on past %s\n",
                         _job.input.c_str(), damage.c_str(),
                         reader.refused() + reader.flawed() == 1 ? "it" : "them");
        std::string line = "video: " + absolute(_job.output) + " (" + sizeText(w, h) + " " +
                           codecName(settings.codec) + ", " + std::to_string(encoded) + " frames";
        if (copied > 0)
            line +=
                ", " + std::to_string(copied) + " stream" + (copied == 1 ? "" : "s") + " copied";
        line += ")";
        // A run stopped early with --keep-partial keeps its file but still exits with 128 plus the
        // signal.
        if (signal) line += ", stopped early by " + std::string(signalName(signal));
        if (!_job.quiet) std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        return signal ? interrupted(signal, true) : 0;
    }

  private:
    // Lends the progress line to the signal watch while it exists.
    class ProgressShown {
      public:
        // The lock keeps onSignal, called from the watch, from using the progress while it is
        // being lent or withdrawn. Since this is declared after `progress`, it withdraws the
        // pointer before the progress is destroyed.
        ProgressShown(VideoRun& run, VideoProgress& progress) : _run(run) {
            const std::lock_guard<std::mutex> hold(_run._progressLock);
            _run._progress = &progress;
        }
        ~ProgressShown() {
            const std::lock_guard<std::mutex> hold(_run._progressLock);
            _run._progress = nullptr;
        }

      private:
        VideoRun& _run;
    };

    // The first signal with --keep-partial only stops reading, so the frames under way are
    // finished and kept. A second signal, or any signal without the option, cancels everything.
    void onSignal(RunState& state, int signal) {
        const bool first = state.signal.exchange(signal) == 0;
        if (first && _job.options.keepPartial) {
            state.stopReading = true;
            const std::lock_guard<std::mutex> hold(_progressLock);
            if (_progress)
                _progress->message("stopping: finishing the frames under way (" +
                                   std::string(signalName(signal)) + " again drops the file)");
        } else {
            state.cancel();
        }
    }

    // Example: SIGINT, number 2, gives exit code 130. The "not written" note is printed only when
    // no file was kept.
    int interrupted(int signal, bool kept) {
        if (!kept)
            std::fprintf(stderr, "bisphere: stopped by %s; '%s' not written\n", signalName(signal),
                         _job.output.c_str());
        return 128 + signal;
    }

    const VideoJob& _job;
    Stitcher& _stitcher;
    std::mutex _progressLock;
    VideoProgress* _progress = nullptr;
};

// The frame on screen at --at: the last one that starts at or before it.
int stitchStill(const VideoJob& job, Stitcher& stitcher) {
    // Output and time checks come before the input is opened. No --at means time 0, which picks
    // the first frame.
    formatForPath(job.output);
    refuseExisting(job.output, job.force);
    const std::int64_t at = parseTime(job.options.at.empty() ? "0" : job.options.at, "--at");
    Demuxer demuxer(job.input);
    const AVStream& in = videoStreamOf(demuxer);
    checkFrameSize(job.input, in.codecpar->width, in.codecpar->height, stitcher);
    VideoDecoder decoder(in);
    // target is in the file's µs timeline, with the file's start time added to --at.
    if (at > 0) demuxer.seek(at);
    const std::int64_t target = demuxer.startTime() + at;

    FramePtr chosen = makeFrame(), frame = makeFrame();
    PacketPtr packet = makePacket();
    bool have = false, done = false, drained = false;
    std::int64_t end = 0;
    // Each decoded frame at or before the target replaces `chosen`. The first frame past the
    // target ends the search once one is held. A first frame already past the target is still
    // taken, and a frame with no timestamp never ends the search.
    while (!done) {
        if (decoder.receive(frame.get())) {
            const std::int64_t pts = frame->best_effort_timestamp;
            if (have && pts != AV_NOPTS_VALUE &&
                av_compare_ts(pts, in.time_base, target, AV_TIME_BASE_Q) > 0) {
                done = true;
                break;
            }
            av_frame_unref(chosen.get());
            av_frame_move_ref(chosen.get(), frame.get());
            have = true;
            end = pts == AV_NOPTS_VALUE ? 0 : pts + std::max<std::int64_t>(chosen->pkt_duration, 1);
            continue;
        }
        if (drained) break;
        if (!demuxer.read(packet.get())) {
            decoder.send(nullptr);
            drained = true;
        } else if (packet->stream_index == in.index) {
            decoder.send(packet.get());
        }
    }
    if (!have) throw std::runtime_error("'" + job.input + "' has no video frame that decodes");
    // Reached when the file ran out without passing the target. Example: a last frame at 9.96 s
    // lasting 0.04 s ends at 10.0 s, so --at 10 is refused and --at 9.99 gets that frame.
    if (!done && av_compare_ts(end, in.time_base, target, AV_TIME_BASE_Q) <= 0)
        throw std::runtime_error("'" + job.input + "' ends at " +
                                 timeText(seconds(end, in.time_base) -
                                          static_cast<double>(demuxer.startTime()) / AV_TIME_BASE) +
                                 ", before --at " + job.options.at);
    // The chosen frame's own size is checked, since it can differ from the header's.
    checkFrameSize(job.input, chosen->width, chosen->height, stitcher);

    Image picture(chosen->width, chosen->height);
    std::vector<std::uint8_t> rgb(rgbBufferSize(picture.width, picture.height));
    // The conversion buffer can be larger than the Image. Only as many bytes as the Image holds
    // are copied over.
    RgbFromFrame().convert(*chosen, rgb.data());
    const double time = seconds(chosen->best_effort_timestamp, in.time_base) -
                        static_cast<double>(demuxer.startTime()) / AV_TIME_BASE;
    // The still always passes index 0. Its time is measured from the file's start.
    if (job.correction) job.correction({rgb.data(), picture.width, picture.height, 0, time});
    std::copy(rgb.begin(), rgb.begin() + static_cast<std::ptrdiff_t>(picture.rgb.size()),
              picture.rgb.begin());
    const Image panorama = stitcher.stitch(picture);
    writePicture(job.output, panorama, true, job.force, job.quality);
    if (!job.quiet)
        std::printf("panorama: %s (%dx%d, the frame at %s)\n", absolute(job.output).c_str(),
                    panorama.width, panorama.height, timeText(time).c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

// The validators run the same parsers as the run itself, so a bad time or rate fails at parse time
// with the same message. An empty string tells CLI11 the value is valid.
void addVideoOptions(CLI::App& command, VideoOptions& o) {
    const std::string group = "Video inputs";
    auto time = [](const char* option) {
        return CLI::Validator(
            [option](std::string& text) {
                try {
                    parseTime(text, option);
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
    auto* crf = command
                    .add_option("--crf", o.crf,
                                "constant quality, 0 to 51, lower is better (default: the "
                                "encoder's, 23 for h264 and 28 for hevc)")
                    ->check(CLI::Range(0.0, 51.0))
                    ->group(group);
    std::vector<std::string> presets;
    // presetNames gives a null-terminated list, copied so IsMember can check against it.
    for (const char* const* p = presetNames(); *p; ++p) presets.emplace_back(*p);
    command.add_option("--preset", o.preset, "encoder preset, from ultrafast to placebo")
        ->check(CLI::IsMember(presets))
        ->capture_default_str()
        ->group(group);
    // --bitrate excludes --crf, so an encode never gets both.
    command
        .add_option("--bitrate", o.bitrate,
                    "average bit rate instead of constant quality, in FFmpeg's form (8M, 2500k)")
        ->check(CLI::Validator(
            [](std::string& text) {
                try {
                    parseBitrate(text);
                    return std::string();
                } catch (const std::exception& e) {
                    return std::string(e.what());
                }
            },
            "RATE"))
        ->excludes(crf)
        ->group(group);
    auto* start =
        command.add_option("--start", o.start, "begin at this time (seconds or [HH:]MM:SS[.m])")
            ->check(time("--start"))
            ->group(group);
    auto* duration = command.add_option("--duration", o.duration, "take this long from the start")
                         ->check(time("--duration"))
                         ->group(group);
    auto* frames = command.add_option("--frames", o.frames, "take at most this many frames")
                       ->check(CLI::PositiveNumber)
                       ->group(group);
    // --at picks one frame, so it excludes the cut options that shape a video run.
    command
        .add_option("--at", o.at,
                    "with a .jpg or .png output: the panorama of the frame shown at this time "
                    "(default: the first frame)")
        ->check(time("--at"))
        ->excludes(start)
        ->excludes(duration)
        ->excludes(frames)
        ->group(group);
    command
        .add_flag("--keep-partial", o.keepPartial,
                  "when interrupted (Ctrl-C, SIGTERM), finish and keep a playable file of the "
                  "frames done")
        ->group(group);
}

// A .jpg, .jpeg or .png name is a picture without reading the file. A path that does not exist
// skips the read and is judged by its name alone. The head buffer carries libavformat's zeroed
// padding after the 4096 bytes read.
bool isVideoInput(const std::string& path) {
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
    static constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Content that starts with the JPEG or PNG signature is a picture whatever the file is called.
    if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return false;
    if (n >= 8 && std::memcmp(head.data(), kPng, 8) == 0) return false;
    AVProbeData probe{};
    probe.filename = path.c_str();
    probe.buf = head.data();
    probe.buf_size = static_cast<int>(n);
    int score = 0;
    // A confident probe of the content counts. Failing that, any demuxer whose extension list
    // matches the name makes it a video.
    if (av_probe_input_format3(&probe, 1, &score) != nullptr && score >= AVPROBE_SCORE_RETRY)
        return true;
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

// An output that is not a video container means a still picture. --at with a video output is
// refused, since it names a single frame.
int stitchVideo(const VideoJob& job, Stitcher& stitcher) {
    silenceLibraryLog();
    if (!isVideoOutput(job.output)) return stitchStill(job, stitcher);
    if (!job.options.at.empty())
        throw std::invalid_argument(
            "--at takes one panorama out of a video: name a .jpg or .png "
            "output");
    return VideoRun(job, stitcher).run();
}

}  // namespace bisphere::cli
