// The register row form of the depthwise convolution (DepthwiseRows).
#pragma once

#include <limits>

#include "core/simd/conv_depthwise_shared.h"

namespace nodra::core::simd {
namespace {

// Register row form of a 3x3 kernel, dilation 1, strides 1 or 2 (DepthwiseRows;
// cores that set kRows3x3), without a per-position activation: each plane is
// walked R = 2 output rows at a time at row stride 1 (sharing their four input
// rows), one at a time at row stride 2, and, within them, V vectors of output columns
// at a time from the input rows in place, the taps, bias and activation in
// registers, the addend added before each store, no scratch but a row of zeros
// that stands for the input rows outside the plane. The vectors of columns
// [left, right) read inside the row and store whole vectors (plain loads and
// stores, two at a time); the others, one at a time, store in part where the
// row ends, and their lanes outside the row are zeroed: plain loads with the
// lanes cleared where every read of the plane lies inside the input tensor
// (all planes but, at most, its first and last), masked loads otherwise. The
// masks are made once per job. Column stride 2 splits the loads into even and
// odd columns in the core's lane order (evens, odds) and restores the order
// once per output vector. With fewer than four vectors of sums in flight, each
// output is two partial sums (kernel rows 0 and 2 from the bias, kernel row 1
// from zero) added at the end, else one chain from the bias; the taps in
// kernel row, then column order. An activation without an inline form runs
// over the plane's output after it, the addend after that. Where the plan sets
// DepthwiseRows::copies (strides 1 x 1, rows of a few vectors) the input
// rows are read from copies instead (depthwiseRowPlaneCopied).
//
// The band form's operations serve, with clamp(v, lo, hi) and leakyRelu(v,
// slope) for the inline activations and keepLanes(v, mask) (v in the mask's
// lanes, zero in the others).
constexpr int32_t kDepthwiseRowEdges = DepthwiseRows::kMaxEdges;

// What the rows of one step share: the input rows (the zero row outside the
// plane), the output and addend rows (add null: none), taps and bias, the
// activation's constants.
template <typename Ops, int32_t R, int32_t SH>
struct DepthwiseRowStep {
    static constexpr int32_t kInputs = (R - 1) * SH + 3;
    static constexpr int32_t kRows = R;
    const float* in[kInputs];
    float* out[R];
    const float* add[R];
    typename Ops::Vec w[9];
    typename Ops::Vec bias, lo, hi;
};

// The partial sums of each of depthwiseRowVectors' output vectors.
template <int32_t R, int32_t V>
constexpr int32_t kDepthwiseRowPartialSums = R* V >= 4 ? 1 : 2;

// The sums of depthwiseRowVectors (its reads), apart from its epilogue so that
// every activation's vectors share them.
template <typename Ops, int32_t R, int32_t SH, int32_t SW, int32_t V, DepthwiseRowRead kRead,
          bool kLeft>
inline NODRA_DEPTHWISE_FORCE_INLINE void depthwiseRowSums(
    const DepthwiseRowStep<Ops, R, SH>& s, int64_t from, const typename Ops::Mask* masks,
    typename Ops::Vec (&acc)[R][V][kDepthwiseRowPartialSums<R, V>]) {
    using Vec = typename Ops::Vec;
    using Columns = DepthwiseColumns<Ops, SW, 1>;
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t kPartialSums = kDepthwiseRowPartialSums<R, V>;
#pragma GCC unroll 4
    for (int32_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int32_t v = 0; v < V; ++v) {
            acc[r][v][0] = s.bias;
            if constexpr (kPartialSums > 1) acc[r][v][kPartialSums - 1] = Ops::zero();
        }
    }
#pragma GCC unroll 8
    for (int32_t i = 0; i < DepthwiseRowStep<Ops, R, SH>::kInputs; ++i) {
#pragma GCC unroll 4
        for (int32_t v = 0; v < V; ++v) {
            const int64_t at = from + static_cast<int64_t>(v) * SW * L;
            Vec in[Columns::kLoads];
#pragma GCC unroll 4
            for (int32_t k = 0; k < Columns::kLoads; ++k) {
                if (kLeft && v == 0 && k == 0) {
                    in[k] = Ops::keepLanes(Ops::load(s.in[i] + at), masks[0]);
                } else if constexpr (kRead == DepthwiseRowRead::Masked) {
                    in[k] = Ops::loadMasked(s.in[i], at + Columns::offset(k), masks[k]);
                } else if constexpr (kRead == DepthwiseRowRead::Cleared) {
                    in[k] = Ops::keepLanes(Ops::load(s.in[i] + at + Columns::offset(k)), masks[k]);
                } else {
                    in[k] = Ops::load(s.in[i] + at + Columns::offset(k));
                }
            }
            Vec x0, x1, x2;
            depthwiseTapColumns<Ops, SW>(in, x0, x1, x2);
#pragma GCC unroll 4
            for (int32_t r = 0; r < R; ++r) {
                const int32_t ky = i - r * SH;
                if (ky < 0 || ky > 2) continue;
                Vec& a = acc[r][v][kPartialSums > 1 && ky == 1 ? kPartialSums - 1 : 0];
                a = depthwiseKernelRow<Ops>(x0, x1, x2, s.w + 3 * ky, a);
            }
        }
    }
}

// V output vectors from column x (first input column from) of the step's R
// rows. Edge reads (V = 1): the lanes outside the row zeroed as kRead says.
// A vector of `lanes` < L lanes (V = 1) is stored in part.
template <typename Ops, DepthwiseInline kAct, int32_t R, int32_t SH, int32_t SW, int32_t V,
          DepthwiseRowRead kRead, bool kLeft = false>
inline void depthwiseRowVectors(const DepthwiseRowStep<Ops, R, SH>& s, int64_t x, int64_t from,
                                const typename Ops::Mask* masks, int32_t lanes) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t kPartialSums = kDepthwiseRowPartialSums<R, V>;
    Vec acc[R][V][kPartialSums];
    depthwiseRowSums<Ops, R, SH, SW, V, kRead, kLeft>(s, from, masks, acc);
#pragma GCC unroll 4
    for (int32_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int32_t v = 0; v < V; ++v) {
            Vec value = kPartialSums > 1 ? Ops::add(acc[r][v][0], acc[r][v][kPartialSums - 1])
                                         : acc[r][v][0];
            if constexpr (SW != 1) value = Ops::restore(value);
            value = depthwiseFinish<Ops, kAct>(value, nullptr, s.lo, s.hi);
            const int64_t to = x + static_cast<int64_t>(v) * L;
            if (lanes == L) {
                if (s.add[r] != nullptr) value = Ops::add(value, Ops::load(s.add[r] + to));
                Ops::store(s.out[r] + to, value);
            } else {
                if (s.add[r] != nullptr)
                    value = Ops::add(value, Ops::loadTail(s.add[r] + to, lanes));
                Ops::storeTail(s.out[r] + to, value, lanes);
            }
        }
    }
}

