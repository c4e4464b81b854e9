// The AVX-512 operations of the Large pooling loops (see pooling_2d_large_body.h
// for what Ops provides): the AVX2 level's operations on eight-float vectors for
// every window and plane, so that each output gets the same operations, in the
// same order, as at AVX2, and windows four wide at stride 4 sixteen at a time as
// well, four sixteen-float vectors of a row reduced in registers with the AVX2
// level's per-128-bit shuffles: per window, the same maximum and sums.
#pragma once

// GCC's AVX-512 intrinsics fill the lanes they leave undefined from a
// self-initialised variable (_mm512_undefined_ps), which the uninitialised-use
// warnings report at every inlined use; those lanes are never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <immintrin.h>

#include "core/simd/pooling_2d_large_kernels.h"
#include "core/simd/pooling_large_ops_avx2.h"

namespace nodra::core::simd::pooling_2d_large_avx512 {
namespace {

struct Ops : pooling_2d_large_avx2::Ops {
    using Base = pooling_2d_large_avx2::Ops;
    using V16 = __m512;
    using ValidEntry = pooling_2d_large_avx512::ValidEntry;
    static constexpr bool kSixteenWindows = true;

    using Base::abs;
    using Base::add;
    using Base::addSquare;
    using Base::max;
    using Base::reduceSum;

    static V16 set1x16(float f) { return _mm512_set1_ps(f); }
    static V16 loadu16(const float* p) { return _mm512_loadu_ps(p); }
    static void storeu16(float* p, V16 v) { _mm512_storeu_ps(p, v); }
    static V16 max(V16 a, V16 v) { return _mm512_max_ps(a, v); }
    static V16 add(V16 a, V16 v) { return _mm512_add_ps(a, v); }
    static V16 abs(V16 v) { return _mm512_abs_ps(v); }
    static V16 addSquare(V16 a, V16 v) { return _mm512_fmadd_ps(v, v, a); }
    // Only the read sums' NaN test takes this sum of the lanes.
    static float reduceSum(V16 a) {
        return Base::reduceSum(
            _mm256_add_ps(_mm512_castps512_ps256(a), _mm512_extractf32x8_ps(a, 1)));
    }

    // Sixteen windows of four (a = windows 0 | 1 | 2 | 3 by 128-bit lanes, b = 4 ..
    // 7, c = 8 .. 11, d = 12 .. 15), each 128-bit lane through the AVX2 level's
    // reduceMax8 / reduceSum8 steps. The last step leaves the windows in the order
    // 0 4 8 12 | 1 5 9 13 | 2 6 10 14 | 3 7 11 15, put back in order by one permute.
    static V16 windowOrder(V16 v) {
        return _mm512_permutexvar_ps(
            _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), v);
    }
    static V16 reduceMax16(V16 a, V16 b, V16 c, V16 d) {
        // (l0 vs l2, l1 vs l3) of windows 0 4 | 1 5 | 2 6 | 3 7, then of 8 12 | ...
        const V16 ab = _mm512_max_ps(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
        const V16 cd = _mm512_max_ps(_mm512_shuffle_ps(c, d, _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_ps(c, d, _MM_SHUFFLE(3, 2, 3, 2)));
        return windowOrder(_mm512_max_ps(_mm512_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0)),
                                         _mm512_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 1, 3, 1))));
    }
    static V16 reduceSum16(V16 a, V16 b, V16 c, V16 d) {
        // (l0 + l1, l2 + l3) of windows 0 4 | 1 5 | 2 6 | 3 7, then of 8 12 | ...
        const V16 ab = _mm512_add_ps(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                                     _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        const V16 cd = _mm512_add_ps(_mm512_shuffle_ps(c, d, _MM_SHUFFLE(2, 0, 2, 0)),
                                     _mm512_shuffle_ps(c, d, _MM_SHUFFLE(3, 1, 3, 1)));
        return windowOrder(_mm512_add_ps(_mm512_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0)),
                                         _mm512_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 1, 3, 1))));
    }
};

}  // namespace
}  // namespace nodra::core::simd::pooling_2d_large_avx512
