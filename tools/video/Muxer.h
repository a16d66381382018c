// Writes a media file with libavformat: an encoded video stream, streams
// copied from an input, and the side data that tells players how to show the
// picture.
#pragma once

#include <mutex>
#include <string>

#include "Av.h"

namespace bisphere::video {

// The libavformat muxer for a file name: "mp4" (.mp4, .m4v, .mov) or
// "matroska" (.mkv); null for any other name.
const char* containerFor(const std::string& path);

class Muxer {
  public:
    // A muxer of `container` writing into `file`; messages name `shownName`
    // (the final name of a file written under a temporary one).
    Muxer(const std::string& file, const char* container, const std::string& shownName);

    AVFormatContext* context() const { return _context.get(); }
    bool wantsGlobalHeader() const;

    // A stream for the packets of an encoder (a frame rate for video).
    AVStream* addEncoded(const AVCodecContext& encoder, AVRational frameRate);

    // A stream that takes the input stream's packets as they are, with its
    // metadata and side data; null when the container says it cannot hold
    // its codec.
    AVStream* addCopy(const AVStream& input);

    // Declares the stream a monoscopic equirectangular 360-degree picture (the
    // spherical and stereo side data that the MP4/MOV and Matroska muxers turn
    // into their own boxes or elements).
    static void markEquirectangular(AVStream* stream);

    // Copies one kind of stream side data from `from` to `to`, if it has any.
    static void copySideData(const AVStream& from, AVStream* to, AVPacketSideDataType type);

    // Opens the file and writes the header. File metadata is taken from `input`
    // when given. An MP4 file gets its index at the front (so that players and
    // sites can start before the whole file has arrived) unless `indexFirst`
    // is false.
    void writeHeader(const AVFormatContext* input, bool indexFirst = true);

    // Writes a packet of `stream`, whose timestamps are in `timeBase`. Safe to
    // call from several threads. AvError naming the file when the write fails
    // (a full disk, for one).
    void write(AVPacket* packet, int stream, AVRational timeBase);

    // Flushes the interleaving queue, writes the trailer and closes the file.
    void finish();

  private:
    std::string _file, _shown;
    OutputContextPtr _context;
    std::mutex _lock;
    bool _headerWritten = false;
};

}  // namespace bisphere::video
