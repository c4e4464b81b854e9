// The AVX-512 pointwise core: a 4 x 16 tile in four 16-lane accumulators with fused
// multiply-add; the 8- and 4-pixel steps use the 8- and 4-lane forms.
#include <immintrin.h>

#include "core/simd/conv_pointwise_body.h"

namespace nodra::core::simd::pointwise_avx512 {
namespace {

struct Ops {
    static constexpr bool kOwnTiles = true;
    static void acc16(float* t, const float* in, const float* w, int32_t count) {
        __m512 a[4];
        for (int32_t i = 0; i < 4; ++i) a[i] = _mm512_loadu_ps(t + i * 16);
        for (int32_t k = 0; k < count; ++k) {
            const __m512 x = _mm512_loadu_ps(in + static_cast<size_t>(k) * 16);
            const float* wk = w + static_cast<size_t>(k) * 4;
            for (int32_t i = 0; i < 4; ++i) a[i] = _mm512_fmadd_ps(_mm512_set1_ps(wk[i]), x, a[i]);
        }
        for (int32_t i = 0; i < 4; ++i) _mm512_storeu_ps(t + i * 16, a[i]);
    }
    static void acc8(float* t, const float* in, const float* w, int32_t count) {
        __m256 a[4];
        for (int32_t i = 0; i < 4; ++i) a[i] = _mm256_loadu_ps(t + i * 8);
        for (int32_t k = 0; k < count; ++k) {
            const __m256 x = _mm256_loadu_ps(in + static_cast<size_t>(k) * 8);
            const float* wk = w + static_cast<size_t>(k) * 4;
            for (int32_t i = 0; i < 4; ++i) {
                a[i] = _mm256_fmadd_ps(_mm256_broadcast_ss(wk + i), x, a[i]);
            }
        }
        for (int32_t i = 0; i < 4; ++i) _mm256_storeu_ps(t + i * 8, a[i]);
    }
    static void acc4(float* t, const float* in, const float* w, int32_t count) {
        __m128 a[4];
        for (int32_t i = 0; i < 4; ++i) a[i] = _mm_loadu_ps(t + i * 4);
        for (int32_t k = 0; k < count; ++k) {
            const __m128 x = _mm_loadu_ps(in + static_cast<size_t>(k) * 4);
            const float* wk = w + static_cast<size_t>(k) * 4;
            for (int32_t i = 0; i < 4; ++i) a[i] = _mm_fmadd_ps(_mm_broadcast_ss(wk + i), x, a[i]);
        }
        for (int32_t i = 0; i < 4; ++i) _mm_storeu_ps(t + i * 4, a[i]);
    }
};

}  // namespace

void runJob(const PointwiseJob& job, int32_t begin, int32_t end, void* work) {
    pointwiseRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::pointwise_avx512
