/*
 * Converts between decoded frames and packed RGB24, and back to yuv420p. RgbFromFrame sends 8-bit
 * 4:2:0 frames through yuv420ToRgb, with factors computed from the frame's matrix and range. Other
 * formats go through a cached libswscale context, which is rebuilt when the size or format changes
 * and only has its colour details reset when the description changes. A second cache serves scaled
 * conversions. Both directions derive their weights through swsMatrix, so RGB and YUV use the same
 * matrix libswscale would choose.
 */
#include "ColorConvert.h"

#include <utility>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace bisphere::video {

namespace {

// libswscale's vector code may read and write a little past a picture's end.
constexpr std::size_t kPadding = 64;

// Formats other than 8-bit 4:2:0 go through libswscale with exact rounding
// and chroma interpolated to every pixel: its fast path for them makes every
// channel about a level darker and leaves the chroma blocky.
constexpr int kFlags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;

// Both BT.2020 variants share one libswscale table.
int swsMatrix(AVColorSpace matrix) {
    switch (matrix) {
        case AVCOL_SPC_BT709:
            return SWS_CS_ITU709;
        case AVCOL_SPC_FCC:
            return SWS_CS_FCC;
        case AVCOL_SPC_SMPTE240M:
            return SWS_CS_SMPTE240M;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return SWS_CS_BT2020;
        default:
            // BT.601 (470BG, SMPTE 170M) and unspecified: libswscale's default.
            return SWS_CS_DEFAULT;
    }
}

// The red and blue weights of a matrix, the ones libswscale's tables use.
std::pair<double, double> lumaWeights(AVColorSpace matrix) {
    // The weights go through swsMatrix, so they always match the table libswscale picks. For
    // example, 470BG falls to the default and gets 0.299 and 0.114.
    switch (swsMatrix(matrix)) {
        case SWS_CS_ITU709:
            return {0.2126, 0.0722};
        case SWS_CS_FCC:
            return {0.30, 0.11};
        case SWS_CS_SMPTE240M:
            return {0.212, 0.087};
        case SWS_CS_BT2020:
            return {0.2627, 0.0593};
        default:
            return {0.299, 0.114};
    }
}

// The yuvj formats mean full range, whatever the frame's color_range field says.
bool deprecatedFullRange(int format) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P:
            return true;
        default:
            return false;
    }
}

// A target size of 0 keeps the source size. The error names the source format.
SwsContextPtr makeContext(int width, int height, AVPixelFormat from, AVPixelFormat to,
                          int toWidth = 0, int toHeight = 0, int flags = kFlags) {
    SwsContextPtr context(sws_getContext(width, height, from, toWidth > 0 ? toWidth : width,
                                         toHeight > 0 ? toHeight : height, to, flags, nullptr,
                                         nullptr, nullptr));
    if (!context) {
        const char* name = av_get_pix_fmt_name(from);
        throw AvError(std::string("cannot convert pictures of pixel format ") +
                      (name ? name : "?") + " to " + av_get_pix_fmt_name(to));
    }
    return context;
}

// The source range is 1 for full and 0 for limited, and the RGB side is full range. Brightness is
// 0, and contrast and saturation are 1 << 16, which is 1.0 in 16.16 fixed point.
void setColor(SwsContext* context, const ColorDescription& yuv) {
    const int* matrix = sws_getCoefficients(swsMatrix(yuv.matrix));
    const int* rgb = sws_getCoefficients(SWS_CS_DEFAULT);
    if (sws_setColorspaceDetails(context, matrix, yuv.fullRange() ? 1 : 0, rgb, 1, 0, 1 << 16,
                                 1 << 16) < 0)
        throw AvError("libswscale refuses the stream's colour description");
}

// Only range and matrix are compared, because only these change the conversion.
bool operator!=(const ColorDescription& a, const ColorDescription& b) {
    return a.range != b.range || a.matrix != b.matrix;
}

}  // namespace

ColorDescription colorOf(const AVFrame& frame) {
    ColorDescription color;
    // A deprecated j format overrides the frame's own range field.
    color.range = deprecatedFullRange(frame.format) ? AVCOL_RANGE_JPEG : frame.color_range;
    color.matrix = frame.colorspace;
    color.primaries = frame.color_primaries;
    color.transfer = frame.color_trc;
    return color;
}

std::size_t rgbBufferSize(int width, int height) {
    // For example, 1920x960 gives 1920 * 960 * 3 + 64 = 5529664 bytes.
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 + kPadding;
}

