// Compiled once per instruction set by Highway's foreach_target; the best one
// the machine supports is picked at the first call.
#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes this file again for each target, so the name must be set
// before that header comes in.
#define HWY_TARGET_INCLUDE "video/RgbToYuv.cpp"
#include "video/RgbToYuv.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>

#ifndef BISPHERE_RGB_TO_YUV_SHARED
#define BISPHERE_RGB_TO_YUV_SHARED
namespace bisphere::video {
namespace {

// The arithmetic of both versions, one value at a time. Luma: each component
// shifted up by 7 bits times its factor, keeping the high 16 bits of each
// product (what a vector MulHigh does), plus the offset, rounded back.
inline std::uint8_t lumaOf(int r, int g, int b, const YuvFactors& f) {
    // value << 7 is at most 255 << 7 = 32640, which fits 16 bits, and times a 16-bit factor it
    // still fits 32 bits; after >> 16 the result keeps 7 fractional bits.
    const auto high = [](int value, std::uint16_t factor) {
        return static_cast<int>((static_cast<std::uint32_t>(value << 7) * factor) >> 16);
    };
    const int sum = high(r, f.yr) + high(g, f.yg) + high(b, f.yb) + f.yOffset;
    // Example: white in full range, whose three factors add to about 65536, sums to about 32640,
    // and (32640 + 64) >> 7 = 255. In limited range the factors are scaled by 219/255 and the
    // offset is 2048, so white gives 235 and black gives 16.
    return static_cast<std::uint8_t>(std::min((sum + 64) >> 7, 255));
}

// Chroma from the sums of 2 x 2 pixels (up to 1020): each sum shifted up by 5
// bits times its factor, rounded to 15 fractional bits (a vector
// MulFixedPoint15), then the mean (a shift by 2 + 5 bits) around 128.
inline std::uint8_t chromaOf(int r4, int g4, int b4, std::int16_t fr, std::int16_t fg,
                             std::int16_t fb) {
    // A sum of 1020 shifted by 5 is 32640 and a factor is at most 16384, so the product fits an
    // int.
    const auto fixed = [](int value, std::int16_t factor) {
        return ((value << 5) * factor + (1 << 14)) >> 15;
    };
    const int sum = fixed(r4, fr) + fixed(g4, fg) + fixed(b4, fb);
    // Example: four pure blue pixels in full range give b4 = 1020 and ub = 16384, so the sum is
    // 16320 and (16320 + 64) >> 7 = 128. Adding 128 makes 256, which the clamp brings back to 255.
    return static_cast<std::uint8_t>(std::clamp(((sum + 64) >> 7) + 128, 0, 255));
}

}  // namespace

// This plain version does the same work as the vector one. It is defined only once, behind the
// guard above, even though the file is included once per target. The vector code calls it for a
// last single row.
void rgbToYuv420Scalar(const std::uint8_t* rgb, int width, int height, int firstRow, int endRow,
                       const YuvFactors& f, const YuvPlanes& out) {
    // Rows go in pairs starting at firstRow, and each pair writes one U row and one V row at y /
    // 2. This lets a caller convert one band of rows at a time.
    for (int y = firstRow; y < endRow; y += 2) {
        const std::uint8_t* row0 = rgb + static_cast<std::size_t>(y) * width * 3;
        const std::uint8_t* row1 =
            y + 1 < height ? row0 + static_cast<std::size_t>(width) * 3 : row0;
        std::uint8_t* luma0 = out.y + static_cast<std::size_t>(y) * out.yStride;
        std::uint8_t* luma1 = y + 1 < height ? luma0 + out.yStride : luma0;
        std::uint8_t* u = out.u + static_cast<std::size_t>(y / 2) * out.uStride;
        std::uint8_t* v = out.v + static_cast<std::size_t>(y / 2) * out.vStride;
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* p0 = row0 + 3 * x;
            const std::uint8_t* p1 = row1 + 3 * x;
            luma1[x] = lumaOf(p1[0], p1[1], p1[2], f);
            luma0[x] = lumaOf(p0[0], p0[1], p0[2], f);
        }
        for (int x = 0; x < (width + 1) / 2; ++x) {
            // When the width is odd, the last chroma column pairs a pixel with itself. Example:
            // width 5, x = 2 gives a = 12 and b = min(5, 4) * 3 = 12.
            const int a = 6 * x, b = std::min(2 * x + 1, width - 1) * 3;
            const int r = row0[a] + row0[b] + row1[a] + row1[b];
            const int g = row0[a + 1] + row0[b + 1] + row1[a + 1] + row1[b + 1];
            const int bl = row0[a + 2] + row0[b + 2] + row1[a + 2] + row1[b + 2];
            u[x] = chromaOf(r, g, bl, f.ur, f.ug, f.ub);
            v[x] = chromaOf(r, g, bl, f.vr, f.vg, f.vb);
        }
    }
}

}  // namespace bisphere::video
#endif

