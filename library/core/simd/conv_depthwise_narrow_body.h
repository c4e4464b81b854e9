// The narrow row form at stride 1 of the depthwise convolution (DepthwiseRows::narrow).
#pragma once

#include "core/simd/conv_depthwise_shared.h"

namespace nodra::core::simd {
namespace {

// Narrow row form of a 3x3 kernel at strides 1 x 1, dilation 1, pads of one
// column at either side (DepthwiseRows with narrow set; cores that set
// kRows3x3), without a per-position activation: on output rows of at most
// DepthwiseRows::kMaxNarrowVectors vectors a plane is walked R output rows at
// a time (R x V sums, R = 8 / V rounded down), whole rows at once, from the
// input rows in place. A step runs over the kernel columns: each input row is
// loaded once per column and vector, the load feeding every output row of the
// step whose window holds it (the column's three taps broadcast once for the
// step), so that all the step's sums advance together as independent chains;
// a row of zeros stands for the input rows outside the plane (as in the
// register row form). Only the first vector's left loads and the last one's
// right loads reach outside the row at a stored lane; their lanes outside are
// zeroed: plain loads with the lanes cleared where every read of the plane
// lies inside the input tensor, masked loads (one output row at a time)
// otherwise. Output rows as wide as their stride (dense) store whole vectors
// but for a plane's last row (the lanes past a row go to the next row's first
// columns, stored after them). Each output is its 9 taps in kernel column
// order (column, then row) from its bias (rows of one vector) or from zero
// and then the bias, then the activation in
// registers where it has an inline form (then the addend too), else over the
// plane's output after it, then the addend.
//
// The register row form's operations serve.

// What the steps of one plane share: vector v's load at kernel column kx
// reads input columns v L + kx - 1, lanes[v][kx] of them inside the row.
template <typename Ops, int32_t V>
struct DepthwiseNarrowPlane {
    typename Ops::Mask lanes[V][3];
    int32_t last;  // stored lanes of the last vector of a row
    const float* taps;
    typename Ops::Vec bias, lo, hi;  // bias: zero where there is none
    bool hasBias;
};

// Rows of one vector start from the bias; wider ones add it at the end.
template <int32_t V>
constexpr bool kDepthwiseNarrowFromBias = V == 1;

// The sums of a step's R x V output vectors (depthwiseNarrowStep: in, kTop and
// kBottom), apart from its epilogue so that every activation's step shares them.
template <typename Ops, int32_t V, int32_t R, bool kMasked, bool kTop, bool kBottom>
inline NODRA_DEPTHWISE_FORCE_INLINE void depthwiseNarrowSums(const DepthwiseNarrowPlane<Ops, V>& p,
                                                             const float* const* in,
                                                             typename Ops::Vec (&acc)[R][V]) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    constexpr bool kFromBias = kDepthwiseNarrowFromBias<V>;
#pragma GCC unroll 8
    for (Vec(&sums)[V] : acc) {
#pragma GCC unroll 4
        for (Vec& sum : sums) sum = kFromBias ? p.bias : Ops::zero();
    }
#pragma GCC unroll 3
    for (int32_t kx = 0; kx < 3; ++kx) {
        Vec w[3];
#pragma GCC unroll 3
        for (int32_t ky = 0; ky < 3; ++ky) w[ky] = Ops::set1(p.taps[3 * ky + kx]);
#pragma GCC unroll 10
        for (int32_t i = kTop ? 1 : 0; i < (kBottom ? R + 1 : R + 2); ++i) {
            const float* row = in[i] + kx - 1;
#pragma GCC unroll 4
            for (int32_t v = 0; v < V; ++v) {
                const bool edge = (v == 0 && kx == 0) || (v == V - 1 && kx == 2);
                Vec x;
                if (kMasked) {
                    x = Ops::loadMasked(row, v * L, p.lanes[v][kx]);
                } else {
                    x = Ops::load(row + v * L);
                    if (edge) x = Ops::keepLanes(x, p.lanes[v][kx]);
                }
#pragma GCC unroll 3
                for (int32_t ky = 0; ky < 3; ++ky) {
                    const int32_t r = i - ky;
                    if (r >= 0 && r < R) acc[r][v] = Ops::madd(x, w[ky], acc[r][v]);
                }
            }
        }
    }
}

// The epilogue of a step's `rows` rows of sums (depthwiseNarrowStep), one body
// for every step of the activation and V.
template <typename Ops, DepthwiseInline kAct, int32_t V>
inline NODRA_DEPTHWISE_FORCE_INLINE void depthwiseNarrowStore(const DepthwiseNarrowPlane<Ops, V>& p,
                                                              const typename Ops::Vec (*acc)[V],
                                                              int32_t rows, int32_t tailFrom,
                                                              float* out, int64_t outRow,
                                                              const float* add, int64_t addRow) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    constexpr bool kFromBias = kDepthwiseNarrowFromBias<V>;
#pragma GCC unroll 8
    for (int32_t r = 0; r < rows; ++r) {
        float* dst = out + r * outRow;
        const float* from = add != nullptr ? add + r * addRow : nullptr;
#pragma GCC unroll 4
        for (int32_t v = 0; v < V; ++v) {
            Vec value = depthwiseFinish<Ops, kAct>(
                acc[r][v], kFromBias || !p.hasBias ? nullptr : &p.bias, p.lo, p.hi);
            if (v + 1 < V || p.last == L || r < tailFrom) {
                if (from != nullptr) value = Ops::add(value, Ops::load(from + v * L));
                Ops::store(dst + v * L, value);
            } else {
                if (from != nullptr) value = Ops::add(value, Ops::loadTail(from + v * L, p.last));
                Ops::storeTail(dst + v * L, value, p.last);
            }
        }
    }
}

