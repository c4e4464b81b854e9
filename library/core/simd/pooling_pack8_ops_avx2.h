// The AVX2 operations of the Pack8 pooling loops, shared by the two- and
// N-dimensional bodies (see pooling_2d_pack8_body.h for what Ops provides).
// Block loops with one 8-float vector per block. Column
// borders use the 32-bit validity entries as load masks (masked-off lanes take the
// kind's neutral value); squares accumulate with fused multiply-add. The stride-2
// windows separate even and odd columns by shuffles across the two halves.
#pragma once

#include <immintrin.h>

#include "core/simd/pooling_2d_pack8_kernels.h"

namespace nodra::core::simd::pooling_2d_pack8_avx2 {
namespace {

struct Ops {
    using V = __m256;
    using ValidEntry = pooling_2d_pack8_avx2::ValidEntry;
    static constexpr int32_t kWidth = pooling_2d_pack8_avx2::kBlockWidth;
    static constexpr int64_t kPrefetchRowsFrom = 0;
    static constexpr bool kLanewise = false;

    static V set1(float f) { return _mm256_set1_ps(f); }
    static V loadu(const float* p) { return _mm256_loadu_ps(p); }
    static V loadValid(const float* src, const int32_t* valid, float fill) {
        const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(valid));
        return _mm256_blendv_ps(_mm256_set1_ps(fill), _mm256_maskload_ps(src, mask),
                                _mm256_castsi256_ps(mask));
    }
    static void store(float* out, V r, int32_t lanes) {
        if (lanes >= 8) {
            _mm256_storeu_ps(out, r);
        } else {
            _mm256_maskstore_ps(out,
                                _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes),
                                                   _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)),
                                r);
        }
    }
    static V max(V a, V v) { return _mm256_max_ps(a, v); }
    static bool anyNaN(V a, V b) {
        return _mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_UNORD_Q)) != 0;
    }
    static V add(V a, V v) { return _mm256_add_ps(a, v); }
    static V mul(V a, V v) { return _mm256_mul_ps(a, v); }
    static V sqrt(V v) { return _mm256_sqrt_ps(v); }
    static V abs(V v) {
        return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
    }
    static V addSquare(V a, V v) { return _mm256_fmadd_ps(v, v, a); }
    static V evenColumns(V lo, V hi) {
        const V mixed = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        return _mm256_castpd_ps(
            _mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
    }
    static V oddColumns(V lo, V hi) {
        const V mixed = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
        return _mm256_castpd_ps(
            _mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
    }
    static V shiftedEvenColumns(V even, float last) {
        const V moved = _mm256_permutevar8x32_ps(even, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7));
        return _mm256_blend_ps(moved, _mm256_set1_ps(last), 0x80);
    }
};

}  // namespace
}  // namespace nodra::core::simd::pooling_2d_pack8_avx2
