// Packed 8-bit RGB to planar 4:2:0 YUV and back, vectorised with Highway for
// the machine at hand. Each chroma sample stands for the centre of its 2 x 2
// pixels: it is their mean on the way in, and interpolated bilinearly on the
// way out.
#pragma once

#include <cstdint>

namespace bisphere::video {

// Fixed-point factors of one matrix and range: luma factors scaled by 2^16,
// chroma factors by 2^15.
struct YuvFactors {
    std::uint16_t yr = 0, yg = 0, yb = 0;
    std::uint16_t yOffset = 0;  // 16 (limited range) or 0 (full), times 2^7
    std::int16_t ur = 0, ug = 0, ub = 0, vr = 0, vg = 0, vb = 0;
};

// The factors of the matrix with red and blue weights kr and kb (0.299 and
// 0.114 for BT.601, 0.2126 and 0.0722 for BT.709) in limited or full range.
YuvFactors yuvFactors(double kr, double kb, bool fullRange);

struct YuvPlanes {
    std::uint8_t* y;
    std::uint8_t* u;
    std::uint8_t* v;
    int yStride, uStride, vStride;
};

// Converts rows [firstRow, endRow) of a width x height RGB picture (rows
// packed); firstRow must be even, endRow even or the height.
void rgbToYuv420(const std::uint8_t* rgb, int width, int height, int firstRow, int endRow,
                 const YuvFactors& factors, const YuvPlanes& out);

// The same in plain C++, one pixel at a time: the reference the tests check
// the vector code against. Gives the same bytes.
void rgbToYuv420Scalar(const std::uint8_t* rgb, int width, int height, int firstRow, int endRow,
                       const YuvFactors& factors, const YuvPlanes& out);

// Factors of the way back: a channel is Y * yScale + yOffset plus chroma
// terms, each chroma value given as 16 * (C - 128).
struct RgbFactors {
    float yScale = 1, yOffset = 0;
    float rv = 0, gu = 0, gv = 0, bu = 0;
};

RgbFactors rgbFactors(double kr, double kb, bool fullRange);

struct ConstYuvPlanes {
    const std::uint8_t* y;
    const std::uint8_t* u;
    const std::uint8_t* v;
    int yStride, uStride, vStride;
};

// Converts a width x height 4:2:0 picture to RGB, rows packed.
void yuv420ToRgb(const ConstYuvPlanes& in, int width, int height, const RgbFactors& factors,
                 std::uint8_t* rgb);

// The same in plain C++, one pixel at a time; gives the same bytes.
void yuv420ToRgbScalar(const ConstYuvPlanes& in, int width, int height, const RgbFactors& factors,
                       std::uint8_t* rgb);

}  // namespace bisphere::video