// Output rows [0, R) of a step: in[i] is the input row (or the row of zeros)
// of output row 0's kernel row i; out and add (null: none) are output row
// 0's; rows from tailFrom on store their last vector in part. kTop: in[0]
// lies above the plane, kBottom: in[R + 1] below it; their taps are left out
// instead of read from the row of zeros.
template <typename Ops, DepthwiseInline kAct, int32_t V, int32_t R, bool kMasked, bool kTop = false,
          bool kBottom = false>
inline void depthwiseNarrowStep(const DepthwiseNarrowPlane<Ops, V>& p, const float* const* in,
                                int32_t tailFrom, float* out, int64_t outRow, const float* add,
                                int64_t addRow) {
    typename Ops::Vec acc[R][V];
    depthwiseNarrowSums<Ops, V, R, kMasked, kTop, kBottom>(p, in, acc);
    depthwiseNarrowStore<Ops, kAct, V>(p, acc, R, tailFrom, out, outRow, add, addRow);
}

// The activation and the addend of a plane of masked steps
// (depthwiseNarrowMaskedRows), over its output.
template <typename Ops, DepthwiseInline kAct, int32_t V>
inline void depthwiseNarrowMaskedEpilogue(const DepthwiseJob& j,
                                          const DepthwiseNarrowPlane<Ops, V>& p, int64_t n,
                                          int64_t c, float* out) {
    if (kAct != DepthwiseInline::None || j.addend != nullptr) {
        depthwisePlaneEpilogue<Ops, kAct>(j, n, c, out, p.lo, p.hi);
    }
}

// Output rows [0, rows) of a plane whose reads reach outside the input tensor
// (the tensor's first and last planes), one row at a time with masked loads
// and no activation or addend: those follow over the plane's output
// (depthwiseNarrowMaskedEpilogue; at once where `epilogue`), the same
// operations in the same order, so that one copy of the step per V serves
// every activation.
template <typename Ops, DepthwiseInline kAct, int32_t V>
inline void depthwiseNarrowMaskedRows(const DepthwiseJob& j, const DepthwiseNarrowPlane<Ops, V>& p,
                                      int64_t n, int64_t c, const float* const* in, int32_t rows,
                                      int32_t tailFrom, float* out, bool epilogue) {
    for (int32_t r = 0; r < rows; ++r) {
        depthwiseNarrowStep<Ops, DepthwiseInline::None, V, 1, true>(
            p, in + r, tailFrom - r, out + r * j.outRow, j.outRow, nullptr, j.addRow);
    }
    if (epilogue) depthwiseNarrowMaskedEpilogue<Ops, kAct>(j, p, n, c, out);
}

// A step of `rows` output rows (1 <= rows <= R), R down to 1; kTop and
// kBottom as in depthwiseNarrowStep.
template <typename Ops, DepthwiseInline kAct, int32_t V, int32_t R, bool kTop, bool kBottom>
inline void depthwiseNarrowRows(const DepthwiseNarrowPlane<Ops, V>& p, int32_t rows,
                                const float* const* in, int32_t tailFrom, float* out,
                                int64_t outRow, const float* add, int64_t addRow) {
    if constexpr (R > 1) {
        if (rows < R) {
            return depthwiseNarrowRows<Ops, kAct, V, R - 1, kTop, kBottom>(
                p, rows, in, tailFrom, out, outRow, add, addRow);
        }
    }
    depthwiseNarrowStep<Ops, kAct, V, R, false, kTop, kBottom>(p, in, tailFrom, out, outRow, add,
                                                               addRow);
}

