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
// vector operations listed at depthwiseBands3x3 below), which computes whole
// output rows from zero-padded copies of the input rows; kBands3x3 false leaves
// every plane to the tiles.
#pragma once

#include <cstdint>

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
// a per-position activation. Stride 1 reads the input rows in place (vectors at
// the left and right edges lane-masked); with column stride 2 each input row the
// band reads is first split once into its even and odd padded columns. Rows
// outside the input are skipped. Output rows
// are then computed two at a time, two vectors of columns at a time, every input
// row loaded once for both output rows (four accumulators; the taps of each
// output element in the tile order: kernel row, then column). Bias is added in
// registers; the activation runs once over the staged band, the addend and the
// stores row by row, the last vector of a row through a tail mask.
//
// Ops gives Vec, kLanes, zero(), set1(x), load(p), store(p, v), add(a, b),
// madd(x, w, acc) (acc + x w in the rounding of its wide tiles), loadTail(p, n)
// and storeTail(p, v, n) (exactly n floats, 1 <= n <= kLanes, other lanes zero),
// Mask, rangeMask(lo, hi) (lanes lo <= k < hi) with loadMasked(src, from, mask)
// (lane k = src[from + k] where the mask has it, else 0; reads nothing else, so
// src + from may lie outside the row) and deinterleave(a, b, even, odd) (the even
// and the odd lanes of a then b).
constexpr int32_t kDepthwiseMaxBandInputRows = 520;

// even[q] and odd[q] = padded columns 2q and 2q + 1 for q in [0, count) (written
// up to a whole vector further), padded column x being input column x - left.
// Windows of 2 kLanes columns are split in registers; those at the input's edges
// are loaded lane-masked (a copy through memory would stall the loads on the
// stores just made).
// The lanes k of a vector of input columns from + k that lie in [0, win).
template <typename Ops>
inline typename Ops::Mask depthwiseInside(int64_t win, int64_t from) {
    constexpr int32_t L = Ops::kLanes;
    if (from >= win || from + L <= 0) return Ops::rangeMask(0, 0);
    const int32_t lo = from < 0 ? static_cast<int32_t>(-from) : 0;
    const int32_t hi = win - from < L ? static_cast<int32_t>(win - from) : L;
    return Ops::rangeMask(lo, hi);
}

// Where the windows of a split row read: up to kDepthwiseSplitWindows windows
// keep their lane masks for every row of a plane (the rest are found per row).
constexpr int32_t kDepthwiseSplitWindows = 64;

template <typename Ops>
struct DepthwiseSplitWindows {
    int64_t count;  // windows with entries below
    bool inside[kDepthwiseSplitWindows];
    typename Ops::Mask masks[kDepthwiseSplitWindows][2];
};

template <typename Ops>
inline void depthwisePlanSplit(int64_t win, int64_t left, int64_t count,
                               DepthwiseSplitWindows<Ops>& windows) {
    constexpr int32_t L = Ops::kLanes;
    const int64_t all = (count + L - 1) / L;
    windows.count = all < kDepthwiseSplitWindows ? all : kDepthwiseSplitWindows;
    for (int64_t k = 0; k < windows.count; ++k) {
        const int64_t from = 2 * k * L - left;
        windows.inside[k] = from >= 0 && from + 2 * L <= win;
        windows.masks[k][0] = depthwiseInside<Ops>(win, from);
        windows.masks[k][1] = depthwiseInside<Ops>(win, from + L);
    }
}

template <typename Ops>
inline void depthwiseSplitRow(const float* src, int64_t win, int64_t left, int64_t count,
                              const DepthwiseSplitWindows<Ops>& windows, float* even, float* odd) {
    constexpr int32_t L = Ops::kLanes;
    int64_t k = 0;
    for (int64_t q = 0; q < count; q += L, ++k) {
        const int64_t from = 2 * q - left;  // input column of padded column 2q
        typename Ops::Vec a, b, e, o;
        if (k < windows.count) {
            if (windows.inside[k]) {
                a = Ops::load(src + from);
                b = Ops::load(src + from + L);
            } else {
                a = Ops::loadMasked(src, from, windows.masks[k][0]);
                b = Ops::loadMasked(src, from + L, windows.masks[k][1]);
            }
        } else if (from >= 0 && from + 2 * L <= win) {
            a = Ops::load(src + from);
            b = Ops::load(src + from + L);
        } else {
            a = Ops::loadMasked(src, from, depthwiseInside<Ops>(win, from));
            b = Ops::loadMasked(src, from + L, depthwiseInside<Ops>(win, from + L));
        }
        Ops::deinterleave(a, b, e, o);
        Ops::store(even + q, e);
        Ops::store(odd + q, o);
    }
}

