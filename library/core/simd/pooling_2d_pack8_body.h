// The Pack8 block loops over a level's Ops, and the walk over a range of blocks.
// Ops provides
//   ValidEntry                 entry type of the column validity table
//   kWidth                     W, the block's output columns (the plan's blockWidth)
//   kPrefetchRowsFrom          the input size in bytes (the plan's inputBytes)
//                              from which the walk requests the input rows of
//                              the output row pack8RowsAhead() further on (0:
//                              always)
//   V                          W floats, lane i for block column i
//   kLanewise                  true: every block is computed lane by lane in scalar
//                              code (V is float, the loads and column shuffles
//                              below are not needed); false: a vector per block
//   set1(f), loadu(p)          all lanes f; W floats from p
//   loadValid(p, valid, fill)  W floats from p; lanes whose validity entry is 0
//                              are not read and take fill
//   store(out, v, lanes)       the first lanes (1 .. W) lanes of v to out
//   max(a, v)                  the level's maximum (a when neither is greater)
//   add, mul, sqrt, abs
//   addSquare(a, v)            a + v x v (fused at the levels that have it)
//   evenColumns(lo, hi), oddColumns(lo, hi)
//                              columns 0, 2, .. 2W - 2 and 1, 3, .. 2W - 1 of the 2W
//                              columns in lo (0 .. W - 1) and hi (W .. 2W - 1)
//   shiftedEvenColumns(even, last)
//                              columns 2, 4, .. 2W: even moved down one lane, last
//                              (column 2W) in lane W - 1
//   anyNaN(a, b)               whether a lane of a or of b is NaN
// Internal linkage: each translation unit, whatever its instruction-set flags, gets
// its own copy, and nothing here instantiates library templates.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "core/simd/pooling_2d_pack8_kernels.h"
#include "core/simd/pooling_common.h"