// The vectors of a plane's rows read as they are: [left, right) of the
// row's vectors; first (column stride 2 only): vector 0 too (left = 0,
// right >= 2), its first load cleared.
struct DepthwiseRowSpan {
    int64_t left, right;
    bool first;
};

// The span at column stride 2 of a plane whose reads all lie inside the input
// tensor: beyond the plan's inner vectors, vector 0 where only its first load
// reaches before the row (the others start at most two columns in), and the
// vectors that store whole vectors and read past the row's end only into
// columns no stored output uses (the last output's last tap inside the row;
// the odd columns of a vector's last load are not used): a row of 7 vectors
// is 7 vectors read as they are instead of two edge vectors and 5 inner
// ones (mobilenet_dw3x3s2_112x112x32).
template <typename Ops>
inline DepthwiseRowSpan depthwiseReadableSpan(const DepthwiseJob& j) {
    constexpr int32_t L = Ops::kLanes;
    DepthwiseRowSpan span{j.rows.left, j.rows.right, false};
    const int64_t sw = j.sw, pl = j.pl, win = j.win, wout = j.wout;
    const int64_t reach = sw == 1 ? L + 2 : 2 * L + 2;  // columns a vector's loads read
    const bool tailFree = (wout - 1) * sw - pl + 2 < win;
    auto inside = [&](int64_t k, bool first) {
        const int64_t from = k * L * sw - pl;
        return (from >= 0 || (first && from + sw >= 0)) && (from + reach <= win || tailFree) &&
               (k + 1) * L <= wout;
    };
    if (j.rows.left == 1 && j.rows.right >= 2 && inside(0, true)) {
        span.left = 0;
        span.first = true;
    }
    if (span.right > span.left || span.first) {
        while (span.right < j.rows.vectors && inside(span.right, false)) ++span.right;
    }
    return span;
}

