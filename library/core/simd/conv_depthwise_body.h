// The tile walk of the depthwise convolution, shared by its cores. Include only
// from a core's translation unit, inside that core's namespace-private code: each
// core instantiates depthwiseRunJob with its own Ops (an unnamed-namespace type),
// so every instantiation stays local to its unit.
//
// Ops provides the two tile computations:
//   wide(job, plane, row0, col0, taps, checkRows, tile16): output rows oy, oy + 1 by
//     8 columns; the columns are inside the input (the caller's test); with
//     checkRows an input row outside [0, Hin) contributes nothing, without it every
//     row read is inside.
//   narrow(job, plane, row0, col0, taps, tile8): 2 x 4 with rows and columns checked
//     (narrowInputs below gathers one tap's 8 inputs).
// plane is the (image, channel) plane's element (0, 0); no address outside the
// plane is formed. Taps are accumulated in order, kernel row then kernel column.
//
// A core may also give the band form of 3x3 kernels (kBands3x3 true, with the
// vector operations listed at kDepthwiseMaxBandInputRows below), which computes
// whole output rows in blocks of two rows by one or two vectors; kBands3x3 false
// leaves every plane to the tiles.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/simd/activation.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/conv_depthwise_kernels.h"

namespace nodra::core::simd {
namespace {

// The 8 inputs of tap (ky, kx) for a narrow tile: lanes 0-3 output row oy, 4-7
// row oy + 1; positions outside the plane give 0.
inline void narrowInputs(const DepthwiseJob& j, const float* plane, int64_t row0, int64_t col0,
                         int32_t ky, int32_t kx, float* v) {
    const int64_t r0 = row0 + static_cast<int64_t>(ky) * j.dh;
    const int64_t c0 = col0 + static_cast<int64_t>(kx) * j.dw;
    for (int32_t t = 0; t < 2; ++t) {
        const int64_t r = r0 + t * static_cast<int64_t>(j.sh);
        const bool rowInside = r >= 0 && r < j.hin;
        const float* src = rowInside ? plane + r * j.inRow : nullptr;
        if (rowInside && c0 >= 0 && c0 + 3 * static_cast<int64_t>(j.sw) < j.win) {
            for (int32_t q = 0; q < 4; ++q) {
                v[t * 4 + q] = src[c0 + q * static_cast<int64_t>(j.sw)];
            }
            continue;
        }
        for (int32_t q = 0; q < 4; ++q) {
            const int64_t col = c0 + q * static_cast<int64_t>(j.sw);
            v[t * 4 + q] = (rowInside && col >= 0 && col < j.win) ? src[col] : 0.0f;
        }
    }
}

// Local rather than std::min: an instruction-set unit must not instantiate shared
// templates.
inline int32_t smallerOf(int64_t a, int32_t b) { return a < b ? static_cast<int32_t>(a) : b; }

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

// The lanes k of a vector of input columns from + k that lie in [0, win).
template <typename Ops>
inline typename Ops::Mask depthwiseInside(int64_t win, int64_t from) {
    constexpr int32_t L = Ops::kLanes;
    if (from >= win || from + L <= 0) return Ops::rangeMask(0, 0);
    const int32_t lo = from < 0 ? static_cast<int32_t>(-from) : 0;
    const int32_t hi = win - from < L ? static_cast<int32_t>(win - from) : L;
    return Ops::rangeMask(lo, hi);
}

// The loads of one vector of output columns from an input row, at input column
// from0 + offset[k]: stride 1 reads kernel columns 0, 1, 2 at offsets 0, 1, 2;
// stride 2 reads padded columns [0, 2L) and [2, 2L + 2) as four vectors at 0, L,
// 2 and L + 2. Per vector of the block: whether all lie inside the input, and if
// not the lanes that do.
template <typename Ops, int32_t SW, int32_t V>
struct DepthwiseColumns {
    static constexpr int32_t kLoads = SW == 1 ? 3 : 4;
    static constexpr int64_t offset(int32_t k) {
        return SW == 1 ? k : (k == 0 ? 0 : k == 1 ? Ops::kLanes : k == 2 ? 2 : Ops::kLanes + 2);
    }
    bool inside[V];
    typename Ops::Mask masks[V][kLoads];
};

// The tap vectors of kernel columns 0, 1 and 2 from a vector's loads (offsets
// as in DepthwiseColumns): the loads themselves at stride 1; at stride 2 the
// even and odd columns of the first two and the even ones of the last two.
template <typename Ops, int32_t SW>
inline void depthwiseTapColumns(const typename Ops::Vec* in, typename Ops::Vec& x0,
                                typename Ops::Vec& x1, typename Ops::Vec& x2) {
    if constexpr (SW == 1) {
        x0 = in[0];
        x1 = in[1];
        x2 = in[2];
    } else {
        x0 = Ops::evens(in[0], in[1]);  // padded columns 2q
        x1 = Ops::odds(in[0], in[1]);   // 2q + 1
        x2 = Ops::evens(in[2], in[3]);  // 2q + 2
    }
}

// acc plus one kernel row's three taps, in column order.
template <typename Ops>
inline typename Ops::Vec depthwiseKernelRow(typename Ops::Vec x0, typename Ops::Vec x1,
                                            typename Ops::Vec x2, const typename Ops::Vec* w,
                                            typename Ops::Vec acc) {
    acc = Ops::madd(x0, w[0], acc);
    acc = Ops::madd(x1, w[1], acc);
    return Ops::madd(x2, w[2], acc);
}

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

inline bool depthwiseBandsApply(const DepthwiseJob& j) {
    return j.bands.rows > 0 && j.positional == nullptr && j.kh == 3 && j.kw == 3 && j.dh == 1 &&
           j.dw == 1 && (j.sh == 1 || j.sh == 2) && (j.sw == 1 || j.sw == 2) && j.hout > 0 &&
           j.wout > 0 && (j.bands.rows - 1) * j.sh + 3 <= kDepthwiseMaxBandInputRows;
}

template <typename Ops>
void depthwiseBands3x3(const DepthwiseJob& j, int32_t begin, int32_t end, float* stage) {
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

// Channel form of a 3x3 kernel, dilation 1, strides 1 or 2 (DepthwiseLanes),
// without a per-position activation: kLanes consecutive planes at a time (any
// planes: each lane has its own input, output, taps, bias and addend), one plane
// per vector lane, so that narrow planes and stride 2 fill every lane. A band's
// input rows are transposed into the work block (`width` vectors per row, the
// padding as zeros), or, where the plan gives width 0 (column stride 2 on rows
// of 9 outputs and more, 7 and more with 16 lanes), each output row is computed from its input rows
// directly (depthwiseLanesStride2Row). Each output is the 9 taps in the tile
// order (kernel row, then column) from zero, then bias, into the stage (rows of
// wout vectors); the activation runs over the stage, then
// the stage is transposed back with the addend added (dense output rows as one
// run per plane). The lanes of a partial group repeat its last plane and are not
// stored.
//
// Ops gives, beyond the band form's operations, kChannelLanes (true) and
// transpose(v) (v[0..kLanes) as the rows of a square block, in place) and
// transposeHalf(v) (the same for the first kLanes / 2 columns only: afterwards
// v[0..kLanes / 2) hold them; about half the shuffles).

// B consecutive outputs of one row of the channel form (B independent chains of
// 9 taps): `in` is the transposed input at the first output's first tap, `out`
// the stage at the first output. Each input vector is loaded once per kernel row
// and used by every output whose window holds it; the taps come from `w` in
// memory (the accumulators keep the registers).
template <typename Ops, int32_t SW, int32_t B>
inline void depthwiseLanesTile(const float* in, int64_t width, const float* w,
                               const typename Ops::Vec* bias, float* out) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t kInputs = SW * (B - 1) + 3;
    Vec acc[B];
#pragma GCC unroll 8
    for (int32_t b = 0; b < B; ++b) acc[b] = Ops::zero();
#pragma GCC unroll 3
    for (int32_t ky = 0; ky < 3; ++ky) {
        const float* row = in + ky * width * L;
#pragma GCC unroll 32
        for (int32_t i = 0; i < kInputs; ++i) {
            const Vec x = Ops::load(row + i * L);
#pragma GCC unroll 3
            for (int32_t kx = 0; kx < 3; ++kx) {
                const int32_t b = (i - kx) / SW;
                if (i < kx || (i - kx) % SW != 0 || b >= B) continue;
                acc[b] = Ops::madd(x, Ops::load(w + (3 * ky + kx) * L), acc[b]);
            }
        }
    }
#pragma GCC unroll 8
    for (int32_t b = 0; b < B; ++b) {
        Ops::store(out + b * L, bias != nullptr ? Ops::add(acc[b], *bias) : acc[b]);
    }
}

// A row's wout outputs: blocks of B, the last one moved back to overlap the one
// before where wout is not a whole number of blocks (those outputs are computed
// and stored again, with the same values).
template <typename Ops, int32_t SW, int32_t B>
inline void depthwiseLanesRow(const float* in, int64_t width, int64_t wout, const float* w,
                              const typename Ops::Vec* bias, float* out) {
    constexpr int32_t L = Ops::kLanes;
    for (int64_t x = 0;; x += B) {
        if (x > wout - B) x = wout - B;
        depthwiseLanesTile<Ops, SW, B>(in + x * SW * L, width, w, bias, out + x * L);
        if (x + B >= wout) break;
    }
}

// The band's rows x wout outputs into the stage (rows of wout vectors), row by
// row in blocks of 8, 4 or 1 outputs; blocks of 7 where they tile the row and 8
// do not (rows of 7, 14 or 28: no outputs computed twice).
template <typename Ops, int32_t SW>
inline void depthwiseLanesOutputs(const float* block, int64_t width, int64_t sh, int64_t rows,
                                  int64_t wout, const float* w, const typename Ops::Vec* bias,
                                  float* stage) {
    constexpr int32_t L = Ops::kLanes;
    for (int64_t r = 0; r < rows; ++r) {
        const float* in = block + r * sh * width * L;
        float* out = stage + r * wout * L;
        if (wout % 8 != 0 && wout % 7 == 0) {
            depthwiseLanesRow<Ops, SW, 7>(in, width, wout, w, bias, out);
        } else if (wout >= 8) {
            depthwiseLanesRow<Ops, SW, 8>(in, width, wout, w, bias, out);
        } else if (wout >= 4) {
            depthwiseLanesRow<Ops, SW, 4>(in, width, wout, w, bias, out);
        } else {
            depthwiseLanesRow<Ops, SW, 1>(in, width, wout, w, bias, out);
        }
    }
}

inline bool depthwiseLanesApply(const DepthwiseJob& j) {
    return j.lanes.rows > 0 && j.positional == nullptr && j.kh == 3 && j.kw == 3 && j.dh == 1 &&
           j.dw == 1 && (j.sh == 1 || j.sh == 2) && (j.sw == 1 || j.sw == 2) && j.hout > 0 &&
           j.wout > 0;
}

// One transposed piece: rows v[q] = plane q's floats [x, x + L) of input row iy
// (`mask` given: only the lanes it has, the others zero). kHalf: only the first
// L / 2 columns are transposed (into v[0..L / 2)).
template <typename Ops, bool kMasked, bool kHalf = false>
inline void depthwiseLanesGather(const float* const* planes, int64_t offset,
                                 typename Ops::Mask mask, typename Ops::Vec* v) {
    constexpr int32_t L = Ops::kLanes;
#pragma GCC unroll 16
    for (int32_t q = 0; q < L; ++q) {
        if constexpr (kMasked) {
            v[q] = Ops::loadMasked(planes[q], offset, mask);
        } else {
            v[q] = Ops::load(planes[q] + offset);
        }
    }
    if constexpr (kHalf) {
        Ops::transposeHalf(v);
    } else {
        Ops::transpose(v);
    }
}

// Stage vectors [0, total) back to positions [at, at + total) of the planes
// out[q] (q < count), each plus add[q]'s float there where add[q] is set: whole
// transposes, the last one overlapping the one before (the same values stored
// again); a run shorter than a vector in pieces. The stage is readable L vectors
// past total.
template <typename Ops>
inline void depthwiseLanesStore(const float* stage, int64_t total, int64_t at, float* const* out,
                                const float* const* add, int32_t count) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    for (int64_t f = 0;; f += L) {
        if (total >= L && f > total - L) f = total - L;
        const int32_t n = total - f < L ? static_cast<int32_t>(total - f) : L;
        Vec v[L];
#pragma GCC unroll 16
        for (int32_t k = 0; k < L; ++k) v[k] = Ops::load(stage + (f + k) * L);
        Ops::transpose(v);
#pragma GCC unroll 16
        for (int32_t q = 0; q < L; ++q) {
            if (q >= count) break;
            // The output lines a few pieces ahead, for writing: each store would
            // otherwise wait for its line (the output is rarely in cache).
            __builtin_prefetch(out[q] + at + f + 4 * L, 1, 3);
            Vec value = v[q];
            float* dst = out[q] + at + f;
            if (n == L) {
                if (add[q] != nullptr) value = Ops::add(value, Ops::load(add[q] + at + f));
                Ops::store(dst, value);
            } else {
                if (add[q] != nullptr) value = Ops::add(value, Ops::loadTail(add[q] + at + f, n));
                Ops::storeTail(dst, value, n);
            }
        }
        if (f + L >= total) break;
    }
}

// One output row of the channel form at column stride 2, straight from its three
// input rows without the work block (whose stores, four input vectors per output
// vector, held that form back): each piece of L input columns (L = kLanes) of a
// row is transposed in registers and used at once by the L / 2 outputs whose
// windows hold it. Piece k holds input columns [k L + 1 - pl, (k + 1) L + 1 - pl);
// outputs k L / 2 to (k + 1) L / 2 - 1 need it and the column before it, the
// previous piece's last one (`carry`, one per kernel row). Pieces that reach past
// the input are lane-masked (those columns are padding, zero), except past the
// right edge where no stored output reads the padding there and the read stays
// inside the plane (offsets below `extent`): masked loads cost about two plain
// ones, and the columns past the edge only feed outputs that are not stored; a
// kernel row whose
// input row lies outside (rowAt[ky] < 0; else the row's offset in every plane)
// is skipped. Each output is its 9 taps in the tile order (kernel row, then
// column) from zero, then bias, as in the block form. `out` receives the row's
// outputs rounded up to whole pieces (the stage's spare vectors or the next row's
// first ones, which are computed later). At row stride 2 an output row's last
// input row is the next one's first: `below` (if set) receives its transposed
// pieces (a carry vector, then L vectors per piece), and `above` (if set) holds
// those of this row's first input row, which is then not read again.
template <typename Ops>
inline void depthwiseLanesStride2Row(const float* const* planes, const int64_t* rowAt, int64_t win,
                                     int64_t extent, int64_t pl, int64_t wout, const float* w,
                                     const typename Ops::Vec* bias, const float* above,
                                     float* below, float* out) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t B = L / 2;
    const typename Ops::Mask none = Ops::rangeMask(0, 0);
    Vec carry[3];
    for (int32_t ky = 0; ky < 3; ++ky) {
        carry[ky] = Ops::zero();
        if (ky == 0 && above != nullptr) {
            carry[0] = Ops::load(above);
            continue;
        }
        // Input column -pl, the first output's first tap: inside only without left
        // padding. It is the last column of the piece before piece 0.
        if (rowAt[ky] >= 0 && pl <= 0 && -pl < win) {
            Vec v[L];
            const int64_t from = -pl - (L - 1);
            depthwiseLanesGather<Ops, true>(planes, rowAt[ky] + from,
                                            depthwiseInside<Ops>(win, from), v);
            carry[ky] = v[L - 1];
        }
    }
    if (below != nullptr) Ops::store(below, carry[2]);
    // The last stored output's last tap lies inside the input.
    const bool tailFree = 2 * (wout - 1) - pl + 2 < win;
    for (int64_t x = 0; x < wout; x += B) {
        const int64_t from = 2 * x + 1 - pl;
        const bool inside = from >= 0 && from + L <= win;
        const bool pastRight = !inside && from >= 0 && tailFree;
        const typename Ops::Mask mask = inside ? none : depthwiseInside<Ops>(win, from);
        // This piece's place in the rows kept: after the carry, L vectors a piece.
        const int64_t at = (1 + 2 * x) * L;
        Vec acc[B];
#pragma GCC unroll 8
        for (int32_t b = 0; b < B; ++b) acc[b] = Ops::zero();
#pragma GCC unroll 3
        for (int32_t ky = 0; ky < 3; ++ky) {
            if (rowAt[ky] < 0) continue;
            Vec v[L];
            if (ky == 0 && above != nullptr) {
#pragma GCC unroll 16
                for (int32_t k = 0; k < L; ++k) v[k] = Ops::load(above + at + k * L);
            } else if (inside || (pastRight && rowAt[ky] + from + L <= extent)) {
                depthwiseLanesGather<Ops, false>(planes, rowAt[ky] + from, mask, v);
            } else {
                depthwiseLanesGather<Ops, true>(planes, rowAt[ky] + from, mask, v);
            }
            if (ky == 2 && below != nullptr) {
#pragma GCC unroll 16
                for (int32_t k = 0; k < L; ++k) Ops::store(below + at + k * L, v[k]);
            }
            const float* t = w + 3 * ky * L;
#pragma GCC unroll 8
            for (int32_t b = 0; b < B; ++b) {
                acc[b] = Ops::madd(b == 0 ? carry[ky] : v[2 * b - 1], Ops::load(t), acc[b]);
                acc[b] = Ops::madd(v[2 * b], Ops::load(t + L), acc[b]);
                acc[b] = Ops::madd(v[2 * b + 1], Ops::load(t + 2 * L), acc[b]);
            }
            carry[ky] = v[L - 1];
        }
#pragma GCC unroll 8
        for (int32_t b = 0; b < B; ++b) {
            Ops::store(out + (x + b) * L, bias != nullptr ? Ops::add(acc[b], *bias) : acc[b]);
        }
    }
}