namespace nodra::core::simd {
namespace {

// One block: up to W output columns x0 .. x0 + validLanes - 1 of output row y.
struct Pack8Block {
    const float* plane = nullptr;     // input plane of the block's (n, c)
    float* out = nullptr;             // output element (y, x0)
    const float* factors = nullptr;   // average factor of (y, x0); kind 1 only
    int64_t rowStart = 0;             // first input row of the windows
    int64_t colStart = 0;             // first input column of lane 0's window
    int64_t validIndex = 0;           // validity entry of input column colStart
    int32_t validLanes = 0;
    bool rowsPartial = false;         // some window row lies outside the input
    bool colsPartial = false;         // the block's column span leaves the input
};

// The walk's callback for runs of whole interior blocks: none.
struct Pack8NoRuns {};

// Calls block(const Pack8Block&) for blocks begin .. end - 1 (of W columns) in order;
// kPrefetch: requests the input rows of the output row pack8RowsAhead() further on.
// With a run callback, the blocks of an output row whose windows lie wholly inside the
// input and that fill all W lanes go to run(const Pack8Block& first, count) instead,
// as runs of consecutive blocks (first: the run's first block; the others follow it
// at W output columns apart), so that their loop does without the walk's per-block
// bookkeeping.
template <int32_t W, bool kPrefetch, typename BlockFn, typename RunFn = Pack8NoRuns>
inline void walkPack8Blocks(const Pool2DPack8Plan& p, int32_t begin, int32_t end, BlockFn&& block,
                            RunFn&& run = Pack8NoRuns{}) {
    constexpr bool kRuns = !std::is_same_v<std::decay_t<RunFn>, Pack8NoRuns>;
    if (begin >= end || p.blocksPerRow <= 0 || p.blocksPerPlane <= 0 || p.blockWidth != W) {
        return;
    }
    const int64_t span = (W - 1) * p.strideW + p.kernelW;
    // The interior blocks of a row: [runFirst, runEnd), the first whose column span
    // starts inside the input up to the last whose span ends inside it and whose lanes
    // are all valid.
    int64_t runFirst = 0;
    int64_t runEnd = 0;
    if constexpr (kRuns) {
        runFirst = p.strideW > 0 ? (p.padLeft + W * p.strideW - 1) / (W * p.strideW) : 0;
        runEnd = p.strideW > 0 && p.inputWidth + p.padLeft >= span
                     ? (p.inputWidth + p.padLeft - span) / (W * p.strideW) + 1
                     : 0;
        if (runEnd > p.fullBlockEnd / W) runEnd = p.fullBlockEnd / W;
    }
    const int64_t rowsAhead = kPrefetch ? pack8RowsAhead(p.strideH * p.inputWidth) : 0;
    int64_t b = begin;
    int64_t plane = b / p.blocksPerPlane;
    const int64_t rest = b % p.blocksPerPlane;
    int64_t y = rest / p.blocksPerRow;
    int64_t xb = rest % p.blocksPerRow;
    int64_t aheadY = 0;
    const float* aheadPlane = nullptr;
    if constexpr (kPrefetch) {
        aheadY = (y + rowsAhead) % p.outputHeight;
        aheadPlane = p.input + (plane + (y + rowsAhead) / p.outputHeight) * p.inputPlaneSize;
    }
    while (b < end) {
        // The input rows of the output row rowsAhead further on (in this plane or
        // a later one), requested now: a window row is a few lines of a row far
        // from the last one read, and an input from memory otherwise costs a miss
        // per block. Prefetching never faults, past the input's end neither.
        if constexpr (kPrefetch) {
            const int64_t aheadRow = aheadY * p.strideH - p.padTop;
            for (int64_t r = aheadRow < 0 ? 0 : aheadRow; r < aheadRow + p.kernelH; ++r) {
                const float* line = aheadPlane + r * p.inputWidth;
                for (int64_t f = 0; f < p.inputWidth; f += 16) __builtin_prefetch(line + f, 0, 3);
            }
        }
        Pack8Block blk;
        blk.plane = p.input + plane * p.inputPlaneSize;
        float* outRow = p.output + plane * p.outputPlaneSize + y * p.outputWidth;
        blk.rowStart = y * p.strideH - p.padTop;
        blk.rowsPartial = blk.rowStart < 0 || blk.rowStart + p.kernelH > p.inputHeight;
        const float* factorRow =
            p.averageFactors != nullptr ? p.averageFactors + y * p.factorRowLength : nullptr;
        for (; xb < p.blocksPerRow && b < end; ++xb, ++b) {
            const int64_t x0 = W * xb;
            blk.out = outRow + x0;
            blk.factors = factorRow != nullptr ? factorRow + x0 : nullptr;
            blk.colStart = x0 * p.strideW - p.padLeft;
            blk.validIndex = x0 * p.strideW;
            blk.validLanes = x0 < p.fullBlockEnd ? W : static_cast<int32_t>(p.outputWidth - x0);
            blk.colsPartial = blk.colStart < 0 || blk.colStart + span > p.inputWidth;
            if constexpr (kRuns) {
                if (!blk.rowsPartial && xb >= runFirst && xb < runEnd) {
                    const int64_t count = std::min<int64_t>(runEnd - xb, end - b);
                    run(static_cast<const Pack8Block&>(blk), count);
                    xb += count - 1;
                    b += count - 1;
                    continue;
                }
            }
            block(static_cast<const Pack8Block&>(blk));
        }
        xb = 0;
        if (++y == p.outputHeight) {
            y = 0;
            ++plane;
        }
        if constexpr (kPrefetch) {
            if (++aheadY == p.outputHeight) {
                aheadY = 0;
                aheadPlane += p.inputPlaneSize;
            }
        }
    }
}

// Input rows of a unit-stride window that lie inside the input: [first, last).
inline void clipWindowRows(const Pool2DPack8Plan& p, int64_t rowStart, int64_t& first,
                           int64_t& last) {
    first = rowStart < 0 ? 0 : rowStart;
    last = rowStart + p.kernelH;
    if (last > p.inputHeight) last = p.inputHeight;
}

// Kind rules. acc: the running combination of unit-stride windows (and of the lanes
// of the lane-by-lane loops). firstRow and nextRow: the per-column combination of
// the rows of a stride-2 window (the S forms for the scalar column 2W). cols: the
// combination of two columns.
// kChecksNaN: the vector loops combine a window's values out of window order (rows
// first, then columns), which for the maximum gives the same value unless the
// window holds a NaN (the maximum keeps a NaN only until the next element is
// compared). A block whose vectors read a NaN is computed again lane by lane in
// window order (Pack8MaxInOrder).
template <typename Ops>
struct Pack8Max {
    using V = typename Ops::V;
    static constexpr bool kAverage = false;
    static constexpr bool kRoot = false;
    static constexpr bool kChecksNaN = !Ops::kLanewise;
    static constexpr float kNeutral = kPoolingMaxNeutral;
    static V acc(V a, V v) { return Ops::max(a, v); }
    static V firstRow(V v) { return v; }
    static V nextRow(V c, V v) { return Ops::max(c, v); }
    static float firstRowS(float v) { return v; }
    static float nextRowS(float c, float v) { return c > v ? c : v; }
    static V cols(V even, V odd) { return Ops::max(odd, even); }
};

template <typename Ops>
struct Pack8Average {
    using V = typename Ops::V;
    static constexpr bool kChecksNaN = false;
    static constexpr bool kAverage = true;
    static constexpr bool kRoot = false;
    static constexpr float kNeutral = 0.0f;
    static V acc(V a, V v) { return Ops::add(a, v); }
    static V firstRow(V v) { return v; }
    static V nextRow(V c, V v) { return Ops::add(c, v); }
    static float firstRowS(float v) { return v; }
    static float nextRowS(float c, float v) { return c + v; }
    static V cols(V even, V odd) { return Ops::add(even, odd); }
};

template <typename Ops>
struct Pack8AbsSum {
    using V = typename Ops::V;
    static constexpr bool kChecksNaN = false;
    static constexpr bool kAverage = false;
    static constexpr bool kRoot = false;
    static constexpr float kNeutral = 0.0f;
    static V acc(V a, V v) { return Ops::add(a, Ops::abs(v)); }
    static V firstRow(V v) { return Ops::abs(v); }
    static V nextRow(V c, V v) { return Ops::add(c, Ops::abs(v)); }
    static float firstRowS(float v) { return __builtin_fabsf(v); }
    static float nextRowS(float c, float v) { return c + __builtin_fabsf(v); }
    static V cols(V even, V odd) { return Ops::add(even, odd); }
};

template <typename Ops>
struct Pack8RootSumSquares {
    using V = typename Ops::V;
    static constexpr bool kChecksNaN = false;
    static constexpr bool kAverage = false;
    static constexpr bool kRoot = true;
    static constexpr float kNeutral = 0.0f;
    static V acc(V a, V v) { return Ops::addSquare(a, v); }
    static V firstRow(V v) { return Ops::mul(v, v); }
    static V nextRow(V c, V v) { return Ops::addSquare(c, v); }
    // Column 2W: separate products, added in row order.
    static float firstRowS(float v) { return v * v; }
    static float nextRowS(float c, float v) { return c + v * v; }
    static V cols(V even, V odd) { return Ops::add(even, odd); }
};

// The maximum as the pooling layer's own loops take it, one float at a time: the
// running value is replaced by every element it is not greater than.
struct Pack8MaxInOrder {
    static constexpr bool kAverage = false;
    static constexpr bool kRoot = false;
    static constexpr float kNeutral = kPoolingMaxNeutral;
    static float acc(float a, float v) { return a > v ? a : v; }
};

template <typename Ops, typename Kind>
inline void pack8FinishAndStore(const Pack8Block& b, typename Ops::V r, typename Ops::V factor) {
    if (Kind::kAverage) r = Ops::mul(r, factor);
    if (Kind::kRoot) r = Ops::sqrt(r);
    Ops::store(b.out, r, b.validLanes);
}

template <typename Ops, typename Kind>
inline typename Ops::V pack8TableFactor(const Pack8Block& b) {
    return Kind::kAverage ? Ops::loadu(b.factors) : Ops::set1(0.0f);
}

// Any window, lane by lane: each lane combines its own window row by row, left to
// right; on column borders an element is read only when its validity entry is set.
// Averages always use the factor table.
template <typename Ops, typename Kind>
void pack8Lanewise(const Pool2DPack8Plan& p, const Pack8Block& b,
                   const typename Ops::ValidEntry* valid) {
    int64_t first = 0;
    int64_t last = 0;
    clipWindowRows(p, b.rowStart, first, last);
    for (int32_t lane = 0; lane < b.validLanes; ++lane) {
        const int64_t laneStart = b.colStart + lane * p.strideW;
        const typename Ops::ValidEntry* laneValid = valid + b.validIndex + lane * p.strideW;
        float acc = Kind::kNeutral;
        for (int64_t r = first; r < last; ++r) {
            const float* row = b.plane + r * p.inputWidth;
            for (int64_t k = 0; k < p.kernelW; ++k) {
                if (b.colsPartial && laneValid[k] == 0) continue;
                acc = Kind::acc(acc, row[laneStart + k]);
            }
        }
        if constexpr (Kind::kAverage) acc = Ops::mul(acc, b.factors[lane]);
        if constexpr (Kind::kRoot) acc = Ops::sqrt(acc);
        b.out[lane] = acc;
    }
}

// The block computed again lane by lane in window order, out of the block loops'
// way (a NaN was read).
template <typename Ops>
__attribute__((noinline, cold)) void pack8MaxLaneByLane(const Pool2DPack8Plan& p,
                                                        const Pack8Block& b,
                                                        const typename Ops::ValidEntry* valid) {
    pack8Lanewise<Ops, Pack8MaxInOrder>(p, b, valid);
}

// Column stride 1 (any row stride), any window: running combination, row by row,
// column by column. Inlined into the walk, as the stride-2 windows are: a call per
// block costs more than a small window's loads and maxima.
// kKernelW > 0: the window's width as a constant (the plan's kernelW), so that its
// column loop unrolls; the values are combined in the same order.
template <typename Ops, typename Kind, int64_t kKernelW = 0>
inline __attribute__((always_inline)) void pack8UnitStride(const Pool2DPack8Plan& p,
                                                           const Pack8Block& b,
                                                           const typename Ops::ValidEntry* valid) {
    const int64_t kernelW = kKernelW > 0 ? kKernelW : p.kernelW;
    int64_t first = 0;
    int64_t last = 0;
    clipWindowRows(p, b.rowStart, first, last);
    typename Ops::V acc = Ops::set1(Kind::kNeutral);
    // The maximum also adds up what it reads: a NaN read makes that sum NaN (as do
    // infinities of both signs, which the lane loop takes just as well).
    typename Ops::V read = Ops::set1(0.0f);
    if (b.colsPartial) {
        for (int64_t r = first; r < last; ++r) {
            const int64_t rowOffset = r * p.inputWidth + b.colStart;
            for (int64_t k = 0; k < kernelW; ++k) {
                const typename Ops::V v = Ops::loadValid(poolingAt(b.plane, rowOffset + k),
                                                         valid + b.validIndex + k, Kind::kNeutral);
                acc = Kind::acc(acc, v);
                if constexpr (Kind::kChecksNaN) read = Ops::add(read, v);
            }
        }
    } else {
        for (int64_t r = first; r < last; ++r) {
            const float* row = b.plane + r * p.inputWidth + b.colStart;
            for (int64_t k = 0; k < kernelW; ++k) {
                const typename Ops::V v = Ops::loadu(row + k);
                acc = Kind::acc(acc, v);
                if constexpr (Kind::kChecksNaN) read = Ops::add(read, v);
            }
        }
    }
    if constexpr (Kind::kChecksNaN) {
        if (Ops::anyNaN(read, read)) {
            pack8MaxLaneByLane<Ops>(p, b, valid);
            return;
        }
    }
    pack8FinishAndStore<Ops, Kind>(b, acc, pack8TableFactor<Ops, Kind>(b));
}

// A run of count consecutive interior blocks of column stride 1 and a window kKernelW
// columns wide (every window row and column inside the input, all W lanes valid),
// from the run's first block on: each block as pack8UnitStride combines it (row by
// row, column by column, from the kind's neutral value), with one block's loads,
// combination, NaN test and store per step and nothing else. kKernelH > 0: the
// window's rows as a constant (the plan's kernelH), so that the row loop unrolls too.
template <typename Ops, typename Kind, int64_t kKernelW, int64_t kKernelH = 0>
inline __attribute__((always_inline)) void pack8UnitStrideRun(
    const Pool2DPack8Plan& p, const Pack8Block& first, int64_t count,
    const typename Ops::ValidEntry* valid) {
    constexpr int32_t W = Ops::kWidth;
    const float* in = first.plane + first.rowStart * p.inputWidth + first.colStart;
    float* out = first.out;
    const float* factors = first.factors;
    const int64_t kernelH = kKernelH > 0 ? kKernelH : p.kernelH;
    for (int64_t i = 0; i < count; ++i, in += W, out += W) {
        typename Ops::V acc = Ops::set1(Kind::kNeutral);
        typename Ops::V read = Ops::set1(0.0f);
        const float* row = in;
        for (int64_t r = 0; r < kernelH; ++r, row += p.inputWidth) {
            for (int64_t k = 0; k < kKernelW; ++k) {
                const typename Ops::V v = Ops::loadu(row + k);
                acc = Kind::acc(acc, v);
                if constexpr (Kind::kChecksNaN) read = Ops::add(read, v);
            }
        }
        if constexpr (Kind::kChecksNaN) {
            if (Ops::anyNaN(read, read)) {
                Pack8Block b = first;
                b.out = out;
                b.colStart = first.colStart + i * W;
                b.validIndex = first.validIndex + i * W;
                pack8MaxLaneByLane<Ops>(p, b, valid);
                continue;
            }
        }
        if constexpr (Kind::kAverage) {
            Ops::store(out, Ops::mul(acc, Ops::loadu(factors + i * W)), W);
        } else {
            if constexpr (Kind::kRoot) acc = Ops::sqrt(acc);
            Ops::store(out, acc, W);
        }
    }
}

// Columns 0 .. 2W - 1 of window row r of the block: lo, hi.
template <typename Ops, typename Kind>
inline void pack8LoadRow2W(const Pool2DPack8Plan& p, const Pack8Block& b,
                           const typename Ops::ValidEntry* valid, int64_t r, typename Ops::V& lo,
                           typename Ops::V& hi) {
    if (r < 0 || r >= p.inputHeight) {
        lo = Ops::set1(Kind::kNeutral);
        hi = lo;
    } else if (b.colsPartial) {
        const int64_t rowOffset = r * p.inputWidth + b.colStart;
        lo = Ops::loadValid(poolingAt(b.plane, rowOffset), valid + b.validIndex, Kind::kNeutral);
        hi = Ops::loadValid(poolingAt(b.plane, rowOffset + Ops::kWidth),
                            valid + b.validIndex + Ops::kWidth, Kind::kNeutral);
    } else {
        const float* row = b.plane + r * p.inputWidth + b.colStart;
        lo = Ops::loadu(row);
        hi = Ops::loadu(row + Ops::kWidth);
    }
}

// Column 2W of window row r of the block.
template <int32_t W, typename Kind, typename ValidEntry>
inline float pack8LoadColumn2W(const Pool2DPack8Plan& p, const Pack8Block& b,
                               const ValidEntry* valid, int64_t r) {
    if (r < 0 || r >= p.inputHeight) return Kind::kNeutral;
    if (b.colsPartial && valid[b.validIndex + 2 * W] == 0) return Kind::kNeutral;
    return b.plane[r * p.inputWidth + b.colStart + 2 * W];
}

// Window rows rowStart .. rowStart + kRows - 1 of the block: columns 0 .. 2W - 1 in
// lo and hi, column 2W in last (kRows = 3 only). A block wholly inside the input
// reads them without any border test.
template <typename Ops, typename Kind, int32_t kRows>
inline __attribute__((always_inline)) void pack8LoadWindowRows(
    const Pool2DPack8Plan& p, const Pack8Block& b, const typename Ops::ValidEntry* valid,
    typename Ops::V (&lo)[kRows], typename Ops::V (&hi)[kRows], float (&last)[kRows]) {
    if (!b.rowsPartial && !b.colsPartial) {
        const float* row = b.plane + b.rowStart * p.inputWidth + b.colStart;
        for (int32_t i = 0; i < kRows; ++i, row += p.inputWidth) {
            lo[i] = Ops::loadu(row);
            hi[i] = Ops::loadu(row + Ops::kWidth);
            if constexpr (kRows == 3) last[i] = row[2 * Ops::kWidth];
        }
        return;
    }
    for (int32_t i = 0; i < kRows; ++i) {
        pack8LoadRow2W<Ops, Kind>(p, b, valid, b.rowStart + i, lo[i], hi[i]);
        if constexpr (kRows == 3) {
            last[i] = pack8LoadColumn2W<Ops::kWidth, Kind>(p, b, valid, b.rowStart + i);
        }
    }
}

// 2 x 2 window, both strides 2. Inlined into the walk, as the 3 x 3 one: a call per
// block cost more than its loads and maxima.
template <typename Ops, typename Kind>
inline __attribute__((always_inline)) void pack8Window2(const Pool2DPack8Plan& p,
                                                        const Pack8Block& b,
                                                        const typename Ops::ValidEntry* valid) {
    using V = typename Ops::V;
    V los[2], his[2];
    float unused[2];
    pack8LoadWindowRows<Ops, Kind, 2>(p, b, valid, los, his, unused);
    const V lo0 = los[0], lo1 = los[1], hi0 = his[0], hi1 = his[1];
    if constexpr (Kind::kChecksNaN) {
        // A NaN read makes the sums NaN (as do infinities of both signs, which the
        // lane loop takes just as well): one compare per block.
        if (Ops::anyNaN(Ops::add(lo0, lo1), Ops::add(hi0, hi1))) {
            pack8MaxLaneByLane<Ops>(p, b, valid);
            return;
        }
    }
    const V lo = Kind::nextRow(Kind::firstRow(lo0), lo1);
    const V hi = Kind::nextRow(Kind::firstRow(hi0), hi1);
    const V r = Kind::cols(Ops::evenColumns(lo, hi), Ops::oddColumns(lo, hi));
    const bool interior = !b.colsPartial && !b.rowsPartial;
    pack8FinishAndStore<Ops, Kind>(b, r,
                                   interior ? Ops::set1(0.25f) : pack8TableFactor<Ops, Kind>(b));
}

// 3 x 3 window, both strides 2: lane i covers columns 2i .. 2i + 2 of 2W + 1.
template <typename Ops, typename Kind>
inline __attribute__((always_inline)) void pack8Window3(const Pool2DPack8Plan& p,
                                                        const Pack8Block& b,
                                                        const typename Ops::ValidEntry* valid) {
    using V = typename Ops::V;
    V los[3], his[3];
    float cs[3];
    pack8LoadWindowRows<Ops, Kind, 3>(p, b, valid, los, his, cs);
    const V lo0 = los[0], lo1 = los[1], lo2 = los[2], hi0 = his[0], hi1 = his[1], hi2 = his[2];
    const float c0 = cs[0], c1 = cs[1], c2 = cs[2];
    if constexpr (Kind::kChecksNaN) {
        // A NaN read makes the sums NaN (as do infinities of both signs, which the
        // lane loop takes just as well): one compare per block.
        const float c = c0 + c1 + c2;
        if (Ops::anyNaN(Ops::add(Ops::add(lo0, lo1), lo2), Ops::add(Ops::add(hi0, hi1), hi2)) |
            (c != c)) {
            pack8MaxLaneByLane<Ops>(p, b, valid);
            return;
        }
    }
    const V lo = Kind::nextRow(Kind::nextRow(Kind::firstRow(lo0), lo1), lo2);
    const V hi = Kind::nextRow(Kind::nextRow(Kind::firstRow(hi0), hi1), hi2);
    const float last = Kind::nextRowS(Kind::nextRowS(Kind::firstRowS(c0), c1), c2);
    const V even = Ops::evenColumns(lo, hi);
    const V r = Kind::cols(Kind::cols(even, Ops::oddColumns(lo, hi)),
                           Ops::shiftedEvenColumns(even, last));
    const bool interior = !b.colsPartial && !b.rowsPartial;
    // 0x3DE38E39, the float nearest 1/9: the table's factor of a window inside the input.
    pack8FinishAndStore<Ops, Kind>(
        b, r, interior ? Ops::set1(1.0f / 9.0f) : pack8TableFactor<Ops, Kind>(b));
}

template <typename Ops, typename Kind, bool kPrefetch>
void pack8RangeOfKindWalk(const Pool2DPack8Plan& p, int32_t begin, int32_t end) {
    const auto* valid = static_cast<const typename Ops::ValidEntry*>(p.columnValid);
    if constexpr (Ops::kLanewise) {
        if (p.windowCase < 1 || p.windowCase > 3) return;
        walkPack8Blocks<Ops::kWidth, kPrefetch>(
            p, begin, end, [&](const Pack8Block& b) { pack8Lanewise<Ops, Kind>(p, b, valid); });
    } else {
        switch (p.windowCase) {
            case 1:
                // Two columns (a 2 x 2 window of rows two apart, as a text recogniser
                // pools its last map) with the width as a constant, the interior
                // blocks of a row as runs, two window rows there a constant too.
                if (p.kernelW == 2) {
                    walkPack8Blocks<Ops::kWidth, kPrefetch>(
                        p, begin, end,
                        [&](const Pack8Block& b) { pack8UnitStride<Ops, Kind, 2>(p, b, valid); },
                        [&](const Pack8Block& b, int64_t count) {
                            if (p.kernelH == 2) {
                                pack8UnitStrideRun<Ops, Kind, 2, 2>(p, b, count, valid);
                            } else {
                                pack8UnitStrideRun<Ops, Kind, 2>(p, b, count, valid);
                            }
                        });
                    break;
                }
                walkPack8Blocks<Ops::kWidth, kPrefetch>(p, begin, end, [&](const Pack8Block& b) {
                    pack8UnitStride<Ops, Kind>(p, b, valid);
                });
                break;
            case 2:
                walkPack8Blocks<Ops::kWidth, kPrefetch>(p, begin, end, [&](const Pack8Block& b) {
                    pack8Window2<Ops, Kind>(p, b, valid);
                });
                break;
            case 3:
                walkPack8Blocks<Ops::kWidth, kPrefetch>(p, begin, end, [&](const Pack8Block& b) {
                    pack8Window3<Ops, Kind>(p, b, valid);
                });
                break;
            default:
                break;
        }
    }
}

// The walk with row requests for inputs of at least Ops::kPrefetchRowsFrom bytes.
template <typename Ops, typename Kind>
void pack8RangeOfKind(const Pool2DPack8Plan& p, int32_t begin, int32_t end) {
    if (p.inputBytes >= 0 && p.inputBytes >= Ops::kPrefetchRowsFrom) {
        pack8RangeOfKindWalk<Ops, Kind, true>(p, begin, end);
    } else {
        pack8RangeOfKindWalk<Ops, Kind, false>(p, begin, end);
    }
}

// Blocks [begin, end) of the plan's kind; an unknown kind computes nothing.
template <typename Ops>
void pack8RunRange(const Pool2DPack8Plan& p, int32_t begin, int32_t end) {
    switch (p.kind) {
        case 0: pack8RangeOfKind<Ops, Pack8Max<Ops>>(p, begin, end); break;
        case 1: pack8RangeOfKind<Ops, Pack8Average<Ops>>(p, begin, end); break;
        case 2: pack8RangeOfKind<Ops, Pack8AbsSum<Ops>>(p, begin, end); break;
        case 3: pack8RangeOfKind<Ops, Pack8RootSumSquares<Ops>>(p, begin, end); break;
        default: break;
    }
}

}  // namespace
}  // namespace nodra::core::simd