// Every output vector of the step's R rows: the edge vectors before the
// span's left, the inner ones (kDepthwiseInnerVectors<SW> at a time), the edge
// vectors from its right on (masks: the edge vectors' of the plan, in their
// order).
//
// Column stride 2 takes its inner vectors one at a time: two rows of two
// vectors hold eight sums, and with the nine taps and the split columns they
// need more than the 16 vector registers, so the taps are read from memory
// beside the four loads of every input row's vector. One vector at a time keeps
// the taps in registers (mobilenet_dw3x3s2_112x112x32).
template <int32_t SW>
constexpr int32_t kDepthwiseInnerVectors = SW == 2 ? 1 : 2;

// An edge vector of a one-row step at column stride 2 (its four loads through
// masks), out of line: inlined into the plane's rows, its four masks are kept in
// registers through them in place of taps (depthwiseRowPlaneApart).
template <typename Ops, DepthwiseInline kAct, int32_t SW, DepthwiseRowRead kEdge>
__attribute__((noinline)) void depthwiseRowEdgeApart(const DepthwiseRowStep<Ops, 1, 1>& s,
                                                     int64_t x, int64_t from,
                                                     const typename Ops::Mask* masks,
                                                     int32_t lanes) {
    depthwiseRowVectors<Ops, kAct, 1, 1, SW, 1, kEdge>(s, x, from, masks, lanes);
}

// An edge vector of the step: out of line for one-row steps at column stride 2
// of the planes read as they are, on a copy of the step, so that the caller's
// step, whose address is not taken, stays in registers. The tensor's first and
// last planes (masked loads), whose rows have edge vectors at both ends, keep
// them inline: a copy of the step per edge vector costs more there
// (mobilenet_v3_small's 112x112x16 layer, 2 of its 16 planes).
template <typename Ops, DepthwiseInline kAct, int32_t R, int32_t SH, int32_t SW,
          DepthwiseRowRead kEdge>
inline void depthwiseRowEdge(const DepthwiseRowStep<Ops, R, SH>& s, int64_t x, int64_t from,
                             const typename Ops::Mask* masks, int32_t lanes) {
    if constexpr (R == 1 && SH == 1 && SW == 2 && kEdge == DepthwiseRowRead::Cleared) {
        const DepthwiseRowStep<Ops, 1, 1> copy = s;
        depthwiseRowEdgeApart<Ops, kAct, SW, kEdge>(copy, x, from, masks, lanes);
    } else {
        depthwiseRowVectors<Ops, kAct, R, SH, SW, 1, kEdge>(s, x, from, masks, lanes);
    }
}

template <typename Ops, DepthwiseInline kAct, int32_t R, int32_t SH, int32_t SW,
          DepthwiseRowRead kEdge>
inline void depthwiseRowStepRun(const DepthwiseRowStep<Ops, R, SH>& s, const DepthwiseJob& j,
                                const DepthwiseRowSpan& span,
                                const typename Ops::Mask (*masks)[4]) {
    constexpr int32_t L = Ops::kLanes;
    constexpr DepthwiseRowRead kInner = DepthwiseRowRead::Inner;
    const int64_t left = span.left, right = span.right, vectors = j.rows.vectors;
    const int64_t pl = j.pl, wout = j.wout;
    const int64_t skip = j.rows.right - j.rows.left;  // inner vectors of the plan
    auto lanesOf = [wout](int64_t x) { return wout - x < L ? static_cast<int32_t>(wout - x) : L; };
    int64_t k = 0;
    for (; k < left; ++k) {
        const int64_t x = k * L;
        depthwiseRowEdge<Ops, kAct, R, SH, SW, kEdge>(s, x, x * SW - pl, masks[k], lanesOf(x));
    }
    if constexpr (SW == 2 && kEdge == DepthwiseRowRead::Cleared) {
        if (span.first) {
            // Vector 0 (right >= 2): from -pl, the first load cleared with its
            // edge masks.
            depthwiseRowVectors<Ops, kAct, R, SH, SW, 1, kInner, true>(s, 0, -pl, masks[0], L);
            k = 1;
        }
    }
    constexpr int32_t kStep = kDepthwiseInnerVectors<SW>;
    for (; k + kStep <= right; k += kStep) {
        const int64_t x = k * L;
        depthwiseRowVectors<Ops, kAct, R, SH, SW, kStep, kInner>(s, x, x * SW - pl, nullptr, L);
    }
    if (k < right) {
        const int64_t x = k * L;
        depthwiseRowVectors<Ops, kAct, R, SH, SW, 1, kInner>(s, x, x * SW - pl, nullptr, L);
        ++k;
    }
    for (; k < vectors; ++k) {
        const int64_t x = k * L;
        depthwiseRowEdge<Ops, kAct, R, SH, SW, kEdge>(s, x, x * SW - pl, masks[k - skip],
                                                      lanesOf(x));
    }
}