template <typename Ops>
void depthwiseLanes3x3(const DepthwiseJob& j, int32_t begin, int32_t end, float* work) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    const int64_t width = j.lanes.width, cols = j.lanes.cols;
    const int64_t bandRows = j.lanes.rows;
    float* stage = work;  // bandRows x wout vectors, then cols - wout spare ones
    float* block = work + bandRows * cols * L;  // width > 0 only
    // Strides 2 x 2: the last input row of an output row is the first of the
    // next; its transposed pieces are kept for it (two such rows in turn, each a
    // carry vector and then L vectors per piece of L / 2 outputs).
    const int64_t keptFloats = (1 + (j.wout + L / 2 - 1) / (L / 2) * L) * L;
    const bool keeps = width == 0 && j.sh == 2;
    float* const kept[2] = {block, keeps ? block + keptFloats : block};
    // The spare vectors are transposed back but never stored: zero once.
    for (int64_t x = bandRows * j.wout; x < bandRows * cols; ++x) {
        Ops::store(stage + x * L, Ops::zero());
    }
    const bool flatOut = j.outRow == j.wout && (j.addend == nullptr || j.addRow == j.wout);
    float* rowOut[L];
    const float* rowAdd[L];
    // Rows narrower than a vector go by lane masks, wider ones by whole vectors,
    // the last one overlapping the one before.
    const typename Ops::Mask inMask =
        Ops::rangeMask(0, j.win < L ? static_cast<int32_t>(j.win) : L);
    // The floats of a plane's input rows lie at offsets below extent.
    const int64_t extent = (j.hin - 1) * j.inRow + j.win;
    const float* planes[L];
    float* outPlanes[L];
    const float* addPlanes[L];
    alignas(64) float lane[L];
    for (int32_t p0 = begin; p0 < end; p0 += L) {
        const int32_t count = end - p0 < L ? end - p0 : L;
        // Lanes past the group's planes repeat its last plane; they are not stored.
        int64_t channel[L];
        int64_t n = p0 / j.channels, c = p0 % j.channels;
        for (int32_t q = 0; q < L; ++q) {
            channel[q] = c;
            planes[q] = j.input + n * j.inBatch + c * j.inChannel;
            outPlanes[q] = j.output + n * j.outBatch + c * j.outChannel;
            addPlanes[q] =
                j.addend != nullptr ? j.addend + n * j.addBatch + c * j.addChannel : nullptr;
            if (q + 1 < count && ++c == j.channels) {
                c = 0;
                ++n;
            }
        }
        // Taps in lane order: whole vectors of a slot transposed, the rest one by one.
        alignas(64) float taps[9 * L];
        Vec w[9];
        int32_t k0 = 0;
        for (; k0 + L <= 9; k0 += L) {
            Vec v[L];
            for (int32_t q = 0; q < L; ++q) v[q] = Ops::load(j.weights + channel[q] * j.slot + k0);
            Ops::transpose(v);
            for (int32_t k = 0; k < L; ++k) w[k0 + k] = v[k];
        }
        for (int32_t k = k0; k < 9; ++k) {
            for (int32_t q = 0; q < L; ++q) lane[q] = j.weights[channel[q] * j.slot + k];
            w[k] = Ops::load(lane);
        }
        for (int32_t k = 0; k < 9; ++k) Ops::store(taps + k * L, w[k]);
        for (int32_t q = 0; q < L; ++q) lane[q] = j.bias != nullptr ? j.bias[channel[q]] : 0.0f;
        const Vec biasValue = Ops::load(lane);
        const Vec* bias = j.bias != nullptr ? &biasValue : nullptr;
        // kept[keptAt] holds the last input row of the output row before; -1: none.
        int32_t keptAt = -1;
        for (int64_t oy0 = 0; oy0 < j.hout; oy0 += bandRows) {
            const int64_t rows = j.hout - oy0 < bandRows ? j.hout - oy0 : bandRows;
            const int64_t iy0 = oy0 * j.sh - j.pt;
            if (width == 0) {
                for (int64_t r = 0; r < rows; ++r) {
                    int64_t rowAt[3];
                    for (int32_t ky = 0; ky < 3; ++ky) {
                        const int64_t iy = iy0 + r * j.sh + ky;
                        rowAt[ky] = iy < 0 || iy >= j.hin ? -1 : iy * j.inRow;
                    }
                    const int32_t next = keptAt == 0 ? 1 : 0;
                    float* const below = keeps ? kept[next] : nullptr;
                    depthwiseLanesStride2Row<Ops>(planes, rowAt, j.win, extent, j.pl, j.wout, taps,
                                                  bias, keptAt >= 0 ? kept[keptAt] : nullptr, below,
                                                  stage + r * j.wout * L);
                    keptAt = below != nullptr ? next : -1;
                }
            } else {
                // The band's input rows, transposed: column pl + x holds input column x.
                const int64_t inputs = (rows - 1) * j.sh + 3;
                for (int64_t i = 0; i < inputs; ++i) {
                    float* dst = block + i * width * L;
                    const int64_t iy = iy0 + i;
                    if (iy < 0 || iy >= j.hin) {
                        for (int64_t x = 0; x < width; ++x) Ops::store(dst + x * L, Ops::zero());
                        continue;
                    }
                    for (int64_t x = 0; x < j.pl; ++x) Ops::store(dst + x * L, Ops::zero());
                    for (int64_t x = j.pl + j.win; x < width; ++x) {
                        Ops::store(dst + x * L, Ops::zero());
                    }
                    Vec v[L];
                    const int64_t rowAt = iy * j.inRow;
                    if (j.win < L) {
                        // Whole vectors where they stay inside the plane: the
                        // floats past the row are transposed into columns that
                        // are not stored. Rows of up to L / 2 floats: half the
                        // columns transposed.
                        const bool whole = rowAt + L <= extent;
                        if (j.win <= L / 2) {
                            if (whole) {
                                depthwiseLanesGather<Ops, false, true>(planes, rowAt, inMask, v);
                            } else {
                                depthwiseLanesGather<Ops, true, true>(planes, rowAt, inMask, v);
                            }
                        } else if (whole) {
                            depthwiseLanesGather<Ops, false>(planes, rowAt, inMask, v);
                        } else {
                            depthwiseLanesGather<Ops, true>(planes, rowAt, inMask, v);
                        }
                        for (int64_t k = 0; k < j.win; ++k) Ops::store(dst + (j.pl + k) * L, v[k]);
                        continue;
                    }
                    for (int64_t x = 0;; x += L) {
                        if (x > j.win - L) x = j.win - L;
                        depthwiseLanesGather<Ops, false>(planes, rowAt + x, inMask, v);
                        float* at = dst + (j.pl + x) * L;
#pragma GCC unroll 16
                        for (int32_t k = 0; k < L; ++k) Ops::store(at + k * L, v[k]);
                        if (x + L >= j.win) break;
                    }
                }
                if (j.sw == 1) {
                    depthwiseLanesOutputs<Ops, 1>(block, width, j.sh, rows, j.wout, taps, bias,
                                                  stage);
                } else {
                    depthwiseLanesOutputs<Ops, 2>(block, width, j.sh, rows, j.wout, taps, bias,
                                                  stage);
                }
            }
            if (j.normal != nullptr) {
                j.normal->apply(stage, static_cast<int32_t>(rows * j.wout * L));
            }
            // Back to the planes with the addend: dense rows as one run of
            // rows x wout floats per plane, otherwise row by row.
            if (flatOut) {
                depthwiseLanesStore<Ops>(stage, rows * j.wout, oy0 * j.wout, outPlanes, addPlanes,
                                         count);
            } else {
                for (int64_t r = 0; r < rows; ++r) {
                    const int64_t oy = oy0 + r;
                    for (int32_t q = 0; q < L; ++q) {
                        rowOut[q] = outPlanes[q] + oy * j.outRow;
                        rowAdd[q] =
                            addPlanes[q] != nullptr ? addPlanes[q] + oy * j.addRow : nullptr;
                    }
                    depthwiseLanesStore<Ops>(stage + r * j.wout * L, j.wout, 0, rowOut, rowAdd,
                                             count);
                }
            }
        }
    }
}

// Flat form of a 3x3 kernel at stride 1, dilation 1, on output rows as wide as
// the input rows (DepthwiseFlat), without a per-position activation: the plane's
// output is one run of hout x W floats, vector k the outputs at flat positions
// [k L, k L + L). Output position o reads input position o + (ky - pt) W + kx -
// pl for tap (ky, kx), so each tap of a vector is one load at a fixed offset,
// the lanes whose column falls outside the row or whose position falls outside
// the plane masked to zero (the job's masks; in the interior vectors only the
// column masks), or, where the whole vector lies in readable memory (pairs of
// planes inside their image), left out of the tap's multiply-add. V vectors
// are computed at once (V chains keep both multiply-add units busy). Each
// output is its 9 taps in the tile order (kernel row, then column) from zero,
// then bias, then the activation in registers where it has an inline form
// (else over each chunk of the output while it is in the first-level cache),
// then the addend row by row.
//
// Ops gives, beyond the band form's operations, kFlat3x3 (true), bitsMask(bits)
// (lane t where bit t is set), maddMasked(src, from, w, acc, mask) (acc plus
// the vector at src + from times w in the mask's lanes, acc in the others; the
// whole vector readable), clamp(v, lo, hi) and leakyRelu(v, slope) (the inline
// forms' bits).
enum class DepthwiseInline { None, Clamp, LeakyRelu };

// Vectors of one plane between the output's activation passes (without an inline
// form): a chunk stays in the first-level cache until the activation has run.
constexpr int64_t kDepthwiseFlatChunk = 128;

template <typename Ops, DepthwiseInline kAct>
inline typename Ops::Vec depthwiseFlatFinish(typename Ops::Vec v, const typename Ops::Vec* bias,
                                             typename Ops::Vec lo, typename Ops::Vec hi) {
    if (bias != nullptr) v = Ops::add(v, *bias);
    if constexpr (kAct == DepthwiseInline::Clamp) v = Ops::clamp(v, lo, hi);
    if constexpr (kAct == DepthwiseInline::LeakyRelu) v = Ops::leakyRelu(v, lo);
    return v;
}

// V output vectors from k of a plane (`outputs` floats at out): rows[ky] is the
// input at vector k's first tap of kernel row ky. kEdge: every tap's own mask;
// otherwise the column masks (the middle kernel row's) serve every row.
template <typename Ops, DepthwiseInline kAct, bool kEdge, int32_t V>
inline void depthwiseFlatBlock(const float* const* rows, float* out, int64_t k, int64_t outputs,
                               const uint16_t* masks, const typename Ops::Vec* w,
                               const typename Ops::Vec* bias, typename Ops::Vec lo,
                               typename Ops::Vec hi) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    Vec acc[V];
#pragma GCC unroll 8
    for (int32_t v = 0; v < V; ++v) acc[v] = Ops::zero();
#pragma GCC unroll 3
    for (int32_t ky = 0; ky < 3; ++ky) {
#pragma GCC unroll 3
        for (int32_t kx = 0; kx < 3; ++kx) {
#pragma GCC unroll 8
            for (int32_t v = 0; v < V; ++v) {
                const uint16_t bits = masks[9 * (k + v) + (kEdge ? 3 * ky + kx : 3 + kx)];
                const Vec x = Ops::loadMasked(rows[ky], v * L + kx, Ops::bitsMask(bits));
                acc[v] = Ops::madd(x, w[3 * ky + kx], acc[v]);
            }
        }
    }
#pragma GCC unroll 8
    for (int32_t v = 0; v < V; ++v) {
        const Vec value = depthwiseFlatFinish<Ops, kAct>(acc[v], bias, lo, hi);
        const int64_t at = (k + v) * L;
        if (at + L <= outputs) {
            Ops::store(out + at, value);
        } else {
            Ops::storeTail(out + at, value, static_cast<int32_t>(outputs - at));
        }
    }
}

// Output vectors [k0, k1) of a plane (`outputs` floats at out): blocks of
// kFlatBlock, the rest in blocks of 4, 2 and 1.
template <typename Ops, DepthwiseInline kAct, bool kEdge>
inline void depthwiseFlatRun(const float* in, float* out, int64_t k0, int64_t k1, int64_t outputs,
                             const int64_t* offset, const uint16_t* masks,
                             const typename Ops::Vec* w, const typename Ops::Vec* bias,
                             typename Ops::Vec lo, typename Ops::Vec hi) {
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t B = Ops::kFlatBlock;
    if (k0 >= k1) return;
    const float* rows[3];
    for (int32_t ky = 0; ky < 3; ++ky) rows[ky] = in + (k0 * L + offset[3 * ky]);
    auto advance = [&rows](int64_t vectors) {
        for (int32_t ky = 0; ky < 3; ++ky) rows[ky] += vectors * L;
    };
    int64_t k = k0;
    for (; k + B <= k1; k += B, advance(B)) {
        depthwiseFlatBlock<Ops, kAct, kEdge, B>(rows, out, k, outputs, masks, w, bias, lo, hi);
    }
    if constexpr (B > 4) {
        if (k + 4 <= k1) {
            depthwiseFlatBlock<Ops, kAct, kEdge, 4>(rows, out, k, outputs, masks, w, bias, lo, hi);
            k += 4;
            advance(4);
        }
    }
    if (k + 2 <= k1) {
        depthwiseFlatBlock<Ops, kAct, kEdge, 2>(rows, out, k, outputs, masks, w, bias, lo, hi);
        k += 2;
        advance(2);
    }
    if (k < k1) {
        depthwiseFlatBlock<Ops, kAct, kEdge, 1>(rows, out, k, outputs, masks, w, bias, lo, hi);
    }
}

// Planes of up to kDepthwiseFlatPairVectors vectors are computed two at a time,
// every vector with its own masks (they hold in the interior too): twice the
// independent chains per block, each mask loaded once for both planes and the
// per-plane setup spread; on MobileNet-v2's 112x112 to 7x7 layers 0.7-0.77 of
// the time of one plane at a time (AVX-512 on Skylake-SP, one thread, median of
// paired runs). With an activation without an inline form (run over the two
// outputs after them) only planes of up to kDepthwiseFlatPairChunkVectors, whose
// outputs stay in the first-level cache; larger ones one at a time in chunks.
// Taps from aligned vectors, each a masked permute of two of them (the aligned
// vectors of a kernel row loaded once per block), took 1.45-2 times as long on
// every MobileNet-v2 shape: the permute indices and both planes' taps do not
// fit the registers beside the sums. So did, at 1.6-2.5 times the time, one
// load per vector and kernel row (its centre taps) with the side taps each a
// masked permute of two of those; plain loads with the masks applied by a
// zeroing move instead of masked loads changed nothing (0.99-1.05). Small
// planes joined into one run of several planes (a vector across a plane's end
// holding both planes' lanes, the taps put together by lanes: 13 vectors for
// four 7x7 planes instead of 16) took 1.4-1.55 times as long as the pairs: runs
// of one set of taps are 1 to 3 vectors, and taps chosen per vector from memory
// instead of registers twice as long.
// Pairs whose reads all lie inside their image (all but the first and last
// pair of an image) take each tap as one multiply-add reading memory with the
// mask on its lanes (one instruction instead of a masked load and a
// multiply-add): 1.10-1.14 of the masked loads' speed on 7x7, 14x14 and
// 28x28 planes (AVX-512 on Skylake-SP, one thread, median of paired runs on a
// busy machine). Skipping the taps of the plane's last vector that read no
// lane inside (4 of 9 left on 7x7 planes) changed nothing (0.98-1.0).
constexpr int64_t kDepthwiseFlatPairVectors = 1024;
constexpr int64_t kDepthwiseFlatPairChunkVectors = 256;

// V output vectors from k of the P planes out[q] (`outputs` floats each), as
// depthwiseFlatBlock with every tap's own mask: rows[3 q + ky] is plane q's
// input at vector k's first tap of kernel row ky, w[9 q + t] and bias[q] (bias
// null: none) its taps and bias. kInside: every vector of the block lies in
// readable memory at every tap (the masks then select the lanes of each
// multiply-add instead of the lanes loaded).
template <typename Ops, DepthwiseInline kAct, int32_t V, int32_t P, bool kInside>
inline void depthwiseFlatGroupBlock(const float* const* rows, float* const* out, int64_t k,
                                    int64_t outputs, const uint16_t* masks,
                                    const typename Ops::Vec* w, const typename Ops::Vec* bias,
                                    typename Ops::Vec lo, typename Ops::Vec hi) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    Vec acc[P][V];