// Where the vectors of a block read (stride 1): per vector, whether every tap
// reads inside the input columns, and if not the lanes that do, per kernel column.
template <typename Ops, int32_t V>
struct DepthwiseColumns {
    bool inside[V];
    typename Ops::Mask masks[V][3];
};

// Output rows r .. r + R - 1 of the band at columns [x, x + V lanes): rows[i] is
// band input row i (the first input row of output row r is rows[r x SH]), null
// for a row outside the input (its taps are skipped). Stride 1 reads the input
// rows themselves (input column = output column - left + kx; a vector reaching
// past either edge is loaded lane-masked), stride 2 the split rows (even columns,
// then the odd ones `half` floats further).
template <typename Ops, int32_t R, int32_t SH, int32_t SW, int32_t V>
inline void depthwiseBandBlock(const float* const* rows, int64_t half, int64_t from0,
                               const DepthwiseColumns<Ops, V>& where, const typename Ops::Vec* w,
                               const typename Ops::Vec* bias, float* out, int64_t stride) {
    using Vec = typename Ops::Vec;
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
            Vec in0, in1, in2;
            if constexpr (SW == 1) {
                const int64_t from = from0 + v * L;
                if (where.inside[v]) {
                    const float* s = rows[i] + from;
                    in0 = Ops::load(s);
                    in1 = Ops::load(s + 1);
                    in2 = Ops::load(s + 2);
                } else {
                    in0 = Ops::loadMasked(rows[i], from, where.masks[v][0]);
                    in1 = Ops::loadMasked(rows[i], from + 1, where.masks[v][1]);
                    in2 = Ops::loadMasked(rows[i], from + 2, where.masks[v][2]);
                }
            } else {
                const float* s = rows[i] + from0 + v * L;
                in0 = Ops::load(s);         // padded column 2 (x + q)
                in1 = Ops::load(s + half);  // 2 (x + q) + 1
                in2 = Ops::load(s + 1);     // 2 (x + q) + 2
            }
#pragma GCC unroll 4
            for (int32_t r = 0; r < R; ++r) {
                const int32_t ky = i - r * SH;
                if (ky < 0 || ky > 2) continue;
                acc[r][v] = Ops::madd(in0, w[3 * ky], acc[r][v]);
                acc[r][v] = Ops::madd(in1, w[3 * ky + 1], acc[r][v]);
                acc[r][v] = Ops::madd(in2, w[3 * ky + 2], acc[r][v]);
            }
        }
    }
#pragma GCC unroll 4
    for (int32_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int32_t v = 0; v < V; ++v) {
            const Vec value = bias != nullptr ? Ops::add(acc[r][v], *bias) : acc[r][v];
            Ops::store(out + r * stride + v * L, value);
        }
    }
}

// Output columns [x, x + V lanes) of the band's rows: pairs, then a last single
// row.
template <typename Ops, int32_t SH, int32_t SW, int32_t V>
inline void depthwiseBandColumns(const float* const* rows, int64_t half, int64_t left, int64_t win,
                                 int64_t count, int64_t x, const typename Ops::Vec* w,
                                 const typename Ops::Vec* bias, float* stage, int64_t stride) {
    constexpr int32_t L = Ops::kLanes;
    DepthwiseColumns<Ops, V> where;
    // Stride 1 reads from input column x - left, stride 2 from split column x.
    const int64_t from0 = SW == 1 ? x - left : x;
    for (int32_t v = 0; v < V; ++v) {
        const int64_t from = from0 + v * L;
        where.inside[v] = SW != 1 || (from >= 0 && from + L + 2 <= win);
        for (int32_t kx = 0; kx < 3; ++kx) {
            where.masks[v][kx] =
                where.inside[v] ? Ops::rangeMask(0, L) : depthwiseInside<Ops>(win, from + kx);
        }
    }
    int64_t r = 0;
    for (; r + 2 <= count; r += 2) {
        depthwiseBandBlock<Ops, 2, SH, SW, V>(rows + r * SH, half, from0, where, w, bias,
                                              stage + r * stride + x, stride);
    }
    if (r < count) {
        depthwiseBandBlock<Ops, 1, SH, SW, V>(rows + r * SH, half, from0, where, w, bias,
                                              stage + r * stride + x, stride);
    }
}

