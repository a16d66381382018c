/*
 * Opens a media file with libavformat, can refuse frames whose header size is too large before
 * probing, and then picks the video stream to read. The interrupt callback polls the stop flag, so
 * blocked I/O ends with AVERROR_EXIT, which read() treats like the end of the file. The remaining
 * members query the opened context: seeking relative to the start time, the stated duration, and
 * bytes missing against the index.
 */
#include "Demuxer.h"

#include <algorithm>

namespace bisphere::video {

// Returning a nonzero value makes libavformat abandon the blocking call.
int Demuxer::interrupted(void* stop) {
    return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

FrameTooLarge::FrameTooLarge(const std::string& path, int w, int h)
    : AvError("'" + path + "' is " + std::to_string(w) + "x" + std::to_string(h) +
              " by its header"),
      width(w),
      height(h) {}

Demuxer::Demuxer(const std::string& path, const std::atomic<bool>* stop, std::int64_t maxPixels)
    : _path(path) {
    AVFormatContext* context = avformat_alloc_context();
    if (!context) throw AvError("out of memory opening '" + path + "'");
    if (stop) {
        context->interrupt_callback.callback = &Demuxer::interrupted;
        // The opaque pointer is non-const, but interrupted only loads the flag.
        context->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(stop);
    }
    // avformat_open_input frees the context when it fails.
    const int opened = avformat_open_input(&context, path.c_str(), nullptr, nullptr);
    if (opened < 0) throw AvError("cannot read '" + path + "': " + errorText(opened));
    // The context is owned only after the open succeeds, since a failed open already freed it.
    _context.reset(context);
    if (maxPixels > 0) {
        const AVCodecParameters* largest = nullptr;
        bool fits = false;
        // The file is refused only when no video stream fits, and the error reports the first
        // stream that does not. For example, a 7680x3840 stream next to a 1920x960 preview with
        // maxPixels = 10000000 passes, because the preview fits. A file with no video streams is
        // never refused.
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVStream* s = context->streams[i];
            if (s->codecpar->codec_type != AVMEDIA_TYPE_VIDEO ||
                (s->disposition & AV_DISPOSITION_ATTACHED_PIC))
                continue;
            const std::int64_t pixels =
                static_cast<std::int64_t>(s->codecpar->width) * s->codecpar->height;
            if (pixels <= maxPixels)
                fits = true;
            else if (!largest)
                largest = s->codecpar;
        }
        if (largest && !fits) throw FrameTooLarge(path, largest->width, largest->height);
    }
    const int probed = avformat_find_stream_info(context, nullptr);
    if (probed < 0) throw AvError("cannot read '" + path + "': " + errorText(probed));

    // A camera's file may hold a small preview or a cover still besides the
    // dual-fisheye stream.
    auto moving = [](const AVStream* s) {
        return s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
               !(s->disposition & AV_DISPOSITION_ATTACHED_PIC);
    };
    auto twoToOne = [](const AVStream* s) {
        return s->codecpar->height > 0 && s->codecpar->width == 2 * s->codecpar->height;
    };
    // For example, if libavformat's best stream is a 1920x1080 preview and there is a 3840x1920
    // stream, the 2:1 one is chosen. With no 2:1 stream, the best is kept if it is moving, or else
    // the first moving stream, or -1 when there is none.
    int largest = -1, anyMoving = -1;
    std::int64_t largestArea = 0;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* s = context->streams[i];
        if (!moving(s)) continue;
        ++_videoCount;
        if (anyMoving < 0) anyMoving = static_cast<int>(i);
        const std::int64_t area =
            static_cast<std::int64_t>(s->codecpar->width) * s->codecpar->height;
        if (twoToOne(s) && area > largestArea) {
            largest = static_cast<int>(i);
            largestArea = area;
        }
    }
    const int best = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const bool bestMoving = best >= 0 && moving(context->streams[best]);
    if (bestMoving && twoToOne(context->streams[best]))
        _video = best;
    else if (largest >= 0)
        _video = largest;
    else
        _video = bestMoving ? best : anyMoving;
}

bool Demuxer::read(AVPacket* packet) {
    av_packet_unref(packet);
    const int code = av_read_frame(_context.get(), packet);
    // AVERROR_EXIT comes from the interrupt callback.
    if (code == AVERROR_EOF || code == AVERROR_EXIT) return false;
    if (code < 0) throw AvError("cannot read '" + _path + "': " + errorText(code));
    return true;
}

void Demuxer::seek(std::int64_t time) {
    // With stream -1, the target is in AV_TIME_BASE microseconds. The maximum equals the target
    // and the minimum is unbounded, so the seek lands at or before it.
    const std::int64_t target = startTime() + time;
    check(avformat_seek_file(_context.get(), -1, INT64_MIN, target, target, 0),
          "cannot seek in '" + _path + "'");
}

AVRational Demuxer::frameRate(int stream) const {
    return av_guess_frame_rate(_context.get(), _context->streams[stream], nullptr);
}

std::int64_t Demuxer::startTime() const {
    return _context->start_time == AV_NOPTS_VALUE ? 0 : _context->start_time;
}

double Demuxer::duration() const {
    // A bit-rate estimate counts as unknown.
    if (_context->duration == AV_NOPTS_VALUE || _context->duration <= 0 ||
        _context->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
        return 0.0;
    return static_cast<double>(_context->duration) / AV_TIME_BASE;
}

std::int64_t Demuxer::missingBytes() const {
    // An unknown or empty size gives 0. The end is the furthest pos + size of any index entry. For
    // example, an index ending at 1000000 in an 800000-byte file gives 200000.
    const std::int64_t size = _context->pb ? avio_size(_context->pb) : -1;
    if (size <= 0) return 0;
    std::int64_t end = 0;
    for (unsigned s = 0; s < _context->nb_streams; ++s) {
        AVStream* stream = _context->streams[s];
        const int entries = avformat_index_get_entries_count(stream);
        for (int i = 0; i < entries; ++i) {
            const AVIndexEntry* e = avformat_index_get_entry(stream, i);
            if (e && e->pos >= 0) end = std::max(end, e->pos + e->size);
        }
    }
    return end > size ? end - size : 0;
}

}  // namespace bisphere::video
