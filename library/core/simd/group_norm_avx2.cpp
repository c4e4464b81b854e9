// Group normalization with AVX2 and fused multiply-add: statistics over 8 float
// lanes (or 4 double lanes), output 8 lanes at a time; tails are masked, so no
// element outside the group instance is read or written.
#include <immintrin.h>

#include "core/simd/activation_loop_avx2.h"
#include "core/simd/group_norm_kernels.h"

namespace nodra::core::simd::GroupNormInternal::avx2 {
namespace {

using ::nodra::core::simd::avx2::firstLanesMask;

// Lane i set when i < remainder (0 .. 3), for 4-float masked loads.
inline __m128i firstLanesMask4(int32_t remainder) {
    return _mm_cmpgt_epi32(_mm_set1_epi32(remainder), _mm_setr_epi32(0, 1, 2, 3));
}

// ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)).
inline float sumLanes(__m256 v) {
    alignas(32) float s[8];
    _mm256_store_ps(s, v);
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// (s0 + s1) + (s2 + s3).
inline double sumLanes(__m256d v) {
    alignas(32) double s[4];
    _mm256_store_pd(s, v);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// max(v, 0) with NaN kept (a NaN variance comes from NaN or infinite data).
inline float clampVariance(float v) { return v < 0.0f ? 0.0f : v; }
inline double clampVariance(double v) { return v < 0.0 ? 0.0 : v; }

}  // namespace

GroupStats statsFloat(const float* x, uint64_t n, float epsilon) {
    __m256 sumA = _mm256_setzero_ps(), sumB = _mm256_setzero_ps();
    __m256 sqA = _mm256_setzero_ps(), sqB = _mm256_setzero_ps();
    uint64_t i = 0;
    for (; n - i >= 16; i += 16) {
        const __m256 a = _mm256_loadu_ps(x + i);
        const __m256 b = _mm256_loadu_ps(x + i + 8);
        sumA = _mm256_add_ps(sumA, a);
        sqA = _mm256_fmadd_ps(a, a, sqA);
        sumB = _mm256_add_ps(sumB, b);
        sqB = _mm256_fmadd_ps(b, b, sqB);
    }
    if (n - i >= 8) {
        const __m256 a = _mm256_loadu_ps(x + i);
        sumA = _mm256_add_ps(sumA, a);
        sqA = _mm256_fmadd_ps(a, a, sqA);
        i += 8;
    }
    if (i < n) {
        const __m256 b = _mm256_maskload_ps(x + i, firstLanesMask(static_cast<int32_t>(n - i)));
        sumB = _mm256_add_ps(sumB, b);
        sqB = _mm256_fmadd_ps(b, b, sqB);
    }
    const float sum = sumLanes(_mm256_add_ps(sumA, sumB));
    const float squares = sumLanes(_mm256_add_ps(sqA, sqB));

    const float w = 1.0f / static_cast<float>(n);
    const float mean = sum * w;
    const float m2 = squares * w;
    const __m128 meanV = _mm_set_ss(mean);
    const float variance = _mm_cvtss_f32(_mm_fnmadd_ss(meanV, meanV, _mm_set_ss(m2)));
    const __m128 root = _mm_sqrt_ss(_mm_set_ss(clampVariance(variance) + epsilon));
    return {mean, _mm_cvtss_f32(_mm_div_ss(_mm_set_ss(1.0f), root))};
}

GroupStats statsDouble(const float* x, uint64_t n, float epsilon) {
    __m256d sumA = _mm256_setzero_pd(), sumB = _mm256_setzero_pd();
    __m256d sqA = _mm256_setzero_pd(), sqB = _mm256_setzero_pd();
    uint64_t i = 0;
    for (; n - i >= 8; i += 8) {
        const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(x + i));
        const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(x + i + 4));
        sumA = _mm256_add_pd(sumA, a);
        sqA = _mm256_fmadd_pd(a, a, sqA);
        sumB = _mm256_add_pd(sumB, b);
        sqB = _mm256_fmadd_pd(b, b, sqB);
    }
    if (n - i >= 4) {
        const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(x + i));
        sumA = _mm256_add_pd(sumA, a);
        sqA = _mm256_fmadd_pd(a, a, sqA);
        i += 4;
    }
    if (i < n) {
        const __m128 part = _mm_maskload_ps(x + i, firstLanesMask4(static_cast<int32_t>(n - i)));
        const __m256d b = _mm256_cvtps_pd(part);
        sumB = _mm256_add_pd(sumB, b);
        sqB = _mm256_fmadd_pd(b, b, sqB);
    }
    const double sum = sumLanes(_mm256_add_pd(sumA, sumB));
    const double squares = sumLanes(_mm256_add_pd(sqA, sqB));

    const double w = 1.0 / static_cast<double>(n);
    const double mean = sum * w;
    const double m2 = squares * w;
    const __m128d meanV = _mm_set_sd(mean);
    const double variance = _mm_cvtsd_f64(_mm_fnmadd_sd(meanV, meanV, _mm_set_sd(m2)));
    const __m128d v = _mm_set_sd(clampVariance(variance) + static_cast<double>(epsilon));
    const __m128d root = _mm_sqrt_sd(v, v);
    const double inv = _mm_cvtsd_f64(_mm_div_sd(_mm_set_sd(1.0), root));
    return {static_cast<float>(mean), static_cast<float>(inv)};
}

void normalize(float* y, const float* x, uint64_t n, GroupStats stats, float scale, float bias) {
    const float f = stats.inv * scale;
    const float shift =
        _mm_cvtss_f32(_mm_fnmadd_ss(_mm_set_ss(stats.mean), _mm_set_ss(f), _mm_set_ss(bias)));
    const __m256 fv = _mm256_set1_ps(f);
    const __m256 sv = _mm256_set1_ps(shift);
    uint64_t i = 0;
    for (; n - i >= 16; i += 16) {
        const __m256 a = _mm256_loadu_ps(x + i);
        const __m256 b = _mm256_loadu_ps(x + i + 8);
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(fv, a, sv));
        _mm256_storeu_ps(y + i + 8, _mm256_fmadd_ps(fv, b, sv));
    }
    if (n - i >= 8) {
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(fv, _mm256_loadu_ps(x + i), sv));
        i += 8;
    }
    if (i < n) {
        const __m256i mask = firstLanesMask(static_cast<int32_t>(n - i));
        _mm256_maskstore_ps(y + i, mask, _mm256_fmadd_ps(fv, _mm256_maskload_ps(x + i, mask), sv));
    }
}

}  // namespace nodra::core::simd::GroupNormInternal::avx2