// The input rows read ahead of each step (rows of at least
// kDepthwiseRowAheadCols floats; the hardware prefetcher does not follow
// strided rows across the plane): the rows kDepthwiseRowAhead past its own. It
// costs warm and gains from memory (mobilenet_dw3x3s2_112x112x32/best-cold).
constexpr int64_t kDepthwiseRowAhead = 8;
constexpr int64_t kDepthwiseRowAheadCols = 32;

// Prefetches rows [first, first + count) of a plane. Prefetches do not fault:
// past the plane's last row they reach into what follows it (with dense
// planes the next plane's first rows).
inline void depthwiseRowsAhead(const float* plane, int64_t inRow, int64_t win, int64_t first,
                               int64_t count) {
    for (int64_t y = first; y < first + count; ++y) {
        const char* row = reinterpret_cast<const char*>(plane + y * inRow);
        for (int64_t b = 0; b < win * 4; b += 64) __builtin_prefetch(row + b, 0, 3);
    }
}

// One plane's output rows, R at a time, then one at a time in a local copy of
// t: a step of one row reads its three input rows whatever the row stride, so
// that its type and body (SH = 1) serve both strides. Row stride 2 takes every
// row one at a time, keeping the nine taps in registers: two rows' sums leave no
// room for them, and taps read from the stack beside the output stores make the
// layer's time depend on where the stack lies. Its sums are a one-row step's:
// rows of two or three vectors take two partial sums (kDepthwiseRowPartialSums)
// where a two-row step would take one chain. Case: mobilenet_v3_large's
// features.2 block.1 (nodra_run --profile).
template <typename Ops, DepthwiseInline kAct, int32_t R, int32_t SH, int32_t SW,
          DepthwiseRowRead kEdge>
inline void depthwiseRowPlane(const DepthwiseJob& j, DepthwiseRowStep<Ops, R, SH>& s,
                              DepthwiseRowStep<Ops, 1, 1>& t, const float* plane, float* outPlane,
                              const float* addPlane, const float* zeros,
                              const DepthwiseRowSpan& span, const typename Ops::Mask (*masks)[4]) {
    const int64_t hin = j.hin, win = j.win;
    auto inputRow = [&](int64_t iy) { return iy < 0 || iy >= hin ? zeros : plane + iy * j.inRow; };
    const bool ahead = win >= kDepthwiseRowAheadCols;
    int64_t oy = 0;
    for (; SH == 1 && oy + R <= j.hout; oy += R) {
        const int64_t iy0 = oy * SH - j.pt;
        if (ahead) {
            depthwiseRowsAhead(plane, j.inRow, win,
                               iy0 + DepthwiseRowStep<Ops, R, SH>::kInputs + kDepthwiseRowAhead,
                               R * SH);
        }
        for (int32_t i = 0; i < DepthwiseRowStep<Ops, R, SH>::kInputs; ++i) {
            s.in[i] = inputRow(iy0 + i);
        }
        for (int32_t r = 0; r < R; ++r) {
            s.out[r] = outPlane + (oy + r) * j.outRow;
            s.add[r] = addPlane != nullptr ? addPlane + (oy + r) * j.addRow : nullptr;
        }
        depthwiseRowStepRun<Ops, kAct, R, SH, SW, kEdge>(s, j, span, masks);
    }
    DepthwiseRowStep<Ops, 1, 1> u = t;
    for (; oy < j.hout; ++oy) {
        const int64_t iy0 = oy * SH - j.pt;
        if (SH == 2 && ahead)
            depthwiseRowsAhead(plane, j.inRow, win, iy0 + 3 + kDepthwiseRowAhead, 2);
        for (int32_t i = 0; i < 3; ++i) u.in[i] = inputRow(iy0 + i);
        u.out[0] = outPlane + oy * j.outRow;
        u.add[0] = addPlane != nullptr ? addPlane + oy * j.addRow : nullptr;
        depthwiseRowStepRun<Ops, kAct, 1, 1, SW, kEdge>(u, j, span, masks);
    }
}

