// The element loops of the two-dimensional Large kernel over a level's Ops, the
// walk over a range of output elements and the clipping of one window. Ops provides
//   V, kWidth          the accumulator of any window: kWidth floats (1: V is float)
//   set1(f), loadu(p)  all lanes f; kWidth floats from p
//   tailLanes(n), loadTail(p, lanes, f)
//                      the first n (1 .. kWidth - 1) floats from p, the other lanes
//                      f; reads only those n. tailLanes is taken once per window
//                      (at width 1 there is no tail: only tailLanes is needed)
//   kFourWide          windows four columns wide have their own loop over
//     V4, set1x4(f), loadu4(p)
//                      one four-float vector per window row
//     ValidEntry, loadValid4(p, valid, f)
//                      four floats from p; lanes whose validity entry is 0 are not
//                      read and take f
//   max(a, v)          the level's maximum (a when neither is greater)
//   add, abs, addSquare(a, v) = a + v x v (fused at the levels that have it),
//                      for V and V4
//   reduceMax(a), reduceSum(a)
//                      the lanes of a V or V4 combined into one float
//   reduceMax4(a, b, c, d), reduceSum4(a, b, c, d)
//                      (kFourWide) lane j: the V4 reduce of the j-th argument, in
//                      the same order of operations
//   kEightWindows      (kFourWide) windows four wide at stride 4 also go eight at a
//     reduceMax8(a, b, c, d), reduceSum8(a, b, c, d), storeu(p, v)
//                      time: lane j (of V, eight floats) the V4 reduce of the four
//                      floats 4j .. 4j + 3 of the 32 in a, b, c, d, in the same
//                      order of operations; eight floats to p
//   kSixteenWindows    (kEightWindows) and sixteen at a time, before the runs of
//     V16, set1x16(f), loadu16(p), storeu16(p, v), reduceMax16, reduceSum16
//                      eight: the same with sixteen-float vectors (max, add, abs
//                      and addSquare also for V16), lane j of the reduce the four
//                      floats 4j .. 4j + 3 of the 64 in a, b, c, d
// Internal linkage: each translation unit, whatever its instruction-set flags, gets
// its own copy, and nothing here instantiates library templates.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/simd/pooling_2d_large_kernels.h"
#include "core/simd/pooling_common.h"