#pragma GCC unroll 4
    for (int32_t q = 0; q < P; ++q) {
#pragma GCC unroll 8
        for (int32_t v = 0; v < V; ++v) acc[q][v] = Ops::zero();
    }
#pragma GCC unroll 3
    for (int32_t ky = 0; ky < 3; ++ky) {
#pragma GCC unroll 3
        for (int32_t kx = 0; kx < 3; ++kx) {
#pragma GCC unroll 8
            for (int32_t v = 0; v < V; ++v) {
                const typename Ops::Mask mask = Ops::bitsMask(masks[9 * (k + v) + 3 * ky + kx]);
#pragma GCC unroll 4
                for (int32_t q = 0; q < P; ++q) {
                    if constexpr (kInside) {
                        acc[q][v] = Ops::maddMasked(rows[3 * q + ky], v * L + kx,
                                                    w[9 * q + 3 * ky + kx], acc[q][v], mask);
                    } else {
                        const Vec x = Ops::loadMasked(rows[3 * q + ky], v * L + kx, mask);
                        acc[q][v] = Ops::madd(x, w[9 * q + 3 * ky + kx], acc[q][v]);
                    }
                }
            }
        }
    }
#pragma GCC unroll 4
    for (int32_t q = 0; q < P; ++q) {
#pragma GCC unroll 8
        for (int32_t v = 0; v < V; ++v) {
            const Vec value = depthwiseFlatFinish<Ops, kAct>(
                acc[q][v], bias != nullptr ? bias + q : nullptr, lo, hi);
            const int64_t at = (k + v) * L;
            if (at + L <= outputs) {
                Ops::store(out[q] + at, value);
            } else {
                Ops::storeTail(out[q] + at, value, static_cast<int32_t>(outputs - at));
            }
        }
    }
}

// All `vectors` output vectors of the P planes in[q] -> out[q]: blocks of
// kFlatBlock / P vectors, the rest one at a time.
template <typename Ops, DepthwiseInline kAct, int32_t P, bool kInside>
inline void depthwiseFlatGroupRun(const float* const* in, float* const* out, int64_t vectors,
                                  int64_t outputs, const int64_t* offset, const uint16_t* masks,
                                  const typename Ops::Vec* w, const typename Ops::Vec* bias,
                                  typename Ops::Vec lo, typename Ops::Vec hi) {
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t B = Ops::kFlatBlock / P;
    const float* rows[3 * P];
    for (int32_t q = 0; q < P; ++q) {
        for (int32_t ky = 0; ky < 3; ++ky) rows[3 * q + ky] = in[q] + offset[3 * ky];
    }
    auto advance = [&rows](int64_t count) {
        for (int32_t i = 0; i < 3 * P; ++i) rows[i] += count * L;
    };
    int64_t k = 0;
    for (; k + B <= vectors; k += B, advance(B)) {
        depthwiseFlatGroupBlock<Ops, kAct, B, P, kInside>(rows, out, k, outputs, masks, w, bias, lo,
                                                          hi);
    }
    for (; k < vectors; ++k, advance(1)) {
        depthwiseFlatGroupBlock<Ops, kAct, 1, P, kInside>(rows, out, k, outputs, masks, w, bias, lo,
                                                          hi);
    }
}

template <typename Ops>
inline bool depthwiseFlatApply(const DepthwiseJob& j) {
    constexpr int32_t L = Ops::kLanes;
    return j.flat.vectors > 0 && j.flat.masks != nullptr && j.positional == nullptr && j.kh == 3 &&
           j.kw == 3 && j.dh == 1 && j.dw == 1 && j.sh == 1 && j.sw == 1 && j.win == j.wout &&
           j.inRow == j.win && j.outRow == j.wout && j.hout > 0 &&
           j.flat.vectors == (j.hout * j.wout + L - 1) / L;
}

// The addend of plane (n, c)'s output, row by row.
template <typename Ops>
inline void depthwiseFlatAddend(const DepthwiseJob& j, int64_t n, int64_t c, float* out) {
    constexpr int32_t L = Ops::kLanes;
    const int64_t W = j.wout;
    const float* add = j.addend + n * j.addBatch + c * j.addChannel;
    for (int64_t y = 0; y < j.hout; ++y) {
        float* dst = out + y * j.outRow;
        const float* from = add + y * j.addRow;
        int64_t x = 0;
        for (; x + L <= W; x += L) {
            Ops::store(dst + x, Ops::add(Ops::load(dst + x), Ops::load(from + x)));
        }
        if (x < W) {
            const int32_t rest = static_cast<int32_t>(W - x);
            Ops::storeTail(dst + x,
                           Ops::add(Ops::loadTail(dst + x, rest), Ops::loadTail(from + x, rest)),
                           rest);
        }
    }
}

// Where plane n x C + c of the job lies: its input from j.input + start, its
// output, its addend (null: none, or withAddend false).
struct DepthwisePlaneAt {
    int64_t start;
    const float* input;
    float* output;
    const float* addend;
};

// A plane of the job's tensors: image n, channel c.
struct DepthwisePlane {
    int64_t n, c;
};

// The plane after (n, c) in the jobs' order: the next channel, or the next
// image's first.
inline DepthwisePlane depthwiseNextPlane(const DepthwiseJob& j, int64_t n, int64_t c) {
    return c + 1 == j.channels ? DepthwisePlane{n + 1, 0} : DepthwisePlane{n, c + 1};
}

// Always inlined, as the AVX2 core's loadTail: all the AVX2 kernels build as
// one unit, whose inlining budget other kernels' code changes; left to it,
// the stride-1 narrow form called both per plane and per row and ran at 0.85
// of its speed on 25x5 planes (wake-word model's).
inline __attribute__((always_inline)) DepthwisePlaneAt depthwisePlaneAt(const DepthwiseJob& j,
                                                                        int64_t n, int64_t c,
                                                                        bool withAddend) {
    DepthwisePlaneAt at;
    at.start = n * j.inBatch + c * j.inChannel;
    at.input = j.input + at.start;
    at.output = j.output + n * j.outBatch + c * j.outChannel;
    at.addend =
        j.addend != nullptr && withAddend ? j.addend + n * j.addBatch + c * j.addChannel : nullptr;
    return at;
}

// f(n, c) for the job's planes [begin, end) in order: the image and channel
// counted on rather than divided out per plane (0.95-0.98 of the time at
// 7x7x960 and 7x7x1024 warm, AVX2 on Zen 2, one thread, medians of interleaved
// runs).
template <typename F>
inline __attribute__((always_inline)) void depthwiseForEachPlane(const DepthwiseJob& j,
                                                                 int32_t begin, int32_t end,
                                                                 F&& f) {
    const int64_t channels = j.channels;
    int64_t n = begin / channels, c = begin % channels;
    for (int32_t q = begin; q < end; ++q, ++c) {
        if (c == channels) {
            c = 0;
            ++n;
        }
        f(n, c);
    }
}

// The job's activation (one without an inline form) over plane (n, c)'s
// output, then the addend.
template <typename Ops>
inline void depthwisePlaneAfter(const DepthwiseJob& j, int64_t n, int64_t c, float* out) {
    if (j.outRow == j.wout) {
        j.normal->apply(out, static_cast<int32_t>(j.hout * j.wout));
    } else {
        for (int64_t y = 0; y < j.hout; ++y) {
            j.normal->apply(out + y * j.outRow, static_cast<int32_t>(j.wout));
        }
    }
    if (j.addend != nullptr) depthwiseFlatAddend<Ops>(j, n, c, out);
}

template <typename Ops, DepthwiseInline kAct>
void depthwiseFlatPlanes(const DepthwiseJob& j, int32_t begin, int32_t end, float lowValue,
                         float highValue) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    const int64_t W = j.wout;
    const int64_t outputs = j.hout * W;
    const int64_t vectors = j.flat.vectors;
    const int64_t first = j.flat.first, last = j.flat.last;
    const uint16_t* masks = j.flat.masks;
    // Each tap's input offset from the output position.
    int64_t offset[9];
    for (int32_t t = 0; t < 9; ++t) offset[t] = (t / 3 - j.pt) * W + t % 3 - j.pl;
    const Vec lo = Ops::set1(lowValue), hi = Ops::set1(highValue);
    // A plane's vectors read offsets [lowest, highest) from it; an image's planes
    // lie in the floats [0, imageExtent) from its start.
    const int64_t lowest = offset[0], highest = (vectors - 1) * L + offset[8] + L;
    const int64_t imageExtent = (j.channels - 1) * j.inChannel + j.hin * j.win;
    auto readsInside = [&](int64_t channel) {
        return channel * j.inChannel + lowest >= 0 &&
               channel * j.inChannel + highest <= imageExtent;
    };
    const bool chunked = kAct == DepthwiseInline::None && j.normal != nullptr;
    const int64_t step = chunked ? kDepthwiseFlatChunk : vectors;
    const bool pairs =
        vectors <= (chunked ? kDepthwiseFlatPairChunkVectors : kDepthwiseFlatPairVectors);
    int64_t n = begin / j.channels, c = begin % j.channels;
    for (int32_t p = begin; p < end; ++p, ++c) {
        if (c == j.channels) {
            c = 0;
            ++n;
        }
        if (pairs && p + 1 < end) {
            // This plane and the next.
            const DepthwisePlane next = depthwiseNextPlane(j, n, c);
            const int64_t n1 = next.n, c1 = next.c;
            const float* in[2] = {j.input + n * j.inBatch + c * j.inChannel,
                                  j.input + n1 * j.inBatch + c1 * j.inChannel};
            float* out[2] = {j.output + n * j.outBatch + c * j.outChannel,
                             j.output + n1 * j.outBatch + c1 * j.outChannel};
            Vec w[18], biasValue[2];
            for (int32_t k = 0; k < 9; ++k) {
                w[k] = Ops::set1(j.weights[c * j.slot + k]);
                w[9 + k] = Ops::set1(j.weights[c1 * j.slot + k]);
            }
            biasValue[0] = Ops::set1(j.bias != nullptr ? j.bias[c] : 0.0f);
            biasValue[1] = Ops::set1(j.bias != nullptr ? j.bias[c1] : 0.0f);
            // Both planes' reads inside their images: whole-vector reads.
            const bool inside = readsInside(c) && readsInside(c1);
            if (inside) {
                depthwiseFlatGroupRun<Ops, kAct, 2, true>(
                    in, out, vectors, outputs, offset, masks, w,
                    j.bias != nullptr ? biasValue : nullptr, lo, hi);
            } else {
                depthwiseFlatGroupRun<Ops, kAct, 2, false>(
                    in, out, vectors, outputs, offset, masks, w,
                    j.bias != nullptr ? biasValue : nullptr, lo, hi);
            }
            for (int32_t q = 0; q < 2; ++q) {
                if (chunked) j.normal->apply(out[q], static_cast<int32_t>(outputs));
                if (j.addend != nullptr) {
                    depthwiseFlatAddend<Ops>(j, q == 0 ? n : n1, q == 0 ? c : c1, out[q]);
                }
            }
            ++p;
            n = n1;
            c = c1;
            continue;
        }
        const float* in = j.input + n * j.inBatch + c * j.inChannel;
        float* out = j.output + n * j.outBatch + c * j.outChannel;
        const float* taps = j.weights + c * j.slot;
        Vec w[9];
        for (int32_t k = 0; k < 9; ++k) w[k] = Ops::set1(taps[k]);
        const Vec biasValue = Ops::set1(j.bias != nullptr ? j.bias[c] : 0.0f);
        const Vec* bias = j.bias != nullptr ? &biasValue : nullptr;
        for (int64_t k0 = 0; k0 < vectors; k0 += step) {
            const int64_t k1 = vectors - k0 < step ? vectors : k0 + step;
            // [k0, k1) = edge [k0, a), interior [a, b), edge [b, k1).
            const int64_t a = first < k0 ? k0 : first > k1 ? k1 : first;
            const int64_t b = last < a ? a : last > k1 ? k1 : last;
            depthwiseFlatRun<Ops, kAct, true>(in, out, k0, a, outputs, offset, masks, w, bias, lo,
                                              hi);
            depthwiseFlatRun<Ops, kAct, false>(in, out, a, b, outputs, offset, masks, w, bias, lo,
                                               hi);
            depthwiseFlatRun<Ops, kAct, true>(in, out, b, k1, outputs, offset, masks, w, bias, lo,
                                              hi);
            if (chunked) {
                const int64_t stop = k1 * L < outputs ? k1 * L : outputs;
                j.normal->apply(out + k0 * L, static_cast<int32_t>(stop - k0 * L));
            }
        }
        if (j.addend != nullptr) depthwiseFlatAddend<Ops>(j, n, c, out);
    }
}

// Calls run(tag, a, b) with the job's inline activation as a compile-time tag
// (std::integral_constant of DepthwiseInline) and its two constants: lo and hi
// for a clamp, the slope for a leaky Relu, nothing for none (an activation
// without an inline form runs as the planes' own pass).
template <typename Run>
void depthwiseByInlineForm(const DepthwiseJob& j, Run&& run) {
    using Clamp = std::integral_constant<DepthwiseInline, DepthwiseInline::Clamp>;
    using Leaky = std::integral_constant<DepthwiseInline, DepthwiseInline::LeakyRelu>;
    using None = std::integral_constant<DepthwiseInline, DepthwiseInline::None>;
    ActivationInlineForm form{};
    if (j.normal != nullptr && j.normal->inlineForm(form)) {
        if (form.kind == ActivationInlineForm::Kind::Clamp) {
            run(Clamp{}, form.lo, form.hi);
        } else {
            run(Leaky{}, form.slope, 0.0f);
        }
        return;
    }
    run(None{}, 0.0f, 0.0f);
}

template <typename Ops>
void depthwiseFlat3x3(const DepthwiseJob& j, int32_t begin, int32_t end) {
    depthwiseByInlineForm(j, [&](auto act, float a, float b) {
        depthwiseFlatPlanes<Ops, decltype(act)::value>(j, begin, end, a, b);
    });
}

// Row form of a 3x3 kernel at strides 2 x 2, dilation 1 (DepthwiseStrided),
// without a per-position activation: the input rows are read in place and their
// even and odd columns split in registers, no scratch. A strip of V vectors of
// output columns is walked from the top output row to the bottom one, a row
// at a time: each input row is loaded once as the tap vectors of kernel
// columns 0, 1 and 2 (the even columns, the odd ones, the even ones from two
// columns on: two loads, a third for the one float past them); the last input
// row of an output row is the first of the next one, whose tap vectors are
// kept. Columns outside the input are lane-masked (the masks of a strip hold
// for all its rows), rows outside it are zero; rows whose input rows all lie
// inside skip the row checks. Each output is the sum of its three kernel rows'
// sums (the first from the bias, each its three taps in column order), then
// the activation in registers where it has an inline form (then the addend
// too), else over the plane's output after it, then the addend.
// Rows narrower than half a vector (DepthwiseStrided::packed) hold two planes
// per vector, lanes [0, L / 2) this plane's row and [L / 2, L) the next one's:
// the two loads of an input row are one from each plane (the same permutes
// split both), the taps and bias go per half.
//
// Cores that set kStride2InLane split the columns as the band form does
// instead: an input row's vector is four loads (columns [0, 2L) and [2, 2L + 2)
// of its window), its even and odd columns taken by in-lane shuffles (evens,
// odds) and the order of the sums restored once per output vector (restore);
// one plane to a vector (no packed rows or quads). Their stores of whole
// vectors are plain ones, those of the rows' last vectors in pieces (storeTail).
//
// Ops gives, beyond the flat form's operations, kStride2Rows (true) and
// kStride2InLane; with kStride2InLane false also storeMasked(p, v, mask) (the
// mask's lanes of v to p, nothing else written), stride2Columns(a, b, k) (lane
// t: float 2t + k of a then b, k = 0 or 1), stride2Shift(v, src, from, mask)
// (lanes 1 on of v, then src[from] where lane 0 of the mask is set, else 0),
// halves(a, b) (a in lanes [0, L / 2), b in the others) and upperHalf(v) (lanes
// [L / 2, L) of v in lanes [0, L / 2)).

// How a vector of the row forms reads its input columns.
enum class DepthwiseRowRead { Inner, Cleared, Masked };

template <typename Ops>
inline bool depthwiseStridedApply(const DepthwiseJob& j) {
    constexpr int32_t L = Ops::kLanes;
    return j.strided.planned && j.positional == nullptr && j.kh == 3 && j.kw == 3 && j.dh == 1 &&
           j.dw == 1 && j.sh == 2 && j.sw == 2 && j.hout > 0 && j.wout > 0 &&
           (!j.strided.packed || (j.wout < L / 2 && !Ops::kStride2InLane)) &&
           (!j.strided.quads || j.wout <= L / 4) &&
           (!j.strided.quads || j.wout < L / 4 || L / 2 - static_cast<int64_t>(j.pl) >= j.win);
}