// Planes of H <= 8 rows of one vector with a pad of one row above and below
// (MobileNet's 7x7 planes): a plane is one step, chosen once for the job, its
// first and last input rows left out; the tensor's first and last planes
// (masked loads) a row at a time as in depthwiseNarrowPlanes: the steps' choice
// and their input rows per plane cost about as much as the multiply-adds
// (mobilenetv2_dw3x3s1_7x7x960).
template <typename Ops, DepthwiseInline kAct, int32_t H>
void depthwiseNarrowWholePlanes(const DepthwiseJob& j, const DepthwiseNarrowPlane<Ops, 1>& pArg,
                                int32_t begin, int32_t end, const float* zeros, bool dense) {
    constexpr int32_t L = Ops::kLanes;
    const bool after = kAct == DepthwiseInline::None && j.normal != nullptr;
    DepthwiseNarrowPlane<Ops, 1> p = pArg;
    const int64_t inRow = j.inRow, outRow = j.outRow, addRow = j.addRow, extent = j.rows.extent;
    // A plane's reads lie at offsets [-1, reach) from it.
    const int64_t reach = (H - 1) * inRow + 1 + L;
    const int32_t tailFrom = dense ? H - 1 : 0;
    DepthwisePlanesAfter<Ops> planesAfter(j);
    depthwiseForEachPlane(j, begin, end, [&](int64_t n, int64_t c) NODRA_DEPTHWISE_FORCE_INLINE {
        const DepthwisePlaneAt at = depthwisePlaneAt(j, n, c, !after);
        p.taps = j.weights + c * j.slot;
        p.bias = Ops::set1(j.bias != nullptr ? j.bias[c] : 0.0f);
        const float* in[H + 2];
        in[0] = in[H + 1] = zeros;
#pragma GCC unroll 8
        for (int32_t i = 0; i < H; ++i) in[i + 1] = at.input + i * inRow;
        if (at.start < 1 || at.start + reach > extent) {
            depthwiseNarrowMaskedRows<Ops, kAct, 1>(j, p, n, c, in, H, tailFrom, at.output, !after);
        } else {
            depthwiseNarrowStep<Ops, kAct, 1, H, false, true, true>(p, in, tailFrom, at.output,
                                                                    outRow, at.addend, addRow);
        }
        if (after) planesAfter.plane(n, c, at.output);
    });
    if (after) planesAfter.finish();
}

// depthwiseNarrowWholePlanes for H = hout, H counted down from 8.
template <typename Ops, DepthwiseInline kAct, int32_t H>
void depthwiseNarrowWholeRows(const DepthwiseJob& j, const DepthwiseNarrowPlane<Ops, 1>& p,
                              int32_t begin, int32_t end, const float* zeros, bool dense) {
    if constexpr (H > 1) {
        if (j.hout < H) {
            return depthwiseNarrowWholeRows<Ops, kAct, H - 1>(j, p, begin, end, zeros, dense);
        }
    }
    depthwiseNarrowWholePlanes<Ops, kAct, H>(j, p, begin, end, zeros, dense);
}

