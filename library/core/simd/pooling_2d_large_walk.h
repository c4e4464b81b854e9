// The walk over a range of output elements of the two-dimensional Large kernel and
// the clipping of one window, shared by the element loops of every level.
// Internal linkage: each translation unit, whatever its instruction-set flags,
// gets its own copy, and nothing here instantiates library templates.
#pragma once

#include <cstdint>

#include "core/simd/pooling_2d_large_kernels.h"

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

// Calls element(const LargeWindow&) for output elements begin .. end - 1 in order,
// row segment by row segment.
template <typename ElementFn>
inline void walkLargeElements(const Pool2DLargePlan& p, int32_t begin, int32_t end,
                              ElementFn&& element) {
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
        for (; x < p.outputWidth && i < end; ++x, ++i) {
            w.out = p.output + i;
            w.factor = factorRow != nullptr ? factorRow[x] : 0.0f;
            w.validIndex = x * p.strideW;
            w.colStart = w.validIndex - p.padLeft;
            w.colsPartial = w.colStart < 0 || w.colStart + p.kernelW > p.inputWidth;
            element(static_cast<const LargeWindow&>(w));
        }
        x = 0;
        if (++y == p.outputHeight) {
            y = 0;
            ++plane;
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