// A strip's input columns: vector v's loads at from[v] + 0, L and 2 L of a row,
// with the lanes inside the row (packed: both loads at from[v], no third; the
// third only where the vector's last lane is stored). kStride2InLane: at
// from[v] + 0, L, 2 and L + 2.
template <typename Ops, int32_t V>
struct DepthwiseStrip {
    int64_t from[V];
    typename Ops::Mask masks[V][4];
    bool past[V];  // vector v's last lane is stored (it reads the float past the loads)
};

// The tap vectors x[kx] of vector v of input row `row` (null: outside the input,
// zero); kPacked: `pair` is the same row of the second plane. kStride2InLane:
// the loads read as kRead says (Inner: all inside the row; Cleared: whole
// vectors, the lanes outside the row zeroed; Masked: only the lanes inside);
// otherwise masked. kLeft (with Inner): vector 0's first load is cleared, the
// others read as they are.
template <typename Ops, int32_t V, bool kPacked, DepthwiseRowRead kRead, bool kLeft = false>
inline void depthwiseStripTapsOf(const float* row, const float* pair,
                                 const DepthwiseStrip<Ops, V>& s, int32_t v,
                                 typename Ops::Vec (&x)[3]) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    if (row == nullptr) {
        x[0] = x[1] = x[2] = Ops::zero();
        return;
    }
    if constexpr (Ops::kStride2InLane) {
        static_assert(!kPacked, "one plane to a vector");
        auto get = [](const float* p, int64_t at, typename Ops::Mask m) {
            if constexpr (kRead == DepthwiseRowRead::Masked) return Ops::loadMasked(p, at, m);
            if constexpr (kRead == DepthwiseRowRead::Cleared) {
                return Ops::keepLanes(Ops::load(p + at), m);
            }
            if constexpr (kRead == DepthwiseRowRead::Inner) return Ops::load(p + at);
        };
        const int64_t at = s.from[v];
        const Vec a = kLeft && v == 0 ? Ops::keepLanes(Ops::load(row + at), s.masks[0][0])
                                      : get(row, at, s.masks[v][0]);
        const Vec b = get(row, at + L, s.masks[v][1]);
        const Vec c = get(row, at + 2, s.masks[v][2]);
        const Vec d = get(row, at + L + 2, s.masks[v][3]);
        x[0] = Ops::evens(a, b);
        x[1] = Ops::odds(a, b);
        x[2] = Ops::evens(c, d);
    } else {
        const Vec a = Ops::loadMasked(row, s.from[v], s.masks[v][0]);
        const Vec b = kPacked ? Ops::loadMasked(pair, s.from[v], s.masks[v][0])
                              : Ops::loadMasked(row, s.from[v] + L, s.masks[v][1]);
        x[0] = Ops::stride2Columns(a, b, 0);
        x[1] = Ops::stride2Columns(a, b, 1);
        // The float past the two loads feeds only the last lane: not loaded where
        // that lane is not stored (packed rows: the column past a half).
        x[2] = s.past[v] ? Ops::stride2Shift(x[0], row, s.from[v] + 2 * L, s.masks[v][2])
                         : Ops::stride2Shift(x[0]);
    }
}

// The tap vectors x[v][kx] of input row `row`, every vector of the strip.
template <typename Ops, int32_t V, bool kPacked, DepthwiseRowRead kRead>
inline void depthwiseStripTaps(const float* row, const float* pair, const DepthwiseStrip<Ops, V>& s,
                               typename Ops::Vec (&x)[V][3]) {
#pragma GCC unroll 4
    for (int32_t v = 0; v < V; ++v)
        depthwiseStripTapsOf<Ops, V, kPacked, kRead>(row, pair, s, v, x[v]);
}

// The first strip's look-ahead. On MobileNet-v2 (AVX-512 on Skylake-SP, one
// thread, median of paired runs on a busy machine) the layers of 112- and
// 56-wide input rows take 0.84-0.92 of the time without it warm and 0.75-0.93
// from memory; those of 28-wide rows 1.2-1.4 warm (their planes fit the
// first-level cache, the look-ahead only adds work). 20 rows on instead of 8:
// at 112x112x96 0.96 of the time warm and 0.96-0.99 from memory, at 56x56x144
// 0.93 warm and 1.02-1.05 from memory. On narrower rows a look-ahead of the
// next plane's rows (as the last strip passes them) changed nothing (0.98-1.04
// at 28x28x192 and 14x14x576).
constexpr int64_t kDepthwiseStridedAhead = 20;
constexpr int64_t kDepthwiseStridedAheadCols = 48;

// Where a strip's rows go: the planes' outputs and addends (out[1] null: no
// second plane), their input planes, the taps and bias.
template <typename Ops>
struct DepthwiseStridedTarget {
    const float* plane;
    const float* pair;  // the second plane's input (packed), else plane
    float* out[2];
    const float* add[2];
    const typename Ops::Vec* w;
    const typename Ops::Vec* bias;
};

// What a strip's rows share: its columns, the stores' lanes, and the job's
// extents, outputs, addends, taps and bias as locals (the stores may alias
// anything: the compiler would reload them from the job after each one).
template <typename Ops, int32_t V>
struct DepthwiseStripRows {
    DepthwiseStrip<Ops, V> s;
    typename Ops::Mask stores[V];  // lanes of vector v inside the row
    int32_t lanes[V];              // their count (the first lanes[v])
    int64_t x0, inRow, outRow, addRow;
    const float* plane;
    const float* pair;
    float* out[2];
    const float* add[2];
    typename Ops::Vec w[9];
    typename Ops::Vec bias;
};

// Output row oy of a strip from its input rows y1 and y1 + 1 (`top` holds the
// tap vectors of its first input row and receives those of its last one).
// kChecked: rows outside [0, hin) are zero, else both lie inside. An output's
// three kernel rows are three independent sums (the first from the bias), added
// at the end: a row's chain of dependent operations is three multiply-adds
// instead of nine, so that successive rows overlap. kStride2InLane: the two rows
// are loaded a vector at a time, next to their multiply-adds (with all the
// strip's taps loaded first the sixteen registers spilled).
template <typename Ops, DepthwiseInline kAct, int32_t V, bool kPacked, bool kChecked,
          DepthwiseRowRead kRead, bool kLeft>
inline void depthwiseStridedRow(const DepthwiseStripRows<Ops, V>& r, int64_t oy, int64_t y1,
                                int64_t hin, typename Ops::Vec (&top)[V][3], typename Ops::Vec lo,
                                typename Ops::Vec hi) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    const int64_t y2 = y1 + 1;
    const bool in1 = !kChecked || (y1 >= 0 && y1 < hin);
    const bool in2 = !kChecked || (y2 >= 0 && y2 < hin);
    const float* row1 = in1 ? r.plane + y1 * r.inRow : nullptr;
    const float* pair1 = in1 ? r.pair + y1 * r.inRow : nullptr;
    const float* row2 = in2 ? r.plane + y2 * r.inRow : nullptr;
    const float* pair2 = in2 ? r.pair + y2 * r.inRow : nullptr;
    constexpr bool kInLane = Ops::kStride2InLane;
    Vec x1[kInLane ? 1 : V][3], x2[kInLane ? 1 : V][3];
    if constexpr (!kInLane) {
        depthwiseStripTaps<Ops, V, kPacked, kRead>(row1, pair1, r.s, x1);
        depthwiseStripTaps<Ops, V, kPacked, kRead>(row2, pair2, r.s, x2);
    }
#pragma GCC unroll 4
    for (int32_t v = 0; v < V; ++v) {
        Vec sum[3] = {r.bias, Ops::zero(), Ops::zero()};
        if constexpr (kInLane) {
#pragma GCC unroll 3
            for (int32_t kx = 0; kx < 3; ++kx) sum[0] = Ops::madd(top[v][kx], r.w[kx], sum[0]);
            depthwiseStripTapsOf<Ops, V, kPacked, kRead, kLeft>(row1, pair1, r.s, v, x1[0]);
#pragma GCC unroll 3
            for (int32_t kx = 0; kx < 3; ++kx) sum[1] = Ops::madd(x1[0][kx], r.w[3 + kx], sum[1]);
            depthwiseStripTapsOf<Ops, V, kPacked, kRead, kLeft>(row2, pair2, r.s, v, x2[0]);
#pragma GCC unroll 3
            for (int32_t kx = 0; kx < 3; ++kx) sum[2] = Ops::madd(x2[0][kx], r.w[6 + kx], sum[2]);
        } else {
#pragma GCC unroll 3
            for (int32_t kx = 0; kx < 3; ++kx) {
                sum[0] = Ops::madd(top[v][kx], r.w[kx], sum[0]);
                sum[1] = Ops::madd(x1[v][kx], r.w[3 + kx], sum[1]);
                sum[2] = Ops::madd(x2[v][kx], r.w[6 + kx], sum[2]);
            }
        }
        Vec total = Ops::add(Ops::add(sum[0], sum[1]), sum[2]);
        if constexpr (Ops::kStride2InLane) total = Ops::restore(total);
        const Vec value = depthwiseFlatFinish<Ops, kAct>(total, nullptr, lo, hi);
        const int64_t x = r.x0 + static_cast<int64_t>(v) * L;
        Vec parts[2] = {value, value};
        if constexpr (kPacked) parts[1] = Ops::upperHalf(value);
#pragma GCC unroll 2
        for (int32_t q = 0; q < (kPacked ? 2 : 1); ++q) {
            if (q > 0 && r.out[q] == nullptr) continue;
            Vec part = parts[q];
            if (r.add[q] != nullptr) {
                part = Ops::add(part, Ops::loadMasked(r.add[q], oy * r.addRow + x, r.stores[v]));
            }
            if constexpr (Ops::kStride2InLane) {
                if (r.lanes[v] == L) {
                    Ops::store(r.out[q] + oy * r.outRow + x, part);
                } else {
                    Ops::storeTail(r.out[q] + oy * r.outRow + x, part, r.lanes[v]);
                }
            } else {
                Ops::storeMasked(r.out[q] + oy * r.outRow + x, part, r.stores[v]);
            }
        }
#pragma GCC unroll 3
        for (int32_t kx = 0; kx < 3; ++kx) top[v][kx] = x2[kInLane ? 0 : v][kx];
    }
}

// Output columns [x0, x0 + V L) of every row of a plane (one row per vector;
// kPacked: of two planes, V = 1), one output row at a time from the top: its
// first input row's tap vectors are the last row's of the output row before,
// the other two rows are loaded. The rows whose input rows all lie inside skip
// the row checks. In blocks of four output rows sharing their input rows in
// registers, with the row checks in the blocks and the job's fields read
// after every store, each output one chain of nine multiply-adds, the same
// layers took 1.15-1.55 times as long (MobileNet-v2's stride-2 layers, AVX-512
// on Skylake-SP, one thread, median of paired runs on a busy machine): mostly
// the scalar work per row; the three sums instead of one chain gave about 3 %.
// Strips of four vectors on rows of 56 outputs (one strip a row instead of two)
// took 1.08 times as long.
template <typename Ops, DepthwiseInline kAct, int32_t V, bool kPacked, DepthwiseRowRead kRead,
          bool kLeft = false>
inline void depthwiseStridedStrip(const DepthwiseJob& j, const DepthwiseStridedTarget<Ops>& t,
                                  int64_t x0, typename Ops::Vec lo, typename Ops::Vec hi) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    DepthwiseStripRows<Ops, V> r;
    for (int32_t v = 0; v < V; ++v) {
        const int64_t x = x0 + static_cast<int64_t>(v) * L;
        r.s.from[v] = 2 * x - j.pl;
        constexpr bool kInLane = Ops::kStride2InLane;
        const int64_t offsets[4] = {0, L, kInLane ? 2 : 2 * L, L + 2};
        for (int32_t k = 0; k < 4; ++k) {
            r.s.masks[v][k] = depthwiseInside<Ops>(j.win, r.s.from[v] + offsets[k]);
        }
        if (kPacked && !kInLane) r.s.masks[v][2] = Ops::rangeMask(0, 0);
        r.lanes[v] = j.wout - x < L ? static_cast<int32_t>(j.wout - x) : L;
        r.stores[v] = Ops::rangeMask(0, r.lanes[v]);
        r.s.past[v] = !kPacked && x + L <= j.wout;
    }
    r.x0 = x0;
    r.inRow = j.inRow;
    r.outRow = j.outRow;
    r.addRow = j.addRow;
    r.plane = t.plane;
    r.pair = t.pair;
    for (int32_t q = 0; q < 2; ++q) {
        r.out[q] = t.out[q];
        r.add[q] = t.add[q];
    }
    for (int32_t k = 0; k < 9; ++k) r.w[k] = t.w[k];
    r.bias = t.bias != nullptr ? *t.bias : Ops::zero();
    const int64_t hin = j.hin, hout = j.hout;
    const int64_t y0 = -static_cast<int64_t>(j.pt);  // output row 0's first input row
    Vec top[V][3];
    const bool topInside = y0 >= 0 && y0 < hin;
    const float* topRow = topInside ? t.plane + y0 * j.inRow : nullptr;
    const float* topPair = topInside ? t.pair + y0 * j.inRow : nullptr;
    for (int32_t v = 0; v < V; ++v) {
        depthwiseStripTapsOf<Ops, V, kPacked, kRead, kLeft>(topRow, topPair, r.s, v, top[v]);
    }
    // Output rows [a, b) read input rows 2 oy + 1 + y0 and the next inside.
    const int64_t a = y0 + 1 >= 0 ? 0 : -y0 / 2;
    const int64_t last = hin - 3 - y0;  // 2 oy at most, for the rows inside
    int64_t b = last >= 0 ? last / 2 + 1 : 0;
    b = b > hout ? hout : b < a ? a : b;
    // The first strip reads each input row first: on rows of at least
    // kDepthwiseStridedAheadCols floats, its lines kDepthwiseStridedAhead rows
    // on, for reading.
    const bool ahead = x0 == 0 && j.win >= kDepthwiseStridedAheadCols;
    const int64_t win = j.win;
    auto prefetch = [&](int64_t y1) {
        for (int64_t y = y1; y <= y1 + 1; ++y) {
            if (y < 0 || y + kDepthwiseStridedAhead >= hin) continue;
            const float* next = t.plane + (y + kDepthwiseStridedAhead) * r.inRow;
            for (int64_t c = 0; c < win; c += 16) __builtin_prefetch(next + c, 0, 3);
        }
    };
    int64_t oy = 0;
    for (; oy < a && oy < hout; ++oy) {
        if (ahead) prefetch(2 * oy + 1 + y0);
        depthwiseStridedRow<Ops, kAct, V, kPacked, true, kRead, kLeft>(r, oy, 2 * oy + 1 + y0, hin,
                                                                       top, lo, hi);
    }
    for (; oy < b; ++oy) {
        if (ahead) prefetch(2 * oy + 1 + y0);
        depthwiseStridedRow<Ops, kAct, V, kPacked, false, kRead, kLeft>(r, oy, 2 * oy + 1 + y0, hin,
                                                                        top, lo, hi);
    }
    for (; oy < hout; ++oy) {
        depthwiseStridedRow<Ops, kAct, V, kPacked, true, kRead, kLeft>(r, oy, 2 * oy + 1 + y0, hin,
                                                                       top, lo, hi);
    }
}

// Rows of at most L / 4 columns (DepthwiseStrided::quads), four planes to a
// vector: lanes [4q, 4q + 4) of a vector (L = 16) hold plane q's row. An input
// row's floats [-pl, -pl + L / 2) of planes 0 and 1 are one vector, those of
// planes 2 and 3 another (two masked loads and a blend each), split by the
// permutes of the other strips: the even columns feed kernel column 0, the odd
// ones column 1, the even ones shifted by a lane within each quarter column 2
// (the float past a quarter's last lane is padding or feeds no stored output,
// as planned). Rows outside the input are zero; each output row is the sum of
// its three kernel rows' sums as in depthwiseStridedRow, stored a quarter at a
// time (a masked store each). A job's last group may hold fewer than four
// planes: the lanes of the missing ones repeat its last plane and are not
// stored. On MobileNet's 7x7x1024 stride-2 layer (AVX-512 on Skylake-SP, one
// thread, median of paired runs on a busy machine) this takes 0.59 of the
// channel form's time (7.7 against 4.1 GFLOP/s); with the planes' places found
// by a division each, it took 1.6 times as long as with them counted on.
//
// Ops gives, beyond the row form's operations, halvesMasked(a, b, from, lo, hi)
// (lanes [0, L / 2): a[from + t] where lo has lane t; the others b[from + t -
// L / 2] where hi has it; zero elsewhere), quarterShift(v) (lane 4q + t: lane 4q
// + t + 1 of v for t < 3, zero for t = 3), quarterBlocks(p, at) (lanes [4q, 4q +
// 4): p[q][at, at + 4)), quarterSpread<k>(v) (lanes [4q, 4q + 4): lane 4q + k of
// v) and quarters(a, b, c, d) (a quarter each).

