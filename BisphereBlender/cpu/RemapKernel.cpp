// Vector code for AVX-512 with VBMI (Ice Lake, Zen 4 and later) too.
#define HWY_WANT_AVX3_DL 1
// Compiled once per instruction set by Highway's foreach_target; the best one
// the machine supports is picked at the first call.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "cpu/RemapKernel.cpp"
#include "cpu/RemapKernel.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#ifndef BISPHERE_REMAP_KERNEL_SHARED
#define BISPHERE_REMAP_KERNEL_SHARED
namespace Bisphere {
namespace cpu {
namespace {

constexpr int kValues = 5;  // RemapGrid::kValues
// Scratch values per column before the drift: the grid's and the shading's.
constexpr int kMixed = kValues + 2;
constexpr float kFixedOne = 65536.0f;
// Bilinear weights are multiples of 1/128: the products of two pixels' sums
// stay within 16-bit halves, which lets the vector code pair them.
constexpr int kFractionBits = 7;
constexpr std::uint32_t kFractionOne = 1u << kFractionBits;

// Lens B's weight, 0..256, at a 16.16 ramp value.
inline std::int32_t weightOf(std::int32_t ramp) {
    return std::clamp((ramp + 128) >> 8, 0, 256);
}

int log2Step(int step) {
    return step == 8 ? 3 : step == 4 ? 2 : 1;
}

enum class Mode { LensA, LensB, Blend };

// The lenses a segment needs: the ramp is linear along it, so its ends decide.
inline Mode segmentMode(std::int32_t ramp, std::int32_t rampStep, int count) {
    const std::int32_t w0 = weightOf(ramp), w1 = weightOf(ramp + (count - 1) * rampStep);
    if (w0 == 0 && w1 == 0) return Mode::LensA;
    if (w0 == 256 && w1 == 256) return Mode::LensB;
    return Mode::Blend;
}

// Shading in integers: the radial factor (16.16) in kGainOne units, times the
// channel's factor, each at most kFactorLimit, so that the product fits 16
// bits (kGainOne units).
inline std::int32_t shadeFactor(std::int32_t radial, std::int32_t gain) {
    const std::int32_t r = std::clamp(radial >> 4, 0, kFactorLimit);
    return (r * std::clamp(gain, 0, kFactorLimit) + kGainOne / 2) >> 12;
}
// A code v corrected by factor m (kGainOne units): m (v + 14) - 14, rounded
// and kept within 0..255.
constexpr std::int32_t kToe = 14;
inline std::int32_t shadeCode(std::int32_t v, std::int32_t m) {
    return std::clamp((v * m + kToe * m - kToe * kGainOne + kGainOne / 2) >> 12, 0, 255);
}

}  // namespace
}  // namespace cpu
}  // namespace Bisphere
#endif

