/*
 * Reads a file's motion track and its video frame times, using only demuxed packets. It picks the
 * first data stream tagged `camm` or `gpmd`, marks every other stream except the video stream for
 * discarding, and passes each motion packet to the matching packet reader. Packets the reader
 * refuses are counted and skipped. Frame times and samples are sorted at the end.
 */
#include "MotionFile.h"

#include <algorithm>

#include "video/Av.h"
#include "video/Demuxer.h"

namespace bisphere::motion {

std::optional<ClipMotion> readClipMotion(const std::string& path, int videoStream) {
    using namespace bisphere::video;
    Demuxer demuxer(path);
    int track = -1;
    ClipMotion clip;
    // The loop stops at the first matching stream, so any later motion tracks are ignored.
    for (int i = 0; i < demuxer.streamCount() && track < 0; ++i) {
        const AVCodecParameters* p = demuxer.stream(i)->codecpar;
        if (p->codec_type != AVMEDIA_TYPE_DATA) continue;
        if (p->codec_tag == MKTAG('c', 'a', 'm', 'm')) clip.format = "camm";
        if (p->codec_tag == MKTAG('g', 'p', 'm', 'd')) clip.format = "gpmd";
        if (!clip.format.empty()) track = i;
    }
    if (track < 0) return std::nullopt;
    const AVRational motionTime = demuxer.stream(track)->time_base;
    // With a negative videoStream no packet's stream index matches, so frameTimes stays empty.
    const AVRational videoTime =
        videoStream >= 0 ? demuxer.stream(videoStream)->time_base : AVRational{1, 1};
    for (int i = 0; i < demuxer.streamCount(); ++i)
        if (i != track && i != videoStream) demuxer.stream(i)->discard = AVDISCARD_ALL;
    PacketPtr packet = makePacket();
    while (demuxer.read(packet.get())) {
        if (packet->stream_index == videoStream) {
            const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (pts != AV_NOPTS_VALUE) clip.frameTimes.push_back(seconds(pts, videoTime));
            continue;
        }
        if (packet->stream_index != track || packet->pts == AV_NOPTS_VALUE) continue;
        ++clip.packets;
        const double time = seconds(packet->pts, motionTime);
        // An unknown duration gives 0, so all of the packet's samples take its pts.
        const double duration = packet->duration > 0 ? seconds(packet->duration, motionTime) : 0;
        try {
            if (clip.format == "camm")
                readCammPacket(packet->data, static_cast<std::size_t>(packet->size), time, duration,
                               clip.samples);
            else
                readGpmfPacket(packet->data, static_cast<std::size_t>(packet->size), time, duration,
                               clip.samples);
        } catch (const MotionFormatError& e) {
            // Only the first refusal's message is kept; later refusals are only counted.
            if (clip.refused++ == 0) clip.firstRefusal = e.what();
        }
    }
    // Packets arrive in decoding order, whose timestamps need not increase.
    std::sort(clip.frameTimes.begin(), clip.frameTimes.end());
    clip.samples.sort();
    return clip;
}

}  // namespace bisphere::motion
