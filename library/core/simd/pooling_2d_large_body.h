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
// Internal linkage: each translation unit, whatever its instruction-set flags, gets
// its own copy, and nothing here instantiates library templates.
#pragma once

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

// Eight windows four wide at stride 4 from output column x, element i: their
// `rows` window rows from src (the first window's first column), a row's 32
// floats read as four vectors and accumulated lane by lane as the one-by-one
// loop accumulates each window's four, then reduced as it reduces them. read: the
// running sum of what the row segment read (Kind::kChecksNaN).
template <typename Ops, typename Kind>
inline void largeEightWindows(const Pool2DLargePlan& p, const float* src, int64_t rows,
                              const float* factorRow, int64_t x, int64_t i, typename Ops::V& read) {
    using V = typename Ops::V;
    V a0 = Ops::set1(Kind::kNeutral);
    V a1 = a0;
    V a2 = a0;
    V a3 = a0;
    for (int64_t r = 0; r < rows; ++r, src += p.inputWidth) {
        const V v0 = Ops::loadu(src);
        const V v1 = Ops::loadu(src + 8);
        const V v2 = Ops::loadu(src + 16);
        const V v3 = Ops::loadu(src + 24);
        a0 = Kind::acc(a0, v0);
        a1 = Kind::acc(a1, v1);
        a2 = Kind::acc(a2, v2);
        a3 = Kind::acc(a3, v3);
        largeNoteRead<Ops, Kind>(read, Ops::add(Ops::add(v0, v1), Ops::add(v2, v3)));
    }
    const V reduced = Kind::reduce8(a0, a1, a2, a3);
    if constexpr (Kind::kPlainFinish) {
        Ops::storeu(p.output + i, reduced);
    } else {
        float values[8];
        Ops::storeu(values, reduced);
        largeFinishWindows<Kind>(p, values, 8, factorRow, x, i);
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
            V4 read4 = Ops::set1x4(0.0f);
            const int64_t x0 = x;
            const int64_t i0 = i;
            while (x < p.outputWidth && i < end) {
                if constexpr (Ops::kEightWindows) {
                    // Windows side by side (stride 4): eight of them are four
                    // plain vectors of a row, reduced in registers.
                    if (p.strideW == 4 && x >= insideBegin && x + 8 <= insideEnd && i + 8 <= end) {
                        largeEightWindows<Ops, Kind>(p, rows + x * 4, r1 - r0, factorRow, x, i,
                                                     read8);
                        x += 8;
                        i += 8;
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