HWY_BEFORE_NAMESPACE();
// Highway checks for AVX-512 VNNI before it picks the AVX3_DL target, but
// does not name it to the compiler, which the accumulating dot product needs.
// GCC takes it as one more target option here; elsewhere the dot product is
// a multiply-add and an add, with the same result.
#undef BISPHERE_VNNI
#if HWY_TARGET == HWY_AVX3_DL && defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("avx512vnni")
#define BISPHERE_VNNI 1
#endif
namespace Bisphere {
namespace cpu {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// x86 targets with 256-bit vectors build the pixel words from 64-bit loads
// (below); the others go through memory.
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
#undef BISPHERE_X86_VECTORS
#define BISPHERE_X86_VECTORS 1
#else
#undef BISPHERE_X86_VECTORS
#define BISPHERE_X86_VECTORS 0
#endif

// The row's grid values in fixed point: above + fraction * (below - above).
void MixRows(const RowArgs& a) {
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const std::size_t n = hn::Lanes(df);
    const std::size_t total = static_cast<std::size_t>(a.columns) * kValues;
    const auto f = hn::Set(df, a.fraction);
    const auto one = hn::Set(df, kFixedOne);
    std::size_t i = 0;
    for (; i + n <= total; i += n) {
        const auto p = hn::LoadU(df, a.above + i);
        const auto q = hn::LoadU(df, a.below + i);
        const auto v = hn::Mul(hn::Add(p, hn::Mul(f, hn::Sub(q, p))), one);
        hn::StoreU(hn::NearestInt(v), di, a.scratch + i);
    }
    for (; i < total; ++i) {
        const float v = (a.above[i] + a.fraction * (a.below[i] - a.above[i])) * kFixedOne;
        a.scratch[i] = static_cast<std::int32_t>(std::nearbyint(v));
    }
    if (a.shadeAbove == nullptr) return;
    const std::size_t shades = static_cast<std::size_t>(a.columns) * 2;
    std::int32_t* out = a.scratch + total;
    for (i = 0; i + n <= shades; i += n) {
        const auto p = hn::LoadU(df, a.shadeAbove + i);
        const auto q = hn::LoadU(df, a.shadeBelow + i);
        const auto v = hn::Mul(hn::Add(p, hn::Mul(f, hn::Sub(q, p))), one);
        hn::StoreU(hn::NearestInt(v), di, out + i);
    }
    for (; i < shades; ++i) {
        const float v =
            (a.shadeAbove[i] + a.fraction * (a.shadeBelow[i] - a.shadeAbove[i])) * kFixedOne;
        out[i] = static_cast<std::int32_t>(std::nearbyint(v));
    }
}

// Per lens and grid column: the bytes by which the row's samples move in the
// frame over lookAhead output rows, from the grid rows' difference.
void Drift(const RowArgs& a, std::int32_t* drift) {
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const std::size_t n = hn::Lanes(df);
    const std::size_t columns = static_cast<std::size_t>(a.columns);
    const float rows = static_cast<float>(a.lookAhead) / static_cast<float>(a.step);
    const std::int32_t bpp = a.argb ? 4 : 3;
    const std::int32_t rowBytes = a.width * bpp;
    for (std::size_t lens = 0; lens < 2; ++lens) {
        const std::size_t xs = 2 * lens * columns, ys = xs + columns;
        std::int32_t* out = drift + lens * columns;
        std::size_t i = 0;
        for (; i + n <= columns; i += n) {
            auto move = [&](std::size_t at) {
                const auto p = hn::LoadU(df, a.above + at), q = hn::LoadU(df, a.below + at);
                return hn::NearestInt(hn::Mul(hn::Sub(q, p), hn::Set(df, rows)));
            };
            hn::StoreU(hn::Add(hn::Mul(move(ys + i), hn::Set(di, rowBytes)),
                               hn::Mul(move(xs + i), hn::Set(di, bpp))),
                       di, out + i);
        }
        for (; i < columns; ++i) {
            auto move = [&](std::size_t at) {
                return static_cast<std::int32_t>(
                    std::nearbyint((a.below[at] - a.above[at]) * rows));
            };
            out[i] = move(ys + i) * rowBytes + move(xs + i) * bpp;
        }
    }
}

template <int kStep>
struct Kernel {
    // Lanes of 32 bits: a vector holds part of a segment, one segment, or two
    // whole ones where vectors are wide enough.
    static constexpr std::size_t kLanes =
        HWY_MIN(static_cast<std::size_t>(2 * kStep), HWY_LANES(std::uint32_t));
    static constexpr int kSegments = kLanes == 2 * kStep ? 2 : 1;
    using D = hn::CappedTag<std::uint32_t, kLanes>;
    using V = hn::Vec<D>;
    struct Rgb {
        V r, g, b;
    };

#if BISPHERE_X86_VECTORS
    // Two, four or eight pixels' eight bytes, from base + each offset, in
    // one register.
    template <typename Offset>
    static HWY_INLINE __m128i Two(const std::uint8_t* base, Offset p, Offset q) {
        const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + p));
        return _mm_castpd_si128(
            _mm_loadh_pd(_mm_castsi128_pd(low), reinterpret_cast<const double*>(base + q)));
    }
    template <typename Offset>
    static HWY_INLINE __m256i Four(const std::uint8_t* base, const Offset* at) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(Two(base, at[0], at[1])),
                                       Two(base, at[2], at[3]), 1);
    }
#if HWY_TARGET != HWY_AVX2
    template <typename Offset>
    static HWY_INLINE __m512i Eight(const std::uint8_t* base, const Offset* at) {
        return _mm512_inserti64x4(_mm512_castsi256_si512(Four(base, at)), Four(base, at + 4), 1);
    }
#endif
#endif

#if HWY_TARGET == HWY_AVX3_DL
    // AVX-512 with byte permutes (VBMI) and 16-bit dot products that
    // accumulate (VNNI), on full 512-bit vectors.
    static constexpr bool kVbmi = kLanes == 16;
#else
    static constexpr bool kVbmi = false;
#endif

#if HWY_TARGET == HWY_AVX3_DL
    // Byte permute tables for 512-bit vectors.
    struct Table {
        alignas(64) std::uint8_t bytes[64];
    };
    // From two vectors of eight pixels' eight bytes (pixels 0..7, then
    // 8..15): byte kLeft of each pixel's eight in its lane's low half, byte
    // kRight in the high half (the odd bytes are zeroed by the mask).
    template <int kLeft, int kRight>
    static constexpr Table PairTable() {
        Table t{};
        for (int i = 0; i < 64; ++i) {
            const int lane = i / 4, k = i % 4;
            t.bytes[i] = static_cast<std::uint8_t>(8 * lane + (k < 2 ? kLeft : kRight));
        }
        return t;
    }
    template <int kLeft, int kRight>
    static HWY_INLINE __m512i Pair(__m512i first, __m512i second) {
        static constexpr Table kTable = PairTable<kLeft, kRight>();
        return _mm512_maskz_permutex2var_epi8(
            0x5555555555555555ull, first,
            _mm512_load_si512(reinterpret_cast<const void*>(kTable.bytes)), second);
    }
    // 3-byte pixels from the low bytes of the red, green and blue lanes.
    static constexpr Table RedGreenTable() {
        Table t{};
        for (int i = 0; i < 64; ++i) {
            const int pixel = std::min(i / 3, 15), k = i % 3;
            t.bytes[i] = static_cast<std::uint8_t>(4 * pixel + (k == 1 ? 64 : 0));
        }
        return t;
    }
    static constexpr Table BlueTable() {
        Table t{};
        for (int i = 0; i < 64; ++i)
            t.bytes[i] = static_cast<std::uint8_t>(4 * std::min(i / 3, 15));
        return t;
    }
    static constexpr std::uint64_t kBlueBytes = 0x4924924924924924ull & ((1ull << 48) - 1);

    // The bilinear sample with the top row's pairs weighed by w0 and the
    // bottom row's by w1 in one accumulation: the same sum as the two-step
    // form, rounded once.
    template <int kTopLeft, int kTopRight, int kBottomLeft, int kBottomRight>
    static HWY_INLINE V Channel(__m512i top0, __m512i top1, __m512i bottom0, __m512i bottom1,
                                __m512i w0, __m512i w1) {
        const __m512i top = Pair<kTopLeft, kTopRight>(top0, top1);
        const __m512i bottom = Pair<kBottomLeft, kBottomRight>(bottom0, bottom1);
        const __m512i round = _mm512_set1_epi32(1 << (2 * kFractionBits - 1));
#ifdef BISPHERE_VNNI
        const __m512i sum = _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(round, top, w0), bottom, w1);
