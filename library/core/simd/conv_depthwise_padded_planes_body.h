// The padded plane form of the depthwise convolution (DepthwisePadded).
#pragma once

#include <utility>

#include "core/simd/conv_depthwise_shared.h"

namespace nodra::core::simd {
namespace {

// Padded plane form of kernels up to DepthwisePadded::kMaxTaps a side, dilation
// 1, strides 1 or 2 per axis (DepthwisePadded; cores that set kPaddedPlanes),
// without a per-position activation. Each plane is first copied into its phase
// planes inside the job's scratch, whose pads were zeroed once for the job: at
// column stride 1 a row is copied as it is, at stride 2 its even and odd columns
// are split (evens, odds, restore) into the two phases of its row's parity. The
// output is then one run of hout x width positions, Ops::kPaddedBlock vectors at
// a time, the last 1 to kPaddedBlock + 4 as one block, each output its taps in
// kernel row, then column order from zero (one load and one multiply-add a tap, the tap broadcast
// once per block), stored in the stage; the epilogue adds the bias, applies the inline activation
// and the addend on the way from a stage row to the output row. An activation without an inline
// form runs over the plane's output after it, the addend after that.
//
// Ops gives, beyond the band form's operations, kPaddedPlanes (true),
// kPaddedBlock, clamp(v, lo, hi), leakyRelu(v, slope) and hardSwish(v).

// What copying a plane's rows needs, the same for every row of the job: taken
// once for the job (per row, a call and a division were a third of the form's
// time on 7x7 planes: mobilenetv3_dw5x5s1_7x7x576).
struct DepthwisePaddedCopy {
    int64_t win, whole, extent, width, phaseFloats;
    int64_t pt, pl;
    int32_t rowShift, sw;  // rowShift: sh - 1, the strides being 1 or 2
};

template <typename Ops>
inline DepthwisePaddedCopy depthwisePaddedCopyOf(const DepthwiseJob& j) {
    const int64_t step = j.sw * Ops::kLanes;
    DepthwisePaddedCopy c;
    c.win = j.win;
    c.whole = (j.win + step - 1) / step * step;
    c.extent = j.padded.extent;
    c.width = j.padded.width;
    c.phaseFloats = j.padded.phaseFloats;
    c.pt = j.pt;
    c.pl = j.pl;
    c.rowShift = j.sh - 1;
    c.sw = j.sw;
    return c;
}

// Input row iy of a plane (at `start` floats from the input's first) into its
// phases (padded row iy + pt, columns from pl). Where the input tensor holds
// the whole vectors that cover the row, they are copied as they are and a
// vector of zeros is stored after each phase's part of the row: the rows of a
// phase are copied in order, so what lands past a row's end is either the pad
// (zeroed again) or the next row's part (copied after it).
template <typename Ops>
inline NODRA_DEPTHWISE_FORCE_INLINE void depthwisePaddedRow(const DepthwisePaddedCopy& c,
                                                            const float* src, int64_t start,
                                                            int64_t iy, float* phases) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    const int64_t row = iy + c.pt, win = c.win, whole = c.whole;
    const int64_t rowAt = (row & c.rowShift) * c.sw * c.phaseFloats + (row >> c.rowShift) * c.width;
    const bool wholeVectors = start + whole <= c.extent;
    if (c.sw == 1) {
        float* dst = phases + rowAt + c.pl;
        if (wholeVectors) {
            for (int64_t x = 0; x < whole; x += L) Ops::store(dst + x, Ops::load(src + x));
            Ops::store(dst + win, Ops::zero());
            return;
        }
        int64_t x = 0;
        for (; x + L <= win; x += L) Ops::store(dst + x, Ops::load(src + x));
        if (x < win) {
            const int32_t rest = static_cast<int32_t>(win - x);
            Ops::storeTail(dst + x, Ops::loadTail(src + x, rest), rest);
        }
        return;
    }
    // Input column 2m goes to padded column 2m + pl, 2m + 1 to 2m + 1 + pl.
    const int64_t pl = c.pl;
    float* evens = phases + rowAt + (pl % 2) * c.phaseFloats + pl / 2;
    float* odds = phases + rowAt + ((pl + 1) % 2) * c.phaseFloats + (pl + 1) / 2;
    if (wholeVectors) {
        for (int64_t x = 0; x < whole; x += 2 * L) {
            const Vec a = Ops::load(src + x), b = Ops::load(src + x + L);
            Ops::store(evens + x / 2, Ops::restore(Ops::evens(a, b)));
            Ops::store(odds + x / 2, Ops::restore(Ops::odds(a, b)));
        }
        Ops::store(evens + (win + 1) / 2, Ops::zero());
        Ops::store(odds + win / 2, Ops::zero());
        return;
    }
    int64_t x = 0;
    for (; x + 2 * L <= win; x += 2 * L) {
        const Vec a = Ops::load(src + x), b = Ops::load(src + x + L);
        Ops::store(evens + x / 2, Ops::restore(Ops::evens(a, b)));
        Ops::store(odds + x / 2, Ops::restore(Ops::odds(a, b)));
    }
    if (x < win) {
        const int32_t rest = static_cast<int32_t>(win - x);
        const Vec a = Ops::loadTail(src + x, rest < L ? rest : L);
        const Vec b = rest > L ? Ops::loadTail(src + x + L, rest - L) : Ops::zero();
        Ops::storeTail(evens + x / 2, Ops::restore(Ops::evens(a, b)), (rest + 1) / 2);
        if (rest > 1) Ops::storeTail(odds + x / 2, Ops::restore(Ops::odds(a, b)), rest / 2);
    }
}

// V vectors of positions from o: every tap one load at its offset from o.
template <typename Ops, int32_t V>
inline void depthwisePaddedBlock(const float* phases, const int64_t* offsets, const float* taps,
                                 int32_t count, float* stage, int64_t o) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    Vec acc[V];
#pragma GCC unroll 16
    for (int32_t v = 0; v < V; ++v) acc[v] = Ops::zero();
    const float* from = phases + o;
    for (int32_t t = 0; t < count; ++t) {
        const Vec w = Ops::set1(taps[t]);
        const float* src = from + offsets[t];
#pragma GCC unroll 16
        for (int32_t v = 0; v < V; ++v) acc[v] = Ops::madd(Ops::load(src + v * L), w, acc[v]);
    }
#pragma GCC unroll 16
    for (int32_t v = 0; v < V; ++v) Ops::store(stage + o + v * L, acc[v]);
}

