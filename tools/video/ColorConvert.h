// Decoded frames to packed RGB and back to 8-bit 4:2:0 YUV.
// Both directions use the stream's own colour description (matrix and range),
// so a picture that goes through RGB unchanged comes back as it was.
#pragma once

#include <cstdint>
#include <optional>

#include "Av.h"
#include "YuvRgb.h"

namespace bisphere::video {

// How a stream's YUV values relate to colours.
struct ColorDescription {
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;

    // Full-range ("JPEG") values; an unspecified range counts as limited.
    bool fullRange() const { return range == AVCOL_RANGE_JPEG; }
};

// A frame's description. The deprecated full-range pixel formats (yuvj420p
// and the like) count as full range.
ColorDescription colorOf(const AVFrame& frame);

// Bytes of a packed RGB picture with the padding libswscale may touch past its
// last row.
std::size_t rgbBufferSize(int width, int height);

// Any decoded frame to RGB24 of the same size: 8-bit 4:2:0 frames (what
// cameras record) with the vector code of YuvRgb, the others with libswscale.
class RgbFromFrame {
  public:
    // Writes width * height * 3 bytes (rows packed) into `rgb`, which holds
    // rgbBufferSize() bytes. AvError when libswscale cannot convert the
    // frame's pixel format.
    void convert(const AVFrame& frame, std::uint8_t* rgb);
    // The same scaled to width x height (each pixel the average of the area
    // it covers), with libswscale: rgbBufferSize(width, height) bytes.
    void convert(const AVFrame& frame, std::uint8_t* rgb, int width, int height);

  private:
    SwsContextPtr _context;
    int _width = 0, _height = 0, _format = -1;
    ColorDescription _color;
    std::optional<RgbFactors> _rgbFactors;
    // The scaled conversion's, kept apart so that both can alternate.
    SwsContextPtr _scaled;
    int _fromWidth = 0, _fromHeight = 0, _scaledFormat = -1, _toWidth = 0, _toHeight = 0;
    ColorDescription _scaledColor;
};

// RGB24 to yuv420p frames of one size and colour description, with the same
// matrix weights as libswscale (its general path for this conversion is
// about ten times slower than the vector code of YuvRgb).
class FrameFromRgb {
  public:
    FrameFromRgb(int width, int height, const ColorDescription& color);

    // Converts width * height * 3 bytes (rows packed) into `frame`, which gets
    // a new buffer if it has none.
    void convert(const std::uint8_t* rgb, AVFrame* frame);

  private:
    int _width, _height;
    ColorDescription _color;
    YuvFactors _factors;
};

}  // namespace bisphere::video