#else
        const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(round, _mm512_madd_epi16(top, w0)),
                                             _mm512_madd_epi16(bottom, w1));
#endif
        return V{_mm512_srli_epi32(sum, 2 * kFractionBits)};
    }

    template <bool kArgb>
    static HWY_INLINE Rgb SampleVbmi(const std::uint8_t* upper, const std::uint8_t* lower, V offset,
                                     V fx, V fy, const std::int32_t* drift) {
        // Each lane's offset in 64 bits, for the address arithmetic.
        HWY_ALIGN std::uint64_t at[16];
        _mm512_store_si512(reinterpret_cast<void*>(at),
                           _mm512_cvtepu32_epi64(_mm512_castsi512_si256(offset.raw)));
        _mm512_store_si512(reinterpret_cast<void*>(at + 8),
                           _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(offset.raw, 1)));
        if (drift != nullptr) {
            // Where every fourth pixel's rows will be a few output rows on:
            // the frame's rows are far apart in memory, so the hardware's own
            // prefetching does not see them coming.
            // (Addresses as integers: they may lie outside the frame, which a
            // prefetch ignores.)
            const auto top = reinterpret_cast<std::uintptr_t>(upper);
            const auto bottom = reinterpret_cast<std::uintptr_t>(lower);
            for (int i = 0; i < 16; i += 4) {
                const std::uintptr_t move = at[i] + static_cast<std::uintptr_t>(drift[i / 8]);
                __builtin_prefetch(reinterpret_cast<const void*>(top + move));
                __builtin_prefetch(reinterpret_cast<const void*>(bottom + move));
            }
        }
        const __m512i top0 = Eight(upper, at), top1 = Eight(upper, at + 8);
        const __m512i bottom0 = Eight(lower, at), bottom1 = Eight(lower, at + 8);
        // (1 - fx, fx) times 1 - fy, and times fy, as 16-bit pairs.
        const __m512i one = _mm512_set1_epi32(kFractionOne);
        const __m512i wx =
            _mm512_or_si512(_mm512_sub_epi32(one, fx.raw), _mm512_slli_epi32(fx.raw, 16));
        const __m512i fy2 = _mm512_or_si512(fy.raw, _mm512_slli_epi32(fy.raw, 16));
        const __m512i w0 =
            _mm512_mullo_epi16(wx, _mm512_sub_epi16(_mm512_set1_epi16(kFractionOne), fy2));
        const __m512i w1 = _mm512_mullo_epi16(wx, fy2);
        if (kArgb) {
            return {Channel<1, 5, 1, 5>(top0, top1, bottom0, bottom1, w0, w1),
                    Channel<2, 6, 2, 6>(top0, top1, bottom0, bottom1, w0, w1),
                    Channel<3, 7, 3, 7>(top0, top1, bottom0, bottom1, w0, w1)};
        }
        return {Channel<0, 3, 2, 5>(top0, top1, bottom0, bottom1, w0, w1),
                Channel<1, 4, 3, 6>(top0, top1, bottom0, bottom1, w0, w1),
                Channel<2, 5, 4, 7>(top0, top1, bottom0, bottom1, w0, w1)};
    }
#endif

    // A row's eight bytes per pixel as their first and second 32-bit words.
    using Words = std::pair<V, V>;

#if HWY_TARGET != HWY_SCALAR
    static HWY_INLINE Words Split(V first, V second) {
        const D d;
        return {hn::ConcatEven(d, second, first), hn::ConcatOdd(d, second, first)};
    }
#endif

#if BISPHERE_X86_VECTORS
    // Eight bytes at each offset in `at`, straight into registers: a vector
    // load of bytes just stored piecewise would wait for the stores.
    static HWY_INLINE Words RowWords(const std::uint8_t* base, const std::uint32_t* at) {
        if constexpr (kLanes == 16) {
#if HWY_TARGET != HWY_AVX2
            return Split(V{Eight(base, at)}, V{Eight(base, at + 8)});
#endif
        } else if constexpr (kLanes == 8) {
            return Split(V{Four(base, at)}, V{Four(base, at + 4)});
        } else {
            return Split(V{Two(base, at[0], at[1])}, V{Two(base, at[2], at[3])});
        }
    }
