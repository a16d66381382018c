/*
 * Turns RGB pictures into an encoded clip. Each picture is copied into a padded buffer, converted
 * to yuv420p by FrameFromRgb and sent to a VideoEncoder, and the packets that result go to the
 * Muxer right away. An optional AAC stream carries a sine tone, generated one encoder frame at a
 * time until it reaches the end of each picture. The constructor adds every stream and sets its
 * parameters before the muxer header is written. finish flushes both encoders and writes the
 * trailer, and both drains share one packet.
 */
#include "ClipWriter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
}

#include <cmath>
#include <cstring>

namespace bisphere::video {

namespace {

// The tone's sample rate, which is also the denominator of the audio time base, so a count of
// samples serves directly as a pts.
constexpr int kSampleRate = 48000;

// Every clip is given square pixels. `globalHeader` follows the muxer, because the encoder must be
// told before it is opened.
EncoderSettings videoSettings(const ClipSettings& s, bool globalHeader) {
    EncoderSettings e;
    e.codec = s.codec;
    e.width = s.width;
    e.height = s.height;
    e.timeBase = s.timeBase;
    e.frameRate = s.frameRate;
    e.sampleAspect = {1, 1};
    e.color = s.color;
    e.crf = s.crf;
    e.preset = s.preset;
    e.globalHeader = globalHeader;
    return e;
}

}  // namespace

// An unknown extension falls back to an mp4 container. `_rgb` includes the padding that the
// conversion may touch.
ClipWriter::ClipWriter(const std::string& path, const ClipSettings& settings)
    : _settings(settings),
      _muxer(path, containerFor(path) ? containerFor(path) : "mp4", path),
      _toYuv(settings.width, settings.height, settings.color),
      _frame(makeFrame()),
      _packet(makePacket()),
      _rgb(rgbBufferSize(settings.width, settings.height)) {
    // The encoder is built in the body, after `_muxer` exists, because its settings need
    // wantsGlobalHeader and its context is handed to addEncoded.
    _video = std::make_unique<VideoEncoder>(videoSettings(settings, _muxer.wantsGlobalHeader()));
    AVStream* video = _muxer.addEncoded(_video->context(), settings.frameRate);
    _videoStream = video->index;
    // The rotation is stored as the stream's display matrix, nine int32 values, which
    // av_display_rotation_set fills from counter-clockwise degrees.
    if (settings.rotation) {
        auto* matrix = reinterpret_cast<std::int32_t*>(
            av_stream_new_side_data(video, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
        if (!matrix) throw AvError("out of memory for the display matrix");
        av_display_rotation_set(matrix, *settings.rotation);
    }

    if (settings.tone) {
        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!aac) throw AvError("FFmpeg's libraries here have no AAC encoder");
        _audio.reset(avcodec_alloc_context3(aac));
        if (!_audio) throw AvError("out of memory for the audio encoder");
        // Planar float stereo at 48 kHz, with a time base of one sample.
        _audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
        _audio->sample_rate = kSampleRate;
        _audio->time_base = {1, kSampleRate};
        _audio->bit_rate = 128000;
        const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        check(av_channel_layout_copy(&_audio->ch_layout, &stereo), "cannot set up the AAC encoder");
        // This flag must be set before avcodec_open2, or it has no effect on the opened encoder.
        if (_muxer.wantsGlobalHeader()) _audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(_audio.get(), aac, nullptr), "cannot open the AAC encoder");
        _audioStream = _muxer.addEncoded(*_audio, {0, 1})->index;
        _samples = makeFrame();
        _samples->format = AV_SAMPLE_FMT_FLTP;
        // The tone frame holds exactly the encoder's frame_size samples, which is known only after
        // the encoder is opened.
        _samples->nb_samples = _audio->frame_size;
        _samples->sample_rate = kSampleRate;
        check(av_channel_layout_copy(&_samples->ch_layout, &stereo), "cannot set up the tone");
        check(av_frame_get_buffer(_samples.get(), 0), "out of memory for the tone");
    }
    // The header is written last, once every stream exists.
    _muxer.writeHeader(nullptr, settings.indexFirst);
}

ClipWriter::~ClipWriter() = default;

// The size check guards the copy into `_rgb`. The tone is then extended to the picture's end. For
// example, with a time base of 1/30, pts 29 and duration 1, the tone runs to 1.0 s.
void ClipWriter::add(const Image& picture, std::int64_t pts, std::int64_t duration) {
    if (picture.width != _settings.width || picture.height != _settings.height)
        throw AvError("a picture of the wrong size for the clip");
    std::memcpy(_rgb.data(), picture.rgb.data(), picture.rgb.size());
    _toYuv.convert(_rgb.data(), _frame.get());
    _frame->pts = pts;
    // The encoder keeps `duration` under this pts and gives it back on the matching packet.
    _video->send(_frame.get(), duration);
    drainVideo();
    writeTone(seconds(pts + duration, _settings.timeBase));
}

// Repeated calls do nothing. Audio is flushed after video, and the tone already reaches the last
// picture's end through add.
void ClipWriter::finish() {
    if (_finished) return;
    _finished = true;
    _video->send(nullptr, 0);
    drainVideo();
    if (_audio) {
        check(avcodec_send_frame(_audio.get(), nullptr), "AAC encoding failed");
        drainAudio();
    }
    _muxer.finish();
}

void ClipWriter::drainVideo() {
    while (_video->receive(_packet.get()))
        _muxer.write(_packet.get(), _videoStream, _settings.timeBase);
}

void ClipWriter::drainAudio() {
    for (;;) {
        const int code = avcodec_receive_packet(_audio.get(), _packet.get());
        // EAGAIN or EOF means that no packet is ready, so the loop ends. Any other negative code
        // throws.
        if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return;
        check(code, "AAC encoding failed");
        _muxer.write(_packet.get(), _audioStream, _audio->time_base);
    }
}

// The tone is written in whole frames until the samples cover `until` seconds, so it may run up to
// one frame past. With 1024-sample frames and until = 0.5, 24 frames are written: 23 give 23552
// samples, which is under 24000, and 24 give 24576.
void ClipWriter::writeTone(double until) {
    if (!_audio) return;
    const int n = _samples->nb_samples;
    while (static_cast<double>(_samplesWritten) / kSampleRate < until) {
        // The encoder may still hold a reference to the previous buffer, so the frame is made
        // writable before it is filled.
        check(av_frame_make_writable(_samples.get()), "out of memory for the tone");
        for (int channel = 0; channel < 2; ++channel) {
            auto* out = reinterpret_cast<float*>(_samples->data[channel]);
            // The phase comes from the absolute sample index, so the sine continues across frames.
            // Both channels get the same wave at a quarter of full scale.
            for (int i = 0; i < n; ++i)
                out[i] = 0.25f * static_cast<float>(std::sin(
                                     2 * M_PI * _settings.toneHz *
                                     static_cast<double>(_samplesWritten + i) / kSampleRate));
        }
        // The pts counts samples, matching the audio time base.
        _samples->pts = _samplesWritten;
        _samplesWritten += n;
        check(avcodec_send_frame(_audio.get(), _samples.get()), "AAC encoding failed");
        drainAudio();
    }
}

}  // namespace bisphere::video
