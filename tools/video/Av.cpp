/*
 * Turns FFmpeg's negative error codes into AvError exceptions carrying the library's own text,
 * allocates packets and frames straight into their owning pointers, and sets how much FFmpeg
 * itself logs.
 */
#include "Av.h"

#include <cstdlib>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace bisphere::video {

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_make_error_string(text, sizeof text, code);
    return text;
}

int check(int code, const std::string& what) {
    if (code < 0) throw AvError(what + ": " + errorText(code));
    return code;
}

PacketPtr makePacket() {
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw AvError("out of memory for a packet");
    return packet;
}

FramePtr makeFrame() {
    FramePtr frame(av_frame_alloc());
    if (!frame) throw AvError("out of memory for a frame");
    return frame;
}

void silenceLibraryLog() {
    // BISPHERE_FFMPEG_LOG=1 keeps FFmpeg's warnings and errors, for a file
    // that needs a closer look.
    const char* keep = std::getenv("BISPHERE_FFMPEG_LOG");
    // The variable keeps warnings for any value that is not empty and does not start with '0';
    // unset, empty or "0" silences FFmpeg entirely.
    av_log_set_level(keep && *keep && *keep != '0' ? AV_LOG_WARNING : AV_LOG_QUIET);
}

}  // namespace bisphere::video