#endif

    // Both rows' words of every lane's pixel: from `upper` + offset and from
    // `lower` + offset. Plain loads: on the machines measured they beat the
    // vector gather instructions by far.
    static HWY_INLINE std::pair<Words, Words> Load(const std::uint8_t* upper,
                                                   const std::uint8_t* lower, V offset) {
        const D d;
        HWY_ALIGN std::uint32_t at[kLanes];
        hn::Store(offset, d, at);
#if BISPHERE_X86_VECTORS
        if constexpr (kLanes * 4 == sizeof(V) && kLanes >= 4) {
            return {RowWords(upper, at), RowWords(lower, at)};
        }
#endif
        const std::size_t n = hn::Lanes(d);
        HWY_ALIGN std::uint32_t both[2][2 * kLanes];
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(&both[0][2 * i], upper + at[i], 8);
            std::memcpy(&both[1][2 * i], lower + at[i], 8);
        }
#if HWY_TARGET == HWY_SCALAR
        return {Words(hn::Load(d, both[0]), hn::Load(d, both[0] + 1)),
                Words(hn::Load(d, both[1]), hn::Load(d, both[1] + 1))};
#else
        return {Split(hn::Load(d, both[0]), hn::Load(d, both[0] + n)),
                Split(hn::Load(d, both[1]), hn::Load(d, both[1] + n))};
#endif
    }

    // Bilinear sample of the frame at 16.16 fixed-point pixel coordinates, with
    // weights in 1/128 (kFractionBits).
    template <bool kArgb>
    static HWY_INLINE Rgb Sample(const RowArgs& a, V x, V y, const std::int32_t* drift) {
        const D d;
        const hn::RebindToSigned<D> di;
        // Clamp to the frame's pixel centres (signed compares), then split into
        // the top-left pixel and the rounded fractions.
        const auto zero = hn::Zero(di);
        const V cx = hn::BitCast(
            d, hn::Min(hn::Max(hn::BitCast(di, x), zero), hn::Set(di, (a.width - 1) << 16)));
        const V cy = hn::BitCast(
            d, hn::Min(hn::Max(hn::BitCast(di, y), zero), hn::Set(di, (a.height - 1) << 16)));
        const V x0 = hn::Min(hn::ShiftRight<16>(cx), hn::Set(d, a.width - 2));
        const V y0 = hn::Min(hn::ShiftRight<16>(cy), hn::Set(d, a.height - 2));
        constexpr int kDrop = 16 - kFractionBits;
        const V half = hn::Set(d, 1u << (kDrop - 1));
        const V fx = hn::ShiftRight<kDrop>(hn::Add(hn::Sub(cx, hn::ShiftLeft<16>(x0)), half));
        const V fy = hn::ShiftRight<kDrop>(hn::Add(hn::Sub(cy, hn::ShiftLeft<16>(y0)), half));
        const V one = hn::Set(d, kFractionOne);

        const std::uint32_t bpp = kArgb ? 4 : 3;
        const V index = hn::Add(hn::Mul(y0, hn::Set(d, static_cast<std::uint32_t>(a.width))), x0);
        const V offset = hn::Mul(index, hn::Set(d, bpp));
        // The bottom row's words start this many bytes after the top row's.
        // For RGB they are read from two bytes before the left pixel, so that
        // neither read leaves the frame (the row below the top one and the
        // row above the bottom one always exist).
        const std::uint8_t* const lower =
            a.frame + static_cast<std::size_t>(a.width) * bpp - (kArgb ? 0 : 2);
#if HWY_TARGET == HWY_AVX3_DL
        if constexpr (kVbmi) return SampleVbmi<kArgb>(a.frame, lower, offset, fx, fy, drift);
#endif
        (void)drift;
        const std::pair<Words, Words> rows = Load(a.frame, lower, offset);
        const Words& top = rows.first;
        const Words& bottom = rows.second;
        const V wx = hn::Or(hn::Sub(one, fx), hn::ShiftLeft<16>(fx));
        const V wy = hn::Or(hn::Sub(one, fy), hn::ShiftLeft<16>(fy));
        // Each channel's bytes of the left and right pixel in a row's two
        // words, as (word, byte) of the left one, then of the right one.
        if (kArgb) {
            return {Weigh(PairOf<0, 1, 1, 1>(top), PairOf<0, 1, 1, 1>(bottom), wx, wy),
                    Weigh(PairOf<0, 2, 1, 2>(top), PairOf<0, 2, 1, 2>(bottom), wx, wy),
                    Weigh(PairOf<0, 3, 1, 3>(top), PairOf<0, 3, 1, 3>(bottom), wx, wy)};
        }
        return {Weigh(PairOf<0, 0, 0, 3>(top), PairOf<0, 2, 1, 1>(bottom), wx, wy),
                Weigh(PairOf<0, 1, 1, 0>(top), PairOf<0, 3, 1, 2>(bottom), wx, wy),
                Weigh(PairOf<0, 2, 1, 1>(top), PairOf<1, 0, 1, 3>(bottom), wx, wy)};
    }

#if HWY_TARGET == HWY_SCALAR
    // One lane: the pair as two 16-bit halves, weighed with plain multiplies.
    template <int kLeftWord, int kLeftByte, int kRightWord, int kRightByte>
    static HWY_INLINE V PairOf(const std::pair<V, V>& w) {
        const D d;
        const V left = kLeftWord == 0 ? w.first : w.second;
        const V right = kRightWord == 0 ? w.first : w.second;
        const V mask = hn::Set(d, 0xFFu);
        return hn::Or(hn::And(hn::ShiftRight<8 * kLeftByte>(left), mask),
                      hn::ShiftLeft<16>(hn::And(hn::ShiftRight<8 * kRightByte>(right), mask)));
    }
    static HWY_INLINE V Dot(V pair, V weights) {
        const D d;
        const V low = hn::Set(d, 0xFFFFu);
        return hn::Add(hn::Mul(hn::And(pair, low), hn::And(weights, low)),
                       hn::Mul(hn::ShiftRight<16>(pair), hn::ShiftRight<16>(weights)));
    }