// The band's output rows, two vectors of columns at a time, then one.
template <typename Ops, int32_t SH, int32_t SW>
inline void depthwiseBandRows(const float* const* rows, int64_t half, int64_t left, int64_t win,
                              int64_t count, int64_t cols, const typename Ops::Vec* w,
                              const typename Ops::Vec* bias, float* stage) {
    constexpr int32_t L = Ops::kLanes;
    int64_t x = 0;
    for (; x + 2 * L <= cols; x += 2 * L) {
        depthwiseBandColumns<Ops, SH, SW, 2>(rows, half, left, win, count, x, w, bias, stage, cols);
    }
    if (x < cols) {
        depthwiseBandColumns<Ops, SH, SW, 1>(rows, half, left, win, count, x, w, bias, stage, cols);
    }
}

inline bool depthwiseBandsApply(const DepthwiseJob& j) {
    return j.bands.rows > 0 && j.positional == nullptr && j.kh == 3 && j.kw == 3 && j.dh == 1 &&
           j.dw == 1 && (j.sh == 1 || j.sh == 2) && (j.sw == 1 || j.sw == 2) && j.hout > 0 &&
           j.wout > 0 && (j.bands.rows - 1) * j.sh + 3 <= j.bands.inputRows &&
           j.bands.inputRows <= kDepthwiseMaxBandInputRows;
}

template <typename Ops>
void depthwiseBands3x3(const DepthwiseJob& j, int32_t begin, int32_t end, float* work) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    const DepthwiseBands& b = j.bands;
    float* band = work;
    float* stage = band + b.inputRows * b.rowFloats;
    // Output columns computed per row (a whole number of vectors).
    const int64_t cols = (j.wout + L - 1) / L * L;
    const int64_t half = b.halfFloats;
    const float* rows[kDepthwiseMaxBandInputRows];
    DepthwiseSplitWindows<Ops> windows;
    windows.count = 0;
    if (j.sw == 2) depthwisePlanSplit<Ops>(j.win, j.pl, cols + 1, windows);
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
        for (int64_t oy0 = 0; oy0 < j.hout; oy0 += b.rows) {
            const int64_t count = j.hout - oy0 < b.rows ? j.hout - oy0 : b.rows;
            const int64_t iy0 = oy0 * j.sh - j.pt;
            const int64_t inputs = (count - 1) * j.sh + 3;
            for (int64_t i = 0; i < inputs; ++i) {
                const int64_t iy = iy0 + i;
                if (iy < 0 || iy >= j.hin) {
                    rows[i] = nullptr;
                    continue;
                }
                const float* src = plane + iy * j.inRow;
                if (j.sw == 1) {
                    rows[i] = src;
                    continue;
                }
                float* dst = band + i * b.rowFloats;
                depthwiseSplitRow<Ops>(src, j.win, j.pl, cols + 1, windows, dst, dst + half);
                rows[i] = dst;
            }
            const int64_t pl = j.pl, win = j.win;
            if (j.sh == 1) {
                if (j.sw == 1) {
                    depthwiseBandRows<Ops, 1, 1>(rows, half, pl, win, count, cols, w, bias, stage);
                } else {
                    depthwiseBandRows<Ops, 1, 2>(rows, half, pl, win, count, cols, w, bias, stage);
                }
            } else if (j.sw == 1) {
                depthwiseBandRows<Ops, 2, 1>(rows, half, pl, win, count, cols, w, bias, stage);
            } else {
                depthwiseBandRows<Ops, 2, 2>(rows, half, pl, win, count, cols, w, bias, stage);
            }
            const int64_t stride = cols;  // stage rows, whole vectors
            // The activation over the whole stage, then addend and stores per row.
            if (j.normal != nullptr) j.normal->apply(stage, static_cast<int32_t>(count * stride));
            for (int64_t r = 0; r < count; ++r) {
                const float* from = stage + r * stride;
                float* dst = outPlane + (oy0 + r) * j.outRow;
                const float* add = addPlane != nullptr ? addPlane + (oy0 + r) * j.addRow : nullptr;
                int64_t x = 0;
                for (; x + L <= j.wout; x += L) {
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

// Output columns staged per row pair before the epilogue runs over them at once.
constexpr int32_t kDepthwiseChunk = 512;

template <typename Ops>
void depthwiseRunJob(const DepthwiseJob& j, int32_t begin, int32_t end, float* work) {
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
