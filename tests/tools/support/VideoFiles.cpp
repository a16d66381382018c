/*
 * Makes small test clips and reads video files back for the tool tests. writeClip and writeStill
 * encode pictures through ClipWriter, while writeSoundOnly and remux copy packets from Demuxer to
 * Muxer without decoding them. probe and decodeVideo read a file's streams, packets and pictures
 * back through Demuxer and VideoDecoder. Every writer is finished after its last packet, and the
 * copiers add every output stream before writing the header. psnr compares two pictures byte for
 * byte.
 */
#include "VideoFiles.h"

extern "C" {
#include <libavutil/display.h>
}

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "video/ColorConvert.h"
#include "video/Decoder.h"
#include "video/Demuxer.h"
#include "video/Muxer.h"

namespace bisphere::test {

using namespace bisphere::video;

std::vector<double> writeClip(const std::string& path, const TurningScene& scene,
                              const ClipOptions& options) {
    silenceLibraryLog();
    // When options.alter is set, it is applied to each rendered frame, so the clip holds the
    // altered pictures and its size follows the altered first frame.
    auto frame = [&](int k) {
        return options.alter ? options.alter(scene.frame(k)) : scene.frame(k);
    };
    // Frame 0 is rendered once, here, to size the clip, and is reused for k == 0 below so it is
    // not rendered or altered twice.
    const Image first = frame(0);
    ClipSettings settings;
    settings.width = first.width;
    settings.height = first.height;
    settings.timeBase = {1, kClipTicksPerSecond};
    settings.frameRate = {30, 1};
    settings.codec = options.codec;
    settings.color = options.color;
    settings.rotation = options.rotation;
    settings.tone = options.tone;
    settings.indexFirst = options.indexFirst;
    ClipWriter clip(path, settings);
    // Durations are in ticks of 1/90000 s: 3000 is one frame at 30 fps, 6000 is two and 1500 is
    // half.
    static const std::int64_t kDurations[] = {3000, 3000, 6000, 1500};
    std::vector<double> times;
    std::int64_t pts = 0;
    for (int k = 0; k < options.frames; ++k) {
        // With variableRate the pts run 0, 3000, 6000, 12000, 13500, 16500, and so on, so the
        // returned times start 0, 0.0333, 0.0667, 0.1333 and 0.15 s.
        const std::int64_t duration = options.variableRate ? kDurations[k % 4] : 3000;
        clip.add(k == 0 ? first : frame(k), pts, duration);
        // The time is taken before pts advances, so each entry is the frame's start time.
        times.push_back(static_cast<double>(pts) / kClipTicksPerSecond);
        pts += duration;
    }
    clip.finish();
    return times;
}

// Each copy gets pts k and duration 1 in the time base that ClipSettings holds by default. tone is
// false, so no sound stream is written.
void writeStill(const std::string& path, const Image& picture, int frames) {
    silenceLibraryLog();
    ClipSettings settings;
    settings.width = picture.width;
    settings.height = picture.height;
    settings.tone = false;
    ClipWriter clip(path, settings);
    for (int k = 0; k < frames; ++k) clip.add(picture, k, 1);
    clip.finish();
}

void writeSoundOnly(const std::string& from, const std::string& to) {
    Demuxer in(from);
    Muxer out(to, containerFor(to), to);
    // Every audio stream overwrites `sound`, so the last audio stream of `from` is the one copied.
    int sound = -1;
    for (int i = 0; i < in.streamCount(); ++i)
        if (in.stream(i)->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) sound = i;
    if (sound < 0) throw std::runtime_error(from + " has no sound");
    const int index = out.addCopy(*in.stream(sound))->index;
    out.writeHeader(in.context());
    PacketPtr packet = makePacket();
    // Packets of every other stream are read and dropped, and each kept packet is written with its
    // input time base.
    while (in.read(packet.get()))
        if (packet->stream_index == sound)
            out.write(packet.get(), index, in.stream(sound)->time_base);
    out.finish();
}

void remux(const std::vector<std::string>& from, const std::string& to,
           const std::function<void(AVStream&)>& edit) {
    // All inputs stay open together, because their streams are added to the output before any
    // packet is copied.
    std::vector<std::unique_ptr<Demuxer>> inputs;
    for (const std::string& file : from) inputs.push_back(std::make_unique<Demuxer>(file));
    const char* container = containerFor(to);
    // containerFor gives null for a name it does not recognise, and such a name falls back to
    // MPEG-TS.
    Muxer out(to, container ? container : "mpegts", to);
    // index[f][i] is the output stream index of stream i of file f. A packet's stream_index looks
    // it up below.
    std::vector<std::vector<int>> index(inputs.size());
    for (std::size_t f = 0; f < inputs.size(); ++f)
        for (int i = 0; i < inputs[f]->streamCount(); ++i) {
            AVStream* copy = out.addCopy(*inputs[f]->stream(i));
            // addCopy gives null when the output container cannot hold that stream, and the whole
            // remux is then refused.
            if (!copy) throw std::runtime_error(to + " cannot hold a stream of " + from[f]);
            if (edit) edit(*copy);
            index[f].push_back(copy->index);
        }
    // The first input's context is passed when the header is written, so `from` must hold at least
    // one file.
    out.writeHeader(inputs.front()->context());
    PacketPtr packet = makePacket();
    // Files are copied one after another, not interleaved: every packet of file 0 comes first,
    // then every packet of file 1.
    for (std::size_t f = 0; f < inputs.size(); ++f)
        while (inputs[f]->read(packet.get())) {
            const int s = packet->stream_index;
            out.write(packet.get(), index[f][static_cast<std::size_t>(s)],
                      inputs[f]->stream(s)->time_base);
        }
    out.finish();
}

// Only the first stream of the type counts, because the loop breaks after it. With no such stream
// the result is empty.
std::vector<PacketInfo> MediaInfo::packetsOf(AVMediaType type) const {
    std::vector<PacketInfo> found;
    for (std::size_t s = 0; s < streams.size(); ++s) {
        if (streams[s].type != type) continue;
        for (const PacketInfo& p : packets)
            if (p.stream == static_cast<int>(s)) found.push_back(p);
        break;
    }
    return found;
}

// The pointer refers into `streams` and holds only while that vector is left unchanged.
const StreamInfo* MediaInfo::first(AVMediaType type) const {
    for (const StreamInfo& s : streams)
        if (s.type == type) return &s;
    return nullptr;
}

// Reads the whole file: every stream's parameters and side data, then every packet with its bytes,
// all held in memory.
MediaInfo probe(const std::string& path) {
    Demuxer in(path);
    MediaInfo info;
    info.container = in.context()->iformat->name;
    for (int i = 0; i < in.streamCount(); ++i) {
        const AVStream& s = *in.stream(i);
        StreamInfo stream;
        stream.type = s.codecpar->codec_type;
        stream.codec = s.codecpar->codec_id;
        stream.codecTag = s.codecpar->codec_tag;
        stream.width = s.codecpar->width;
        stream.height = s.codecpar->height;
        stream.format = s.codecpar->format;
        stream.range = s.codecpar->color_range;
        stream.matrix = s.codecpar->color_space;
        std::size_t size = 0;
        if (const auto* spherical = reinterpret_cast<const AVSphericalMapping*>(
                av_stream_get_side_data(&s, AV_PKT_DATA_SPHERICAL, &size)))
            stream.projection = spherical->projection;
        if (const auto* stereo = reinterpret_cast<const AVStereo3D*>(
                av_stream_get_side_data(&s, AV_PKT_DATA_STEREO3D, &size)))
            stream.stereo = stereo->type;
        // av_display_rotation_get turns the display matrix into a rotation angle in degrees.
        if (const auto* matrix = reinterpret_cast<const std::int32_t*>(
                av_stream_get_side_data(&s, AV_PKT_DATA_DISPLAYMATRIX, &size)))
            stream.rotation = av_display_rotation_get(matrix);
        if (const AVDictionaryEntry* language = av_dict_get(s.metadata, "language", nullptr, 0))
            stream.language = language->value;
        stream.disposition = s.disposition;
        info.streams.push_back(stream);
    }
    PacketPtr packet = makePacket();
    while (in.read(packet.get())) {
        PacketInfo p;
        p.stream = packet->stream_index;
        // Packets without a pts use their dts, so each packet still gets a time.
        const std::int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        p.pts = seconds(ts, in.stream(p.stream)->time_base);
        p.data.assign(packet->data, packet->data + packet->size);
        info.packets.push_back(std::move(p));
    }
    return info;
}

std::vector<DecodedFrame> decodeVideo(const std::string& path) {
    Demuxer in(path);
    if (in.videoStream() < 0) throw std::runtime_error(path + " has no video");
    const AVStream& stream = *in.stream(in.videoStream());
    VideoDecoder decoder(stream);
    RgbFromFrame toRgb;
    FramePtr frame = makeFrame();
    PacketPtr packet = makePacket();
    std::vector<DecodedFrame> frames;
    // Drains every frame the decoder has ready. It is called after each packet and again after the
    // flush.
    auto take = [&] {
        while (decoder.receive(frame.get())) {
            DecodedFrame f;
            f.seconds = seconds(frame->best_effort_timestamp, stream.time_base);
            f.picture = Image(frame->width, frame->height);
            std::vector<std::uint8_t> rgb(rgbBufferSize(frame->width, frame->height));
            toRgb.convert(*frame, rgb.data());
            std::memcpy(f.picture.rgb.data(), rgb.data(), f.picture.rgb.size());
            frames.push_back(std::move(f));
        }
    };
    while (in.read(packet.get())) {
        if (packet->stream_index != stream.index) continue;
        decoder.send(packet.get());
        take();
    }
    // A null packet puts the decoder into draining, so frames it still holds come out in the last
    // take().
    decoder.send(nullptr);
    take();
    return frames;
}

// Both pictures must have the same width and height. The result is 10·log10(255²/MSE) over every
// byte, and identical pictures give infinity.
double psnr(const Image& a, const Image& b) {
    if (a.width != b.width || a.height != b.height)
        throw std::invalid_argument("pictures differ in size");
    double sum = 0;
    for (std::size_t i = 0; i < a.rgb.size(); ++i) {
        const double e = double(a.rgb[i]) - double(b.rgb[i]);
        sum += e * e;
    }
    const double mse = sum / static_cast<double>(a.rgb.size());
    // For example, an MSE of 65.025 gives 10·log10(65025 / 65.025) = 10·log10(1000) = 30 dB.
    return mse == 0 ? std::numeric_limits<double>::infinity()
                    : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace bisphere::test
