// The band form of the depthwise convolution (DepthwiseBands).
#pragma once

#include "core/simd/conv_depthwise_shared.h"

namespace nodra::core::simd {
namespace {

// Band form of a 3x3 kernel, dilation 1, strides 1 or 2 (DepthwiseBands), without
// a per-position activation. The input rows are read in place (vectors that reach
// past the left or right edge lane-masked; rows outside the input skipped). Output
// rows are computed two at a time, two vectors of columns at a time, every input
// row loaded once for both output rows (four accumulators; the taps of each
// output element in the tile order: kernel row, then column). Column stride 2
// splits each loaded pair of vectors into its even and odd columns in the core's
// lane order (`evens`, `odds`) and restores the column order of the sums once
// (`restore`). Bias is added in registers; the activation runs once over the
// staged band, the addend and the stores row by row, the last vector of a row in
// pieces.
//
// Ops gives Vec, kLanes, zero(), set1(x), load(p), store(p, v), add(a, b),
// madd(x, w, acc) (acc + x w in the rounding of its wide tiles), loadTail(p, n)
// and storeTail(p, v, n) (exactly n floats, 1 <= n <= kLanes, other lanes zero),
// Mask, rangeMask(lo, hi) (lanes lo <= k < hi) with loadMasked(src, from, mask)
// (lane k = src[from + k] where the mask has it, else 0; reads nothing else, so
// src + from may lie outside the row), and evens(a, b), odds(a, b) and
// restore(v) (the even and the odd floats of a then b, in an order that restore
// turns into the floats' order).
constexpr int32_t kDepthwiseMaxBandInputRows = 520;

// Output rows r .. r + R - 1 of the band at V vectors of columns whose first
// input column is from0 (+ v x SW x L for vector v): rows[i] is band input row i
// (the first input row of output row r is rows[r x SH]), null for a row outside
// the input (its taps are skipped).
template <typename Ops, int32_t R, int32_t SH, int32_t SW, int32_t V>
inline void depthwiseBandBlock(const float* const* rows, int64_t from0,
                               const DepthwiseColumns<Ops, SW, V>& where,
                               const typename Ops::Vec* w, const typename Ops::Vec* bias,
                               int32_t lastLanes, float* out, int64_t stride) {
    using Vec = typename Ops::Vec;
    using Columns = DepthwiseColumns<Ops, SW, V>;
    constexpr int32_t L = Ops::kLanes;
    Vec acc[R][V];
#pragma GCC unroll 4
    for (int32_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int32_t v = 0; v < V; ++v) acc[r][v] = Ops::zero();
    }
#pragma GCC unroll 8
    for (int32_t i = 0; i < (R - 1) * SH + 3; ++i) {
        if (rows[i] == nullptr) continue;
#pragma GCC unroll 4
        for (int32_t v = 0; v < V; ++v) {
            const int64_t from = from0 + static_cast<int64_t>(v) * SW * L;
            Vec in[Columns::kLoads];
            if (where.inside[v]) {
#pragma GCC unroll 4
                for (int32_t k = 0; k < Columns::kLoads; ++k) {
                    in[k] = Ops::load(rows[i] + from + Columns::offset(k));
                }
            } else {
#pragma GCC unroll 4
                for (int32_t k = 0; k < Columns::kLoads; ++k) {
                    in[k] = Ops::loadMasked(rows[i], from + Columns::offset(k), where.masks[v][k]);
                }
            }
            Vec x0, x1, x2;
            depthwiseTapColumns<Ops, SW>(in, x0, x1, x2);
#pragma GCC unroll 4
            for (int32_t r = 0; r < R; ++r) {
                const int32_t ky = i - r * SH;
                if (ky < 0 || ky > 2) continue;
                acc[r][v] = depthwiseKernelRow<Ops>(x0, x1, x2, w + 3 * ky, acc[r][v]);
            }
        }
    }
#pragma GCC unroll 4
    for (int32_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int32_t v = 0; v < V; ++v) {
            Vec value = bias != nullptr ? Ops::add(acc[r][v], *bias) : acc[r][v];
            if constexpr (SW != 1) value = Ops::restore(value);
            if (v == V - 1 && lastLanes < L) {
                Ops::storeTail(out + r * stride + v * L, value, lastLanes);
            } else {
                Ops::store(out + r * stride + v * L, value);
            }
        }
    }
}