template <typename Ops, DepthwiseInline kAct, int32_t V>
void depthwiseNarrowPlanes(const DepthwiseJob& j, int32_t begin, int32_t end, const float* zeros,
                           float lowValue, float highValue) {
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t R = 8 / V;
    const bool after = kAct == DepthwiseInline::None && j.normal != nullptr;
    DepthwiseNarrowPlane<Ops, V> p;
    p.last = static_cast<int32_t>(j.wout - (V - 1) * L);
    for (int32_t v = 0; v < V; ++v) {
        for (int32_t kx = 0; kx < 3; ++kx) {
            p.lanes[v][kx] = depthwiseInside<Ops>(j.win, v * L + kx - 1);
        }
    }
    p.lo = Ops::set1(lowValue);
    p.hi = Ops::set1(highValue);
    p.hasBias = j.bias != nullptr;
    // A plane's reads lie at offsets [-1, reach) from it; the input tensor's
    // floats at [0, extent) from j.input.
    const int64_t reach = (j.hin - 1) * j.inRow + (V - 1) * L + 1 + L;
    // Steps of at most R rows, as even as they go.
    const int64_t steps = (j.hout + R - 1) / R;
    const int64_t base = j.hout / steps, longer = j.hout % steps;
    const bool dense =
        j.outRow == j.wout && (j.addend == nullptr || j.addRow == j.wout) && L - p.last <= j.wout;
    if constexpr (V == 1) {
        if (j.pt == 1 && j.hin == j.hout && j.hout <= R) {
            return depthwiseNarrowWholeRows<Ops, kAct, R>(j, p, begin, end, zeros, dense);
        }
    }
    const int64_t hin = j.hin, inRow = j.inRow, outRow = j.outRow, addRow = j.addRow;
    const int64_t pt = j.pt, extent = j.rows.extent;
    const float* in[R + 2];
    DepthwisePlanesAfter<Ops> planesAfter(j);
    depthwiseForEachPlane(
        j, begin, end, [&](int64_t n, int64_t c) NODRA_DEPTHWISE_FORCE_INLINE {
            const DepthwisePlaneAt at = depthwisePlaneAt(j, n, c, !after);
            const float* plane = at.input;
            float* outPlane = at.output;
            const float* addPlane = at.addend;
            p.taps = j.weights + c * j.slot;
            p.bias = Ops::set1(p.hasBias ? j.bias[c] : 0.0f);
            const bool masked = at.start < 1 || at.start + reach > extent;
            int64_t oy = 0;
            for (int64_t s = 0; s < steps; ++s) {
                const int32_t rows = static_cast<int32_t>(base + (s < longer ? 1 : 0));
                // Row by row from the step's first (the rows past rows + 2 are not read).
                const float* row = plane;
                int64_t iy = oy - pt;
                if (iy > 0) row += iy * inRow;
#pragma GCC unroll 10
                for (int32_t i = 0; i < R + 2; ++i, ++iy) {
                    in[i] = iy < 0 || iy >= hin ? zeros : row;
                    if (iy >= 0 && iy + 1 < hin) row += inRow;
                }
                float* out = outPlane + oy * outRow;
                const float* add = addPlane != nullptr ? addPlane + oy * addRow : nullptr;
                const int32_t tailFrom = !dense ? 0 : s + 1 < steps ? R : rows - 1;
                if (masked) {
                    depthwiseNarrowMaskedRows<Ops, kAct, V>(j, p, n, c, in, rows, tailFrom, out,
                                                            false);
                } else if constexpr (V > 1) {
                    depthwiseNarrowRows<Ops, kAct, V, R, false, false>(p, rows, in, tailFrom, out,
                                                                       outRow, add, addRow);
                } else {
                    // Rows of one vector: the step's first and last input rows
                    // are left out where they lie outside the plane
                    // (wakeword_dw3x3s1_25x5x64).
                    const bool top = oy - pt < 0;
                    const bool bottom = oy + rows + 1 - pt >= hin;
                    if (top && bottom) {
                        depthwiseNarrowRows<Ops, kAct, V, R, true, true>(p, rows, in, tailFrom, out,
                                                                         outRow, add, addRow);
                    } else if (top) {
                        depthwiseNarrowRows<Ops, kAct, V, R, true, false>(p, rows, in, tailFrom,
                                                                          out, outRow, add, addRow);
                    } else if (bottom) {
                        depthwiseNarrowRows<Ops, kAct, V, R, false, true>(p, rows, in, tailFrom,
                                                                          out, outRow, add, addRow);
                    } else {
                        depthwiseNarrowRows<Ops, kAct, V, R, false, false>(
                            p, rows, in, tailFrom, out, outRow, add, addRow);
                    }
                }
                oy += rows;
            }
            if (masked && !after) depthwiseNarrowMaskedEpilogue<Ops, kAct>(j, p, n, c, outPlane);
            if (after) planesAfter.plane(n, c, outPlane);
        });
    if (after) planesAfter.finish();
}

// kMaxVectors: the most vectors a row of these lanes is planned with (1 or
// DepthwiseRows::kMaxNarrowVectors). HardSwish too is applied in the step's
// registers: its pass over each plane after the step costs more than the copy of
// the body it takes (mobilenetv3l_dw3x3s1_14x14x480_hardswish).
template <typename Ops, int32_t kMaxVectors>
void depthwiseNarrow(const DepthwiseJob& j, int32_t begin, int32_t end, float* work) {
    static_assert(kMaxVectors == 1 || kMaxVectors == DepthwiseRows::kMaxNarrowVectors);
    const float* zeros = depthwiseZeroRow<Ops>(j, work);
    depthwiseByInlineForm<true>(j, [&](auto act, float a, float b) {
        constexpr DepthwiseInline kAct = decltype(act)::value;
        if (kMaxVectors == 1 || j.rows.vectors == 1) {
            depthwiseNarrowPlanes<Ops, kAct, 1>(j, begin, end, zeros, a, b);
        } else if constexpr (kMaxVectors > 1) {
            if (j.rows.vectors == 2) {
                depthwiseNarrowPlanes<Ops, kAct, 2>(j, begin, end, zeros, a, b);
            } else if (j.rows.vectors == 3) {
                depthwiseNarrowPlanes<Ops, kAct, 3>(j, begin, end, zeros, a, b);
            } else {
                depthwiseNarrowPlanes<Ops, kAct, 4>(j, begin, end, zeros, a, b);
            }
        }
    });
}

}  // namespace
}  // namespace nodra::core::simd
