// Compiled once per instruction set by Highway's foreach_target; the best one
// the machine supports is picked at the first call.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this file again once per instruction set through this path, so the
// path has to name this very file as the include path finds it; the BISPHERE_YUV_RGB_SHARED guard
// and HWY_ONCE keep the plain code and the exported functions to a single copy.
#define HWY_TARGET_INCLUDE "video/YuvRgb.cpp"
#include "video/YuvRgb.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <vector>

#ifndef BISPHERE_YUV_RGB_SHARED
#define BISPHERE_YUV_RGB_SHARED
namespace bisphere::video {
namespace {

// The arithmetic of both versions, one value at a time. Luma: each component
// shifted up by 7 bits times its factor, keeping the high 16 bits of each
// product (what a vector MulHigh does), plus the offset, rounded back.
inline std::uint8_t lumaOf(int r, int g, int b, const YuvFactors& f) {
    // value << 7 is at most 255 * 128 = 32640, so it fits the 16-bit lane the vector code uses,
    // and its product with a 16-bit factor fits 32 bits unsigned; the shift by 16 keeps the high
    // half and truncates, as MulHigh does.
    const auto high = [](int value, std::uint16_t factor) {
        return static_cast<int>((static_cast<std::uint32_t>(value << 7) * factor) >> 16);
    };
    const int sum = high(r, f.yr) + high(g, f.yg) + high(b, f.yb) + f.yOffset;
    // The sum is in units of 1/128, and adding 64 before the shift rounds to nearest. Example:
    // white in limited range, whose three factors add up to about 219/255 of 65536. The products
    // give about 219 * 128 = 28032, the offset 2048 brings that to 30080, and (30080 + 64) >> 7 =
    // 235. The min does what the vector code's saturating demotion does.
    return static_cast<std::uint8_t>(std::min((sum + 64) >> 7, 255));
}

// Chroma from the sums of 2 x 2 pixels (up to 1020): each sum shifted up by 5
// bits times its factor, rounded to 15 fractional bits (a vector
// MulFixedPoint15), then the mean (a shift by 2 + 5 bits) around 128.
inline std::uint8_t chromaOf(int r4, int g4, int b4, std::int16_t fr, std::int16_t fg,
                             std::int16_t fb) {
    // value << 5 is at most 1020 * 32 = 32640, inside a signed 16-bit lane; adding 2^14 before the
    // shift by 15 rounds to nearest, as the vector fixed-point multiply does.
    const auto fixed = [](int value, std::int16_t factor) {
        return ((value << 5) * factor + (1 << 14)) >> 15;
    };
    const int sum = fixed(r4, fr) + fixed(g4, fg) + fixed(b4, fb);
    // Each term is about 128 times the 2 x 2 mean times its real weight, so the shift by 7 (with
    // 64 for rounding) gives the chroma of the mean. Example: pure blue in full range, with ub =
    // 16384 (0.5). fixed(1020, 16384) = 16320, then (16320 + 64) >> 7 = 128, plus 128 makes 256,
    // which is clamped to 255. Grey gives 128, because the u factors and the v factors each add up
    // to nearly zero.
    return static_cast<std::uint8_t>(std::clamp(((sum + 64) >> 7) + 128, 0, 255));
}

// The sums 3 * C[m][j] + C[other][j] of the chroma row m nearest to luma
// row y and its other neighbour (above for even rows, below for odd ones).
inline void verticalSums(const std::uint8_t* plane, int stride, int chromaHeight, int y, int from,
                         int to, std::uint16_t* sums) {
    // Chroma row m sits halfway between luma rows 2m and 2m + 1, so each luma row is a quarter row
    // from it and three quarters from its other neighbour, hence the weights 3 and 1. At the top
    // and bottom the neighbour is the row itself: for y = 0, m = 0 and other = 0, which gives 4 *
    // C[0]. The sums reach at most 1020, so uint16 holds them.
    const int m = y / 2;
    const int other = y % 2 == 0 ? std::max(m - 1, 0) : std::min(m + 1, chromaHeight - 1);
    const std::uint8_t* near = plane + static_cast<std::size_t>(m) * stride;
    const std::uint8_t* far = plane + static_cast<std::size_t>(other) * stride;
    for (int j = from; j < to; ++j) sums[j] = static_cast<std::uint16_t>(3 * near[j] + far[j]);
}

// 16 * (C - 128) at luma column x, from the vertical sums (chroma width cw).
inline int upsampled(const std::uint16_t* sums, int cw, int x) {
    // The same 3:1 weighting across columns, applied to the vertical sums, gives 16 times the
    // bilinear chroma, and subtracting 2048 = 16 * 128 centres it. Example: chroma 128 everywhere
    // makes every sum 512, and 3 * 512 + 512 - 2048 = 0. The results range from -2048 to 2032.
    const int j = x / 2;
    const int other = x % 2 == 0 ? std::max(j - 1, 0) : std::min(j + 1, cw - 1);
    return 3 * sums[j] + sums[other] - 2048;
}

// Rounds in the current rounding mode (ties to even by default) before clamping, so results out of
// range saturate to 0 or 255.
inline std::uint8_t toByte(float v) {
    return static_cast<std::uint8_t>(std::clamp(std::nearbyint(v), 0.0f, 255.0f));
}

// One pixel, with the vector code's operations in the same order.
inline void rgbOf(int y, int u, int v, const RgbFactors& f, std::uint8_t* out) {
    const float luma = static_cast<float>(y) * f.yScale + f.yOffset;
    const float fu = static_cast<float>(u), fv = static_cast<float>(v);
    out[0] = toByte(luma + f.rv * fv);
    // The chroma terms are added to luma in this grouping, the same as the vector code's, so float
    // rounding yields the same bytes.
    out[1] = toByte((luma + f.gu * fu) + f.gv * fv);
    out[2] = toByte(luma + f.bu * fu);
}

}  // namespace

void yuv420ToRgbScalar(const ConstYuvPlanes& in, int width, int height, const RgbFactors& f,
                       std::uint8_t* rgb) {
    // The chroma planes are half the size, rounded up: a width of 5 has 3 chroma columns, and the
    // last of them covers a single pixel column.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    // The vertical sums are recomputed for every luma row, since the two luma rows of a pair
    // weight their chroma rows differently.
    std::vector<std::uint16_t> sumsU(static_cast<std::size_t>(cw)), sumsV(sumsU.size());
    for (int y = 0; y < height; ++y) {
        verticalSums(in.u, in.uStride, ch, y, 0, cw, sumsU.data());
        verticalSums(in.v, in.vStride, ch, y, 0, cw, sumsV.data());
        const std::uint8_t* luma = in.y + static_cast<std::size_t>(y) * in.yStride;
        // Output rows have no padding: row y starts at y * width * 3.
        std::uint8_t* out = rgb + static_cast<std::size_t>(y) * width * 3;
        for (int x = 0; x < width; ++x)
            rgbOf(luma[x], upsampled(sumsU.data(), cw, x), upsampled(sumsV.data(), cw, x), f,
                  out + 3 * x);
    }
}

void rgbToYuv420Scalar(const std::uint8_t* rgb, int width, int height, int firstRow, int endRow,
                       const YuvFactors& f, const YuvPlanes& out) {
    // Rows go in pairs, and each pair writes two luma rows and one chroma row. firstRow has to be
    // even so that y / 2 names the pair's chroma row.
    for (int y = firstRow; y < endRow; y += 2) {
        const std::uint8_t* row0 = rgb + static_cast<std::size_t>(y) * width * 3;
        // An odd height leaves a last single row. It also stands in for the missing row below it,
        // so its chroma is the mean of its own pixels, and luma1 points at the same row as luma0.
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
            // a is the byte offset of pixel 2x, and b that of pixel 2x + 1, or of the last pixel
            // again when the width is odd. For width 5 and x = 2, a = b = 12, so that lone column
            // counts twice in the sum.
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

// The code from here to HWY_AFTER_NAMESPACE is compiled for the instruction set of the current
// pass.
HWY_BEFORE_NAMESPACE();
namespace bisphere::video {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
// On this target the rows go straight to the plain code.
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
    const hn::Rebind<std::uint8_t, decltype(d16)> d8h;
    const hn::Half<decltype(d8)> dHalf;
    // n pixels make one step: d8 holds n bytes, each 16-bit vector holds half of them, and the n /
    // 2 chroma bytes of a step fit d8h.
    const int n = static_cast<int>(hn::Lanes(d8));

    const auto yr = hn::Set(d16, f.yr), yg = hn::Set(d16, f.yg), yb = hn::Set(d16, f.yb);
    // The 64 of the rounding is folded into the offset, so a single shift by 7 finishes the luma.
    // The sum stays below 32768 in both ranges, so reading it as signed for the saturating
    // demotion keeps it positive.
    const auto yOffset = hn::Set(d16, static_cast<std::uint16_t>(f.yOffset + 64));
    const auto ur = hn::Set(di16, f.ur), ug = hn::Set(di16, f.ug), ub = hn::Set(di16, f.ub);
    const auto vr = hn::Set(di16, f.vr), vg = hn::Set(di16, f.vg), vb = hn::Set(di16, f.vb);
    const auto round = hn::Set(di16, 64), middle = hn::Set(di16, 128);

    // Luma of half a vector of pixels, as 16-bit lanes.
    const auto luma = [&](auto r, auto g, auto b) {
        const auto sum = hn::Add(
            hn::Add(hn::MulHigh(hn::ShiftLeft<7>(r), yr), hn::MulHigh(hn::ShiftLeft<7>(g), yg)),
            hn::Add(hn::MulHigh(hn::ShiftLeft<7>(b), yb), yOffset));
        // The demotion saturates at 255, which is what the min does in lumaOf.
        return hn::DemoteTo(d8h, hn::BitCast(di16, hn::ShiftRight<7>(sum)));
    };
    const auto lumaRow = [&](auto r, auto g, auto b, std::uint8_t* to) {
        // The n bytes of each channel are widened in two halves, and Combine places the high
        // half's luma after the low half's.
        const auto low = luma(hn::PromoteTo(d16, hn::LowerHalf(dHalf, r)),
                              hn::PromoteTo(d16, hn::LowerHalf(dHalf, g)),
                              hn::PromoteTo(d16, hn::LowerHalf(dHalf, b)));
        const auto high = luma(hn::PromoteTo(d16, hn::UpperHalf(dHalf, r)),
                               hn::PromoteTo(d16, hn::UpperHalf(dHalf, g)),
                               hn::PromoteTo(d16, hn::UpperHalf(dHalf, b)));
        hn::StoreU(hn::Combine(d8, high, low), d8, to);
    };
    // Sums of 2 x 2 pixels: both rows added, then neighbouring pixels.
    const auto sums = [&](auto a, auto b) {
        const auto low = hn::Add(hn::PromoteTo(d16, hn::LowerHalf(dHalf, a)),
                                 hn::PromoteTo(d16, hn::LowerHalf(dHalf, b)));
        const auto high = hn::Add(hn::PromoteTo(d16, hn::UpperHalf(dHalf, a)),
                                  hn::PromoteTo(d16, hn::UpperHalf(dHalf, b)));
        // After the two rows are added, ConcatEven and ConcatOdd pick pixels 0, 2, 4… and 1, 3, 5…
        // across both halves, so lane k of pairs is the 2 x 2 sum for chroma column k of the step.
        // The shift by 5 prepares it for the fixed-point multiply, as in chromaOf.
        const auto pairs = hn::Add(hn::ConcatEven(d16, high, low), hn::ConcatOdd(d16, high, low));
        return hn::BitCast(di16, hn::ShiftLeft<5>(pairs));
    };
    const auto chroma = [&](auto r, auto g, auto b, auto fr, auto fg, auto fb, std::uint8_t* to) {
        const auto sum = hn::Add(hn::Add(hn::MulFixedPoint15(r, fr), hn::MulFixedPoint15(g, fg)),
                                 hn::MulFixedPoint15(b, fb));
        // Adding 64 before the shift by 7 and 128 after it matches chromaOf. The demotion
        // saturates where chromaOf clamps, and n / 2 bytes are stored.
        const auto value = hn::Add(hn::ShiftRight<7>(hn::Add(sum, round)), middle);
        hn::StoreU(hn::DemoteTo(d8h, value), d8h, to);
    };

    for (int y = firstRow; y < endRow; y += 2) {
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
        // x stays a multiple of n, so it is even and u + x / 2 is the first chroma column of the
        // step.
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
        // The tail starts at an even x, so its chroma columns begin at x / 2 and do not overlap
        // the vector part. An odd width's last column takes its lone pixel twice, as in the plain
        // code.
        if (x < width) {
            // The rest of the row pair, in plain code.
            for (int px = x; px < width; ++px) {
                const std::uint8_t* p0 = row0 + 3 * px;
                const std::uint8_t* p1 = row1 + 3 * px;
                luma0[px] = lumaOf(p0[0], p0[1], p0[2], f);
                luma1[px] = lumaOf(p1[0], p1[1], p1[2], f);
            }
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

#if HWY_TARGET == HWY_SCALAR
// On this target the picture goes straight to the plain code.
void YuvToRgbRows(const ConstYuvPlanes& in, int width, int height, const RgbFactors& f,
                  std::uint8_t* rgb) {
    yuv420ToRgbScalar(in, width, height, f, rgb);
}
#else
void YuvToRgbRows(const ConstYuvPlanes& in, int width, int height, const RgbFactors& f,
                  std::uint8_t* rgb) {
    const hn::ScalableTag<std::uint16_t> d16;
    const hn::RebindToSigned<decltype(d16)> di16;
    const hn::Rebind<std::uint8_t, decltype(d16)> d8h;
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di32;
    const hn::Rebind<std::uint8_t, decltype(di32)> d8q;
    const hn::Rebind<std::int16_t, decltype(di32)> d16h;
    // d16 and d8h share n16 lanes, which serve the chroma; df, d8q and d16h share nf lanes, so
    // each step of the pixel loop handles nf pixels.
    const int n16 = static_cast<int>(hn::Lanes(d16)), nf = static_cast<int>(hn::Lanes(df));
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;

    // Vertical sums with one repeated value at each end, and the chroma of a
    // whole row.
    std::vector<std::uint16_t> sumsU(static_cast<std::size_t>(cw) + 2), sumsV(sumsU.size());
    std::vector<std::int16_t> rowU(static_cast<std::size_t>(width) + n16),
        rowV(static_cast<std::size_t>(width) + n16);

    const auto three = hn::Set(d16, 3);
    const auto bias = hn::Set(di16, 2048);
    // Works like verticalSums, but each result is stored one place to the right: padded index j +
    // 1 holds chroma column j. The vector part reads n16 chroma bytes of each row per step, and
    // the remaining columns go through verticalSums.
    const auto vertical = [&](const std::uint8_t* plane, int stride, int y, std::uint16_t* sums) {
        const int m = y / 2;
        const int other = y % 2 == 0 ? std::max(m - 1, 0) : std::min(m + 1, ch - 1);
        const std::uint8_t* near = plane + static_cast<std::size_t>(m) * stride;
        const std::uint8_t* far = plane + static_cast<std::size_t>(other) * stride;
        int j = 0;
        for (; j + n16 <= cw; j += n16) {
            const auto a = hn::PromoteTo(d16, hn::LoadU(d8h, near + j));
            const auto b = hn::PromoteTo(d16, hn::LoadU(d8h, far + j));
            hn::StoreU(hn::Add(hn::Mul(a, three), b), d16, sums + 1 + j);
        }
        verticalSums(plane, stride, ch, y, j, cw, sums + 1);
        // Copying the edge values outward makes column -1 equal column 0 and column cw equal
        // column cw - 1. This is the clamping of upsampled, so horizontal needs no edge test.
        sums[0] = sums[1];
        sums[cw + 1] = sums[cw];
    };
    const auto horizontal = [&](const std::uint16_t* sums, std::int16_t* row) {
        int j = 0;
        // Chroma column j feeds luma columns 2j and 2j + 1: the even one is paired with its left
        // neighbour (padded index j) and the odd one with its right (padded index j + 2). The
        // second condition keeps the interleaved store from writing past the row when the width is
        // odd and the last chroma column has only an even luma column. Sums reach at most 4 * 1020
        // = 4080, so uint16 holds them before the signed subtraction.
        for (; j + n16 <= cw && 2 * (j + n16) <= width; j += n16) {
            const auto c = hn::Mul(hn::LoadU(d16, sums + 1 + j), three);
            const auto even =
                hn::Sub(hn::BitCast(di16, hn::Add(c, hn::LoadU(d16, sums + j))), bias);
            const auto odd =
                hn::Sub(hn::BitCast(di16, hn::Add(c, hn::LoadU(d16, sums + 2 + j))), bias);
            hn::StoreInterleaved2(even, odd, di16, row + 2 * j);
        }
        // The columns the vector steps left over go through upsampled, using the unpadded view.
        for (int x = 2 * j; x < width; ++x)
            row[x] = static_cast<std::int16_t>(upsampled(sums + 1, cw, x));
    };

    const auto ys = hn::Set(df, f.yScale), yo = hn::Set(df, f.yOffset);
    const auto rv = hn::Set(df, f.rv), gu = hn::Set(df, f.gu), gv = hn::Set(df, f.gv),
               bu = hn::Set(df, f.bu);
    for (int y = 0; y < height; ++y) {
        vertical(in.u, in.uStride, y, sumsU.data());
        vertical(in.v, in.vStride, y, sumsV.data());
        horizontal(sumsU.data(), rowU.data());
        horizontal(sumsV.data(), rowV.data());
        const std::uint8_t* luma = in.y + static_cast<std::size_t>(y) * in.yStride;
        std::uint8_t* out = rgb + static_cast<std::size_t>(y) * width * 3;
        int x = 0;
        for (; x + nf <= width; x += nf) {
            // The luma bytes and signed chroma values are widened to 32 bits and converted to
            // float. The adds and multiplies follow rgbOf's order, and the demotion saturates to
            // 0..255 where toByte clamps.
            const auto l = hn::Add(
                hn::Mul(hn::ConvertTo(df, hn::PromoteTo(di32, hn::LoadU(d8q, luma + x))), ys), yo);
            const auto u = hn::ConvertTo(df, hn::PromoteTo(di32, hn::LoadU(d16h, rowU.data() + x)));
            const auto v = hn::ConvertTo(df, hn::PromoteTo(di32, hn::LoadU(d16h, rowV.data() + x)));
            const auto r = hn::DemoteTo(d8q, hn::NearestInt(hn::Add(l, hn::Mul(rv, v))));
            const auto g = hn::DemoteTo(
                d8q, hn::NearestInt(hn::Add(hn::Add(l, hn::Mul(gu, u)), hn::Mul(gv, v))));
            const auto b = hn::DemoteTo(d8q, hn::NearestInt(hn::Add(l, hn::Mul(bu, u))));
            hn::StoreInterleaved3(r, g, b, d8q, out + 3 * x);
        }
        // The last width mod nf pixels go through rgbOf with the same row values.
        for (; x < width; ++x)
            rgbOf(luma[x], rowU[static_cast<std::size_t>(x)], rowV[static_cast<std::size_t>(x)], f,
                  out + 3 * x);
    }
}
#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace bisphere::video
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace bisphere::video {

// HWY_EXPORT builds the table of each function's per-target versions that HWY_DYNAMIC_DISPATCH
// picks from.
HWY_EXPORT(RgbToYuvRows);
HWY_EXPORT(YuvToRgbRows);

void yuv420ToRgb(const ConstYuvPlanes& in, int width, int height, const RgbFactors& factors,
                 std::uint8_t* rgb) {
    HWY_DYNAMIC_DISPATCH(YuvToRgbRows)(in, width, height, factors, rgb);
}

// kg follows from the three weights adding up to 1. Limited range stretches luma by 255/219 after
// removing 16: Y = 16 gives 0 and Y = 235 gives 219 * 255 / 219 = 255. The chroma scale is divided
// by 16 because the converters pass chroma as 16 * (C - 128).
RgbFactors rgbFactors(double kr, double kb, bool fullRange) {
    const double kg = 1.0 - kr - kb;
    const double luma = fullRange ? 1.0 : 255.0 / 219.0;
    // Chroma values come as 16 * (C - 128).
    const double chroma = (fullRange ? 1.0 : 255.0 / 224.0) / 16.0;
    RgbFactors f;
    f.yScale = static_cast<float>(luma);
    f.yOffset = static_cast<float>(fullRange ? 0.0 : -16.0 * luma);
    // R = Y + 2(1 - kr)V and B = Y + 2(1 - kb)U; the two G factors come from solving Y = kr R + kg
    // G + kb B for G.
    f.rv = static_cast<float>(2.0 * (1.0 - kr) * chroma);
    f.gu = static_cast<float>(-2.0 * kb * (1.0 - kb) / kg * chroma);
    f.gv = static_cast<float>(-2.0 * kr * (1.0 - kr) / kg * chroma);
    f.bu = static_cast<float>(2.0 * (1.0 - kb) * chroma);
    return f;
}

void rgbToYuv420(const std::uint8_t* rgb, int width, int height, int firstRow, int endRow,
                 const YuvFactors& factors, const YuvPlanes& out) {
    HWY_DYNAMIC_DISPATCH(RgbToYuvRows)(rgb, width, height, firstRow, endRow, factors, out);
}

// Limited range compresses luma to 219/255 and chroma to 224/255 of their span. u16 scales by 2^16
// and i16 by 2^15, matching MulHigh and the fixed-point multiply.
YuvFactors yuvFactors(double kr, double kb, bool fullRange) {
    const double kg = 1.0 - kr - kb;
    const double luma = fullRange ? 1.0 : 219.0 / 255.0;
    const double chroma = fullRange ? 1.0 : 224.0 / 255.0;
    const auto u16 = [](double v) {
        return static_cast<std::uint16_t>(std::clamp(std::lround(v * 65536.0), 0L, 65535L));
    };
    const auto i16 = [](double v) {
        // No chroma factor can exceed 0.5 in size, since each is a weight divided by 2(1 - kb) or
        // 2(1 - kr), and the clamp bounds them at ±16384. Example: ub in full range is (1 - kb) /
        // (2(1 - kb)) = 0.5, which is 16384.
        return static_cast<std::int16_t>(std::clamp(std::lround(v * 32768.0), -16384L, 16384L));
    };
    YuvFactors f;
    f.yr = u16(kr * luma);
    f.yg = u16(kg * luma);
    f.yb = u16(kb * luma);
    // 16 in the sum's 1/128 units, which is 2048; zero in full range.
    f.yOffset = static_cast<std::uint16_t>((fullRange ? 0 : 16) << 7);
    // du and dv scale U and V so that pure blue and pure red reach +0.5.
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