// Output columns [x, x + V lanes) of the band's rows: pairs, then a last single
// row.
template <typename Ops, int32_t SH, int32_t SW, int32_t V>
inline void depthwiseBandColumns(const float* const* rows, int64_t left, int64_t win, int64_t count,
                                 int64_t x, const typename Ops::Vec* w,
                                 const typename Ops::Vec* bias, int64_t keep, float* stage,
                                 int64_t stride) {
    using Columns = DepthwiseColumns<Ops, SW, V>;
    constexpr int32_t L = Ops::kLanes;
    Columns where;
    const int64_t from0 = x * SW - left;  // input column of the first tap
    for (int32_t v = 0; v < V; ++v) {
        const int64_t from = from0 + static_cast<int64_t>(v) * SW * L;
        const int64_t span = Columns::offset(Columns::kLoads - 1) + L;
        where.inside[v] = from >= 0 && from + span <= win;
        for (int32_t k = 0; k < Columns::kLoads; ++k) {
            where.masks[v][k] = where.inside[v]
                                    ? Ops::rangeMask(0, L)
                                    : depthwiseInside<Ops>(win, from + Columns::offset(k));
        }
    }
    // Lanes of the last vector that are stored: all of them within the stage.
    const int64_t lastFrom = x + static_cast<int64_t>(V - 1) * L;
    const int32_t lastLanes = keep - lastFrom < L ? static_cast<int32_t>(keep - lastFrom) : L;
    int64_t r = 0;
    for (; r + 4 <= count; r += 4) {
        depthwiseBandBlock<Ops, 4, SH, SW, V>(rows + r * SH, from0, where, w, bias, lastLanes,
                                              stage + r * stride + x, stride);
    }
    if (r + 2 <= count) {
        depthwiseBandBlock<Ops, 2, SH, SW, V>(rows + r * SH, from0, where, w, bias, lastLanes,
                                              stage + r * stride + x, stride);
        r += 2;
    }
    if (r < count) {
        depthwiseBandBlock<Ops, 1, SH, SW, V>(rows + r * SH, from0, where, w, bias, lastLanes,
                                              stage + r * stride + x, stride);
    }
}

// The band's output rows, two vectors of columns at a time, then one, into
// `stage` with rows `stride` floats apart.
template <typename Ops, int32_t SH, int32_t SW>
inline void depthwiseBandRows(const float* const* rows, int64_t left, int64_t win, int64_t count,
                              int64_t cols, const typename Ops::Vec* w,
                              const typename Ops::Vec* bias, int64_t keep, float* stage,
                              int64_t stride) {
    constexpr int32_t L = Ops::kLanes;
    int64_t x = 0;
    for (; x + 2 * L <= cols; x += 2 * L) {
        depthwiseBandColumns<Ops, SH, SW, 2>(rows, left, win, count, x, w, bias, keep, stage,
                                             stride);
    }
    if (x < cols) {
        depthwiseBandColumns<Ops, SH, SW, 1>(rows, left, win, count, x, w, bias, keep, stage,
                                             stride);
    }
}