#else
    // A byte shuffle that puts byte kLow of every 32-bit lane in the lane's
    // low half and byte kHigh in its high half (-1: zero).
    template <int kLow, int kHigh>
    struct Pattern {
        static constexpr std::uint8_t byte(int i) {
            const int k = i & 3, from = k == 0 ? kLow : k == 2 ? kHigh : -1;
            return from < 0 ? 0x80 : static_cast<std::uint8_t>((i & ~3) + from);
        }
        alignas(16) static constexpr std::uint8_t kBytes[16] = {
            byte(0), byte(1), byte(2),  byte(3),  byte(4),  byte(5),  byte(6),  byte(7),
            byte(8), byte(9), byte(10), byte(11), byte(12), byte(13), byte(14), byte(15)};
    };
    template <int kLow, int kHigh, class V8>
    static HWY_INLINE V8 Shuffle(V8 bytes) {
        const hn::Repartition<std::uint8_t, D> d8;
        return hn::TableLookupBytesOr0(bytes, hn::LoadDup128(d8, Pattern<kLow, kHigh>::kBytes));
    }
    // The two bytes as a 16-bit pair in each lane.
    template <int kLeftWord, int kLeftByte, int kRightWord, int kRightByte>
    static HWY_INLINE V PairOf(const std::pair<V, V>& w) {
        const D d;
        const hn::Repartition<std::uint8_t, D> d8;
        const auto left = hn::BitCast(d8, kLeftWord == 0 ? w.first : w.second);
        const auto right = hn::BitCast(d8, kRightWord == 0 ? w.first : w.second);
        if (kLeftWord == kRightWord) return hn::BitCast(d, Shuffle<kLeftByte, kRightByte>(left));
        return hn::BitCast(d, hn::Or(Shuffle<kLeftByte, -1>(left), Shuffle<-1, kRightByte>(right)));
    }
    // left * weight + right * weight of 16-bit pairs, in 32 bits.
    static HWY_INLINE V Dot(V pair, V weights) {
        const D d;
        const hn::RebindToSigned<D> di;
        const hn::Repartition<std::int16_t, D> d16;
        auto odd = hn::Zero(di);
        const auto sum = hn::ReorderWidenMulAccumulate(
            di, hn::BitCast(d16, pair), hn::BitCast(d16, weights), hn::Zero(di), odd);
        return hn::BitCast(d, hn::Add(sum, odd));
    }