// depthwiseRowPlane apart from the walk over the planes (strides 2 x 2, planes
// read as they are), with its edge vectors out of line (depthwiseRowEdge): the
// nine taps and the bias then stay in registers through the plane's rows, where
// inlined the values the walk and the edge vectors keep in registers leave some
// of them on the stack, read after every row's output stores
// (mobilenetv3l_dw3x3s2_112x112x64, in the model).
template <typename Ops, DepthwiseInline kAct, int32_t R, int32_t SH, int32_t SW,
          DepthwiseRowRead kEdge>
__attribute__((noinline)) void depthwiseRowPlaneApart(
    const DepthwiseJob& j, DepthwiseRowStep<Ops, R, SH>& s, DepthwiseRowStep<Ops, 1, 1>& t,
    const float* plane, float* outPlane, const float* addPlane, const float* zeros,
    const DepthwiseRowSpan& span, const typename Ops::Mask (*masks)[4]) {
    depthwiseRowPlane<Ops, kAct, R, SH, SW, kEdge>(j, s, t, plane, outPlane, addPlane, zeros, span,
                                                   masks);
}

// One plane's output rows at strides 1 x 1 from copies of its input rows
// (DepthwiseRows::copies): each input row is copied once into the next of
// the ring's rows, whose columns outside the row stay zero, so that every
// vector reads whole vectors as they are, two at a time, and only a row's
// last vector of fewer than L outputs stores in part. Read in place, an edge
// vector costs about two inner ones.
template <typename Ops, DepthwiseInline kAct, int32_t R>
inline void depthwiseRowPlaneCopied(const DepthwiseJob& j, const DepthwiseRowStep<Ops, R, 1>& sArg,
                                    const DepthwiseRowStep<Ops, 1, 1>& tArg, const float* plane,
                                    float* outPlane, const float* addPlane, const float* zeros,
                                    float* ring) {
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t kInputs = DepthwiseRowStep<Ops, R, 1>::kInputs;
    constexpr DepthwiseRowRead kInner = DepthwiseRowRead::Inner;
    // Local copies: the stores through the output pointers may alias anything
    // reached by reference.
    DepthwiseRowStep<Ops, R, 1> s = sArg;
    DepthwiseRowStep<Ops, 1, 1> t = tArg;
    const int64_t hin = j.hin, win = j.win, inRow = j.inRow, pl = j.pl, wout = j.wout;
    const int64_t slot = j.rows.zeroFloats;
    const int64_t whole = win / L * L;
    const int32_t tail = static_cast<int32_t>(win - whole);
    int64_t copied = 0;  // input rows [0, copied) are copied (the last kInputs kept)
    auto inputRow = [&](int64_t iy) -> const float* {
        if (iy < 0 || iy >= hin) return zeros;
        for (; copied <= iy; ++copied) {
            const float* src = plane + copied * inRow;
            float* dst = ring + (copied % kInputs) * slot + DepthwiseRows::kZeroLead;
            for (int64_t x = 0; x < whole; x += L) Ops::store(dst + x, Ops::load(src + x));
            if (tail > 0) Ops::storeTail(dst + whole, Ops::loadTail(src + whole, tail), tail);
        }
        return ring + (iy % kInputs) * slot + DepthwiseRows::kZeroLead;
    };
    const int64_t full = wout / L;
    const int32_t rest = static_cast<int32_t>(wout - full * L);
    auto run = [&](auto& step) {
        constexpr int32_t kR = std::decay_t<decltype(step)>::kRows;
        int64_t k = 0;
        for (; k + 2 <= full; k += 2) {
            depthwiseRowVectors<Ops, kAct, kR, 1, 1, 2, kInner>(step, k * L, k * L - pl, nullptr,
                                                                L);
        }
        if (k < full) {
            depthwiseRowVectors<Ops, kAct, kR, 1, 1, 1, kInner>(step, k * L, k * L - pl, nullptr,
                                                                L);
        }
        if (rest > 0) {
            depthwiseRowVectors<Ops, kAct, kR, 1, 1, 1, kInner>(step, full * L, full * L - pl,
                                                                nullptr, rest);
        }
    };
    const bool ahead = win >= kDepthwiseRowAheadCols;
    int64_t oy = 0;
    for (; oy + R <= j.hout; oy += R) {
        const int64_t iy0 = oy - j.pt;
        if (ahead) depthwiseRowsAhead(plane, inRow, win, iy0 + kInputs + kDepthwiseRowAhead, R);
        for (int32_t i = 0; i < kInputs; ++i) s.in[i] = inputRow(iy0 + i);
        for (int32_t r = 0; r < R; ++r) {
            s.out[r] = outPlane + (oy + r) * j.outRow;
            s.add[r] = addPlane != nullptr ? addPlane + (oy + r) * j.addRow : nullptr;
        }
        run(s);
    }
    for (; oy < j.hout; ++oy) {
        const int64_t iy0 = oy - j.pt;
        for (int32_t i = 0; i < 3; ++i) t.in[i] = inputRow(iy0 + i);
        t.out[0] = outPlane + oy * j.outRow;
        t.add[0] = addPlane != nullptr ? addPlane + oy * j.addRow : nullptr;
        run(t);
    }
}