// What the quad rows share: the four planes' inputs, outputs and addends (add
// null: none), the lanes of a half inside the row (lower, and upper for the
// second half), the stores' lanes per quarter, the first loaded column (from),
// the row strides, taps and bias.
template <typename Ops>
struct DepthwiseQuadRows {
    const float* in[4];
    float* out[4];
    const float* add[4];
    typename Ops::Mask lower, upper, stores[4];
    int64_t from, inRow, outRow, addRow;
    typename Ops::Vec w[9];
    typename Ops::Vec bias;
};

// The tap vectors of input row y of the four planes (kChecked: zero where the
// row lies outside [0, hin)).
template <typename Ops, bool kChecked>
inline void depthwiseQuadTaps(const DepthwiseQuadRows<Ops>& r, int64_t y, int64_t hin,
                              typename Ops::Vec (&x)[3]) {
    using Vec = typename Ops::Vec;
    if (kChecked && (y < 0 || y >= hin)) {
        x[0] = x[1] = x[2] = Ops::zero();
        return;
    }
    const int64_t at = y * r.inRow + r.from;
    const Vec a = Ops::halvesMasked(r.in[0] + at, r.in[1] + at, 0, r.lower, r.upper);
    const Vec b = Ops::halvesMasked(r.in[2] + at, r.in[3] + at, 0, r.lower, r.upper);
    x[0] = Ops::stride2Columns(a, b, 0);
    x[1] = Ops::stride2Columns(a, b, 1);
    x[2] = Ops::quarterShift(x[0]);
}

// Output row oy of the quads from input rows y1 and y1 + 1 (`top` holds the tap
// vectors of its first input row and receives those of its last one); the first
// `count` quarters stored (kAdd: each plus its addend).
template <typename Ops, DepthwiseInline kAct, bool kChecked, bool kAdd>
inline void depthwiseQuadRow(const DepthwiseQuadRows<Ops>& r, int64_t oy, int64_t y1, int64_t hin,
                             int32_t count, typename Ops::Vec (&top)[3], typename Ops::Vec lo,
                             typename Ops::Vec hi) {
    using Vec = typename Ops::Vec;
    constexpr int32_t Q = Ops::kLanes / 4;
    Vec x1[3], x2[3];
    depthwiseQuadTaps<Ops, kChecked>(r, y1, hin, x1);
    depthwiseQuadTaps<Ops, kChecked>(r, y1 + 1, hin, x2);
    Vec sum[3] = {r.bias, Ops::zero(), Ops::zero()};
#pragma GCC unroll 3
    for (int32_t kx = 0; kx < 3; ++kx) {
        sum[0] = Ops::madd(top[kx], r.w[kx], sum[0]);
        sum[1] = Ops::madd(x1[kx], r.w[3 + kx], sum[1]);
        sum[2] = Ops::madd(x2[kx], r.w[6 + kx], sum[2]);
    }
    const Vec value =
        depthwiseFlatFinish<Ops, kAct>(Ops::add(Ops::add(sum[0], sum[1]), sum[2]), nullptr, lo, hi);
#pragma GCC unroll 4
    for (int32_t q = 0; q < 4; ++q) {
        if (q >= count) break;
        Vec part = value;
        if constexpr (kAdd) {
            part = Ops::add(part, Ops::loadMasked(r.add[q], oy * r.addRow - q * Q, r.stores[q]));
        }
        Ops::storeMasked(r.out[q] + (oy * r.outRow - q * Q), part, r.stores[q]);
    }
#pragma GCC unroll 3
    for (int32_t kx = 0; kx < 3; ++kx) top[kx] = x2[kx];
}

// Every output row of the quads, from the top; the rows whose input rows lie
// inside skip the row checks.
template <typename Ops, DepthwiseInline kAct, bool kAdd>
inline void depthwiseStridedQuad(const DepthwiseJob& j, const DepthwiseQuadRows<Ops>& r,
                                 int32_t count, typename Ops::Vec lo, typename Ops::Vec hi) {
    using Vec = typename Ops::Vec;
    const int64_t hin = j.hin, hout = j.hout;
    const int64_t y0 = -static_cast<int64_t>(j.pt);
    Vec top[3];
    depthwiseQuadTaps<Ops, true>(r, y0, hin, top);
    // Output rows [a, b) read input rows 2 oy + 1 + y0 and the next inside.
    const int64_t a = y0 + 1 >= 0 ? 0 : -y0 / 2;
    const int64_t last = hin - 3 - y0;
    int64_t b = last >= 0 ? last / 2 + 1 : 0;
    b = b > hout ? hout : b < a ? a : b;
    int64_t oy = 0;
    for (; oy < a && oy < hout; ++oy) {
        depthwiseQuadRow<Ops, kAct, true, kAdd>(r, oy, 2 * oy + 1 + y0, hin, count, top, lo, hi);
    }
    for (; oy < b; ++oy) {
        depthwiseQuadRow<Ops, kAct, false, kAdd>(r, oy, 2 * oy + 1 + y0, hin, count, top, lo, hi);
    }
    for (; oy < hout; ++oy) {
        depthwiseQuadRow<Ops, kAct, true, kAdd>(r, oy, 2 * oy + 1 + y0, hin, count, top, lo, hi);
    }
}

// The strips of a plane on cores that set kStride2InLane. A strip whose reads
// all lie inside the input rows reads them as they are; so does one whose
// plane's reads lie inside the input tensor (`readable`) where the columns it
// reads outside the row are past its end and feed no stored output (the last
// one's last tap inside the row), or are before its start and only in its
// first load (cleared); the others read as kEdge says.
template <typename Ops, DepthwiseInline kAct, DepthwiseRowRead kEdge>
inline void depthwiseInLaneStrips(const DepthwiseJob& j, const DepthwiseStridedTarget<Ops>& t,
                                  bool readable, typename Ops::Vec lo, typename Ops::Vec hi) {
    constexpr int32_t L = Ops::kLanes;
    constexpr DepthwiseRowRead kInner = DepthwiseRowRead::Inner;
    const bool tailFree = 2 * (j.wout - 1) - j.pl + 2 < j.win;
    // The loads of V vectors from output column x read input columns [2 x - pl,
    // 2 x - pl + 2 V L + 2). 0: as they are, 1: the first load cleared, 2: kEdge.
    auto mode = [&](int64_t x, int64_t v) {
        const int64_t from = 2 * x - j.pl, to = from + 2 * v * L + 2;
        if (from >= 0 && to <= j.win) return 0;
        if (readable && (to <= j.win || tailFree) && from + 2 >= 0) return from < 0 ? 1 : 0;
        return 2;
    };
    auto strip = [&](auto v, int64_t x) {
        constexpr int32_t V = decltype(v)::value;
        const int m = mode(x, V);
        if (m == 0) {
            depthwiseStridedStrip<Ops, kAct, V, false, kInner>(j, t, x, lo, hi);
        } else if (m == 1) {
            depthwiseStridedStrip<Ops, kAct, V, false, kInner, true>(j, t, x, lo, hi);
        } else {
            depthwiseStridedStrip<Ops, kAct, V, false, kEdge>(j, t, x, lo, hi);
        }
    };
    int64_t x = 0;
    for (; x + L < j.wout; x += 2 * L) strip(std::integral_constant<int32_t, 2>{}, x);
    if (x < j.wout) strip(std::integral_constant<int32_t, 1>{}, x);
}

// The row form on cores that set kStride2InLane, for planes whose reads all
// lie inside the input tensor (DepthwiseStrided::zeroRows: left pads of at
// most 2, the last output's last tap inside the row): input rows outside the
// plane read a row of zeros instead of being checked, every load is a whole
// vector (the lanes of the first vector's first load that lie in the left pad
// cleared; reads past a row's end feed only outputs not stored), stores whole
// vectors but for a row's last, and the strip's taps, bias and kept rows stay
// in registers; whether the strip is the row's first (its first load cleared)
// and whether there is an addend are known when it is compiled. On
// MobileNet-v2 (Zen 2, one thread, medians of interleaved runs on a busy
// machine, bench/conv_bench) it takes 0.73-0.75 of the checked strips' time
// at 28x28x192 warm (rows of 14 outputs: 23-26 GFLOP/s against 17.5-19.5) and
// 0.82-0.87 at 56x56x144, 0.94-1.0 from memory, and in the model 0.87-0.92
// and 0.9-0.94 of their time on those layers. With the taps copied in a loop (a call of memcpy per
// strip) and the first load's and the addend's checks at run time it took
// 0.93-0.95 at 28x28. Splitting every input row once into its even and odd
// columns in a buffer in the first-level cache (three loads a kernel row, each
// the memory operand of a multiply-add, the taps in registers) took 1.1-1.2
// times the checked strips' time; the sums of every input column of the
// windows with the even ones kept (twice the multiply-adds, every tap a load
// at a fixed offset, no split) 1.03-1.15.

// The reads of a plane's row past its column -pl: up to 2 L V + 2 floats at
// V vectors a row (V <= 4, kMaxInLaneCols outputs).
template <typename Ops>
constexpr int64_t kDepthwiseZeroRowFloats = 8 * Ops::kLanes + 2 + Ops::kLanes;

// The tap vectors x[kx] of the vector of outputs whose first window starts at
// column `from` of input row `row` (kFirst: the plane's first, its lanes
// outside the left pad's columns kept by `left`).
template <typename Ops, int32_t PL, bool kFirst>
inline __attribute__((always_inline)) void depthwiseZeroRowTaps(const float* row, int64_t from,
                                                                typename Ops::Mask left,
                                                                typename Ops::Vec (&x)[3]) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    Vec a = Ops::load(row + from);
    if constexpr (PL > 0 && kFirst) a = Ops::keepLanes(a, left);
    const Vec b = Ops::load(row + from + L);
    const Vec c = Ops::load(row + from + 2);
    const Vec d = Ops::load(row + from + L + 2);
    x[0] = Ops::evens(a, b);
    x[1] = Ops::odds(a, b);
    x[2] = Ops::evens(c, d);
}

// Output columns [x0, x0 + S L) of every row of a plane (the columns past
// wout not stored), a row at a time from the top; `zeros` a row of zeros at its
// column 0 (readable from column -2 on). kFirst: x0 = 0. kAdd: the target's
// addend is set.
template <typename Ops, DepthwiseInline kAct, int32_t S, int32_t PL, bool kFirst, bool kAdd>
inline void depthwiseZeroRowStrip(const DepthwiseJob& j, const DepthwiseStridedTarget<Ops>& t,
                                  int64_t x0, const float* zeros, typename Ops::Mask left,
                                  typename Ops::Vec lo, typename Ops::Vec hi) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    // Unrolled: a loop of copies would be a call of memcpy into the stack.
    Vec w[9];
#pragma GCC unroll 9
    for (int32_t k = 0; k < 9; ++k) w[k] = t.w[k];
    const Vec bias = t.bias != nullptr ? *t.bias : Ops::zero();
    const int64_t hin = j.hin, inRow = j.inRow, outRow = j.outRow, addRow = j.addRow;
    const int64_t hout = j.hout, y0 = -static_cast<int64_t>(j.pt);
    const float* plane = t.plane;
    float* out = t.out[0] + x0;
    const float* add = kAdd ? t.add[0] + x0 : nullptr;
    const int64_t from = 2 * x0 - PL;
    const int64_t rest = j.wout - x0 - (S - 1) * L;  // the last vector's outputs
    const int32_t tail = rest < L ? static_cast<int32_t>(rest) : L;
    auto rowAt = [&](int64_t y) { return y >= 0 && y < hin ? plane + y * inRow : zeros; };
    // The tap vectors of vector s of input row `row`.
    auto taps = [&](const float* row, auto s, Vec(&x)[3]) {
        constexpr int32_t kS = decltype(s)::value;
        depthwiseZeroRowTaps<Ops, PL, kFirst && kS == 0>(row, from + 2 * kS * L, left, x);
    };
    using First = std::integral_constant<int32_t, 0>;
    using Second = std::integral_constant<int32_t, S - 1>;
    Vec top[S][3];
    taps(rowAt(y0), First{}, top[0]);
    if constexpr (S == 2) taps(rowAt(y0), Second{}, top[S - 1]);
    for (int64_t oy = 0; oy < hout; ++oy) {
        const float* row1 = rowAt(y0 + 2 * oy + 1);
        const float* row2 = rowAt(y0 + 2 * oy + 2);
        Vec value[S];
        auto vector = [&](auto s) {
            constexpr int32_t kS = decltype(s)::value;
            Vec sum[3] = {bias, Ops::zero(), Ops::zero()};
            Vec x[3];
#pragma GCC unroll 3
            for (int32_t kx = 0; kx < 3; ++kx) sum[0] = Ops::madd(top[kS][kx], w[kx], sum[0]);
            taps(row1, s, x);
#pragma GCC unroll 3
            for (int32_t kx = 0; kx < 3; ++kx) sum[1] = Ops::madd(x[kx], w[3 + kx], sum[1]);
            taps(row2, s, top[kS]);
#pragma GCC unroll 3
            for (int32_t kx = 0; kx < 3; ++kx) sum[2] = Ops::madd(top[kS][kx], w[6 + kx], sum[2]);
            value[kS] = Ops::restore(Ops::add(Ops::add(sum[0], sum[1]), sum[2]));
            value[kS] = depthwiseFlatFinish<Ops, kAct>(value[kS], nullptr, lo, hi);
        };
        vector(First{});
        if constexpr (S == 2) vector(Second{});
        float* to = out + oy * outRow;
        if constexpr (S == 2) {
            if constexpr (kAdd) value[0] = Ops::add(value[0], Ops::load(add + oy * addRow));
            Ops::store(to, value[0]);
        }
        Vec& last = value[S - 1];
        if constexpr (kAdd)
            last = Ops::add(last, Ops::loadTail(add + oy * addRow + (S - 1) * L, tail));
        if (tail == L) {
            Ops::store(to + (S - 1) * L, last);
        } else {
            Ops::storeTail(to + (S - 1) * L, last, tail);
        }
    }
}

// A plane of the zero-row form: strips of two vectors, then one.
template <typename Ops, DepthwiseInline kAct>
inline void depthwiseZeroRows(const DepthwiseJob& j, const DepthwiseStridedTarget<Ops>& t,
                              const float* zeros, typename Ops::Mask left, typename Ops::Vec lo,
                              typename Ops::Vec hi) {
    constexpr int32_t L = Ops::kLanes;
    auto run = [&](auto pl, auto add) {
        constexpr int32_t PL = decltype(pl)::value;
        constexpr bool kAdd = decltype(add)::value;
        // The first strip holds more than one vector (wout > L, as planned).
        depthwiseZeroRowStrip<Ops, kAct, 2, PL, true, kAdd>(j, t, 0, zeros, left, lo, hi);
        int64_t x = 2 * L;
        for (; x + L < j.wout; x += 2 * L) {
            depthwiseZeroRowStrip<Ops, kAct, 2, PL, false, kAdd>(j, t, x, zeros, left, lo, hi);
        }
        if (x < j.wout) {
            depthwiseZeroRowStrip<Ops, kAct, 1, PL, false, kAdd>(j, t, x, zeros, left, lo, hi);
        }
    };
    auto byAdd = [&](auto pl) {
        if (t.add[0] != nullptr) return run(pl, std::true_type{});
        run(pl, std::false_type{});
    };
    if (j.pl == 0) return byAdd(std::integral_constant<int32_t, 0>{});
    if (j.pl == 1) return byAdd(std::integral_constant<int32_t, 1>{});
    byAdd(std::integral_constant<int32_t, 2>{});
}

