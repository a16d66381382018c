#include "Muxer.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
}

#include <algorithm>
#include <cctype>
#include <cstring>

#include "imageio/ImageIO.h"

namespace bisphere::video {

namespace {

bool isIsoMedia(const AVFormatContext& context) {
    return std::strcmp(context.oformat->name, "mp4") == 0;
}

// Tags that describe the input file's encoding or its statistics, which no
// longer hold for the file written.
bool staleTag(const char* key) {
    for (const char* stale :
         {"encoder", "rotate", "major_brand", "minor_version", "compatible_brands", "DURATION",
          "BPS", "NUMBER_OF_FRAMES", "NUMBER_OF_BYTES"})
        if (av_strcasecmp(key, stale) == 0) return true;
    return av_strncasecmp(key, "_STATISTICS_", 12) == 0;
}

void copyTags(const AVDictionary* from, AVDictionary** to) {
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(from, "", entry, AV_DICT_IGNORE_SUFFIX)))
        if (!staleTag(entry->key)) av_dict_set(to, entry->key, entry->value, 0);
}

void addSideData(AVStream* stream, AVPacketSideDataType type, std::uint8_t* data,
                 std::size_t size) {
    if (!data) throw AvError("out of memory for stream side data");
    // av_stream_add_side_data takes the buffer, also when it fails.
    check(av_stream_add_side_data(stream, type, data, size), "cannot add stream side data");
}

}  // namespace

const char* containerFor(const std::string& path) {
    const std::string ext = lowerExtension(path);
    // FFmpeg's QuickTime muxer writes no spherical boxes: .mov files are
    // written in the ISO base media form (as .mp4), which QuickTime readers
    // read and which carries them.
    if (ext == "mp4" || ext == "m4v" || ext == "mov") return "mp4";
    if (ext == "mkv") return "matroska";
    return nullptr;
}

Muxer::Muxer(const std::string& file, const char* container, const std::string& shownName)
    : _file(file), _shown(shownName) {
    AVFormatContext* context = nullptr;
    check(avformat_alloc_output_context2(&context, nullptr, container, file.c_str()),
          "cannot write '" + shownName + "'");
    _context.reset(context);
    // The MP4/MOV muxer writes the spherical boxes only when unofficial boxes
    // are allowed.
    _context->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
}

bool Muxer::wantsGlobalHeader() const {
    return _context->oformat->flags & AVFMT_GLOBALHEADER;
}

AVStream* Muxer::addEncoded(const AVCodecContext& encoder, AVRational frameRate) {
    AVStream* stream = avformat_new_stream(_context.get(), nullptr);
    if (!stream) throw AvError("out of memory for an output stream");
    check(avcodec_parameters_from_context(stream->codecpar, &encoder),
          "cannot set up the video stream");
    // Players of Apple's make want HEVC tagged as hvc1 (parameter sets in the
    // sample description only), which is what a global header gives.
    if (encoder.codec_id == AV_CODEC_ID_HEVC && isIsoMedia(*_context))
        stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    stream->time_base = encoder.time_base;
    if (frameRate.num > 0 && frameRate.den > 0) stream->avg_frame_rate = frameRate;
    return stream;
}

AVStream* Muxer::addCopy(const AVStream& input) {
    // A container that cannot tell (MPEG-TS) is left to take it.
    const int takes =
        avformat_query_codec(_context->oformat, input.codecpar->codec_id, FF_COMPLIANCE_NORMAL);
    if (takes != 1 && takes != AVERROR_PATCHWELCOME) return nullptr;
    AVStream* stream = avformat_new_stream(_context.get(), nullptr);
    if (!stream) throw AvError("out of memory for an output stream");
    check(avcodec_parameters_copy(stream->codecpar, input.codecpar), "cannot copy a stream");
    // The tag of the input's container may mean nothing in the output's: let
    // the muxer pick its own for the codec.
    stream->codecpar->codec_tag = 0;
    stream->time_base = input.time_base;
    stream->disposition = input.disposition;
    copyTags(input.metadata, &stream->metadata);
    for (int i = 0; i < input.nb_side_data; ++i)
        copySideData(input, stream, input.side_data[i].type);
    return stream;
}

void Muxer::markEquirectangular(AVStream* stream) {
    std::size_t size = 0;
    AVSphericalMapping* spherical = av_spherical_alloc(&size);
    if (spherical) spherical->projection = AV_SPHERICAL_EQUIRECTANGULAR;  // full sphere, no turn
    addSideData(stream, AV_PKT_DATA_SPHERICAL, reinterpret_cast<std::uint8_t*>(spherical), size);
    AVStereo3D* stereo = av_stereo3d_alloc();
    if (stereo) stereo->type = AV_STEREO3D_2D;  // one picture for both eyes
    addSideData(stream, AV_PKT_DATA_STEREO3D, reinterpret_cast<std::uint8_t*>(stereo),
                sizeof(AVStereo3D));
}

void Muxer::copySideData(const AVStream& from, AVStream* to, AVPacketSideDataType type) {
    std::size_t size = 0;
    const std::uint8_t* data = av_stream_get_side_data(&from, type, &size);
    if (!data) return;
    std::uint8_t* copy = av_stream_new_side_data(to, type, size);
    if (!copy) throw AvError("out of memory for stream side data");
    std::memcpy(copy, data, size);
}

void Muxer::writeHeader(const AVFormatContext* input, bool indexFirst) {
    if (input) copyTags(input->metadata, &_context->metadata);
    check(avio_open(&_context->pb, _file.c_str(), AVIO_FLAG_WRITE),
          "cannot write '" + _shown + "'");
    AVDictionary* options = nullptr;
    if (indexFirst && isIsoMedia(*_context)) av_dict_set(&options, "movflags", "+faststart", 0);
    const int code = avformat_write_header(_context.get(), &options);
    av_dict_free(&options);
    check(code, "cannot write '" + _shown + "'");
    _headerWritten = true;
}

void Muxer::write(AVPacket* packet, int stream, AVRational timeBase) {
    const std::lock_guard<std::mutex> hold(_lock);
    av_packet_rescale_ts(packet, timeBase, _context->streams[stream]->time_base);
    packet->stream_index = stream;
    packet->pos = -1;
    check(av_interleaved_write_frame(_context.get(), packet), "cannot write '" + _shown + "'");
}

void Muxer::finish() {
    const std::lock_guard<std::mutex> hold(_lock);
    check(av_write_trailer(_context.get()), "cannot write '" + _shown + "'");
    check(avio_closep(&_context->pb), "cannot write '" + _shown + "'");
}

}  // namespace bisphere::video