// kCopies (strides 1 x 1): every plane from copies of its input rows, in
// the ring.
template <typename Ops, DepthwiseInline kAct, int32_t R, int32_t SH, int32_t SW,
          bool kCopies = false>
void depthwiseRowPlanes(const DepthwiseJob& j, int32_t begin, int32_t end, const float* zeros,
                        float* ring, const typename Ops::Mask (*masks)[4], float lowValue,
                        float highValue) {
    constexpr int32_t L = Ops::kLanes;
    const bool after = kAct == DepthwiseInline::None && j.normal != nullptr;
    DepthwiseRowStep<Ops, R, SH> s;
    DepthwiseRowStep<Ops, 1, 1> t;
    s.lo = t.lo = Ops::set1(lowValue);
    s.hi = t.hi = Ops::set1(highValue);
    // A plane's reads lie at offsets [-pl, reach) from it (the edge vectors'
    // whole loads included); the input tensor's floats at [0, extent) from
    // j.input.
    const int64_t lastFrom = (j.rows.vectors - 1) * L * SW - j.pl;
    const int64_t reach =
        (j.hin - 1) * j.inRow + lastFrom +
        DepthwiseColumns<Ops, SW, 1>::offset(DepthwiseColumns<Ops, SW, 1>::kLoads - 1) + L;
    const DepthwiseRowSpan planned{j.rows.left, j.rows.right, false};
    const DepthwiseRowSpan readable = SW == 2 ? depthwiseReadableSpan<Ops>(j) : planned;
    int64_t n = begin / j.channels, c = begin % j.channels;
    for (int32_t p = begin; p < end; ++p, ++c) {
        if (c == j.channels) {
            c = 0;
            ++n;
        }
        const DepthwisePlaneAt at = depthwisePlaneAt(j, n, c, !after);
        const float* plane = at.input;
        float* outPlane = at.output;
        const float* addPlane = at.addend;
        const float* taps = j.weights + c * j.slot;
        for (int32_t k = 0; k < 9; ++k) s.w[k] = t.w[k] = Ops::set1(taps[k]);
        s.bias = t.bias = Ops::set1(j.bias != nullptr ? j.bias[c] : 0.0f);
        if constexpr (kCopies) {
            static_assert(SH == 1 && SW == 1);
            depthwiseRowPlaneCopied<Ops, kAct, R>(j, s, t, plane, outPlane, addPlane, zeros, ring);
            if (after) depthwisePlaneAfter<Ops>(j, n, c, outPlane);
            continue;
        }
        if (at.start - j.pl >= 0 && at.start + reach <= j.rows.extent) {
            if constexpr (SH == 2 && SW == 2) {
                depthwiseRowPlaneApart<Ops, kAct, R, SH, SW, DepthwiseRowRead::Cleared>(
                    j, s, t, plane, outPlane, addPlane, zeros, readable, masks);
            } else {
                depthwiseRowPlane<Ops, kAct, R, SH, SW, DepthwiseRowRead::Cleared>(
                    j, s, t, plane, outPlane, addPlane, zeros, readable, masks);
            }
        } else {
            // The tensor's first and last planes: masked loads, the activation
            // and the addend over the output after it (the same operations in
            // the same order), one copy of the plane's walk for every activation.
            depthwiseRowPlane<Ops, DepthwiseInline::None, R, SH, SW, DepthwiseRowRead::Masked>(
                j, s, t, plane, outPlane, nullptr, zeros, planned, masks);
            if (!after && (kAct != DepthwiseInline::None || addPlane != nullptr)) {
                depthwisePlaneEpilogue<Ops, kAct>(j, n, c, outPlane, s.lo, s.hi);
            }
        }
        if (after) depthwisePlaneAfter<Ops>(j, n, c, outPlane);
    }
}

