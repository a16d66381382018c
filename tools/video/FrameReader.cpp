/*
 * Keeps one decoded frame at a time from a ClipReader built over the demuxer this reader owns, and
 * turns it into RGB on demand. Each call to next or frameAt unrefs the frame and clears the
 * converted flag, so the full-size rgb() converts once per frame and reuses the buffer after that.
 */
#include "video/FrameReader.h"

#include <utility>

namespace bisphere::video {

FrameReader::FrameReader(const std::string& path, const ClipCut& cut)
    : FrameReader(std::make_unique<Demuxer>(path), cut) {}

// _demuxer is declared before _reader, so it is filled first and the reader is built over a
// demuxer that already exists.
FrameReader::FrameReader(std::unique_ptr<Demuxer> demuxer, const ClipCut& cut)
    : _demuxer(std::move(demuxer)), _reader(*_demuxer, cut) {}

bool FrameReader::next() {
    av_frame_unref(_frame.get());
    _converted = false;
    if (!_reader.next(_frame.get())) return false;
    ++_index;
    return true;
}

ClipReader::Shown FrameReader::frameAt(std::int64_t time) {
    av_frame_unref(_frame.get());
    _converted = false;
    const ClipReader::Shown shown = _reader.frameAt(time, _frame.get());
    // A frame found this way counts as index 0, so a later next numbers on from it.
    if (shown != ClipReader::Shown::None) _index = 0;
    return shown;
}

double FrameReader::seconds() const {
    return video::seconds(_frame->pts, _reader.stream().time_base);
}

std::uint8_t* FrameReader::rgb() {
    if (!_converted) {
        _rgb.resize(rgbBufferSize(_frame->width, _frame->height));
        _convert.convert(*_frame, _rgb.data());
        _converted = true;
    }
    return _rgb.data();
}

// The result goes to _scaled and not _rgb, so the cached full-size conversion stays valid.
std::uint8_t* FrameReader::rgb(int width, int height) {
    _scaled.resize(rgbBufferSize(width, height));
    _convert.convert(*_frame, _scaled.data(), width, height);
    return _scaled.data();
}

}  // namespace bisphere::video