HWY_BEFORE_NAMESPACE();
namespace bisphere::video {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
// The scalar target has no vectors, so it runs the plain code.
void RgbToYuvRows(const std::uint8_t* rgb, int width, int height, int firstRow, int endRow,
                  const YuvFactors& f, const YuvPlanes& out) {
    rgbToYuv420Scalar(rgb, width, height, firstRow, endRow, f, out);
}
#else
void RgbToYuvRows(const std::uint8_t* rgb, int width, int height, int firstRow, int endRow,
                  const YuvFactors& f, const YuvPlanes& out) {
    const hn::ScalableTag<std::uint8_t> d8;
    const hn::Repartition<std::uint16_t, decltype(d8)> d16;  // half as many lanes
    const hn::Rebind<std::int16_t, decltype(d16)> di16;
    // di16 and d8h have d16's lane count, half that of d8, so demoting a 16-bit result fills half
    // a u8 vector.
    const hn::Rebind<std::uint8_t, decltype(d16)> d8h;
    const hn::Half<decltype(d8)> dHalf;
    // Each pass of the loop below takes n pixels from each of the two rows and writes n / 2 chroma
    // samples.
    const int n = static_cast<int>(hn::Lanes(d8));

    const auto yr = hn::Set(d16, f.yr), yg = hn::Set(d16, f.yg), yb = hn::Set(d16, f.yb);
    // The +64 rounding term of lumaOf is folded into the offset here, so each vector needs one add
    // fewer.
    const auto yOffset = hn::Set(d16, static_cast<std::uint16_t>(f.yOffset + 64));
    const auto ur = hn::Set(di16, f.ur), ug = hn::Set(di16, f.ug), ub = hn::Set(di16, f.ub);
    const auto vr = hn::Set(di16, f.vr), vg = hn::Set(di16, f.vg), vb = hn::Set(di16, f.vb);
    const auto round = hn::Set(di16, 64), middle = hn::Set(di16, 128);

    // Luma of half a vector of pixels, as 16-bit lanes.
    const auto luma = [&](auto r, auto g, auto b) {
        const auto sum = hn::Add(
            hn::Add(hn::MulHigh(hn::ShiftLeft<7>(r), yr), hn::MulHigh(hn::ShiftLeft<7>(g), yg)),
            hn::Add(hn::MulHigh(hn::ShiftLeft<7>(b), yb), yOffset));
        // The shifted sum is at most a little over 255. Viewed as int16 it stays positive, and
        // DemoteTo saturates it to 255, matching the std::min in lumaOf.
        return hn::DemoteTo(d8h, hn::BitCast(di16, hn::ShiftRight<7>(sum)));
    };
    const auto lumaRow = [&](auto r, auto g, auto b, std::uint8_t* to) {
        const auto low = luma(hn::PromoteTo(d16, hn::LowerHalf(dHalf, r)),
                              hn::PromoteTo(d16, hn::LowerHalf(dHalf, g)),
                              hn::PromoteTo(d16, hn::LowerHalf(dHalf, b)));
        const auto high = luma(hn::PromoteTo(d16, hn::UpperHalf(dHalf, r)),
                               hn::PromoteTo(d16, hn::UpperHalf(dHalf, g)),
                               hn::PromoteTo(d16, hn::UpperHalf(dHalf, b)));
        // Combine puts the upper half above the lower half, which restores the pixel order for the
        // n luma bytes.
        hn::StoreU(hn::Combine(d8, high, low), d8, to);
    };
    // Sums of 2 x 2 pixels: both rows added, then neighbouring pixels.
    const auto sums = [&](auto a, auto b) {
        const auto low = hn::Add(hn::PromoteTo(d16, hn::LowerHalf(dHalf, a)),
                                 hn::PromoteTo(d16, hn::LowerHalf(dHalf, b)));
        const auto high = hn::Add(hn::PromoteTo(d16, hn::UpperHalf(dHalf, a)),
                                  hn::PromoteTo(d16, hn::UpperHalf(dHalf, b)));
        // Lanes 2k and 2k+1 hold neighbouring pixels. Adding the even and odd lanes gives one 2 x
        // 2 sum per chroma sample, low half first.
        const auto pairs = hn::Add(hn::ConcatEven(d16, high, low), hn::ConcatOdd(d16, high, low));
        // Sums are at most 1020, so << 5 gives at most 32640, which still fits a positive int16
        // for MulFixedPoint15.
        return hn::BitCast(di16, hn::ShiftLeft<5>(pairs));
    };
    const auto chroma = [&](auto r, auto g, auto b, auto fr, auto fg, auto fb, std::uint8_t* to) {
        const auto sum = hn::Add(hn::Add(hn::MulFixedPoint15(r, fr), hn::MulFixedPoint15(g, fg)),
                                 hn::MulFixedPoint15(b, fb));
        // The shift is arithmetic on signed lanes, and DemoteTo saturates to 0..255. Together they
        // do the same as the clamp in chromaOf.
        const auto value = hn::Add(hn::ShiftRight<7>(hn::Add(sum, round)), middle);
        hn::StoreU(hn::DemoteTo(d8h, value), d8h, to);
    };

    for (int y = firstRow; y < endRow; y += 2) {
        // The vector path needs two real rows, so an odd last row goes to the plain code with
        // endRow set to y + 1.
        if (y + 1 >= height) {
            // A last single row: the plain code repeats it for the chroma.
            rgbToYuv420Scalar(rgb, width, height, y, y + 1, f, out);
            continue;
        }
        const std::uint8_t* row0 = rgb + static_cast<std::size_t>(y) * width * 3;
        const std::uint8_t* row1 = row0 + static_cast<std::size_t>(width) * 3;
        std::uint8_t* luma0 = out.y + static_cast<std::size_t>(y) * out.yStride;
        std::uint8_t* luma1 = luma0 + out.yStride;
        std::uint8_t* u = out.u + static_cast<std::size_t>(y / 2) * out.uStride;
        std::uint8_t* v = out.v + static_cast<std::size_t>(y / 2) * out.vStride;
        int x = 0;
        // Only whole vectors are handled here, so LoadInterleaved3 reads at most the 3 * width
        // bytes of each row.
        for (; x + n <= width; x += n) {
            hn::Vec<decltype(d8)> r0, g0, b0, r1, g1, b1;
            hn::LoadInterleaved3(d8, row0 + 3 * x, r0, g0, b0);
            hn::LoadInterleaved3(d8, row1 + 3 * x, r1, g1, b1);
            lumaRow(r0, g0, b0, luma0 + x);
            lumaRow(r1, g1, b1, luma1 + x);
            const auto r = sums(r0, r1), g = sums(g0, g1), b = sums(b0, b1);
            chroma(r, g, b, ur, ug, ub, u + x / 2);
            chroma(r, g, b, vr, vg, vb, v + x / 2);
        }
        if (x < width) {
            // The rest of the row pair, in plain code.
            for (int px = x; px < width; ++px) {
                const std::uint8_t* p0 = row0 + 3 * px;
                const std::uint8_t* p1 = row1 + 3 * px;
                luma0[px] = lumaOf(p0[0], p0[1], p0[2], f);
                luma1[px] = lumaOf(p1[0], p1[1], p1[2], f);
            }
            // Example: width 37 and n = 16. The vector loop stops at x = 32, luma is done for
            // 32..36 and chroma for cx 16..18, and cx = 18 pairs pixel 36 with itself.
            for (int cx = x / 2; cx < (width + 1) / 2; ++cx) {
                const int a = 6 * cx, b = std::min(2 * cx + 1, width - 1) * 3;
                const int r = row0[a] + row0[b] + row1[a] + row1[b];
                const int g = row0[a + 1] + row0[b + 1] + row1[a + 1] + row1[b + 1];
                const int bl = row0[a + 2] + row0[b + 2] + row1[a + 2] + row1[b + 2];
                u[cx] = chromaOf(r, g, bl, f.ur, f.ug, f.ub);
                v[cx] = chromaOf(r, g, bl, f.vr, f.vg, f.vb);
            }
        }
    }
}

#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace bisphere::video
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace bisphere::video {

// HWY_EXPORT builds the table of each target's RgbToYuvRows, and HWY_DYNAMIC_DISPATCH below
// chooses from it.
HWY_EXPORT(RgbToYuvRows);

void rgbToYuv420(const std::uint8_t* rgb, int width, int height, int firstRow, int endRow,
                 const YuvFactors& factors, const YuvPlanes& out) {
    HWY_DYNAMIC_DISPATCH(RgbToYuvRows)(rgb, width, height, firstRow, endRow, factors, out);
}

// kr and kb are the matrix's red and blue luma weights; kg is whatever makes the three add to 1.
YuvFactors yuvFactors(double kr, double kb, bool fullRange) {
    const double kg = 1.0 - kr - kb;
    // Limited range maps luma onto 219 steps above 16 and chroma onto 224 steps around 128.
    const double luma = fullRange ? 1.0 : 219.0 / 255.0;
    const double chroma = fullRange ? 1.0 : 224.0 / 255.0;
    // A weight of 1.0 would be 65536, one past the largest uint16, so the clamp keeps it at 65535.
    const auto u16 = [](double v) {
        return static_cast<std::uint16_t>(std::clamp(std::lround(v * 65536.0), 0L, 65535L));
    };
    const auto i16 = [](double v) {
        // The U and V weights reach at most 0.5 (ub and vr are (1 - k) / (2(1 - k))), so the clamp
        // to ±16384 covers them all.
        return static_cast<std::int16_t>(std::clamp(std::lround(v * 32768.0), -16384L, 16384L));
    };
    YuvFactors f;
    f.yr = u16(kr * luma);
    f.yg = u16(kg * luma);
    f.yb = u16(kb * luma);
    // The offset uses the same 7 fractional bits as the luma products, so 16 becomes 2048.
    f.yOffset = static_cast<std::uint16_t>((fullRange ? 0 : 16) << 7);
    // Dividing by du and dv makes U = (B - Y) / (2(1 - kb)) and V = (R - Y) / (2(1 - kr)), each
    // within ±0.5.
    const double du = 2.0 * (1.0 - kb), dv = 2.0 * (1.0 - kr);
    f.ur = i16(-kr / du * chroma);
    f.ug = i16(-kg / du * chroma);
    f.ub = i16((1.0 - kb) / du * chroma);
    f.vr = i16((1.0 - kr) / dv * chroma);
    f.vg = i16(-kg / dv * chroma);
    f.vb = i16(-kb / dv * chroma);
    return f;
}

}  // namespace bisphere::video
#endif  // HWY_ONCE
