// The SSE2 operations of the Large pooling loops, shared by the two- and
// N-dimensional bodies (see pooling_2d_large_body.h for what Ops provides).
// Element loops with one 4-float accumulator per window: each
// window row in blocks of four and a tail of 1 to 3 columns whose other lanes hold
// the kind's neutral value. Four-wide windows read one vector per row and, on
// column borders, take only the lanes whose validity byte is 1. Squares are
// multiplied, then added (no fused multiply-add); the lanes are summed as
// (l0 + l2) + (l1 + l3).
#pragma once

#include <emmintrin.h>
#include "core/simd/load_partial.h"
#include "core/simd/pooling_partial.h"

#include "core/simd/pooling_2d_large_kernels.h"

namespace nodra::core::simd::pooling_2d_large_sse2 {
namespace {

struct Ops {
    using V = __m128;
    using V4 = __m128;
    using ValidEntry = pooling_2d_large_sse2::ValidEntry;
    static constexpr int32_t kWidth = 4;
    static constexpr bool kFourWide = true;
    static constexpr bool kEightWindows = false;  // the vector is four windows' reduce
    static constexpr bool kSixteenWindows = false;

    static V set1(float f) { return _mm_set1_ps(f); }
    static V loadu(const float* p) { return _mm_loadu_ps(p); }
    static int32_t tailLanes(int32_t n) { return n; }
    static V loadTail(const float* p, int32_t n, float fill) {
        return loadPartialFloat4(p, n, fill);
    }
    static V set1x4(float f) { return _mm_set1_ps(f); }
    static V loadu4(const float* p) { return _mm_loadu_ps(p); }
    static V loadValid4(const float* p, const uint8_t* valid, float fill) {
        return loadMaskedFloat4(p, valid, fill);
    }

    static V max(V a, V v) { return _mm_max_ps(a, v); }
    static V add(V a, V v) { return _mm_add_ps(a, v); }
    static V abs(V v) { return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))); }
    static V addSquare(V a, V v) { return _mm_add_ps(a, _mm_mul_ps(v, v)); }

    static float reduceMax(V a) {
        const __m128 h = _mm_max_ps(a, _mm_movehl_ps(a, a));
        return _mm_cvtss_f32(_mm_max_ss(h, _mm_shuffle_ps(h, h, _MM_SHUFFLE(1, 1, 1, 1))));
    }
    static float reduceSum(V a) {
        const __m128 h = _mm_add_ps(a, _mm_movehl_ps(a, a));
        return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, _MM_SHUFFLE(1, 1, 1, 1))));
    }
    // Lane j: reduceMax / reduceSum of the j-th vector, through a 4 x 4 transpose.
    static V reduceMax4(V a, V b, V c, V d) {
        _MM_TRANSPOSE4_PS(a, b, c, d);
        return _mm_max_ps(_mm_max_ps(a, c), _mm_max_ps(b, d));
    }
    static V reduceSum4(V a, V b, V c, V d) {
        _MM_TRANSPOSE4_PS(a, b, c, d);
        return _mm_add_ps(_mm_add_ps(a, c), _mm_add_ps(b, d));
    }
    static void store4(float* p, V v) { _mm_storeu_ps(p, v); }
};

}  // namespace
}  // namespace nodra::core::simd::pooling_2d_large_sse2
