// The AVX2 operations of the Large pooling loops, shared by the two- and
// N-dimensional bodies (see pooling_2d_large_body.h for what Ops provides).
// Element loops with one 8-float accumulator per window: each
// window row in blocks of eight and one masked load for a tail of 1 to 7 columns.
// Four-wide windows read one 4-float vector per row, masked on column borders with
// the 32-bit validity entries. Squares accumulate with fused multiply-add; the
// lanes are summed as upper half onto lower half, then (l0 + l1) + (l2 + l3), and
// maximized as max(max(l0, l2), max(l1, l3)), four windows at once where they can.
#pragma once

#include <immintrin.h>

#include "core/simd/pooling_2d_large_kernels.h"

namespace nodra::core::simd::pooling_2d_large_avx2 {
namespace {

struct Ops {
    using V = __m256;
    using V4 = __m128;
    using ValidEntry = pooling_2d_large_avx2::ValidEntry;
    static constexpr int32_t kWidth = 8;
    static constexpr bool kFourWide = true;
    static constexpr bool kEightWindows = true;
    static constexpr bool kSixteenWindows = false;

    static V set1(float f) { return _mm256_set1_ps(f); }
    static V loadu(const float* p) { return _mm256_loadu_ps(p); }
    static __m256i tailLanes(int32_t n) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    static V loadTail(const float* p, __m256i mask, float fill) {
        return _mm256_blendv_ps(_mm256_set1_ps(fill), _mm256_maskload_ps(p, mask),
                                _mm256_castsi256_ps(mask));
    }
    static V4 set1x4(float f) { return _mm_set1_ps(f); }
    static V4 loadu4(const float* p) { return _mm_loadu_ps(p); }
    static V4 loadValid4(const float* p, const int32_t* valid, float fill) {
        const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(valid));
        return _mm_blendv_ps(_mm_set1_ps(fill), _mm_maskload_ps(p, mask), _mm_castsi128_ps(mask));
    }

    static V max(V a, V v) { return _mm256_max_ps(a, v); }
    static V4 max(V4 a, V4 v) { return _mm_max_ps(a, v); }
    static V add(V a, V v) { return _mm256_add_ps(a, v); }
    static V4 add(V4 a, V4 v) { return _mm_add_ps(a, v); }
    static V abs(V v) {
        return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
    }
    static V4 abs(V4 v) { return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))); }
    static V addSquare(V a, V v) { return _mm256_fmadd_ps(v, v, a); }
    static V4 addSquare(V4 a, V4 v) { return _mm_fmadd_ps(v, v, a); }

    static float reduceMax(V4 m) {
        m = _mm_max_ps(m, _mm_movehl_ps(m, m));
        return _mm_cvtss_f32(_mm_max_ss(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 1, 1, 1))));
    }
    static float reduceMax(V a) {
        return reduceMax(_mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1)));
    }
    static float reduceSum(V4 s) {
        s = _mm_hadd_ps(s, s);  // l0 + l1, l2 + l3
        return _mm_cvtss_f32(_mm_hadd_ps(s, s));
    }
    static float reduceSum(V a) {
        return reduceSum(_mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1)));
    }
    // Lane j: reduceMax / reduceSum of the j-th vector, through a 4 x 4 transpose.
    static V4 reduceMax4(V4 a, V4 b, V4 c, V4 d) {
        _MM_TRANSPOSE4_PS(a, b, c, d);
        return _mm_max_ps(_mm_max_ps(a, c), _mm_max_ps(b, d));
    }
    static V4 reduceSum4(V4 a, V4 b, V4 c, V4 d) {
        _MM_TRANSPOSE4_PS(a, b, c, d);
        return _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d));
    }
    static void store4(float* p, V4 v) { _mm_storeu_ps(p, v); }
    static void storeu(float* p, V v) { _mm256_storeu_ps(p, v); }

    // Eight windows of four (a = windows 0 | 1 by 128-bit halves, b = 2 | 3, c = 4 |
    // 5, d = 6 | 7). Maximum: max(max(l0, l2), max(l1, l3)) as reduceMax; sum:
    // (l0 + l1) + (l2 + l3) as reduceSum. The last step leaves the windows in the
    // order 0 2 4 6 | 1 3 5 7, put back in order by one permute.
    static V windowOrder(V v) {
        return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    }
    static V reduceMax8(V a, V b, V c, V d) {
        // (l0 vs l2, l1 vs l3) of windows 0 2 | 1 3, then of 4 6 | 5 7.
        const V ab = _mm256_max_ps(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 1, 0)),
                                   _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
        const V cd = _mm256_max_ps(_mm256_shuffle_ps(c, d, _MM_SHUFFLE(1, 0, 1, 0)),
                                   _mm256_shuffle_ps(c, d, _MM_SHUFFLE(3, 2, 3, 2)));
        return windowOrder(_mm256_max_ps(_mm256_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0)),
                                         _mm256_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 1, 3, 1))));
    }
    static V reduceSum8(V a, V b, V c, V d) {
        // (l0 + l1, l2 + l3) of windows 0 2 | 1 3, then of 4 6 | 5 7.
        const V ab = _mm256_add_ps(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                                   _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        const V cd = _mm256_add_ps(_mm256_shuffle_ps(c, d, _MM_SHUFFLE(2, 0, 2, 0)),
                                   _mm256_shuffle_ps(c, d, _MM_SHUFFLE(3, 1, 3, 1)));
        return windowOrder(_mm256_add_ps(_mm256_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0)),
                                         _mm256_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 1, 3, 1))));
    }
};

}  // namespace
}  // namespace nodra::core::simd::pooling_2d_large_avx2