#endif
    // Both rows' sums (at most 255 * 128) pair up again for the vertical step.
    static HWY_INLINE V Weigh(V top, V bottom, V wx, V wy) {
        const D d;
        const V t = Dot(top, wx), b = Dot(bottom, wx);
        return hn::ShiftRight<2 * kFractionBits>(hn::Add(
            Dot(hn::Or(t, hn::ShiftLeft<16>(b)), wy), hn::Set(d, 1u << (2 * kFractionBits - 1))));
    }

    template <bool kArgb>
    static HWY_INLINE void Store(const Rgb& c, std::uint8_t* out, std::size_t count) {
        const D d;
        const std::size_t n = hn::Lanes(d);
        if (kArgb) {
            const V word = hn::Or(hn::Or(hn::Set(d, 0xFFu), hn::ShiftLeft<8>(c.r)),
                                  hn::Or(hn::ShiftLeft<16>(c.g), hn::ShiftLeft<24>(c.b)));
            if (count == n) {
                hn::StoreU(word, d, reinterpret_cast<std::uint32_t*>(out));
            } else {
                HWY_ALIGN std::uint32_t tmp[kLanes];
                hn::Store(word, d, tmp);
                std::memcpy(out, tmp, count * 4);
            }
            return;
        }
#if HWY_TARGET == HWY_AVX3_DL
        if constexpr (kVbmi) {
            static constexpr Table kRedGreen = RedGreenTable();
            static constexpr Table kBlue = BlueTable();
            const __m512i rg = _mm512_permutex2var_epi8(
                c.r.raw, _mm512_load_si512(reinterpret_cast<const void*>(kRedGreen.bytes)),
                c.g.raw);
            const __m512i rgb = _mm512_mask_permutexvar_epi8(
                rg, kBlueBytes, _mm512_load_si512(reinterpret_cast<const void*>(kBlue.bytes)),
                c.b.raw);
            // Only the pixels' bytes: 48 at most.
            _mm512_mask_storeu_epi8(out, (1ull << (3 * count)) - 1, rgb);
            return;
        }
#endif
        const hn::Rebind<std::uint8_t, D> d8;
        const hn::RebindToSigned<D> di;
        const auto r = hn::DemoteTo(d8, hn::BitCast(di, c.r));
        const auto g = hn::DemoteTo(d8, hn::BitCast(di, c.g));
        const auto b = hn::DemoteTo(d8, hn::BitCast(di, c.b));
        if (count == n) {
            hn::StoreInterleaved3(r, g, b, d8, out);
        } else {
            HWY_ALIGN std::uint8_t tmp[3 * kLanes];
            hn::StoreInterleaved3(r, g, b, d8, tmp);
            std::memcpy(out, tmp, count * 3);
        }
    }

    // A lens's colour shaded by its radial factor (16.16) and channel factors:
    // shadeFactor and shadeCode, lane by lane. In 16-bit lanes, red and green
    // side by side, with rounding fixed-point multiplies: (4 r) (2 g) / 2^15
    // is m, and (8 (v + 14)) m / 2^15 is m (v + 14), both rounded as there.
    static HWY_INLINE Rgb Shade(const Rgb& c, hn::Vec<hn::RebindToSigned<D>> radial,
                                const std::int32_t* gain) {
        const D d;
        std::int32_t g[3];
        for (int k = 0; k < 3; ++k) g[k] = std::clamp(gain[k], 0, kFactorLimit);
#if HWY_TARGET == HWY_SCALAR
        const std::int32_t r = hn::GetLane(radial);
        auto channel = [&](V v, int k) {
            return hn::Set(
                d, static_cast<std::uint32_t>(
                       shadeCode(static_cast<std::int32_t>(hn::GetLane(v)), shadeFactor(r, g[k]))));
        };
        return {channel(c.r, 0), channel(c.g, 1), channel(c.b, 2)};
#else
        const hn::RebindToSigned<D> di;
        const hn::Repartition<std::int16_t, decltype(di)> d16;
        const auto r4 = hn::ShiftLeft<2>(
            hn::Min(hn::Max(hn::ShiftRight<4>(radial), hn::Zero(di)), hn::Set(di, kFactorLimit)));
        const auto rr = hn::BitCast(d16, hn::Or(r4, hn::ShiftLeft<16>(r4)));
        const auto mRedGreen =
            hn::MulFixedPoint15(rr, hn::BitCast(d16, hn::Set(di, 2 * g[0] | (2 * g[1]) << 16)));
        const auto mBlue = hn::MulFixedPoint15(rr, hn::BitCast(d16, hn::Set(di, 2 * g[2])));
        auto codes = [&](hn::Vec<decltype(d16)> v, hn::Vec<decltype(d16)> m) HWY_ATTR
            __attribute__((always_inline)) {
            const auto t = hn::Sub(
                hn::MulFixedPoint15(hn::Add(hn::ShiftLeft<3>(v), hn::Set(d16, 8 * kToe)), m),
                hn::Set(d16, kToe));
            return hn::BitCast(d, hn::Min(hn::Max(t, hn::Zero(d16)), hn::Set(d16, 255)));
        };
        const V redGreen = codes(hn::BitCast(d16, hn::Or(c.r, hn::ShiftLeft<16>(c.g))), mRedGreen);
        // Blue's upper halves have m 0: they come out 0.
        return {hn::And(redGreen, hn::Set(d, 0xFFFFu)), hn::ShiftRight<16>(redGreen),
                codes(hn::BitCast(d16, c.b), mBlue)};
#endif
    }

    // Lens A's colour where w1 is 0, lens B's where it is 256, mixed between.
    static HWY_INLINE Rgb Mix(const Rgb& ca, const Rgb& cb, hn::Vec<hn::RebindToSigned<D>> w) {
        const D d;
        const hn::RebindToSigned<D> di;
        const V w1 = hn::BitCast(
            d, hn::Min(hn::Max(hn::ShiftRight<8>(hn::Add(w, hn::Set(di, 128))), hn::Zero(di)),
                       hn::Set(di, 256)));
        const V w0 = hn::Sub(hn::Set(d, 256u), w1);
        const V round = hn::Set(d, 128u);
        auto mix = [&](V p, V q) {
            return hn::ShiftRight<8>(hn::Add(hn::Add(hn::Mul(p, w0), hn::Mul(q, w1)), round));
        };
        return {mix(ca.r, cb.r), mix(ca.g, cb.g), mix(ca.b, cb.b)};
    }

    template <bool kArgb>
    static void Row(const RowArgs& a) {
        const D d;
        const hn::RebindToSigned<D> di;
        const std::size_t n = hn::Lanes(d);
        const int shift = log2Step(kStep);
        const std::size_t bpp = kArgb ? 4 : 3;
        const std::int32_t* xA = a.scratch;
        const std::int32_t* yA = xA + a.columns;
        const std::int32_t* xB = yA + a.columns;
        const std::int32_t* yB = xB + a.columns;
        const std::int32_t* ramp = yB + a.columns;
        const bool shaded = a.shadeAbove != nullptr;
        const std::int32_t* shadeA = ramp + a.columns;
        const std::int32_t* shadeB = shadeA + a.columns;
        const std::int32_t* drift =
            kVbmi && a.lookAhead > 0 ? a.scratch + kMixed * a.columns : nullptr;
        const auto lane = hn::Iota(di, 0);
        auto delta = [&](const std::int32_t* v, int column) {
            return (v[column + 1] - v[column]) >> shift;
        };
        if constexpr (kSegments == 2) {
            // Two segments per vector: each lane follows its own segment.
            const auto upper = hn::Gt(lane, hn::Set(di, kStep - 1));
            const auto at = hn::And(lane, hn::Set(di, kStep - 1));
            for (int column = 0; column * kStep < outputWidth(a); column += 2) {
                const int begin = column * kStep;
                const int count = std::min(2 * kStep, outputWidth(a) - begin);
                // The last segment of a row may be alone: its lanes then fill
                // both halves (the upper ones are not stored).
                const int next = count > kStep ? column + 1 : column;
                const Mode first =
                    segmentMode(ramp[column], delta(ramp, column), std::min(kStep, count));
                const Mode second = next == column
                                        ? first
                                        : segmentMode(ramp[next], delta(ramp, next), count - kStep);
                // start + lane * step of one value along each lane's segment.
                auto along = [&](const std::int32_t* v) HWY_ATTR __attribute__((always_inline)) {
                    const auto start =
                        hn::IfThenElse(upper, hn::Set(di, v[next]), hn::Set(di, v[column]));
                    const auto step = hn::IfThenElse(upper, hn::Set(di, delta(v, next)),
                                                     hn::Set(di, delta(v, column)));
                    return hn::Add(start, hn::Mul(at, step));
                };
                // The lens's drift at both segments, when the row looks ahead.
                std::int32_t driftA[2], driftB[2];
                const std::int32_t* moveA = nullptr;
                const std::int32_t* moveB = nullptr;
                if (drift != nullptr) {
                    driftA[0] = drift[column];
                    driftA[1] = drift[next];
                    driftB[0] = drift[a.columns + column];
                    driftB[1] = drift[a.columns + next];
                    moveA = driftA;
                    moveB = driftB;
                }
                auto sample = [&](const std::int32_t* x, const std::int32_t* y,
                                  const std::int32_t* move) HWY_ATTR
                    __attribute__((always_inline)) {
                    return Sample<kArgb>(a, hn::BitCast(d, along(x)), hn::BitCast(d, along(y)),
                                         move);
                };
                auto lensA = [&]() HWY_ATTR __attribute__((always_inline)) {
                    const Rgb c = sample(xA, yA, moveA);
                    return shaded ? Shade(c, along(shadeA), a.shadeGain[0]) : c;
                };
                auto lensB = [&]() HWY_ATTR __attribute__((always_inline)) {
                    const Rgb c = sample(xB, yB, moveB);
                    return shaded ? Shade(c, along(shadeB), a.shadeGain[1]) : c;
                };
                Rgb c;
                if (first == second && first == Mode::LensA) {
                    c = lensA();
                } else if (first == second && first == Mode::LensB) {
                    c = lensB();
                } else {
                    c = Mix(lensA(), lensB(), along(ramp));
                }
                Store<kArgb>(c, a.out + static_cast<std::size_t>(begin) * bpp,
                             static_cast<std::size_t>(count));
            }
            return;
        }
        for (int column = 0; column * kStep < outputWidth(a); ++column) {
            const int begin = column * kStep;
            const int count = std::min(kStep, outputWidth(a) - begin);
            const std::int32_t rampStep = delta(ramp, column);
            const Mode mode = segmentMode(ramp[column], rampStep, count);
            for (std::size_t k = 0; k < static_cast<std::size_t>(count); k += n) {
                const auto at = hn::Add(lane, hn::Set(di, static_cast<std::int32_t>(k)));
                // start + (k + lane) * step of one value along the segment.
                auto along = [&](const std::int32_t* v) {
                    return hn::Add(hn::Set(di, v[column]),
                                   hn::Mul(at, hn::Set(di, delta(v, column))));
                };
                auto sample = [&](const std::int32_t* x, const std::int32_t* y) {
                    return Sample<kArgb>(a, hn::BitCast(d, along(x)), hn::BitCast(d, along(y)),
                                         nullptr);
                };
                auto lensA = [&]() {
                    const Rgb c = sample(xA, yA);
                    return shaded ? Shade(c, along(shadeA), a.shadeGain[0]) : c;
                };
                auto lensB = [&]() {
                    const Rgb c = sample(xB, yB);
                    return shaded ? Shade(c, along(shadeB), a.shadeGain[1]) : c;
                };
                Rgb c;
                if (mode == Mode::LensA) {
                    c = lensA();
                } else if (mode == Mode::LensB) {
                    c = lensB();
                } else {
                    c = Mix(lensA(), lensB(), along(ramp));
                }
                Store<kArgb>(c, a.out + (static_cast<std::size_t>(begin) + k) * bpp,
                             std::min(n, static_cast<std::size_t>(count) - k));
            }
        }
    }
};

