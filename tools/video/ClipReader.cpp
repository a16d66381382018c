/*
 * Reads packets from the demuxer in file order, sends those of the video stream to the decoder and
 * keeps clones of the others in a queue, which release() writes to a muxer once the decoded video
 * has passed their time. next() drives all reading: it asks the decoder for a frame first and
 * reads a packet only when none is ready, so other streams are held as a side effect of decoding.
 * Every packet's timestamps pass through joinRestart before the decoder, the queue or readEnd see
 * them. Routes set through route() decide which held packets are written.
 */
#include "ClipReader.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace bisphere::video {

namespace {

const AVStream& videoStreamOf(const Demuxer& demuxer) {
    if (demuxer.videoStream() < 0)
        throw std::invalid_argument("'" + demuxer.path() + "' has no video stream to read");
    return *demuxer.stream(demuxer.videoStream());
}

// A cut in ticks starts where its first tick is.
ClipCut normalised(ClipCut cut) {
    // Without this a part cut by ticks would neither drop the frames decoded from the key frame
    // before its first tick nor shift its first frame to 0.
    if (cut.fromTick) cut.hasStart = true;
    return cut;
}

std::int64_t timestampOf(const AVPacket& packet) {
    return packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
}

}  // namespace

ClipReader::ClipReader(Demuxer& demuxer, const ClipCut& cut, const std::atomic<bool>* stop)
    : _demuxer(demuxer),
      _stream(videoStreamOf(demuxer)),
      _decoder(_stream),
      _cut(normalised(cut)),
      _stop(stop),
      _packet(makePacket()),
      _route(static_cast<std::size_t>(demuxer.streamCount()), -1),
      _lastDts(static_cast<std::size_t>(demuxer.streamCount()),
               -std::numeric_limits<double>::infinity()) {
    // Microseconds, the unit of the cut's start and length; the seeks below take an offset from
    // this origin.
    const std::int64_t origin = demuxer.startTime();
    if (cut.fromTick || cut.toTick) {
        const AVRational tb = _stream.time_base;
        _bounds = tb;
        _begin = cut.fromTick.value_or(av_rescale_q(origin, AV_TIME_BASE_Q, tb));
        if (cut.toTick) _end = *cut.toTick;
        // To the key frame at or before the first tick.
        const std::int64_t at = av_rescale_q_rnd(_begin, tb, AV_TIME_BASE_Q, AV_ROUND_UP) - origin;
        if (cut.fromTick && at > 0) demuxer.seek(at);
    } else if (cut.hasStart) {
        _begin = origin + cut.start;
        if (cut.start > 0) demuxer.seek(cut.start);
    }
    if (cut.length >= 0) _end = (cut.hasStart ? _begin : origin) + cut.length;
    const AVRational rate = demuxer.frameRate(_stream.index);
    // One frame in the stream's ticks, for frames that state no duration: 30 fps in 1/90000 gives
    // 3000; never below 1, and 1 when the rate is unknown.
    _defaultDuration =
        rate.num > 0 && rate.den > 0
            ? std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), _stream.time_base))
            : 1;
}

double ClipReader::videoEndInFile() const {
    // Output seconds, plus the shift back onto the input's timeline, less the file's first
    // timestamp.
    return _videoEnd + _shiftSeconds - static_cast<double>(_demuxer.startTime()) / AV_TIME_BASE;
}

void ClipReader::route(int input, int output) {
    _route.at(static_cast<std::size_t>(input)) = output;
}