template <typename Ops>
void depthwiseBands(const DepthwiseJob& j, int32_t begin, int32_t end, float* stage) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    const int64_t bandRows = j.bands.rows;
    // Output columns computed per row (a whole number of vectors), the stage's
    // row stride.
    const int64_t cols = (j.wout + L - 1) / L * L;
    const float* rows[kDepthwiseMaxBandInputRows];
    // Rows of whole vectors without an addend go straight into the output, the
    // activation over them in place: no pass through the stage.
    // Cores with cheap masked stores (kMaskedTails) store the last vector of
    // each row in part there.
    const bool direct = j.addend == nullptr && (j.wout % L == 0 || Ops::kMaskedTails);
    for (int32_t p = begin; p < end; ++p) {
        const int64_t n = p / j.channels;
        const int64_t c = p % j.channels;
        const float* plane = j.input + n * j.inBatch + c * j.inChannel;
        float* outPlane = j.output + n * j.outBatch + c * j.outChannel;
        const float* taps = j.weights + c * j.slot;
        const float* addPlane =
            j.addend != nullptr ? j.addend + n * j.addBatch + c * j.addChannel : nullptr;
        Vec w[9];
        for (int32_t k = 0; k < 9; ++k) w[k] = Ops::set1(taps[k]);
        const Vec biasValue = Ops::set1(j.bias != nullptr ? j.bias[c] : 0.0f);
        const Vec* bias = j.bias != nullptr ? &biasValue : nullptr;
        for (int64_t oy0 = 0; oy0 < j.hout; oy0 += bandRows) {
            const int64_t count = j.hout - oy0 < bandRows ? j.hout - oy0 : bandRows;
            const int64_t iy0 = oy0 * j.sh - j.pt;
            const int64_t inputs = (count - 1) * j.sh + 3;
            for (int64_t i = 0; i < inputs; ++i) {
                const int64_t iy = iy0 + i;
                rows[i] = iy < 0 || iy >= j.hin ? nullptr : plane + iy * j.inRow;
            }
            const int64_t pl = j.pl, win = j.win;
            float* to = direct ? outPlane + oy0 * j.outRow : stage;
            const int64_t stride = direct ? j.outRow : cols;
            const int64_t keep = direct ? j.wout : cols;  // columns stored per row
            if (j.sh == 1) {
                if (j.sw == 1) {
                    depthwiseBandRows<Ops, 1, 1>(rows, pl, win, count, cols, w, bias, keep, to,
                                                 stride);
                } else {
                    depthwiseBandRows<Ops, 1, 2>(rows, pl, win, count, cols, w, bias, keep, to,
                                                 stride);
                }
            } else if (j.sw == 1) {
                depthwiseBandRows<Ops, 2, 1>(rows, pl, win, count, cols, w, bias, keep, to, stride);
            } else {
                depthwiseBandRows<Ops, 2, 2>(rows, pl, win, count, cols, w, bias, keep, to, stride);
            }
            if (direct) {
                if (j.normal == nullptr) continue;
                if (j.outRow == j.wout) {
                    j.normal->apply(to, static_cast<int32_t>(count * j.wout));
                    continue;
                }
                for (int64_t r = 0; r < count; ++r) {
                    j.normal->apply(to + r * j.outRow, static_cast<int32_t>(j.wout));
                }
                continue;
            }
            // The activation over the whole stage, then addend and stores per row.
            if (j.normal != nullptr) j.normal->apply(stage, static_cast<int32_t>(count * cols));
            for (int64_t r = 0; r < count; ++r) {
                const float* from = stage + r * cols;
                float* dst = outPlane + (oy0 + r) * j.outRow;
                const float* add = addPlane != nullptr ? addPlane + (oy0 + r) * j.addRow : nullptr;
                int64_t x = 0;
                for (; x + L <= j.wout; x += L) {
                    // The output lines a few vectors ahead, for writing (as in the
                    // channel form: the stores would wait for their lines).
                    __builtin_prefetch(dst + x + 4 * L, 1, 3);
                    Vec v = Ops::load(from + x);
                    if (add != nullptr) v = Ops::add(v, Ops::load(add + x));
                    Ops::store(dst + x, v);
                }
                if (x < j.wout) {
                    const int32_t rest = static_cast<int32_t>(j.wout - x);
                    Vec v = Ops::load(from + x);
                    if (add != nullptr) v = Ops::add(v, Ops::loadTail(add + x, rest));
                    Ops::storeTail(dst + x, v, rest);
                }
            }
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