void RgbFromFrame::convert(const AVFrame& frame, std::uint8_t* rgb) {
    const ColorDescription color = colorOf(frame);
    // The factors are recomputed on the first frame or when the description changes. The swscale
    // context is dropped because `_color` now describes the factors, not the context. A later
    // frame of another format then rebuilds the context and sets its colour again.
    if (frame.format == AV_PIX_FMT_YUV420P || frame.format == AV_PIX_FMT_YUVJ420P) {
        if (!_rgbFactors || color != _color) {
            const auto [kr, kb] = lumaWeights(color.matrix);
            _rgbFactors = rgbFactors(kr, kb, color.fullRange());
            _color = color;
            _context.reset();
        }
        yuv420ToRgb({frame.data[0], frame.data[1], frame.data[2], frame.linesize[0],
                     frame.linesize[1], frame.linesize[2]},
                    frame.width, frame.height, *_rgbFactors, rgb);
        return;
    }
    // Clearing the factors makes a later 4:2:0 frame recompute them, even when its description
    // equals `_color`, which now follows the context.
    _rgbFactors.reset();
    if (!_context || frame.width != _width || frame.height != _height || frame.format != _format) {
        _context = makeContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
                               AV_PIX_FMT_RGB24);
        _width = frame.width;
        _height = frame.height;
        _format = frame.format;
        setColor(_context.get(), color);
        _color = color;
    } else if (color != _color) {
        setColor(_context.get(), color);
        _color = color;
    }
    std::uint8_t* const planes[4] = {rgb, nullptr, nullptr, nullptr};
    // RGB rows are packed. sws_scale returns the number of output rows, and anything short of the
    // full height throws.
    const int strides[4] = {frame.width * 3, 0, 0, 0};
    if (sws_scale(_context.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) !=
        frame.height)
        throw AvError("the conversion of a frame to RGB failed");
}

// This path uses its own context and cache, so scaled and unscaled calls can alternate without
// rebuilding each other's state. SWS_AREA averages the source pixels under each output pixel, and
// sws_scale must return `height` rows.
void RgbFromFrame::convert(const AVFrame& frame, std::uint8_t* rgb, int width, int height) {
    const ColorDescription color = colorOf(frame);
    if (!_scaled || frame.width != _fromWidth || frame.height != _fromHeight ||
        frame.format != _scaledFormat || width != _toWidth || height != _toHeight) {
        _scaled = makeContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
                              AV_PIX_FMT_RGB24, width, height, SWS_AREA);
        _fromWidth = frame.width;
        _fromHeight = frame.height;
        _scaledFormat = frame.format;
        _toWidth = width;
        _toHeight = height;
        setColor(_scaled.get(), color);
        _scaledColor = color;
    } else if (color != _scaledColor) {
        setColor(_scaled.get(), color);
        _scaledColor = color;
    }
    std::uint8_t* const planes[4] = {rgb, nullptr, nullptr, nullptr};
    const int strides[4] = {width * 3, 0, 0, 0};
    if (sws_scale(_scaled.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) !=
        height)
        throw AvError("the conversion of a frame to RGB failed");
}

// The factors are fixed for the writer's life, as are the size and the description.
FrameFromRgb::FrameFromRgb(int width, int height, const ColorDescription& color)
    : _width(width), _height(height), _color(color) {
    const auto [kr, kb] = lumaWeights(color.matrix);
    _factors = yuvFactors(kr, kb, color.fullRange());
}

void FrameFromRgb::convert(const std::uint8_t* rgb, AVFrame* frame) {
    // A frame with no buffer gets a yuv420p one of this size. Otherwise the frame is made
    // writable, because an encoder may still reference its buffer.
    if (!frame->data[0]) {
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = _width;
        frame->height = _height;
        check(av_frame_get_buffer(frame, 0), "out of memory for a frame");
    } else {
        check(av_frame_make_writable(frame), "out of memory for a frame");
    }
    // The colour fields are stamped on every frame, so the encoder sees the same description as
    // the factors.
    frame->color_range = _color.range;
    frame->colorspace = _color.matrix;
    frame->color_primaries = _color.primaries;
    frame->color_trc = _color.transfer;
    rgbToYuv420(rgb, _width, _height, 0, _height, _factors,
                {frame->data[0], frame->data[1], frame->data[2], frame->linesize[0],
                 frame->linesize[1], frame->linesize[2]});
}

}  // namespace bisphere::video