void RemapRow(const RowArgs& a) {
    MixRows(a);
    if (a.lookAhead > 0) Drift(a, a.scratch + kMixed * a.columns);
    switch (a.step) {
        case 8:
            return a.argb ? Kernel<8>::Row<true>(a) : Kernel<8>::Row<false>(a);
        case 4:
            return a.argb ? Kernel<4>::Row<true>(a) : Kernel<4>::Row<false>(a);
        default:
            return a.argb ? Kernel<2>::Row<true>(a) : Kernel<2>::Row<false>(a);
    }
}

const char* TargetName() {
    return hwy::TargetName(HWY_TARGET);
}

}  // namespace HWY_NAMESPACE
}  // namespace cpu
}  // namespace Bisphere
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Bisphere {
namespace cpu {

HWY_EXPORT(RemapRow);
HWY_EXPORT(TargetName);

void remapRow(const RowArgs& args) {
    HWY_DYNAMIC_DISPATCH(RemapRow)(args);
}

const char* remapTargetName() {
    return HWY_DYNAMIC_DISPATCH(TargetName)();
}

namespace {

struct Sampled {
    std::uint32_t c[3];
};

Sampled sampleScalar(const RowArgs& a, std::int32_t x, std::int32_t y) {
    const std::int32_t cx = std::clamp(x, 0, (a.width - 1) << 16);
    const std::int32_t cy = std::clamp(y, 0, (a.height - 1) << 16);
    const std::uint32_t x0 = std::min<std::uint32_t>(cx >> 16, a.width - 2);
    const std::uint32_t y0 = std::min<std::uint32_t>(cy >> 16, a.height - 2);
    constexpr int kDrop = 16 - kFractionBits;
    const std::uint32_t fx =
        (static_cast<std::uint32_t>(cx) - (x0 << 16) + (1u << (kDrop - 1))) >> kDrop;
    const std::uint32_t fy =
        (static_cast<std::uint32_t>(cy) - (y0 << 16) + (1u << (kDrop - 1))) >> kDrop;
    const std::size_t bpp = a.argb ? 4 : 3;
    const std::size_t first = a.argb ? 1 : 0;  // alpha comes first in ARGB
    const std::uint8_t* p00 = a.frame + (static_cast<std::size_t>(y0) * a.width + x0) * bpp;
    const std::uint8_t* p10 = p00 + bpp;
    const std::uint8_t* p01 = p00 + static_cast<std::size_t>(a.width) * bpp;
    const std::uint8_t* p11 = p01 + bpp;
    Sampled s;
    for (int k = 0; k < 3; ++k) {
        const std::size_t i = first + k;
        const std::uint32_t top = p00[i] * (kFractionOne - fx) + p10[i] * fx;
        const std::uint32_t bottom = p01[i] * (kFractionOne - fx) + p11[i] * fx;
        s.c[k] = (top * (kFractionOne - fy) + bottom * fy + (1u << (2 * kFractionBits - 1))) >>
                 (2 * kFractionBits);
    }
    return s;
}

}  // namespace

void remapRowScalar(const RowArgs& a) {
    const std::size_t total = static_cast<std::size_t>(a.columns) * kValues;
    for (std::size_t i = 0; i < total; ++i) {
        const float v = (a.above[i] + a.fraction * (a.below[i] - a.above[i])) * kFixedOne;
        a.scratch[i] = static_cast<std::int32_t>(std::nearbyint(v));
    }
    const std::int32_t* xA = a.scratch;
    const std::int32_t* yA = xA + a.columns;
    const std::int32_t* xB = yA + a.columns;
    const std::int32_t* yB = xB + a.columns;
    const std::int32_t* ramp = yB + a.columns;
    const bool shaded = a.shadeAbove != nullptr;
    const std::int32_t* shadeA = ramp + a.columns;
    const std::int32_t* shadeB = shadeA + a.columns;
    if (shaded) {
        const std::size_t shades = static_cast<std::size_t>(a.columns) * 2;
        for (std::size_t i = 0; i < shades; ++i) {
            const float v =
                (a.shadeAbove[i] + a.fraction * (a.shadeBelow[i] - a.shadeAbove[i])) * kFixedOne;
            a.scratch[total + i] = static_cast<std::int32_t>(std::nearbyint(v));
        }
    }
    const int shift = log2Step(a.step);
    const std::size_t bpp = a.argb ? 4 : 3;
    for (int column = 0; column * a.step < outputWidth(a); ++column) {
        const int begin = column * a.step;
        const int count = std::min(a.step, outputWidth(a) - begin);
        auto at = [&](const std::int32_t* v, int k) {
            return v[column] + k * ((v[column + 1] - v[column]) >> shift);
        };
        const std::int32_t rampStep = (ramp[column + 1] - ramp[column]) >> shift;
        const Mode mode = segmentMode(ramp[column], rampStep, count);
        for (int k = 0; k < count; ++k) {
            auto lens = [&](int l) {
                const std::int32_t* x = l == 0 ? xA : xB;
                const std::int32_t* y = l == 0 ? yA : yB;
                Sampled s = sampleScalar(a, at(x, k), at(y, k));
                if (shaded) {
                    const std::int32_t radial = at(l == 0 ? shadeA : shadeB, k);
                    for (int c = 0; c < 3; ++c)
                        s.c[c] = static_cast<std::uint32_t>(
                            shadeCode(static_cast<std::int32_t>(s.c[c]),
                                      shadeFactor(radial, a.shadeGain[l][c])));
                }
                return s;
            };
            Sampled s;
            if (mode == Mode::LensA) {
                s = lens(0);
            } else if (mode == Mode::LensB) {
                s = lens(1);
            } else {
                const Sampled sa = lens(0);
                const Sampled sb = lens(1);
                const std::uint32_t w = static_cast<std::uint32_t>(weightOf(at(ramp, k)));
                for (int c = 0; c < 3; ++c) s.c[c] = (sa.c[c] * (256 - w) + sb.c[c] * w + 128) >> 8;
            }
            std::uint8_t* o = a.out + (static_cast<std::size_t>(begin) + k) * bpp;
            if (a.argb) *o++ = 255;
            for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(s.c[c]);
        }
    }
}

}  // namespace cpu
}  // namespace Bisphere
#endif  // HWY_ONCE