// The last 1 to kPaddedBlock + 4 vectors of a plane as one block: a short block
// after the whole ones is a chain of dependent multiply-adds per vector whose
// latency, not the loads, sets its time (7x7 planes of 5x5 taps are 8 + 2 vectors:
// mobilenetv3_dw5x5s1_7x7x576).
template <typename Ops, size_t... V>
inline void depthwisePaddedLastOf(std::index_sequence<V...>, const float* phases,
                                  const int64_t* offsets, const float* taps, int32_t count,
                                  float* stage, int64_t o, int32_t vectors) {
    using Block = void (*)(const float*, const int64_t*, const float*, int32_t, float*, int64_t);
    static constexpr Block kBlocks[] = {&depthwisePaddedBlock<Ops, static_cast<int32_t>(V) + 1>...};
    kBlocks[vectors - 1](phases, offsets, taps, count, stage, o);
}

template <typename Ops>
inline void depthwisePaddedLast(const float* phases, const int64_t* offsets, const float* taps,
                                int32_t count, float* stage, int64_t o, int32_t vectors) {
    depthwisePaddedLastOf<Ops>(std::make_index_sequence<Ops::kPaddedBlock + 4>{}, phases, offsets,
                               taps, count, stage, o, vectors);
}

template <typename Ops, DepthwiseInline kAct>
inline void depthwisePaddedPlanesRun(const DepthwiseJob& j, int32_t begin, int32_t end, float* work,
                                     float a, float b) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t B = Ops::kPaddedBlock;
    const DepthwisePadded& d = j.padded;
    float* phases = work;
    float* stage = work + j.sh * j.sw * d.phaseFloats;
    // The taps' offsets from a position (DepthwisePadded).
    int64_t offsets[DepthwisePadded::kMaxTaps * DepthwisePadded::kMaxTaps];
    const int32_t count = j.kh * j.kw;
    for (int32_t ky = 0; ky < j.kh; ++ky) {
        for (int32_t kx = 0; kx < j.kw; ++kx) {
            offsets[ky * j.kw + kx] =
                ((ky % j.sh) * j.sw + kx % j.sw) * d.phaseFloats + ky / j.sh * d.width + kx / j.sw;
        }
    }
    const bool after = kAct == DepthwiseInline::None && j.normal != nullptr;
    const Vec lo = Ops::set1(a), hi = Ops::set1(b);
    const int64_t positions = d.positions, wout = j.wout;
    const DepthwisePaddedCopy copy = depthwisePaddedCopyOf<Ops>(j);
    depthwiseForEachPlane(j, begin, end, [&](int64_t n, int64_t c) {
        const DepthwisePlaneAt at = depthwisePlaneAt(j, n, c, !after);
        for (int64_t iy = 0; iy < j.hin; ++iy) {
            const int64_t row = iy * j.inRow;
            depthwisePaddedRow<Ops>(copy, at.input + row, at.start + row, iy, phases);
        }
        const float* taps = j.weights + c * j.slot;
        const int64_t vectors = (positions + L - 1) / L;
        int64_t k = 0;
        for (; vectors - k > B + 4; k += B) {
            depthwisePaddedBlock<Ops, B>(phases, offsets, taps, count, stage, k * L);
        }
        depthwisePaddedLast<Ops>(phases, offsets, taps, count, stage, k * L,
                                 static_cast<int32_t>(vectors - k));
        const Vec bias = Ops::set1(j.bias != nullptr ? j.bias[c] : 0.0f);
        for (int64_t oy = 0; oy < j.hout; ++oy) {
            const float* s = stage + oy * d.width;
            float* out = at.output + oy * j.outRow;
            const float* add = at.addend != nullptr ? at.addend + oy * j.addRow : nullptr;
            for (int64_t x = 0; x < wout; x += L) {
                Vec v = depthwiseFinish<Ops, kAct>(Ops::load(s + x), &bias, lo, hi);
                if (x + L <= wout) {
                    if (add != nullptr) v = Ops::add(v, Ops::load(add + x));
                    Ops::store(out + x, v);
                } else {
                    const int32_t rest = static_cast<int32_t>(wout - x);
                    if (add != nullptr) v = Ops::add(v, Ops::loadTail(add + x, rest));
                    Ops::storeTail(out + x, v, rest);
                }
            }
        }
        if (after) depthwisePlaneAfter<Ops>(j, n, c, at.output);
    });
}

template <typename Ops>
void depthwisePaddedPlanes(const DepthwiseJob& j, int32_t begin, int32_t end, float* work) {
    constexpr int32_t L = Ops::kLanes;
    const int64_t phaseFloats = j.sh * j.sw * j.padded.phaseFloats;
    for (int64_t x = 0; x < phaseFloats; x += L) Ops::store(work + x, Ops::zero());
    depthwiseByInlineForm<true>(j, [&](auto act, float a, float b) {
        depthwisePaddedPlanesRun<Ops, decltype(act)::value>(j, begin, end, work, a, b);
    });
}

}  // namespace
}  // namespace nodra::core::simd