namespace nodra::core::simd {
namespace {

// One output element and its window.
struct LargeWindow {
    const float* plane = nullptr;  // input plane of the element's (n, c)
    float* out = nullptr;          // the output element
    float factor = 0.0f;           // its average factor; kind 1 only
    int64_t rowStart = 0;          // first input row of the window (may be negative)
    int64_t colStart = 0;          // first input column of the window (may be negative)
    int64_t validIndex = 0;        // validity entry of input column colStart
    bool colsPartial = false;      // some window column lies outside the input
};

// The part of a window inside the input: `rows` x `cols` elements from `first`
// (row pitch inputWidth). Empty (rows or cols <= 0, first unset) when none is.
struct ClippedWindow {
    const float* first = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;
};

inline ClippedWindow clipLargeWindow(const Pool2DLargePlan& p, const LargeWindow& w) {
    const int64_t r0 = w.rowStart < 0 ? 0 : w.rowStart;
    const int64_t r1 = w.rowStart + p.kernelH < p.inputHeight ? w.rowStart + p.kernelH
                                                              : p.inputHeight;
    const int64_t c0 = w.colStart < 0 ? 0 : w.colStart;
    const int64_t c1 = w.colStart + p.kernelW < p.inputWidth ? w.colStart + p.kernelW
                                                             : p.inputWidth;
    ClippedWindow c;
    c.rows = r1 - r0;
    c.cols = c1 - c0;
    if (c.rows > 0 && c.cols > 0) {
        c.first = w.plane + r0 * p.inputWidth + c0;
    }
    return c;
}

// Calls row(w, factorRow, x, i) for each row segment of output elements begin ..
// end - 1 in order: w holds the segment's input plane and first window row,
// factorRow its output row's average factors (null without), x and i the
// segment's first output column and element; row advances both to the
// segment's end (x = outputWidth or i = end).
template <typename RowFn>
inline void walkLargeRows(const Pool2DLargePlan& p, int32_t begin, int32_t end, RowFn&& row) {
    if (begin >= end || p.outputWidth <= 0 || p.outputHeight <= 0) {
        return;
    }
    int64_t i = begin;
    int64_t plane = i / p.outputPlaneSize;
    const int64_t rest = i % p.outputPlaneSize;
    int64_t y = rest / p.outputWidth;
    int64_t x = rest % p.outputWidth;
    while (i < end) {
        LargeWindow w;
        w.plane = p.input + plane * p.inputPlaneSize;
        w.rowStart = y * p.strideH - p.padTop;
        const float* factorRow =
            p.averageFactors != nullptr ? p.averageFactors + y * p.outputWidth : nullptr;
        row(w, factorRow, x, i);
        x = 0;
        if (++y == p.outputHeight) {
            y = 0;
            ++plane;
        }
    }
}

// Kind rules for every width: acc folds values in, reduce combines the lanes,
// finish turns the window value into the output.
// kChecksNaN: the vector loops combine a window's values out of window order, which
// for the maximum gives the same value unless the window holds a NaN (the maximum
// keeps a NaN only until the next element is compared). The vector loops of the
// maximum therefore also add up what they read: a NaN in that sum (a NaN read, or
// infinities of both signs) sends the windows concerned to largeMaxInOrder.
template <typename Ops>
struct LargeMax {
    static constexpr float kNeutral = kPoolingMaxNeutral;
    static constexpr bool kPlainFinish = true;  // finish returns the value
    static constexpr bool kChecksNaN = Ops::kWidth > 1;
    template <typename T>
    static T acc(T a, T v) { return Ops::max(a, v); }
    template <typename T>
    static float reduce(T a) { return Ops::reduceMax(a); }
    template <typename T>
    static T reduce4(T a, T b, T c, T d) {
        return Ops::reduceMax4(a, b, c, d);
    }
    template <typename T>
    static T reduce8(T a, T b, T c, T d) {
        return Ops::reduceMax8(a, b, c, d);
    }
    template <typename T>
    static T reduce16(T a, T b, T c, T d) {
        return Ops::reduceMax16(a, b, c, d);
    }
    static float finish(float v, float /*factor*/) { return v; }
};

template <typename Ops>
struct LargeAverage {
    static constexpr float kNeutral = 0.0f;
    static constexpr bool kChecksNaN = false;
    static constexpr bool kPlainFinish = false;
    template <typename T>
    static T acc(T a, T v) { return Ops::add(a, v); }
    template <typename T>
    static float reduce(T a) { return Ops::reduceSum(a); }
    template <typename T>
    static T reduce4(T a, T b, T c, T d) {
        return Ops::reduceSum4(a, b, c, d);
    }
    template <typename T>
    static T reduce8(T a, T b, T c, T d) {
        return Ops::reduceSum8(a, b, c, d);
    }
    template <typename T>
    static T reduce16(T a, T b, T c, T d) {
        return Ops::reduceSum16(a, b, c, d);
    }
    static float finish(float v, float factor) { return v * factor; }
};

template <typename Ops>
struct LargeAbsSum {
    static constexpr float kNeutral = 0.0f;
    static constexpr bool kChecksNaN = false;
    static constexpr bool kPlainFinish = true;
    template <typename T>
    static T acc(T a, T v) { return Ops::add(a, Ops::abs(v)); }
    template <typename T>
    static float reduce(T a) { return Ops::reduceSum(a); }
    template <typename T>
    static T reduce4(T a, T b, T c, T d) {
        return Ops::reduceSum4(a, b, c, d);
    }
    template <typename T>
    static T reduce8(T a, T b, T c, T d) {
        return Ops::reduceSum8(a, b, c, d);
    }
    template <typename T>
    static T reduce16(T a, T b, T c, T d) {
        return Ops::reduceSum16(a, b, c, d);
    }
    static float finish(float v, float /*factor*/) { return v; }
};

template <typename Ops>
struct LargeRootSumSquares {
    static constexpr float kNeutral = 0.0f;
    static constexpr bool kChecksNaN = false;
    static constexpr bool kPlainFinish = false;
    template <typename T>
    static T acc(T a, T v) { return Ops::addSquare(a, v); }
    template <typename T>
    static float reduce(T a) { return Ops::reduceSum(a); }
    template <typename T>
    static T reduce4(T a, T b, T c, T d) {
        return Ops::reduceSum4(a, b, c, d);
    }
    template <typename T>
    static T reduce8(T a, T b, T c, T d) {
        return Ops::reduceSum8(a, b, c, d);
    }
    template <typename T>
    static T reduce16(T a, T b, T c, T d) {
        return Ops::reduceSum16(a, b, c, d);
    }
    static float finish(float v, float /*factor*/) { return __builtin_sqrtf(v); }
};

// The running maximum acc carried over the n floats of run as the pooling layer's
// own loops take it: left to right, replaced by every element it is not greater
// than (a NaN replaces it, and the next element replaces the NaN).
inline float largeMaxOfRun(float acc, const float* run, int64_t n) {
    for (int64_t k = 0; k < n; ++k) acc = acc > run[k] ? acc : run[k];
    return acc;
}

// The maximum of a window as the pooling layer's own loops take it: rows in order,
// each through largeMaxOfRun.
inline float largeMaxInOrder(const Pool2DLargePlan& p, const LargeWindow& w) {
    const ClippedWindow c = clipLargeWindow(p, w);
    float acc = kPoolingMaxNeutral;
    if (c.first != nullptr) {
        const float* row = c.first;
        for (int64_t r = 0; r < c.rows; ++r, row += p.inputWidth) {
            acc = largeMaxOfRun(acc, row, c.cols);
        }
    }
    return acc;
}

// Adds v to the running sum s of what a maximum's vector loop read (Kind::kChecksNaN
// only); sumIsNaN tells whether that sum came out NaN.
template <typename Ops, typename Kind, typename T>
inline void largeNoteRead(T& s, T v) {
    if constexpr (Kind::kChecksNaN) s = Ops::add(s, v);
}

template <typename Ops, typename T>
inline bool largeSumIsNaN(T s) {
    const float total = Ops::reduceSum(s);
    return total != total;
}

// Any window: clipped rows and columns, each row in blocks of kWidth and a tail.
// read: the running sum of what the row segment's windows read (Kind::kChecksNaN).
template <typename Ops, typename Kind>
void largeElementGeneral(const Pool2DLargePlan& p, const LargeWindow& w, typename Ops::V& read) {
    const ClippedWindow c = clipLargeWindow(p, w);
    typename Ops::V acc = Ops::set1(Kind::kNeutral);
    if (c.first != nullptr) {
        const int64_t full = c.cols & ~int64_t(Ops::kWidth - 1);
        const auto tail = static_cast<int32_t>(c.cols - full);
        const auto tailLanes = Ops::tailLanes(tail);
        const float* row = c.first;
        for (int64_t r = 0; r < c.rows; ++r, row += p.inputWidth) {
            for (int64_t k = 0; k < full; k += Ops::kWidth) {
                const typename Ops::V v = Ops::loadu(row + k);
                acc = Kind::acc(acc, v);
                largeNoteRead<Ops, Kind>(read, v);
            }
            if constexpr (Ops::kWidth > 1) {
                if (tail != 0) {
                    const typename Ops::V v = Ops::loadTail(row + full, tailLanes, Kind::kNeutral);
                    acc = Kind::acc(acc, v);
                    largeNoteRead<Ops, Kind>(read, v);
                }
            }
        }
    }
    *w.out = Kind::finish(Kind::reduce(acc), w.factor);
}

// Windows four columns wide: one vector per window row, rows clipped first; on
// column borders the window's four validity entries choose the lanes read.
template <typename Ops, typename Kind>
typename Ops::V4 largeAccumulateFourWide(const Pool2DLargePlan& p, const LargeWindow& w,
                                         const typename Ops::ValidEntry* valid) {
    const int64_t r0 = w.rowStart < 0 ? 0 : w.rowStart;
    const int64_t r1 =
        w.rowStart + p.kernelH < p.inputHeight ? w.rowStart + p.kernelH : p.inputHeight;
    typename Ops::V4 acc = Ops::set1x4(Kind::kNeutral);
    if (w.colsPartial) {
        for (int64_t r = r0; r < r1; ++r) {
            acc = Kind::acc(acc, Ops::loadValid4(poolingAt(w.plane, r * p.inputWidth + w.colStart),
                                                 valid + w.validIndex, Kind::kNeutral));
        }
    } else {
        const float* row = w.plane + w.colStart;
        int64_t r = r0;
        for (; r + 4 <= r1; r += 4) {
            acc = Kind::acc(acc, Ops::loadu4(row + r * p.inputWidth));
            acc = Kind::acc(acc, Ops::loadu4(row + (r + 1) * p.inputWidth));
            acc = Kind::acc(acc, Ops::loadu4(row + (r + 2) * p.inputWidth));
            acc = Kind::acc(acc, Ops::loadu4(row + (r + 3) * p.inputWidth));
        }
        for (; r < r1; ++r) {
            acc = Kind::acc(acc, Ops::loadu4(row + r * p.inputWidth));
        }
    }
    return acc;
}

// The reduced values of n windows side by side from output column x into
// elements i .. i + n - 1, each through Kind::finish with its factor.
template <typename Kind>
inline void largeFinishWindows(const Pool2DLargePlan& p, const float* values, int32_t n,
                               const float* factorRow, int64_t x, int64_t i) {
    for (int32_t j = 0; j < n; ++j) {
        p.output[i + j] = Kind::finish(values[j], factorRow != nullptr ? factorRow[x + j] : 0.0f);
    }
}

// Windows x .. x + n - 1 of the row segment w (plane and first row set) into
// elements i .. i + n - 1 through largeMaxInOrder: the vector loops' fallback when
// what they read held a NaN.
inline void largeWindowsInOrder(const Pool2DLargePlan& p, LargeWindow w, int64_t x, int64_t i,
                                int32_t n) {
    for (int32_t j = 0; j < n; ++j) {
        w.validIndex = (x + j) * p.strideW;
        w.colStart = w.validIndex - p.padLeft;
        p.output[i + j] = largeMaxInOrder(p, w);
    }
}

// The vectors of the runs of kWindows windows side by side (eight: V; sixteen:
// V16), each holding kWindows / 4 windows of four.
template <typename Ops, int32_t kWindows>
struct LargeSideBySide {
    using V = typename Ops::V;
    static V set1(float f) { return Ops::set1(f); }
    static V loadu(const float* p) { return Ops::loadu(p); }
    static void storeu(float* p, V v) { Ops::storeu(p, v); }
    template <typename Kind>
    static V reduce(V a, V b, V c, V d) {
        return Kind::reduce8(a, b, c, d);
    }
};

template <typename Ops>
struct LargeSideBySide<Ops, 16> {
    using V = typename Ops::V16;
    static V set1(float f) { return Ops::set1x16(f); }
    static V loadu(const float* p) { return Ops::loadu16(p); }
    static void storeu(float* p, V v) { Ops::storeu16(p, v); }
    template <typename Kind>
    static V reduce(V a, V b, V c, V d) {
        return Kind::reduce16(a, b, c, d);
    }
};

// The type of the sixteen-window runs' read sum: V16 where the level has them, a
// stand-in V (never used) where it has not.
template <typename Ops, bool kSixteen = Ops::kSixteenWindows>
struct LargeSixteenRead {
    using V = typename Ops::V;
    static V zero() { return Ops::set1(0.0f); }
};

template <typename Ops>
struct LargeSixteenRead<Ops, true> {
    using V = typename Ops::V16;
    static V zero() { return Ops::set1x16(0.0f); }
};

// The accumulators of kWindows windows four wide side by side, window rows
// from src (the first window's first column) in steps of pitch: a row's
// 4 x kWindows floats read as four vectors and accumulated lane by lane as the
// one-by-one loop accumulates each window's four. read: the running sum of what
// they read (Kind::kChecksNaN).
template <typename Ops, typename Kind, int32_t kWindows>
inline typename LargeSideBySide<Ops, kWindows>::V largeSideBySideReduced(
    const float* src, int64_t rows, int64_t pitch,
    typename LargeSideBySide<Ops, kWindows>::V& read) {
    using W = LargeSideBySide<Ops, kWindows>;
    using V = typename W::V;
    V a0 = W::set1(Kind::kNeutral);
    V a1 = a0;
    V a2 = a0;
    V a3 = a0;
    for (int64_t r = 0; r < rows; ++r, src += pitch) {
        const V v0 = W::loadu(src);
        const V v1 = W::loadu(src + kWindows);
        const V v2 = W::loadu(src + 2 * kWindows);
        const V v3 = W::loadu(src + 3 * kWindows);
        a0 = Kind::acc(a0, v0);
        a1 = Kind::acc(a1, v1);
        a2 = Kind::acc(a2, v2);
        a3 = Kind::acc(a3, v3);
        largeNoteRead<Ops, Kind>(read, Ops::add(Ops::add(v0, v1), Ops::add(v2, v3)));
    }
    return W::template reduce<Kind>(a0, a1, a2, a3);
}

// `runs` runs of kWindows (8 or 16) windows four wide at stride 4 from output
// column x, element i: their `rows` window rows from src (the first window's
// first column), each run reduced as the one-by-one loop reduces its windows.
// One-row windows (one-dimensional pooling) take a loop without the row loop.
template <typename Ops, typename Kind, int32_t kWindows>
inline void largeWindowsSideBySide(const Pool2DLargePlan& p, const float* src, int64_t rows,
                                   const float* factorRow, int64_t x, int64_t i, int64_t runs,
                                   typename LargeSideBySide<Ops, kWindows>::V& read) {
    using W = LargeSideBySide<Ops, kWindows>;
    using V = typename W::V;
    const int64_t pitch = p.inputWidth;
    float* out = p.output + i;
    const auto finishRun = [&](V reduced, int64_t run) {
        if constexpr (Kind::kPlainFinish) {
            W::storeu(out + run * kWindows, reduced);
        } else {
            float values[kWindows];
            W::storeu(values, reduced);
            largeFinishWindows<Kind>(p, values, kWindows, factorRow, x + run * kWindows,
                                     i + run * kWindows);
        }
    };
    if (rows == 1) {
        for (int64_t run = 0; run < runs; ++run) {
            finishRun(largeSideBySideReduced<Ops, Kind, kWindows>(src + run * 4 * kWindows, 1,
                                                                  pitch, read),
                      run);
        }
        return;
    }
    for (int64_t run = 0; run < runs; ++run) {
        finishRun(largeSideBySideReduced<Ops, Kind, kWindows>(src + run * 4 * kWindows, rows, pitch,
                                                              read),
                  run);
    }
}

// The four-wide windows of elements begin .. end - 1, row segment by row segment:
// runs of four windows of one output row inside the input's columns go together,
// their rows read side by side and their accumulators reduced through one
// transpose (one-dimensional max pooling, window 4 stride 4: 7 ns an element one
// by one), the others one by one. Every element gets the same operations either way.
template <typename Ops, typename Kind>
void largeRangeFourWide(const Pool2DLargePlan& p, int32_t begin, int32_t end,
                        const typename Ops::ValidEntry* valid) {
    using V4 = typename Ops::V4;
    // Output columns [insideBegin, insideEnd) have every window column inside.
    const int64_t insideBegin = (p.padLeft + p.strideW - 1) / p.strideW;
    const int64_t lastStart = p.inputWidth + p.padLeft - p.kernelW;
    const int64_t insideEnd = lastStart < 0 ? 0 : lastStart / p.strideW + 1;
    walkLargeRows(
        p, begin, end, [&](LargeWindow& w, const float* factorRow, int64_t& x, int64_t& i) {
            const int64_t r0 = w.rowStart < 0 ? 0 : w.rowStart;
            const int64_t r1 =
                w.rowStart + p.kernelH < p.inputHeight ? w.rowStart + p.kernelH : p.inputHeight;
            const float* rows = w.plane + r0 * p.inputWidth - p.padLeft;
            // The maximum's sums of what the segment read (checked at its end).
            [[maybe_unused]] typename Ops::V read8 = Ops::set1(0.0f);
            [[maybe_unused]] typename LargeSixteenRead<Ops>::V read16 =
                LargeSixteenRead<Ops>::zero();
            V4 read4 = Ops::set1x4(0.0f);
            const int64_t x0 = x;
            const int64_t i0 = i;
            while (x < p.outputWidth && i < end) {
                if constexpr (Ops::kEightWindows) {
                    // Windows side by side (stride 4): eight (or sixteen) of them
                    // are four plain vectors of a row, reduced in registers.
                    // The windows left in the row and the range, from x.
                    const int64_t fit = std::min(insideEnd - x, static_cast<int64_t>(end) - i);
                    if constexpr (Ops::kSixteenWindows) {
                        if (p.strideW == 4 && x >= insideBegin && fit >= 16) {
                            const int64_t runs = fit / 16;
                            largeWindowsSideBySide<Ops, Kind, 16>(p, rows + x * 4, r1 - r0,
                                                                  factorRow, x, i, runs, read16);
                            x += runs * 16;
                            i += runs * 16;
                            continue;
                        }
                    }
                    if (p.strideW == 4 && x >= insideBegin && fit >= 8) {
                        const int64_t runs = fit / 8;
                        largeWindowsSideBySide<Ops, Kind, 8>(p, rows + x * 4, r1 - r0, factorRow, x,
                                                             i, runs, read8);
                        x += runs * 8;
                        i += runs * 8;
                        continue;
                    }
                }
                if (x >= insideBegin && x + 4 <= insideEnd && i + 4 <= end) {
                    const float* src = rows + x * p.strideW;
                    const int64_t s = p.strideW;
                    V4 a0 = Ops::set1x4(Kind::kNeutral);
                    V4 a1 = a0;
                    V4 a2 = a0;
                    V4 a3 = a0;
                    for (int64_t r = r0; r < r1; ++r, src += p.inputWidth) {
                        const V4 v0 = Ops::loadu4(src);
                        const V4 v1 = Ops::loadu4(src + s);
                        const V4 v2 = Ops::loadu4(src + 2 * s);
                        const V4 v3 = Ops::loadu4(src + 3 * s);
                        a0 = Kind::acc(a0, v0);
                        a1 = Kind::acc(a1, v1);
                        a2 = Kind::acc(a2, v2);
                        a3 = Kind::acc(a3, v3);
                        largeNoteRead<Ops, Kind>(read4,
                                                 Ops::add(Ops::add(v0, v1), Ops::add(v2, v3)));
                    }
                    const V4 reduced = Kind::reduce4(a0, a1, a2, a3);
                    if constexpr (Kind::kPlainFinish) {
                        Ops::store4(p.output + i, reduced);
                    } else {
                        float values[4];
                        Ops::store4(values, reduced);
                        largeFinishWindows<Kind>(p, values, 4, factorRow, x, i);
                    }
                    x += 4;
                    i += 4;
                    continue;
                }
                w.validIndex = x * p.strideW;
                w.colStart = w.validIndex - p.padLeft;
                w.colsPartial = w.colStart < 0 || w.colStart + p.kernelW > p.inputWidth;
                // The windows one by one (column borders, row ends) take the maximum
                // in window order directly.
                if constexpr (Kind::kChecksNaN) {
                    p.output[i] = largeMaxInOrder(p, w);
                } else {
                    p.output[i] =
                        Kind::finish(Kind::reduce(largeAccumulateFourWide<Ops, Kind>(p, w, valid)),
                                     factorRow != nullptr ? factorRow[x] : 0.0f);
                }
                ++x;
                ++i;
            }
            if constexpr (Kind::kChecksNaN) {
                bool nan = largeSumIsNaN<Ops>(read4);
                if constexpr (Ops::kEightWindows) nan = nan || largeSumIsNaN<Ops>(read8);
                if constexpr (Ops::kSixteenWindows) {
                    nan = nan || largeSumIsNaN<Ops>(read16);
                }
                if (nan) largeWindowsInOrder(p, w, x0, i0, static_cast<int32_t>(i - i0));
            }
        });
}

// G global windows side by side, planes i .. i + G - 1: each plane's run is combined
// lane by lane in vectors of kWidth and a tail of `tail` floats, then reduced
// alone, so a plane gets the same operations whatever G is.
template <typename Ops, typename Kind, int32_t G, bool kPrefetchNext, typename TailLanes>
inline void largeGlobalPlanes(const Pool2DLargePlan& p, int64_t i, int64_t full, int32_t tail,
                              TailLanes tailLanes, float factor) {
    using V = typename Ops::V;
    const int64_t n = p.inputPlaneSize;
    const float* src = p.input + i * n;
    V acc[G];
    for (int32_t k = 0; k < G; ++k) acc[k] = Ops::set1(Kind::kNeutral);
    V read = Ops::set1(0.0f);
    if constexpr (kPrefetchNext) {
        // The next group's planes, a line at a time (prefetching never faults).
        // Case: pooling_2d_large_bench BM_GlobalAvgPool7x7x2048, 1 thread
        // (bench/notes/kernel_tasks.md).
        for (int64_t off = 0; off < G * n; off += 16) __builtin_prefetch(src + G * n + off, 0, 3);
    }
    for (int64_t off = 0; off < full; off += Ops::kWidth) {
        for (int32_t k = 0; k < G; ++k) {
            const V v = Ops::loadu(src + k * n + off);
            acc[k] = Kind::acc(acc[k], v);
            largeNoteRead<Ops, Kind>(read, v);
        }
    }
    if constexpr (Ops::kWidth > 1) {
        if (tail != 0) {
            for (int32_t k = 0; k < G; ++k) {
                const V v = Ops::loadTail(src + k * n + full, tailLanes, Kind::kNeutral);
                acc[k] = Kind::acc(acc[k], v);
                largeNoteRead<Ops, Kind>(read, v);
            }
        }
    }
    if constexpr (Kind::kChecksNaN) {
        if (largeSumIsNaN<Ops>(read)) {
            for (int32_t k = 0; k < G; ++k) {
                p.output[i + k] = largeMaxOfRun(kPoolingMaxNeutral, src + k * n, n);
            }
            return;
        }
    }
    for (int32_t k = 0; k < G; ++k) {
        p.output[i + k] = Kind::finish(Kind::reduce(acc[k]), factor);
    }
}

// Global windows of elements (planes) begin .. end - 1, eight planes at a time.
template <typename Ops, typename Kind>
void largeRangeGlobal(const Pool2DLargePlan& p, int32_t begin, int32_t end) {
    const int64_t full = p.inputPlaneSize & ~int64_t(Ops::kWidth - 1);
    const auto tail = static_cast<int32_t>(p.inputPlaneSize - full);
    const auto tailLanes = Ops::tailLanes(tail);
    const float factor = p.averageFactors != nullptr ? p.averageFactors[0] : 0.0f;
    constexpr int32_t kGroup = 8;
    int64_t i = begin;
    for (; i + kGroup <= end; i += kGroup) {
        largeGlobalPlanes<Ops, Kind, kGroup, true>(p, i, full, tail, tailLanes, factor);
    }
    for (; i < end; ++i)
        largeGlobalPlanes<Ops, Kind, 1, false>(p, i, full, tail, tailLanes, factor);
}

template <typename Ops, typename Kind>
void largeRangeOfKind(const Pool2DLargePlan& p, int32_t begin, int32_t end) {
    if (largeIsGlobal(p)) {
        largeRangeGlobal<Ops, Kind>(p, begin, end);
        return;
    }
    if constexpr (Ops::kFourWide) {
        if (p.kernelW == 4) {
            largeRangeFourWide<Ops, Kind>(
                p, begin, end, static_cast<const typename Ops::ValidEntry*>(p.columnValid));
            return;
        }
    }
    // Row segment by row segment; the maximum checks what a segment read once, at
    // its end, and takes the whole segment again in window order after a NaN.
    walkLargeRows(p, begin, end,
                  [&](LargeWindow& w, const float* factorRow, int64_t& x, int64_t& i) {
                      const int64_t x0 = x;
                      const int64_t i0 = i;
                      typename Ops::V read = Ops::set1(0.0f);
                      for (; x < p.outputWidth && i < end; ++x, ++i) {
                          w.out = p.output + i;
                          w.factor = factorRow != nullptr ? factorRow[x] : 0.0f;
                          w.validIndex = x * p.strideW;
                          w.colStart = w.validIndex - p.padLeft;
                          w.colsPartial = w.colStart < 0 || w.colStart + p.kernelW > p.inputWidth;
                          largeElementGeneral<Ops, Kind>(p, w, read);
                      }
                      if constexpr (Kind::kChecksNaN) {
                          if (largeSumIsNaN<Ops>(read)) {
                              largeWindowsInOrder(p, w, x0, i0, static_cast<int32_t>(i - i0));
                          }
                      }
                  });
}

// Output elements [begin, end) of the plan's kind; an unknown kind computes nothing.
template <typename Ops>
void largeRunRange(const Pool2DLargePlan& p, int32_t begin, int32_t end) {
    switch (p.kind) {
        case 0: largeRangeOfKind<Ops, LargeMax<Ops>>(p, begin, end); break;
        case 1: largeRangeOfKind<Ops, LargeAverage<Ops>>(p, begin, end); break;
        case 2: largeRangeOfKind<Ops, LargeAbsSum<Ops>>(p, begin, end); break;
        case 3: largeRangeOfKind<Ops, LargeRootSumSquares<Ops>>(p, begin, end); break;
        default: break;
    }
}

}  // namespace
}  // namespace nodra::core::simd