template <typename Ops, DepthwiseInline kAct>
void depthwiseStridedPlanes(const DepthwiseJob& j, int32_t begin, int32_t end, float lowValue,
                            float highValue) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    constexpr DepthwiseRowRead kMasked = DepthwiseRowRead::Masked;
    const Vec lo = Ops::set1(lowValue), hi = Ops::set1(highValue);
    // Without an inline form the activation runs over the plane's output after
    // it, the addend after that.
    const bool after = kAct == DepthwiseInline::None && j.normal != nullptr;
    auto afterPass = [&j](int64_t n, int64_t c, float* out) {
        depthwisePlaneAfter<Ops>(j, n, c, out);
    };
    if constexpr (L == 16) {
        if (j.strided.quads) {
            const bool addInline = j.addend != nullptr && !after;
            DepthwiseQuadRows<Ops> r;
            const int64_t from = -static_cast<int64_t>(j.pl);
            // The loaded lanes of a half that lie inside the row.
            const int64_t first = from < 0 ? -from : 0;
            const int64_t past = j.win - from < L / 2 ? j.win - from : L / 2;
            const int32_t a0 = first < past ? static_cast<int32_t>(first) : 0;
            const int32_t a1 = first < past ? static_cast<int32_t>(past) : 0;
            r.lower = Ops::rangeMask(a0, a1);
            r.upper = Ops::rangeMask(a0 + L / 2, a1 + L / 2);
            for (int32_t q = 0; q < 4; ++q) {
                r.stores[q] = Ops::rangeMask(q * L / 4, q * L / 4 + static_cast<int32_t>(j.wout));
            }
            r.from = from;
            r.inRow = j.inRow;
            r.outRow = j.outRow;
            r.addRow = j.addRow;
            int64_t n = begin / j.channels, c = begin % j.channels;  // plane p0's
            for (int32_t p0 = begin; p0 < end; p0 += 4) {
                const int32_t count = end - p0 < 4 ? end - p0 : 4;
                const float* slots[4];
                float biasOf[4];
                int64_t ns[4], cs[4];
                for (int32_t q = 0; q < 4; ++q) {
                    // Planes past count repeat the last one.
                    if (q > 0 && q < count && ++c == j.channels) {
                        c = 0;
                        ++n;
                    }
                    ns[q] = n;
                    cs[q] = c;
                    r.in[q] = j.input + n * j.inBatch + c * j.inChannel;
                    r.out[q] = j.output + n * j.outBatch + c * j.outChannel;
                    r.add[q] = addInline ? j.addend + n * j.addBatch + c * j.addChannel : nullptr;
                    slots[q] = j.weights + c * j.slot;
                    biasOf[q] = j.bias != nullptr ? j.bias[c] : 0.0f;
                }
                // Each plane's taps broadcast over its quarter: blocks of four
                // taps (the slots hold a multiple of four floats), spread by lane.
                const Vec block0 = Ops::quarterBlocks(slots, 0);
                const Vec block1 = Ops::quarterBlocks(slots, 4);
                const Vec block2 = Ops::quarterBlocks(slots, 8);
                r.w[0] = Ops::template quarterSpread<0>(block0);
                r.w[1] = Ops::template quarterSpread<1>(block0);
                r.w[2] = Ops::template quarterSpread<2>(block0);
                r.w[3] = Ops::template quarterSpread<3>(block0);
                r.w[4] = Ops::template quarterSpread<0>(block1);
                r.w[5] = Ops::template quarterSpread<1>(block1);
                r.w[6] = Ops::template quarterSpread<2>(block1);
                r.w[7] = Ops::template quarterSpread<3>(block1);
                r.w[8] = Ops::template quarterSpread<0>(block2);
                r.bias = Ops::quarters(biasOf[0], biasOf[1], biasOf[2], biasOf[3]);
                if (addInline) {
                    depthwiseStridedQuad<Ops, kAct, true>(j, r, count, lo, hi);
                } else {
                    depthwiseStridedQuad<Ops, kAct, false>(j, r, count, lo, hi);
                }
                if (after) {
                    for (int32_t q = 0; q < count; ++q) afterPass(ns[q], cs[q], r.out[q]);
                }
                if (++c == j.channels) {
                    c = 0;
                    ++n;
                }
            }
            return;
        }
    }
    const bool packed = j.strided.packed;
    // The zero-row strips' row of zeros (column 0 at zeroRow + 2) and the lanes
    // of their first load inside the row.
    alignas(32) float zeroRow[Ops::kStride2InLane ? kDepthwiseZeroRowFloats<Ops> : 1];
    const bool zeroRows = Ops::kStride2InLane && j.strided.zeroRows;
    const typename Ops::Mask left = Ops::rangeMask(j.pl < L ? j.pl : 0, L);
    if (zeroRows) {
        for (float& z : zeroRow) z = 0.0f;
    }
    int64_t n = begin / j.channels, c = begin % j.channels;
    for (int32_t p = begin; p < end; ++p, ++c) {
        if (c == j.channels) {
            c = 0;
            ++n;
        }
        // The second plane of a packed pair: the next one of the job, if any.
        const bool two = packed && p + 1 < end;
        const DepthwisePlane next = two ? depthwiseNextPlane(j, n, c) : DepthwisePlane{n, c};
        const int64_t n1 = next.n, c1 = next.c;
        const DepthwisePlaneAt at = depthwisePlaneAt(j, n, c, !after);
        const DepthwisePlaneAt at1 = depthwisePlaneAt(j, n1, c1, !after);
        DepthwiseStridedTarget<Ops> t;
        t.plane = at.input;
        t.pair = at1.input;
        t.out[0] = at.output;
        t.out[1] = two ? at1.output : nullptr;
        t.add[0] = at.addend;
        t.add[1] = two ? at1.addend : nullptr;
        const float* taps = j.weights + c * j.slot;
        const float* taps1 = j.weights + c1 * j.slot;
        // Both planes' values in their halves where packed (cores that split the
        // columns in-lane have no packed rows).
        const auto value = [&](float a, float b) {
            if constexpr (Ops::kStride2InLane) {
                return Ops::set1(a);
            } else {
                return packed ? Ops::halves(a, b) : Ops::set1(a);
            }
        };
        Vec w[9];
        for (int32_t k = 0; k < 9; ++k) w[k] = value(taps[k], taps1[k]);
        const float b0 = j.bias != nullptr ? j.bias[c] : 0.0f;
        const float b1 = j.bias != nullptr ? j.bias[c1] : 0.0f;
        const Vec biasValue = value(b0, b1);
        t.w = w;
        t.bias = j.bias != nullptr ? &biasValue : nullptr;
        if constexpr (Ops::kStride2InLane) {
            // Whole-vector reads where every read of the plane lies inside the
            // input tensor: all planes but, at most, its first and last.
            const int64_t last = (j.wout - 1) / L * L;
            const int64_t reach = (j.hin - 1) * j.inRow + 2 * last - j.pl + 2 * L + 2;
            const bool inside = at.start - j.pl >= 0 && at.start + reach <= j.strided.extent;
            if (inside && zeroRows) {
                depthwiseZeroRows<Ops, kAct>(j, t, zeroRow + 2, left, lo, hi);
            } else if (inside) {
                depthwiseInLaneStrips<Ops, kAct, DepthwiseRowRead::Cleared>(j, t, true, lo, hi);
            } else {
                depthwiseInLaneStrips<Ops, kAct, kMasked>(j, t, false, lo, hi);
            }
        } else if (packed) {
            depthwiseStridedStrip<Ops, kAct, 1, true, kMasked>(j, t, 0, lo, hi);
        } else {
            int64_t x = 0;
            for (; x + L < j.wout; x += 2 * L) {
                depthwiseStridedStrip<Ops, kAct, 2, false, kMasked>(j, t, x, lo, hi);
            }
            if (x < j.wout) depthwiseStridedStrip<Ops, kAct, 1, false, kMasked>(j, t, x, lo, hi);
        }
        if (after) {
            afterPass(n, c, t.out[0]);
            if (two) afterPass(n1, c1, t.out[1]);
        }
        if (two) {
            ++p;
            n = n1;
            c = c1;
        }
    }
}

template <typename Ops>
void depthwiseStrided3x3(const DepthwiseJob& j, int32_t begin, int32_t end) {
    depthwiseByInlineForm(j, [&](auto act, float a, float b) {
        depthwiseStridedPlanes<Ops, decltype(act)::value>(j, begin, end, a, b);
    });
}

// Register row form of a 3x3 kernel, dilation 1, strides 1 or 2 (DepthwiseRows;
// cores that set kRows3x3), without a per-position activation: each plane is
// walked R = 2 output rows at a time (sharing their input rows: four at row
// stride 1, five at stride 2) and, within them, V vectors of output columns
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

template <typename Ops>
inline bool depthwiseRowsApply(const DepthwiseJob& j) {
    constexpr int32_t L = Ops::kLanes;
    return j.rows.vectors > 0 && !j.rows.narrow && j.rows.lanes == L &&
           j.rows.vectors == (j.wout + L - 1) / L && j.pl <= DepthwiseRows::kZeroLead &&
           j.positional == nullptr && j.kh == 3 && j.kw == 3 && j.dh == 1 && j.dw == 1 &&
           (j.sh == 1 || j.sh == 2) && (j.sw == 1 || j.sw == 2) && j.hout > 0 && j.wout > 0 &&
           j.rows.left <= j.rows.right && j.rows.right <= j.rows.vectors &&
           j.rows.left + j.rows.vectors - j.rows.right <= kDepthwiseRowEdges;
}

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

// V output vectors from column x (first input column from) of the step's R
// rows. Edge reads (V = 1): the lanes outside the row zeroed as kRead says.
// A vector of `lanes` < L lanes (V = 1) is stored in part.
template <typename Ops, DepthwiseInline kAct, int32_t R, int32_t SH, int32_t SW, int32_t V,
          DepthwiseRowRead kRead, bool kLeft = false>
inline void depthwiseRowVectors(const DepthwiseRowStep<Ops, R, SH>& s, int64_t x, int64_t from,
                                const typename Ops::Mask* masks, int32_t lanes) {
    using Vec = typename Ops::Vec;
    using Columns = DepthwiseColumns<Ops, SW, 1>;
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t P = R * V >= 4 ? 1 : 2;  // partial sums per output vector
    Vec acc[R][V][P];
#pragma GCC unroll 4
    for (int32_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int32_t v = 0; v < V; ++v) {
            acc[r][v][0] = s.bias;
            if constexpr (P > 1) acc[r][v][P - 1] = Ops::zero();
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
                Vec& a = acc[r][v][P > 1 && ky == 1 ? P - 1 : 0];
                a = depthwiseKernelRow<Ops>(x0, x1, x2, s.w + 3 * ky, a);
            }
        }
    }
#pragma GCC unroll 4
    for (int32_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int32_t v = 0; v < V; ++v) {
            Vec value = P > 1 ? Ops::add(acc[r][v][0], acc[r][v][P - 1]) : acc[r][v][0];
            if constexpr (SW != 1) value = Ops::restore(value);
            value = depthwiseFlatFinish<Ops, kAct>(value, nullptr, s.lo, s.hi);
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
// ones. On MobileNet's 112x112 stride-2 layers (AVX2 on Zen 2,
// one thread, medians of interleaved runs on a busy machine) that takes
// 0.9-0.99 of the time of the plan's span warm, 0.95-1.0 from memory.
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
// the taps in registers. MobileNet's 112x112 stride-2 layers (AVX2 on Zen 3,
// one thread, bench/conv_bench, medians of 4 interleaved rounds, load 1):
// 112x112x32 and 112x112x96 1.10 and 1.18 of the speed, 56x56x128 and
// 56x56x144 (rows of four vectors) 0.99 and 0.98.
template <int32_t SW>
constexpr int32_t kDepthwiseInnerVectors = SW == 2 ? 1 : 2;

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
        depthwiseRowVectors<Ops, kAct, R, SH, SW, 1, kEdge>(s, x, x * SW - pl, masks[k],
                                                            lanesOf(x));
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
        depthwiseRowVectors<Ops, kAct, R, SH, SW, 1, kEdge>(s, x, x * SW - pl, masks[k - skip],
                                                            lanesOf(x));
    }
}

// The input rows read ahead of each step (rows of at least
// kDepthwiseRowAheadCols floats; the hardware prefetcher does not follow
// strided rows across the plane): the rows kDepthwiseRowAhead past its own.
// Without the look-ahead, MobileNet's 112x112 layers (AVX2 on Zen 3, one
// thread, medians of interleaved runs on a busy machine, bench/conv_bench)
// ran at 1.12-1.2 of the speed warm at stride 2 (20.4 against 17.1-18.3
// GFLOP/s) and 1.03-1.05 with the input written before the layer
// (best-model), but at 0.82-0.86 from memory (best-cold); at stride 1 1.09
// warm and 0.99-1.01 otherwise. Every other line read ahead (128-byte steps)
// ran at 0.94-1.08 of the speed warm and 0.74-0.93 from memory.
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

// One plane's output rows, R at a time, then a last one.
template <typename Ops, DepthwiseInline kAct, int32_t R, int32_t SH, int32_t SW,
          DepthwiseRowRead kEdge>
inline void depthwiseRowPlane(const DepthwiseJob& j, DepthwiseRowStep<Ops, R, SH>& s,
                              DepthwiseRowStep<Ops, 1, SH>& t, const float* plane, float* outPlane,
                              const float* addPlane, const float* zeros,
                              const DepthwiseRowSpan& span, const typename Ops::Mask (*masks)[4]) {
    const int64_t hin = j.hin, win = j.win;
    auto inputRow = [&](int64_t iy) { return iy < 0 || iy >= hin ? zeros : plane + iy * j.inRow; };
    const bool ahead = win >= kDepthwiseRowAheadCols;
    int64_t oy = 0;
    for (; oy + R <= j.hout; oy += R) {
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
    for (; oy < j.hout; ++oy) {
        const int64_t iy0 = oy * SH - j.pt;
        for (int32_t i = 0; i < 3; ++i) t.in[i] = inputRow(iy0 + i);
        t.out[0] = outPlane + oy * j.outRow;
        t.add[0] = addPlane != nullptr ? addPlane + oy * j.addRow : nullptr;
        depthwiseRowStepRun<Ops, kAct, 1, SH, SW, kEdge>(t, j, span, masks);
    }
}

// One plane's output rows at strides 1 x 1 from copies of its input rows
// (DepthwiseRows::copies): each input row is copied once into the next of
// the ring's rows, whose columns outside the row stay zero, so that every
// vector reads whole vectors as they are, two at a time, and only a row's
// last vector of fewer than L outputs stores in part. Read in place, the
// edge vectors, each alone with its loads cleared or masked, took about twice
// an inner vector's time (sampled profiles, Zen 2).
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
    DepthwiseRowStep<Ops, 1, SH> t;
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
            depthwiseRowPlane<Ops, kAct, R, SH, SW, DepthwiseRowRead::Cleared>(
                j, s, t, plane, outPlane, addPlane, zeros, readable, masks);
        } else {
            depthwiseRowPlane<Ops, kAct, R, SH, SW, DepthwiseRowRead::Masked>(
                j, s, t, plane, outPlane, addPlane, zeros, planned, masks);
        }
        if (after) depthwisePlaneAfter<Ops>(j, n, c, outPlane);
    }
}

// The job's row of zeros (DepthwiseRows::zeroFloats of work), read from
// kZeroLead floats on at the columns of the input rows (whole vectors too, as
// for the rows inside).
template <typename Ops>
inline const float* depthwiseZeroRow(const DepthwiseJob& j, float* work) {
    for (int64_t x = 0; x < j.rows.zeroFloats; x += Ops::kLanes) Ops::store(work + x, Ops::zero());
    return work + DepthwiseRows::kZeroLead;
}

