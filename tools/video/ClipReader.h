// Reads the part of a video that a run takes: decodes the video frames
// within the cut and holds back the packets of the other streams until the
// video has reached their time, so that a run cut short keeps only the sound
// of the frames it has. A cut with a start moves every timestamp so that its
// first frame starts at 0, and leaves out the sound before that frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "Av.h"
#include "Decoder.h"
#include "Demuxer.h"
#include "Muxer.h"

namespace bisphere::video {

// The part of the input a run takes.
struct ClipCut {
    bool hasStart = false;
    std::int64_t start = 0;    // microseconds after the file's first timestamp
    std::int64_t length = -1;  // microseconds; -1: to the end
    std::int64_t frames = 0;   // 0: all
    // Bounds in ticks of the video stream's time base, on the file's own
    // timeline, that replace `start` and `length` when given: the frames from
    // `fromTick` up to, not including, `toTick`. How a clip is cut at its key
    // frames into parts that are stitched apart and joined again: no frame
    // falls into two parts or none, whatever the rounding to microseconds.
    std::optional<std::int64_t> fromTick, toTick;
};

class ClipReader {
  public:
    // Reads the demuxer's video stream, which it must have (else
    // std::invalid_argument). Once `stop` is set (it may be null), reading
    // goes no further: the frames still in the decoder are dropped.
    explicit ClipReader(Demuxer& demuxer, const ClipCut& cut = {},
                        const std::atomic<bool>* stop = nullptr);

    const AVStream& stream() const { return _stream; }
    // Packets the decoder refused and frames it decoded with errors, so far.
    int refused() const { return _decoder.refused(); }
    int flawed() const { return _decoder.flawed(); }
    // Whether the input ended (not the cut, the frame count or a stop).
    bool reachedEnd() const { return _reachedEnd; }
    // The read stopped at the cut's end (its time or its count of frames),
    // not for want of frames.
    bool endedAtBound() const { return _atBound; }
    // Output seconds of the last frame given, and of its end.
    double videoTime() const { return _videoTime; }
    double videoEnd() const { return _videoEnd; }
    // Frames given so far.
    std::int64_t given() const { return _given; }
    // Seconds from the file's start to the end of the last frame given (the
    // input's timeline, whatever the cut).
    double videoEndInFile() const;
    // Seconds that the output's timestamps are behind the file's (a cut's
    // start).
    double shiftSeconds() const { return _shiftSeconds; }
    // The same in ticks of the video stream's time base.
    std::int64_t shiftTicks() const { return _shift; }
    // Seconds from the file's start to the end of the last packet read.
    double readEnd() const { return _readEnd; }

    // Packets of input stream `input` go to output stream `output` (the
    // others are dropped).
    void route(int input, int output);

    // The next frame of the cut; pts (and pkt_duration) in the stream's time
    // base, moved to the output's timeline. Timestamps always grow: a missing
    // one follows the frame before, a repeated one is moved on by a tick, and
    // where the timestamps of a file whose format allows it (MPEG-TS) restart,
    // what follows is moved on to continue from the latest packet (of every
    // stream alike), as FFmpeg's own tools do.
    // False at the end.
    bool next(AVFrame* frame);

    // Writes the held-back packets of routed streams whose time is before
    // `until` (output seconds).
    void release(Muxer& muxer, double until);
    // After the last frame: the rest of a file read to its end, or what comes
    // before the end of the last frame.
    void releaseRest(Muxer& muxer);

    // What frameAt found.
    enum class Shown {
        Frame,    // the frame on screen at the time
        Earlier,  // the video ends at or before the time: the last frame
        None,     // no frame decodes
    };
    // The frame on screen at `time` (microseconds after the file's first
    // timestamp): the last one that starts at or before it, decoded from the
    // key frame before it, into `frame` with its pts on the file's timeline.
    // For a reader with no cut that has given no frame yet; the other streams'
    // packets are dropped.
    Shown frameAt(std::int64_t time, AVFrame* frame);

  private:
    struct Held {
        PacketPtr packet;  // timestamps as in the input
        AVRational timeBase;
        double time;  // seconds, in the input's timeline
    };

    void hold(const AVPacket& packet);
    void joinRestart(AVPacket& packet);
    void noteEnd(const AVPacket& packet);

    Demuxer& _demuxer;
    const AVStream& _stream;
    VideoDecoder _decoder;
    const ClipCut _cut;
    const std::atomic<bool>* _stop;
    PacketPtr _packet;
    std::vector<int> _route;
    std::deque<Held> _held;
    // The cut on the file's timeline, in `_bounds` (microseconds, or the
    // video's ticks), and the shift of every timestamp to the output's
    // timeline (in the video's time base and in seconds).
    AVRational _bounds{1, AV_TIME_BASE};
    std::int64_t _begin = 0, _shift = 0;
    double _shiftSeconds = 0;
    std::optional<std::int64_t> _end;
    std::int64_t _defaultDuration = 1, _lastPts = 0, _lastDuration = 0, _given = 0;
    double _videoTime = 0, _videoEnd = 0, _readEnd = 0;
    bool _drained = false, _finished = false, _reachedEnd = false, _atBound = false;
    // Formats whose timestamps may restart (MPEG-TS): each stream's last
    // decoding time, the end of the latest packet, and the seconds added to
    // every timestamp since the last restart, so that they keep growing.
    std::vector<double> _lastDts;
    double _latestEnd = 0, _restartShift = 0;
};

}  // namespace bisphere::video