bool ClipReader::next(AVFrame* frame) {
    const AVRational tb = _stream.time_base;
    for (;;) {
        if (_decoder.receive(frame)) {
            std::int64_t pts = frame->best_effort_timestamp;
            if (pts == AV_NOPTS_VALUE) pts = _given > 0 ? _lastPts + _lastDuration : 0;
            // Frames before the cut's start are dropped, and the decoder is asked again.
            if (_cut.hasStart && av_compare_ts(pts, tb, _begin, _bounds) < 0) {
                av_frame_unref(frame);
                continue;
            }
            // The count check fires on the frame after the last one wanted, so exactly `frames`
            // frames are given.
            if ((_end && av_compare_ts(pts, tb, *_end, _bounds) >= 0) ||
                (_cut.frames > 0 && _given >= _cut.frames)) {
                av_frame_unref(frame);
                _finished = true;
                _atBound = true;
                return false;
            }
            // Timestamps must grow; a broken file may repeat one.
            if (_given > 0 && pts <= _lastPts) pts = _lastPts + 1;
            // The first frame given sets the shift so that it starts at 0: a first pts of 900900
            // in 1/90000 gives a shift of 10.01 s.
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
        if (_drained || _finished) return false;
        // Stopped: the frames still in the decoder are dropped. Draining it
        // would give frames past a gap, those whose packets come after in the
        // file but before in time.
        if (_stop && _stop->load()) {
            _finished = true;
            return false;
        }
        // At the input's end a null packet flushes the decoder, and the loop goes on taking the
        // frames it still holds.
        if (!_demuxer.read(_packet.get())) {
            _reachedEnd = true;
            _decoder.send(nullptr);
            _drained = true;
            continue;
        }
        // Restarts are joined first, so the decoder, the held packets and readEnd all see the
        // continued timestamps.
        joinRestart(*_packet);
        noteEnd(*_packet);
        if (_packet->stream_index == _stream.index)
            _decoder.send(_packet.get());
        else
            hold(*_packet);
    }
}

void ClipReader::release(Muxer& muxer, double until) {
    // Stops at the first held packet not before `until`, in read order, so a later packet with an
    // earlier time waits behind it.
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

void ClipReader::releaseRest(Muxer& muxer) {
    // A file read to its end gives all its held packets; otherwise those past the last frame's end
    // are dropped by clear().
    release(muxer, _reachedEnd ? std::numeric_limits<double>::infinity() : _videoEnd);
    _held.clear();
}

ClipReader::Shown ClipReader::frameAt(std::int64_t time, AVFrame* frame) {
    if (time > 0) _demuxer.seek(time);
    const std::int64_t target = _demuxer.startTime() + time;
    const AVRational tb = _stream.time_base;
    FramePtr candidate = makeFrame();
    bool have = false;
    // Each frame starting at or before the target replaces `frame`, and the first one past it ends
    // the search once a frame is held; held packets are cleared at each step so none pile up.
    while (next(candidate.get())) {
        _held.clear();
        if (have && av_compare_ts(candidate->pts, tb, target, AV_TIME_BASE_Q) > 0)
            return Shown::Frame;
        av_frame_unref(frame);
        av_frame_move_ref(frame, candidate.get());
        have = true;
    }
    _held.clear();
    if (!have) return Shown::None;
    // Frame if the last frame is still on screen at the target, else Earlier: a last frame at
    // 1.9667 s lasting 1/30 s ends at 2.0 s, so a target of 2.0 s gives Earlier.
    return av_compare_ts(frame->pts + frame->pkt_duration, tb, target, AV_TIME_BASE_Q) > 0
               ? Shown::Frame
               : Shown::Earlier;
}

// Packets of the other streams wait for the video to reach their time; those
// of streams that are not routed are dropped on release (the streams are
// known to be copied or not only once the output is set up, after the first
// frame).
void ClipReader::hold(const AVPacket& packet) {
    if (packet.stream_index < 0 || packet.stream_index >= static_cast<int>(_route.size())) return;
    const AVRational tb = _demuxer.stream(packet.stream_index)->time_base;
    const std::int64_t ts = timestampOf(packet);
    if (ts != AV_NOPTS_VALUE) {
        // Packets whose timestamp is outside the cut are never kept; those without one are kept
        // and take the video's current time.
        if (_cut.hasStart && av_compare_ts(ts, tb, _begin, _bounds) < 0) return;
        if (_end && av_compare_ts(ts, tb, *_end, _bounds) >= 0) return;
    }
    PacketPtr copy(av_packet_clone(&packet));
    if (!copy) throw AvError("out of memory for a packet");
    const double time = ts != AV_NOPTS_VALUE ? seconds(ts, tb) : _videoTime + _shiftSeconds;
    _held.push_back({std::move(copy), tb, time});
}

void ClipReader::joinRestart(AVPacket& packet) {
    if (!(_demuxer.context()->iformat->flags & AVFMT_TS_DISCONT)) return;
    const std::size_t s = static_cast<std::size_t>(packet.stream_index);
    if (s >= _lastDts.size()) return;
    const std::int64_t ts = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    if (ts == AV_NOPTS_VALUE) return;
    const AVRational tb = _demuxer.stream(packet.stream_index)->time_base;
    double dts = seconds(ts, tb) + _restartShift;
    // A stream's decoding times only grow: one that goes back is a restart.
    if (dts < _lastDts[s]) {
        // This moves the packet to the end of the latest packet of any stream: with a latest end
        // of 60.0 s and a packet back at 0.5 s, the shift grows by 59.5 s.
        _restartShift += _latestEnd - dts;
        dts = _latestEnd;
    }
    if (_restartShift != 0) {
        const std::int64_t shift = std::llround(_restartShift / av_q2d(tb));
        if (packet.pts != AV_NOPTS_VALUE) packet.pts += shift;
        if (packet.dts != AV_NOPTS_VALUE) packet.dts += shift;
    }
    // _lastDts starts at minus infinity, so a stream's first packet never counts as a restart.
    _lastDts[s] = dts;
    _latestEnd =
        std::max(_latestEnd, dts + seconds(std::max<std::int64_t>(packet.duration, 0), tb));
}

void ClipReader::noteEnd(const AVPacket& packet) {
    const std::int64_t ts = timestampOf(packet);
    if (ts == AV_NOPTS_VALUE) return;
    const AVRational tb = _demuxer.stream(packet.stream_index)->time_base;
    // Packets without a timestamp add nothing, and a negative duration counts as 0.
    _readEnd = std::max(_readEnd, seconds(ts + std::max<std::int64_t>(packet.duration, 0), tb) -
                                      static_cast<double>(_demuxer.startTime()) / AV_TIME_BASE);
}

}  // namespace bisphere::video
