// The portable operations of the Large pooling loops, shared by the two- and
// N-dimensional bodies (see pooling_2d_large_body.h for what Ops provides).
// Element loops in portable code: every window is clipped to
// the input and combined row by row, left to right, into one running value. The
// validity table is not used.
#pragma once

#include <cmath>

#include "core/simd/pooling_2d_large_kernels.h"

namespace nodra::core::simd::pooling_2d_large_nosimd {
namespace {

struct Ops {
    using V = float;
    static constexpr int32_t kWidth = 1;
    static constexpr bool kFourWide = false;

    static float set1(float f) { return f; }
    static float loadu(const float* p) { return *p; }
    static int32_t tailLanes(int32_t n) { return n; }  // no tail at width 1
    // The running maximum is replaced by every value it is not greater than (as the
    // pooling layer's own loops take it: a NaN replaces it, the next value the NaN).
    static float max(float a, float v) { return a > v ? a : v; }
    static float add(float a, float v) { return a + v; }
    static float abs(float v) { return std::fabs(v); }
    static float addSquare(float a, float v) { return a + v * v; }
    static float reduceMax(float a) { return a; }
    static float reduceSum(float a) { return a; }
};

}  // namespace
}  // namespace nodra::core::simd::pooling_2d_large_nosimd
