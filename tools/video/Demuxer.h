// Reads the packets of a media file with libavformat.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Av.h"

namespace bisphere::video {

// A file whose header states frames larger than a Demuxer was told to take.
class FrameTooLarge : public AvError {
  public:
    FrameTooLarge(const std::string& path, int width, int height);
    int width, height;
};

class Demuxer {
  public:
    // Opens and probes the file. While `stop` is set, reads give up (they
    // answer as at the end of the file). AvError naming the file when it
    // cannot be opened or is no media file libavformat knows.
    //
    // With `maxPixels`, a file whose header gives every video stream a frame
    // of more pixels is refused (FrameTooLarge) before its streams are probed:
    // probing decodes frames, and a header claiming a huge size costs that
    // much memory and time first.
    explicit Demuxer(const std::string& path, const std::atomic<bool>* stop = nullptr,
                     std::int64_t maxPixels = 0);

    AVFormatContext* context() const { return _context.get(); }
    const std::string& path() const { return _path; }
    AVStream* stream(int index) const { return _context->streams[index]; }
    int streamCount() const { return static_cast<int>(_context->nb_streams); }

    // The video stream to read, or -1: of the streams that are not attached
    // pictures (cover art), the one libavformat finds best if it is 2:1, else
    // the largest 2:1 one, else the best.
    int videoStream() const { return _video; }
    // Video streams that are not attached pictures.
    int videoStreamCount() const { return _videoCount; }

    // The next packet; false at the end of the file or when stopped. AvError
    // on a read error.
    bool read(AVPacket* packet);

    // Moves to the last key frame at or before `time` (microseconds from the
    // file's first timestamp).
    void seek(std::int64_t time);

    // The stream's frame rate as libavformat guesses it; {0, 1} when unknown.
    AVRational frameRate(int stream) const;

    // The file's first timestamp, in microseconds (0 when unknown).
    std::int64_t startTime() const;
    // The file's duration in seconds as its header states it; 0 when unknown
    // or only estimated from the bit rate.
    double duration() const;

    // Bytes past the end of the file that the file's index places packets in:
    // not 0 when a file whose index comes first was cut short.
    std::int64_t missingBytes() const;

  private:
    static int interrupted(void* stop);

    std::string _path;
    InputContextPtr _context;
    int _video = -1, _videoCount = 0;
};

}  // namespace bisphere::video
