// A video's frames as RGB pictures, one after another or the one on screen at
// a time: the decode loop that every reader of a clip's pictures shares (a
// part's lead-in and gain estimates, the frames calibration takes, a still
// taken out of a video). The frames are decoded as the clip reader gives
// them and converted only when asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "video/Av.h"
#include "video/ClipReader.h"
#include "video/ColorConvert.h"
#include "video/Demuxer.h"

namespace bisphere::video {

class FrameReader {
  public:
    // Opens the file's video stream for the frames of `cut`. Throws AvError
    // (or std::invalid_argument for a file without a video stream).
    explicit FrameReader(const std::string& path, const ClipCut& cut = {});
    // The same over a demuxer opened already (with its own checks).
    explicit FrameReader(std::unique_ptr<Demuxer> demuxer, const ClipCut& cut = {});
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The next frame of the cut; false at its end.
    bool next();
    // The frame on screen at `time` (microseconds after the file's first
    // timestamp), for a reader that has given no frame yet (ClipReader::
    // frameAt).
    ClipReader::Shown frameAt(std::int64_t time);

    // The current frame: its size, its number in the cut, its presentation
    // time in the stream's seconds (pts * time base) and on the file's
    // timeline as the clip reader moves it, and its pixels as RGB (converted
    // on the first call for the frame).
    int width() const { return _frame->width; }
    int height() const { return _frame->height; }
    std::int64_t index() const { return _index; }
    std::int64_t pts() const { return _frame->pts; }
    double seconds() const;
    const AVFrame& frame() const { return *_frame; }
    std::uint8_t* rgb();
    // Its pixels as RGB scaled to width x height (area averages), converted
    // on every call.
    std::uint8_t* rgb(int width, int height);

    const AVStream& stream() const { return _reader.stream(); }
    const Demuxer& demuxer() const { return *_demuxer; }
    const ClipReader& reader() const { return _reader; }

  private:
    std::unique_ptr<Demuxer> _demuxer;
    ClipReader _reader;
    FramePtr _frame = makeFrame();
    RgbFromFrame _convert;
    std::vector<std::uint8_t> _rgb, _scaled;
    std::int64_t _index = -1;
    bool _converted = false;
};

}  // namespace bisphere::video
