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

}  // namespace
}  // namespace cpu
}  // namespace Bisphere
#endif

HWY_BEFORE_NAMESPACE();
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

    // Bilinear sample of the frame at 16.16 fixed-point pixel coordinates, with
    // weights in 1/128 (kFractionBits).
    template <bool kArgb>
    static HWY_INLINE Rgb Sample(const RowArgs& a, V x, V y) {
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
        const V below = hn::Add(offset, hn::Set(d, static_cast<std::uint32_t>(a.width) * bpp));
        // Eight bytes of the frame per pixel, at the byte offsets in `off`, as
        // their first and second 32-bit words. Plain loads: on the machines
        // measured they beat the vector gather instructions by far.
        auto words = [&](V off) {
            const std::size_t n = hn::Lanes(d);
            HWY_ALIGN std::uint32_t at[kLanes];
            hn::Store(off, d, at);
#if BISPHERE_X86_VECTORS
            // Straight into registers, two pixels per 128 bits: a vector load
            // of bytes just stored piecewise would wait for the stores.
            if constexpr (kLanes * 4 == sizeof(V) && kLanes >= 4) {
                auto two = [&](std::size_t i) {
                    const __m128i low =
                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a.frame + at[i]));
                    return _mm_castpd_si128(
                        _mm_loadh_pd(_mm_castsi128_pd(low),
                                     reinterpret_cast<const double*>(a.frame + at[i + 1])));
                };
                auto four = [&](std::size_t i) {
                    return _mm256_inserti128_si256(_mm256_castsi128_si256(two(i)), two(i + 2), 1);
                };
                V first, second;
                if constexpr (kLanes == 16) {
#if HWY_TARGET != HWY_AVX2
                    first = V{_mm512_inserti64x4(_mm512_castsi256_si512(four(0)), four(4), 1)};
                    second = V{_mm512_inserti64x4(_mm512_castsi256_si512(four(8)), four(12), 1)};
#endif
                } else if constexpr (kLanes == 8) {
                    first = V{four(0)};
                    second = V{four(4)};
                } else {
                    first = V{two(0)};
                    second = V{two(2)};
                }
                return std::make_pair(hn::ConcatEven(d, second, first),
                                      hn::ConcatOdd(d, second, first));
            }
#endif
            HWY_ALIGN std::uint32_t both[2 * kLanes];
            for (std::size_t i = 0; i < n; ++i) std::memcpy(&both[2 * i], a.frame + at[i], 8);
#if HWY_TARGET == HWY_SCALAR
            return std::make_pair(hn::Load(d, both), hn::Load(d, both + 1));
#else
            const V first = hn::Load(d, both), second = hn::Load(d, both + n);
            return std::make_pair(hn::ConcatEven(d, second, first),
                                  hn::ConcatOdd(d, second, first));
#endif
        };
        // The top row's words hold the left and right pixels from the left
        // pixel on. The bottom row's are read from two bytes before the left
        // pixel for RGB, so that neither read leaves the frame (the row below
        // the top one and the row above the bottom one always exist).
        const auto top = words(offset);
        const auto bottom = words(kArgb ? below : hn::Sub(below, hn::Set(d, 2u)));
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
        const auto lane = hn::Iota(di, 0);
        auto delta = [&](const std::int32_t* v, int column) {
            return (v[column + 1] - v[column]) >> shift;
        };
        if constexpr (kSegments == 2) {
            // Two segments per vector: each lane follows its own segment.
            const auto upper = hn::Gt(lane, hn::Set(di, kStep - 1));
            const auto at = hn::And(lane, hn::Set(di, kStep - 1));
            for (int column = 0; column * kStep < a.width; column += 2) {
                const int begin = column * kStep;
                const int count = std::min(2 * kStep, a.width - begin);
                // The last segment of a row may be alone: its lanes then fill
                // both halves (the upper ones are not stored).
                const int next = count > kStep ? column + 1 : column;
                const Mode first =
                    segmentMode(ramp[column], delta(ramp, column), std::min(kStep, count));
                const Mode second = next == column
                                        ? first
                                        : segmentMode(ramp[next], delta(ramp, next), count - kStep);
                // start + lane * step of one value along each lane's segment.
                auto along = [&](const std::int32_t* v) {
                    const auto start =
                        hn::IfThenElse(upper, hn::Set(di, v[next]), hn::Set(di, v[column]));
                    const auto step = hn::IfThenElse(upper, hn::Set(di, delta(v, next)),
                                                     hn::Set(di, delta(v, column)));
                    return hn::Add(start, hn::Mul(at, step));
                };
                auto sample = [&](const std::int32_t* x, const std::int32_t* y) {
                    return Sample<kArgb>(a, hn::BitCast(d, along(x)), hn::BitCast(d, along(y)));
                };
                Rgb c;
                if (first == second && first == Mode::LensA) {
                    c = sample(xA, yA);
                } else if (first == second && first == Mode::LensB) {
                    c = sample(xB, yB);
                } else {
                    c = Mix(sample(xA, yA), sample(xB, yB), along(ramp));
                }
                Store<kArgb>(c, a.out + static_cast<std::size_t>(begin) * bpp,
                             static_cast<std::size_t>(count));
            }
            return;
        }
        for (int column = 0; column * kStep < a.width; ++column) {
            const int begin = column * kStep;
            const int count = std::min(kStep, a.width - begin);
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
                    return Sample<kArgb>(a, hn::BitCast(d, along(x)), hn::BitCast(d, along(y)));
                };
                Rgb c;
                if (mode == Mode::LensA) {
                    c = sample(xA, yA);
                } else if (mode == Mode::LensB) {
                    c = sample(xB, yB);
                } else {
                    c = Mix(sample(xA, yA), sample(xB, yB), along(ramp));
                }
                Store<kArgb>(c, a.out + (static_cast<std::size_t>(begin) + k) * bpp,
                             std::min(n, static_cast<std::size_t>(count) - k));
            }
        }
    }
};

void RemapRow(const RowArgs& a) {
    MixRows(a);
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
    const int shift = log2Step(a.step);
    const std::size_t bpp = a.argb ? 4 : 3;
    for (int column = 0; column * a.step < a.width; ++column) {
        const int begin = column * a.step;
        const int count = std::min(a.step, a.width - begin);
        auto at = [&](const std::int32_t* v, int k) {
            return v[column] + k * ((v[column + 1] - v[column]) >> shift);
        };
        const std::int32_t rampStep = (ramp[column + 1] - ramp[column]) >> shift;
        const Mode mode = segmentMode(ramp[column], rampStep, count);
        for (int k = 0; k < count; ++k) {
            Sampled s;
            if (mode == Mode::LensA) {
                s = sampleScalar(a, at(xA, k), at(yA, k));
            } else if (mode == Mode::LensB) {
                s = sampleScalar(a, at(xB, k), at(yB, k));
            } else {
                const Sampled sa = sampleScalar(a, at(xA, k), at(yA, k));
                const Sampled sb = sampleScalar(a, at(xB, k), at(yB, k));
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