template <typename Ops>
void depthwiseRegisterRows(const DepthwiseJob& j, int32_t begin, int32_t end, float* work) {
    constexpr int32_t L = Ops::kLanes;
    const float* zeros = depthwiseZeroRow<Ops>(j, work);
    // The copied rows' ring after the row of zeros, its columns outside the
    // rows zero.
    float* ring = j.rows.copies && j.sh == 1 && j.sw == 1 ? work + j.rows.zeroFloats : nullptr;
    if (ring != nullptr) {
        static_assert(DepthwiseRowStep<Ops, 2, 1>::kInputs == DepthwiseRows::kCopiedRows);
        const int64_t floats = DepthwiseRows::kCopiedRows * j.rows.zeroFloats;
        for (int64_t x = 0; x < floats; x += L) Ops::store(ring + x, Ops::zero());
    }
    // The edge vectors' lanes inside the row, in the order they are walked.
    typename Ops::Mask masks[kDepthwiseRowEdges][4];
    int32_t e = 0;
    for (int64_t k = 0; k < j.rows.vectors; ++k) {
        if (k >= j.rows.left && k < j.rows.right) continue;
        const int64_t from = k * L * j.sw - j.pl;
        for (int32_t q = 0; q < 4; ++q) {
            const int64_t offset = j.sw == 1 ? DepthwiseColumns<Ops, 1, 1>::offset(q < 3 ? q : 2)
                                             : DepthwiseColumns<Ops, 2, 1>::offset(q);
            masks[e][q] = depthwiseInside<Ops>(j.win, from + offset);
        }
        ++e;
    }
    // Relu at strides 2 x 2 (a clamp to [0, +inf]) takes its own kind: the step's
    // nine taps, bias and sums leave no register for the clamp's two constants,
    // read from the stack after every store there (mobilenetv3l_dw3x3s2_112x112x64
    // with Relu, in the model).
    ActivationInlineForm form{};
    if (j.sh == 2 && j.sw == 2 && j.normal != nullptr && j.normal->inlineForm(form) &&
        form.kind == ActivationInlineForm::Kind::Clamp && form.lo == 0.0f &&
        form.hi == std::numeric_limits<float>::infinity()) {
        depthwiseRowPlanes<Ops, DepthwiseInline::Relu, 2, 2, 2>(j, begin, end, zeros, ring, masks,
                                                                0.0f, 0.0f);
        return;
    }
    depthwiseByInlineForm<false>(j, [&](auto act, float a, float b) {
        constexpr DepthwiseInline kAct = decltype(act)::value;
        if (j.sh == 1) {
            if (j.sw == 1 && ring != nullptr) {
                depthwiseRowPlanes<Ops, kAct, 2, 1, 1, true>(j, begin, end, zeros, ring, masks, a,
                                                             b);
            } else if (j.sw == 1) {
                depthwiseRowPlanes<Ops, kAct, 2, 1, 1>(j, begin, end, zeros, ring, masks, a, b);
            } else {
                depthwiseRowPlanes<Ops, kAct, 2, 1, 2>(j, begin, end, zeros, ring, masks, a, b);
            }
        } else if (j.sw == 1) {
            depthwiseRowPlanes<Ops, kAct, 2, 2, 1>(j, begin, end, zeros, ring, masks, a, b);
        } else {
            depthwiseRowPlanes<Ops, kAct, 2, 2, 2>(j, begin, end, zeros, ring, masks, a, b);
        }
    });
}

}  // namespace
}  // namespace nodra::core::simd