template <typename Ops>
void depthwiseRows3x3(const DepthwiseJob& j, int32_t begin, int32_t end, float* work) {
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
    depthwiseByInlineForm(j, [&](auto act, float a, float b) {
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
template <typename Ops>
inline bool depthwiseNarrowApply(const DepthwiseJob& j) {
    constexpr int32_t L = Ops::kLanes;
    return j.rows.narrow && j.rows.vectors > 0 && j.rows.lanes == L &&
           j.rows.vectors <= DepthwiseRows::kMaxNarrowVectors &&
           j.rows.vectors == (j.wout + L - 1) / L && j.pl == 1 && j.wout == j.win &&
           j.rows.zeroFloats >= DepthwiseRows::kZeroLead + (j.rows.vectors + 1) * L &&
           j.positional == nullptr && j.kh == 3 && j.kw == 3 && j.dh == 1 && j.dw == 1 &&
           j.sh == 1 && j.sw == 1 && j.hout > 0 && j.wout > 0;
}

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
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    // Rows of one vector start from the bias; wider ones add it at the end.
    constexpr bool kFromBias = V == 1;
    Vec acc[R][V];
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
#pragma GCC unroll 8
    for (int32_t r = 0; r < R; ++r) {
        float* dst = out + r * outRow;
        const float* from = add != nullptr ? add + r * addRow : nullptr;
#pragma GCC unroll 4
        for (int32_t v = 0; v < V; ++v) {
            Vec value = depthwiseFlatFinish<Ops, kAct>(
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
// (masked loads) a row at a time as in depthwiseNarrowPlanes. On 7x7 planes
// the steps' choice and their input rows per plane had taken about as long as
// the multiply-adds (sampled profile, Zen 3); this takes 0.47-0.5 of that
// time (bench/conv_bench 7x7x960 and 7x7x1024, AVX2 on Zen 3, one thread,
// medians of interleaved runs on a busy machine) and 0.62-0.67 on
// MobileNet-v2's 7x7x960 layers in the model (the clamp fused).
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
    depthwiseForEachPlane(
        j, begin, end, [&](int64_t n, int64_t c) __attribute__((always_inline)) {
            const DepthwisePlaneAt at = depthwisePlaneAt(j, n, c, !after);
            p.taps = j.weights + c * j.slot;
            p.bias = Ops::set1(j.bias != nullptr ? j.bias[c] : 0.0f);
            const float* in[H + 2];
            in[0] = in[H + 1] = zeros;
#pragma GCC unroll 8
            for (int32_t i = 0; i < H; ++i) in[i + 1] = at.input + i * inRow;
            if (at.start < 1 || at.start + reach > extent) {
                for (int32_t r = 0; r < H; ++r) {
                    depthwiseNarrowStep<Ops, kAct, 1, 1, true>(
                        p, in + r, tailFrom - r, at.output + r * outRow, outRow,
                        at.addend != nullptr ? at.addend + r * addRow : nullptr, addRow);
                }
            } else {
                depthwiseNarrowStep<Ops, kAct, 1, H, false, true, true>(p, in, tailFrom, at.output,
                                                                        outRow, at.addend, addRow);
            }
            if (after) depthwisePlaneAfter<Ops>(j, n, c, at.output);
        });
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
    depthwiseForEachPlane(
        j, begin, end, [&](int64_t n, int64_t c) __attribute__((always_inline)) {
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
                    // One row at a time: these planes are the tensor's first and last.
                    for (int32_t r = 0; r < rows; ++r) {
                        depthwiseNarrowStep<Ops, kAct, V, 1, true>(
                            p, in + r, tailFrom - r, out + r * outRow, outRow,
                            add != nullptr ? add + r * addRow : nullptr, addRow);
                    }
                } else if constexpr (V > 1) {
                    depthwiseNarrowRows<Ops, kAct, V, R, false, false>(p, rows, in, tailFrom, out,
                                                                       outRow, add, addRow);
                } else {
                    // Rows of one vector: the step's first and last input rows
                    // are left out where they lie outside the plane (0.93 of the
                    // time on 25x5 planes, Zen 3).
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
            if (after) depthwisePlaneAfter<Ops>(j, n, c, outPlane);
        });
}

template <typename Ops>
void depthwiseNarrow3x3(const DepthwiseJob& j, int32_t begin, int32_t end, float* work) {
    const float* zeros = depthwiseZeroRow<Ops>(j, work);
    depthwiseByInlineForm(j, [&](auto act, float a, float b) {
        constexpr DepthwiseInline kAct = decltype(act)::value;
        if (j.rows.vectors == 1) {
            depthwiseNarrowPlanes<Ops, kAct, 1>(j, begin, end, zeros, a, b);
        } else if (j.rows.vectors == 2) {
            depthwiseNarrowPlanes<Ops, kAct, 2>(j, begin, end, zeros, a, b);
        } else if (j.rows.vectors == 3) {
            depthwiseNarrowPlanes<Ops, kAct, 3>(j, begin, end, zeros, a, b);
        } else {
            depthwiseNarrowPlanes<Ops, kAct, 4>(j, begin, end, zeros, a, b);
        }
    });
}

// Narrow row form of a 3x3 kernel at strides 2 x 2, dilation 1, left pads of 0
// or 1 column (DepthwiseRows with narrow set at stride 2; cores that set
// kRows3x3 and kStride2InLane), without a per-position activation: on output
// rows of more than half a vector and at most one, a plane is walked from
// the top one output row at a time, one vector each, from the input rows in
// place, with the nine taps and the bias in registers for the whole plane
// and the masks made once per job. Cores that set kNarrow2Pairs take rows of
// half a vector two planes at a time (P = 2; a job's last plane may go
// alone): each load is a vector of one plane's row and is split together
// with the same load of the other plane's row, which leaves each plane's
// outputs in the lanes of its half of the core's lane order (evens and odds
// of the first plane's load then the second's); the taps and bias go in
// that order (pairTaps, evens of the two values), and restoring the order
// puts each plane's row in a half. An input row is two pairs of loads (at
// left pad 1 kernel column 0's pair and the pair that columns 1 and 2 share)
// split into its even and odd columns (evens, odds: the columns 2 x + kx - pl
// of the outputs x, in the core's lane order) and used at once by the one or
// two output rows whose windows hold it: the last input row of an output row
// starts the next one's sum, so every input row is loaded once. An output is
// two sums added at the end, its order restored once: kernel row 0 from the
// bias continued by row 1, and row 2 from zero (the last loaded row's chain
// stays three multiply-adds long). Rows outside the plane add
// nothing; the output rows whose input rows all lie inside skip the row
// checks. Loads that start left of the row have the lanes before it zeroed;
// where the last stored output's last tap lies past the row (kRight) every
// load has its lanes past the row zeroed; the other lanes outside the row
// feed only lanes that are not stored. Plain loads with those lanes cleared
// where every read of the plane lies inside the input tensor, masked loads
// otherwise (the tensor's first and last planes). Output rows as wide as
// their stride store whole vectors but for a plane's last row (the lanes past
// a row go to the next row's first columns, stored after them). Then the
// activation in registers where it has an inline form (then the addend too),
// else over the plane's output after it, then the addend.
// On 7x7 outputs (AVX2 on Zen 2, one thread, interleaved runs) steps of up
// to eight output rows computed kernel column by kernel column (the stride-1
// narrow form's shape) took 0.9 of the channel form's time (the compiler kept
// each loaded row for the next column and spilled), against 0.65-0.7 here;
// two output rows per loop step twice this time (the row sums were no longer
// inlined); one chain of nine multiply-adds per output 0.95-1.05 of it; a
// look-ahead of the next plane's input 1.1 (the planes stay in the caches);
// the last row stored whole into the next plane's first outputs 1.0-1.05.
// Two planes to a vector take 0.6 of the channel form's time on 4x4 outputs
// (MobileNet's 7x7x1024 at stride 2); the helpers below are always inlined
// (with the second form the compiler called the row sums, at 2.5 times the
// time). There (AVX2 on Zen 3, one thread, best of interleaved runs on a
// busy machine) each load half a vector from each plane (a load and an
// insert per half, the halves' splits in column order) and the taps put
// together per half (two broadcasts and an insert each) took 1.2 times as
// long as the loads of one plane's row split together with the other's and
// the taps of pairTaps (13.2-13.6 against 15.8 GFLOP/s); the two planes'
// loads alone gave 1.02-1.03 of it. Three sums per output (kernel rows 1 and
// 2 from zero, one more addition) took 1.02-1.05 times as long as two on
// the 14x14x512 and 14x14x576 layers. The pairs of one image's channels
// whose reads lie inside the tensor go in runs (depthwiseNarrow2Run: the
// pointers stepped, the tests made once), 4-row planes of 7 input rows
// with their rows unrolled: on the 7x7x1024 layer (AVX2 on Zen 3, one
// thread, bench/conv_bench, medians of 8 alternated rounds, load 2.5-3)
// 1.66 times the speed (18.6 against 31.7 GFLOP/s), the instructions per
// pair (callgrind) down from 333 to 153 (243 with the runs alone, their
// taps through the stack).
//
// The register row form's operations serve, with evens, odds and restore;
// kNarrow2Pairs adds pairTaps(a, b, w) (w[k]: evens(set1(a[k]), set1(b[k]))
// for the nine taps of the slots a and b, which hold 12 floats each),
// pairValues(a, b) (evens(set1(*a), set1(*b))),
// loadHalves(lo, hi) (lanes [0, L / 2) from lo, the others from hi) and
// storeHalves(lo, hi, v).
template <typename Ops>
inline bool depthwiseNarrow2Apply(const DepthwiseJob& j) {
    constexpr int32_t L = Ops::kLanes;
    return Ops::kStride2InLane && j.rows.narrow && j.rows.lanes == L && j.rows.vectors == 1 &&
           ((2 * j.wout > L && j.wout <= L) || (Ops::kNarrow2Pairs && 2 * j.wout == L)) &&
           (j.pl == 0 || j.pl == 1) && j.positional == nullptr && j.kh == 3 && j.kw == 3 &&
           j.dh == 1 && j.dw == 1 && j.sh == 2 && j.sw == 2 && j.hout > 0;
}

// Kernel column kx's loads at left pad PL start at input column offset
// (depthwiseNarrow2Load); its taps are their odd floats or their even ones.
template <int32_t PL>
struct DepthwiseNarrow2Columns {
    static constexpr int32_t first(int32_t kx) { return kx - PL; }  // column of output 0
    static constexpr bool odd(int32_t kx) { return (first(kx) + 2) % 2 != 0; }
    static constexpr int32_t offset(int32_t kx) { return odd(kx) ? first(kx) - 1 : first(kx); }
};

// The column of load h (0 or 1) of kernel column kx's pair: P = 1 reads
// input columns [offset, offset + 2 L) of the row as two vectors, P = 2
// columns [offset, offset + L) of each plane's row.
template <typename Ops, int32_t P>
constexpr int32_t depthwiseNarrow2Load(int32_t h) {
    return P == 1 ? h * Ops::kLanes : 0;
}

// What the rows of one plane (P = 2: of two planes, one a half of every
// vector) share: kernel column kx's loads h = 0 and 1 have lanes[kx][h]
// inside the row.
template <typename Ops>
struct DepthwiseNarrow2Plane {
    typename Ops::Mask lanes[3][2];
    typename Ops::Vec w[9];
    typename Ops::Vec bias, lo, hi;
    const float* input[2];  // the planes'
    int64_t hin, inRow;
    // The rows of every plane: output row 0's first input row y0; the output
    // rows [a, b) of [0, hout) whose input rows all lie inside.
    int64_t y0, a, b, hout;
};

// The tap vectors x[kx] of input row iy (inside the plane).
template <typename Ops, int32_t P, int32_t PL, bool kRight, bool kMasked>
inline __attribute__((always_inline)) void depthwiseNarrow2Taps(const DepthwiseNarrow2Plane<Ops>& p,
                                                                int64_t iy,
                                                                typename Ops::Vec (&x)[3]) {
    using Vec = typename Ops::Vec;
    using Columns = DepthwiseNarrow2Columns<PL>;
    // Load h's row: P = 2 the second plane's for h = 1.
    const float* rows[2] = {p.input[0] + iy * p.inRow, p.input[P - 1] + iy * p.inRow};
    // P = 2: both planes' loads of a kernel column have the same lanes inside,
    // and one mask serves both. With a mask per plane the taps left the
    // registers: MobileNet's 7x7x1024 (AVX2 on Zen 3, one thread,
    // bench/conv_bench, medians of 5 interleaved rounds, load 1) ran at 0.9
    // of the speed (18.4 against 20.6 GFLOP/s).
    auto lanes = [&](int32_t kx, int32_t h) -> const typename Ops::Mask& {
        return p.lanes[kx][P == 1 ? h : 0];
    };
    auto load = [&](int32_t at, int32_t kx, int32_t h) {
        const float* row = rows[P == 1 ? 0 : h];
        return kMasked ? Ops::loadMasked(row, at, lanes(kx, h)) : Ops::load(row + at);
    };
    Vec a = Ops::zero(), b = Ops::zero();
#pragma GCC unroll 3
    for (int32_t kx = 0; kx < 3; ++kx) {
        const int32_t offset = Columns::offset(kx);
        if (kx == 0 || offset != Columns::offset(kx - 1)) {
            a = load(offset + depthwiseNarrow2Load<Ops, P>(0), kx, 0);
            b = load(offset + depthwiseNarrow2Load<Ops, P>(1), kx, 1);
            if (!kMasked && (kRight || offset < 0)) a = Ops::keepLanes(a, lanes(kx, 0));
            if (!kMasked && (kRight || offset + depthwiseNarrow2Load<Ops, P>(1) < 0)) {
                b = Ops::keepLanes(b, lanes(kx, 1));
            }
        }
        x[kx] = Columns::odd(kx) ? Ops::odds(a, b) : Ops::evens(a, b);
    }
}

// acc plus kernel row ky's three taps of x.
template <typename Ops>
inline __attribute__((always_inline)) typename Ops::Vec depthwiseNarrow2Row(
    const DepthwiseNarrow2Plane<Ops>& p, int32_t ky, const typename Ops::Vec (&x)[3],
    typename Ops::Vec acc) {
#pragma GCC unroll 3
    for (int32_t kx = 0; kx < 3; ++kx) acc = Ops::madd(x[kx], p.w[3 * ky + kx], acc);
    return acc;
}

// The sum of the output row whose input rows are y1 - 1 (its kernel row 0's
// taps plus the bias in `top`, which kernel row 1 continues), y1 and y1 + 1,
// in column order; `top` receives the next output row's from y1 + 1.
// kChecked: rows outside [0, hin) add nothing, else both lie inside.
template <typename Ops, int32_t P, int32_t PL, bool kRight, bool kMasked, bool kChecked>
inline __attribute__((always_inline)) typename Ops::Vec depthwiseNarrow2Sum(
    const DepthwiseNarrow2Plane<Ops>& p, int64_t hin, int64_t y1, typename Ops::Vec& top) {
    using Vec = typename Ops::Vec;
    Vec x[3];
    Vec middle = top, bottom = Ops::zero(), next = p.bias;
    if (!kChecked || (y1 >= 0 && y1 < hin)) {
        depthwiseNarrow2Taps<Ops, P, PL, kRight, kMasked>(p, y1, x);
        middle = depthwiseNarrow2Row<Ops>(p, 1, x, middle);
    }
    if (!kChecked || (y1 + 1 >= 0 && y1 + 1 < hin)) {
        depthwiseNarrow2Taps<Ops, P, PL, kRight, kMasked>(p, y1 + 1, x);
        bottom = depthwiseNarrow2Row<Ops>(p, 2, x, bottom);
        next = depthwiseNarrow2Row<Ops>(p, 0, x, next);
    }
    const Vec sum = Ops::add(middle, bottom);
    top = next;
    // Two planes: the order restored puts the first plane's row in the lower
    // half, the second's in the upper.
    return Ops::restore(sum);
}

// Where a plane's output rows go: the rows before `tail` store whole vectors,
// the others `wout` floats; add null: no addend. P = 2: rows of half a
// vector, out[1] the second plane's (null: none, never where kBoth), add[1]
// its addend.
struct DepthwiseNarrow2Out {
    float* out[2];
    const float* add[2];
    int64_t outRow, addRow, tail;
    int32_t wout;
};

template <typename Ops, DepthwiseInline kAct, int32_t P, bool kAdd, bool kBoth>
inline __attribute__((always_inline)) void depthwiseNarrow2Store(
    const DepthwiseNarrow2Plane<Ops>& p, const DepthwiseNarrow2Out& o, int64_t oy,
    typename Ops::Vec sum) {
    typename Ops::Vec value = depthwiseFlatFinish<Ops, kAct>(sum, nullptr, p.lo, p.hi);
    const int64_t at = oy * o.outRow, from = oy * o.addRow;
    if constexpr (P == 2) {
        if (kBoth || o.out[1] != nullptr) {
            if (kAdd) value = Ops::add(value, Ops::loadHalves(o.add[0] + from, o.add[1] + from));
            Ops::storeHalves(o.out[0] + at, o.out[1] + at, value);
        } else {
            if (kAdd) value = Ops::add(value, Ops::loadHalves(o.add[0] + from, o.add[0] + from));
            Ops::storeTail(o.out[0] + at, value, Ops::kLanes / 2);
        }
    } else if (oy < o.tail) {
        if (kAdd) value = Ops::add(value, Ops::load(o.add[0] + from));
        Ops::store(o.out[0] + at, value);
    } else {
        if (kAdd) value = Ops::add(value, Ops::loadTail(o.add[0] + from, o.wout));
        Ops::storeTail(o.out[0] + at, value, o.wout);
    }
}

// Every output row of a plane, from the top; the rows whose input rows all
// lie inside skip the row checks. kBoth: P = 2 with both planes. H > 0: the
// plane's rows are known and unrolled, H output rows of 2 H - 1 input rows
// with a row of padding above (depthwiseNarrow2Rows).
template <typename Ops, DepthwiseInline kAct, int32_t P, int32_t PL, bool kRight, bool kMasked,
          bool kAdd, bool kBoth = false, int32_t H = 0>
inline void depthwiseNarrow2Plane(const DepthwiseNarrow2Plane<Ops>& p,
                                  const DepthwiseNarrow2Out& o) {
    using Vec = typename Ops::Vec;
    const int64_t y0 = H > 0 ? -1 : p.y0, hin = H > 0 ? 2 * H - 1 : p.hin;
    Vec top = p.bias;
    if (y0 >= 0 && y0 < hin) {
        Vec x[3];
        depthwiseNarrow2Taps<Ops, P, PL, kRight, kMasked>(p, y0, x);
        top = depthwiseNarrow2Row<Ops>(p, 0, x, top);
    }
    // Output row oy reads input rows 2 oy + 1 + y0 and the next; those of
    // [a, b) lie inside.
    auto row = [&](int64_t oy, auto checked) __attribute__((always_inline)) {
        const Vec sum = depthwiseNarrow2Sum<Ops, P, PL, kRight, kMasked, decltype(checked)::value>(
            p, hin, 2 * oy + 1 + y0, top);
        depthwiseNarrow2Store<Ops, kAct, P, kAdd, kBoth>(p, o, oy, sum);
    };
    if constexpr (H > 0) {
#pragma GCC unroll 8
        for (int32_t oy = 0; oy < H - 1; ++oy) row(oy, std::false_type{});
        row(H - 1, std::true_type{});
    } else {
        int64_t oy = 0;
        for (; oy < p.a; ++oy) row(oy, std::true_type{});
        for (; oy < p.b; ++oy) row(oy, std::false_type{});
        for (; oy < p.hout; ++oy) row(oy, std::true_type{});
    }
}

// The rows of depthwiseNarrow2Plane's H: 4 output rows of 7 input rows, as
// the 4 x 4 outputs of MobileNet's last stride-2 layer (7x7x1024).
constexpr int32_t depthwiseNarrow2Rows = 4;

// P = 2 over `pairs` pairs of image n's channels from c (c, c + 1, ...) whose
// reads all lie inside the input tensor: the pointers stepped from pair to
// pair, the tests made once for the run. Copies of `plane` and `out`, which
// stay in registers (the pairs' taps went through the stack otherwise).
template <typename Ops, DepthwiseInline kAct, int32_t PL, bool kRight, bool kAdd, int32_t H>
void depthwiseNarrow2Run(const DepthwiseJob& j, const DepthwiseNarrow2Plane<Ops>& plane,
                         const DepthwiseNarrow2Out& out, int64_t n, int64_t c, int64_t pairs,
                         bool after) {
    DepthwiseNarrow2Plane<Ops> p = plane;
    DepthwiseNarrow2Out o = out;
    const DepthwisePlaneAt at = depthwisePlaneAt(j, n, c, kAdd);
    const float* input = at.input;
    float* output = at.output;
    const float* addend = at.addend;
    const float* taps = j.weights + c * j.slot;
    const float* bias = j.bias != nullptr ? j.bias + c : nullptr;
    for (int64_t k = 0; k < pairs; ++k, c += 2) {
        Ops::pairTaps(taps, taps + j.slot, p.w);
        p.bias = bias != nullptr ? Ops::pairValues(bias, bias + 1) : Ops::zero();
        p.input[0] = input;
        p.input[1] = input + j.inChannel;
        o.out[0] = output;
        o.out[1] = output + j.outChannel;
        if (kAdd) {
            o.add[0] = addend;
            o.add[1] = addend + j.addChannel;
        }
        depthwiseNarrow2Plane<Ops, kAct, 2, PL, kRight, false, kAdd, true, H>(p, o);
        if (after) {
            depthwisePlaneAfter<Ops>(j, n, c, o.out[0]);
            depthwisePlaneAfter<Ops>(j, n, c + 1, o.out[1]);
        }
        input += 2 * j.inChannel;
        output += 2 * j.outChannel;
        if (kAdd) addend += 2 * j.addChannel;
        taps += 2 * j.slot;
        if (bias != nullptr) bias += 2;
    }
}

template <typename Ops, DepthwiseInline kAct, int32_t P, int32_t PL, bool kRight>
void depthwiseNarrow2Planes(const DepthwiseJob& j, int32_t begin, int32_t end, float lowValue,
                            float highValue) {
    using Columns = DepthwiseNarrow2Columns<PL>;
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t W = L / P;
    const bool after = kAct == DepthwiseInline::None && j.normal != nullptr;
    DepthwiseNarrow2Plane<Ops> p;
    for (int32_t kx = 0; kx < 3; ++kx) {
        for (int32_t h = 0; h < 2; ++h) {
            p.lanes[kx][h] =
                depthwiseInside<Ops>(j.win, Columns::offset(kx) + depthwiseNarrow2Load<Ops, P>(h));
        }
    }
    p.lo = Ops::set1(lowValue);
    p.hi = Ops::set1(highValue);
    p.hin = j.hin;
    p.inRow = j.inRow;
    // A plane's reads lie at offsets [lowest, reach) from it; the input
    // tensor's floats at [0, extent) from j.input.
    const int64_t lowest = Columns::offset(0);
    const int64_t reach = (j.hin - 1) * j.inRow + Columns::offset(2) + 2 * W;
    DepthwiseNarrow2Out o;
    o.wout = static_cast<int32_t>(j.wout);
    o.outRow = j.outRow;
    o.addRow = j.addRow;
    // Whole vectors up to the plane's last row where the rows are dense.
    const bool dense =
        j.outRow == j.wout && (j.addend == nullptr || j.addRow == j.wout) && L - o.wout <= o.wout;
    o.tail = o.wout == L ? j.hout : dense ? j.hout - 1 : 0;
    const int64_t extent = j.rows.extent;
    p.y0 = -j.pt;
    p.hout = j.hout;
    const int64_t last = p.hin - 3 - p.y0;  // 2 oy at most, for the rows inside
    p.a = p.y0 + 1 >= 0 ? 0 : -p.y0 / 2;
    p.a = p.a > p.hout ? p.hout : p.a;
    p.b = last >= 0 ? last / 2 + 1 : 0;
    p.b = p.b > p.hout ? p.hout : p.b < p.a ? p.a : p.b;
    // The rows of depthwiseNarrow2Plane's H > 0.
    const bool rows =
        j.hout == depthwiseNarrow2Rows && j.hin == 2 * depthwiseNarrow2Rows - 1 && j.pt == 1;
    // Each plane's taps and bias (P = 2: in the lanes of its row's columns,
    // the even floats of a vector of the first plane's then one of the
    // second's).
    auto value = [](float a, float b) {
        if constexpr (P == 1) {
            (void)b;
            return Ops::set1(a);
        } else {
            return Ops::evens(Ops::set1(a), Ops::set1(b));
        }
    };
    int64_t n = begin / j.channels, c = begin % j.channels;
    for (int32_t q = begin; q < end; ++q, ++c) {
        if (c == j.channels) {
            c = 0;
            ++n;
        }
        if constexpr (P == 2) {
            // The pairs of image n's channels from c up to the job's end
            // whose reads lie inside: all but the tensor's first and last
            // planes' (the input offsets of pair k, n inBatch + (c + 2 k)
            // inChannel, are linear in k: the pairs inside are those between
            // two inside).
            int64_t pairs = (j.channels - c) / 2;
            pairs = pairs < (end - q) / 2 ? pairs : (end - q) / 2;
            const int64_t start = n * j.inBatch + c * j.inChannel;
            auto pairInside = [&](int64_t k) {
                const int64_t at = start + 2 * k * j.inChannel, at1 = at + j.inChannel;
                return at + lowest >= 0 && at + reach <= extent && at1 + lowest >= 0 &&
                       at1 + reach <= extent;
            };
            if (pairs > 0 && pairInside(0)) {
                if (!pairInside(pairs - 1)) {
                    pairs = pairs > 2 && pairInside(pairs - 2) ? pairs - 1 : 1;
                }
                constexpr int32_t H = depthwiseNarrow2Rows;
                if (j.addend != nullptr && !after) {
                    depthwiseNarrow2Run<Ops, kAct, PL, kRight, true, 0>(j, p, o, n, c, pairs,
                                                                        after);
                } else if (rows) {
                    depthwiseNarrow2Run<Ops, kAct, PL, kRight, false, H>(j, p, o, n, c, pairs,
                                                                         after);
                } else {
                    depthwiseNarrow2Run<Ops, kAct, PL, kRight, false, 0>(j, p, o, n, c, pairs,
                                                                         after);
                }
                q += static_cast<int32_t>(2 * pairs - 1);
                c += 2 * pairs - 1;
                continue;
            }
        }
        // The second plane (P = 2): the next one of the job, if any.
        const bool two = P == 2 && q + 1 < end;
        const DepthwisePlane next = two ? depthwiseNextPlane(j, n, c) : DepthwisePlane{n, c};
        const int64_t n1 = next.n, c1 = next.c;
        const DepthwisePlaneAt at = depthwisePlaneAt(j, n, c, !after);
        const DepthwisePlaneAt at1 = depthwisePlaneAt(j, n1, c1, !after);
        const float* taps = j.weights + c * j.slot;
        const float* taps1 = j.weights + c1 * j.slot;
        if constexpr (P == 1) {
            for (int32_t k = 0; k < 9; ++k) p.w[k] = value(taps[k], taps1[k]);
        } else {
            Ops::pairTaps(taps, taps1, p.w);
        }
        p.bias = j.bias != nullptr ? value(j.bias[c], j.bias[c1]) : Ops::zero();
        p.input[0] = at.input;
        p.input[1] = at1.input;
        o.out[0] = at.output;
        o.out[1] = two ? at1.output : nullptr;
        o.add[0] = at.addend;
        o.add[1] = at1.addend;
        const bool masked = at.start + lowest < 0 || at.start + reach > extent ||
                            at1.start + lowest < 0 || at1.start + reach > extent;
        if (o.add[0] != nullptr) {
            if (masked) {
                depthwiseNarrow2Plane<Ops, kAct, P, PL, kRight, true, true>(p, o);
            } else {
                depthwiseNarrow2Plane<Ops, kAct, P, PL, kRight, false, true>(p, o);
            }
        } else if (masked) {
            depthwiseNarrow2Plane<Ops, kAct, P, PL, kRight, true, false>(p, o);
        } else {
            depthwiseNarrow2Plane<Ops, kAct, P, PL, kRight, false, false>(p, o);
        }
        if (after) depthwisePlaneAfter<Ops>(j, n, c, at.output);
        if (two) {
            if (after) depthwisePlaneAfter<Ops>(j, n1, c1, at1.output);
            ++q;
            n = n1;
            c = c1;
        }
    }
}

template <typename Ops, int32_t P>
void depthwiseNarrow2Pads(const DepthwiseJob& j, int32_t begin, int32_t end) {
    // The last stored output's last tap past the row.
    const bool right = 2 * (j.wout - 1) + 2 - j.pl >= j.win;
    depthwiseByInlineForm(j, [&](auto act, float a, float b) {
        constexpr DepthwiseInline kAct = decltype(act)::value;
        if (j.pl == 0) {
            if (right) {
                depthwiseNarrow2Planes<Ops, kAct, P, 0, true>(j, begin, end, a, b);
            } else {
                depthwiseNarrow2Planes<Ops, kAct, P, 0, false>(j, begin, end, a, b);
            }
        } else if (right) {
            depthwiseNarrow2Planes<Ops, kAct, P, 1, true>(j, begin, end, a, b);
        } else {
            depthwiseNarrow2Planes<Ops, kAct, P, 1, false>(j, begin, end, a, b);
        }
    });
}

template <typename Ops>
void depthwiseNarrow2x3x3(const DepthwiseJob& j, int32_t begin, int32_t end) {
    if constexpr (Ops::kNarrow2Pairs) {
        if (j.wout == Ops::kLanes / 2) return depthwiseNarrow2Pads<Ops, 2>(j, begin, end);
    }
    depthwiseNarrow2Pads<Ops, 1>(j, begin, end);
}

// Output columns staged per row pair before the epilogue runs over them at once.
constexpr int32_t kDepthwiseChunk = 512;

template <typename Ops>
void depthwiseRunJob(const DepthwiseJob& j, int32_t begin, int32_t end, float* work) {
    if constexpr (Ops::kFlat3x3) {
        if (depthwiseFlatApply<Ops>(j)) {
            depthwiseFlat3x3<Ops>(j, begin, end);
            return;
        }
    }
    if constexpr (Ops::kStride2Rows) {
        if (depthwiseStridedApply<Ops>(j)) {
            depthwiseStrided3x3<Ops>(j, begin, end);
            return;
        }
    }
    if constexpr (Ops::kRows3x3) {
        // The register row forms run on Ops::RowOps and the narrow row form
        // at stride 1 on Ops::NarrowOps: Ops itself, or the operations of
        // narrower vectors where those serve a form better (DepthwiseRows::lanes
        // tells which the object planned).
        using R = typename Ops::RowOps;
        using N = typename Ops::NarrowOps;
        if (work != nullptr && depthwiseNarrowApply<N>(j)) {
            depthwiseNarrow3x3<N>(j, begin, end, work);
            return;
        }
        if constexpr (!std::is_same_v<N, R>) {
            if (work != nullptr && depthwiseNarrowApply<R>(j)) {
                depthwiseNarrow3x3<R>(j, begin, end, work);
                return;
            }
        }
        if (depthwiseNarrow2Apply<R>(j)) {
            depthwiseNarrow2x3x3<R>(j, begin, end);
            return;
        }
        if (work != nullptr && depthwiseRowsApply<R>(j)) {
            depthwiseRows3x3<R>(j, begin, end, work);
            return;
        }
    }
    if constexpr (Ops::kChannelLanes) {
        if (work != nullptr && depthwiseLanesApply(j)) {
            depthwiseLanes3x3<Ops>(j, begin, end, work);
            return;
        }
    }
    if constexpr (Ops::kBands3x3) {
        if (work != nullptr && depthwiseBandsApply(j)) {
            depthwiseBands3x3<Ops>(j, begin, end, work);
            return;
        }
    }
    const int64_t rowSpan = static_cast<int64_t>(j.kh) * j.dh;
    const int64_t colSpan = static_cast<int64_t>(j.kw) * j.dw;
    // Rows read by a wide tile beyond row0 (conservative): stride 1 needs
    // kh x dh + 1 rows, other strides kh x dh + sh.
    const int64_t rowNeed = rowSpan + (j.sh == 1 && j.sw == 1 ? 1 : j.sh);
    const int64_t wideCols = 7 * static_cast<int64_t>(j.sw) + colSpan;
    alignas(64) float tile[16];
    // Two staged output rows of up to kDepthwiseChunk columns (and a tile's
    // overhang): without a per-position activation the tiles of a row pair are
    // gathered here and bias, activation, addend and stores run once per chunk.
    alignas(64) float staged[2][kDepthwiseChunk + 8];
    for (int32_t p = begin; p < end; ++p) {
        const int64_t n = p / j.channels;
        const int64_t c = p % j.channels;
        const float* plane = j.input + n * j.inBatch + c * j.inChannel;
        float* outPlane = j.output + n * j.outBatch + c * j.outChannel;
        const float* taps = j.weights + c * j.slot;
        const float bias = j.bias != nullptr ? j.bias[c] : 0.0f;
        const float* addPlane =
            j.addend != nullptr ? j.addend + n * j.addBatch + c * j.addChannel : nullptr;
        for (int64_t oy = 0; oy < j.hout; oy += 2) {
            const int32_t rows = smallerOf(j.hout - oy, 2);
            const int64_t row0 = oy * j.sh - j.pt;
            const bool rowsInside = row0 >= 0 && row0 + rowNeed <= j.hin;
            int64_t chunk0 = 0;  // first column staged
            // Bias, activation, addend and stores of the staged columns [chunk0, ox).
            auto flush = [&](int64_t ox) {
                const int32_t width = static_cast<int32_t>(ox - chunk0);
                for (int32_t t = 0; t < rows; ++t) {
                    float* row = staged[t];
                    if (j.bias != nullptr) {
                        for (int32_t q = 0; q < width; ++q) row[q] += bias;
                    }
                    if (j.normal != nullptr) j.normal->apply(row, width);
                    if (addPlane != nullptr) {
                        const float* add = addPlane + (oy + t) * j.addRow + chunk0;
                        for (int32_t q = 0; q < width; ++q) row[q] += add[q];
                    }
                    float* dst = outPlane + (oy + t) * j.outRow + chunk0;
                    for (int32_t q = 0; q < width; ++q) dst[q] = row[q];
                }
                chunk0 = ox;
            };
            for (int64_t ox = 0; ox < j.wout;) {
                const int64_t col0 = ox * j.sw - j.pl;
                int32_t tw;
                if (col0 >= 0 && col0 + wideCols <= j.win) {
                    Ops::wide(j, plane, row0, col0, taps, !rowsInside, tile);
                    tw = 8;
                } else {
                    Ops::narrow(j, plane, row0, col0, taps, tile);
                    tw = 4;
                }
                const int32_t width = smallerOf(j.wout - ox, tw);
                if (j.positional == nullptr) {
                    const int64_t at = ox - chunk0;
                    for (int32_t q = 0; q < tw; ++q) {
                        staged[0][at + q] = tile[q];
                        staged[1][at + q] = tile[tw + q];
                    }
                    ox += tw;
                    if (ox >= j.wout) {
                        flush(j.wout);
                    } else if (ox - chunk0 + 8 > kDepthwiseChunk) {
                        flush(ox);
                    }
                    continue;
                }
                const int32_t count = 2 * tw;
                if (j.bias != nullptr) {
                    for (int32_t i = 0; i < count; ++i) tile[i] += bias;
                }
                if (tw == 8) {
                    j.positional->applyTile2x8(tile, 1, static_cast<int32_t>(n),
                                               static_cast<int32_t>(c), static_cast<int32_t>(oy),
                                               static_cast<int32_t>(ox));
                } else {
                    j.positional->applyTile2x4(tile, 1, static_cast<int32_t>(n),
                                               static_cast<int32_t>(c), static_cast<int32_t>(oy),
                                               static_cast<int32_t>(ox));
                }
                for (int32_t t = 0; t < rows; ++t) {
                    float* row = tile + t * tw;
                    if (addPlane != nullptr) {
                        const float* add = addPlane + (oy + t) * j.addRow + ox;
                        for (int32_t q = 0; q < width; ++q) row[q] += add[q];
                    }
                    float* dst = outPlane + (oy + t) * j.outRow + ox;
                    for (int32_t q = 0; q < width; ++q) dst[q] = row[q];
                }
                ox += tw;
            }
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
