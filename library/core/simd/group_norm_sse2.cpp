// Group normalization with SSE2: statistics over 4 float lanes (or 2 double
// lanes), output 4 lanes at a time; the last n mod 4 elements are loaded with
// loadPartialFloat4 and only those are stored.
#include <emmintrin.h>

#include "core/simd/group_norm_kernels.h"
#include "core/simd/load_partial.h"

namespace nodra::core::simd::GroupNormInternal::sse2 {
namespace {

// (s0 + s2) + (s1 + s3).
inline float sumLanes(__m128 v) {
    alignas(16) float s[4];
    _mm_store_ps(s, v);
    return (s[0] + s[2]) + (s[1] + s[3]);
}

// s0 + s1.
inline double sumLanes(__m128d v) {
    alignas(16) double s[2];
    _mm_store_pd(s, v);
    return s[0] + s[1];
}

inline float clampVariance(float v) { return v < 0.0f ? 0.0f : v; }
inline double clampVariance(double v) { return v < 0.0 ? 0.0 : v; }

}  // namespace

GroupStats statsFloat(const float* x, uint64_t n, float epsilon) {
    __m128 sumA = _mm_setzero_ps(), sumB = _mm_setzero_ps();
    __m128 sqA = _mm_setzero_ps(), sqB = _mm_setzero_ps();
    uint64_t i = 0;
    for (; n - i >= 8; i += 8) {
        const __m128 a = _mm_loadu_ps(x + i);
        const __m128 b = _mm_loadu_ps(x + i + 4);
        sumA = _mm_add_ps(sumA, a);
        sqA = _mm_add_ps(sqA, _mm_mul_ps(a, a));
        sumB = _mm_add_ps(sumB, b);
        sqB = _mm_add_ps(sqB, _mm_mul_ps(b, b));
    }
    if (n - i >= 4) {
        const __m128 a = _mm_loadu_ps(x + i);
        sumA = _mm_add_ps(sumA, a);
        sqA = _mm_add_ps(sqA, _mm_mul_ps(a, a));
        i += 4;
    }
    if (i < n) {
        const __m128 b = loadPartialFloat4(x + i, static_cast<int32_t>(n - i), 0.0f);
        sumB = _mm_add_ps(sumB, b);
        sqB = _mm_add_ps(sqB, _mm_mul_ps(b, b));
    }
    const float sum = sumLanes(_mm_add_ps(sumA, sumB));
    const float squares = sumLanes(_mm_add_ps(sqA, sqB));

    const float w = 1.0f / static_cast<float>(n);
    const float mean = sum * w;
    const float m2 = squares * w;
    const float variance = m2 - mean * mean;
    const __m128 root = _mm_sqrt_ss(_mm_set_ss(clampVariance(variance) + epsilon));
    return {mean, _mm_cvtss_f32(_mm_div_ss(_mm_set_ss(1.0f), root))};
}

GroupStats statsDouble(const float* x, uint64_t n, float epsilon) {
    __m128d sumA = _mm_setzero_pd(), sumB = _mm_setzero_pd();
    __m128d sqA = _mm_setzero_pd(), sqB = _mm_setzero_pd();
    auto add = [&](__m128 v) {
        const __m128d a = _mm_cvtps_pd(v);
        const __m128d b = _mm_cvtps_pd(_mm_movehl_ps(v, v));
        sumA = _mm_add_pd(sumA, a);
        sqA = _mm_add_pd(sqA, _mm_mul_pd(a, a));
        sumB = _mm_add_pd(sumB, b);
        sqB = _mm_add_pd(sqB, _mm_mul_pd(b, b));
    };
    uint64_t i = 0;
    for (; n - i >= 4; i += 4) add(_mm_loadu_ps(x + i));
    if (i < n) add(loadPartialFloat4(x + i, static_cast<int32_t>(n - i), 0.0f));
    const double sum = sumLanes(_mm_add_pd(sumA, sumB));
    const double squares = sumLanes(_mm_add_pd(sqA, sqB));

    const double w = 1.0 / static_cast<double>(n);
    const double mean = sum * w;
    const double m2 = squares * w;
    const double variance = m2 - mean * mean;
    const __m128d v = _mm_set_sd(clampVariance(variance) + static_cast<double>(epsilon));
    const __m128d root = _mm_sqrt_sd(v, v);
    const double inv = _mm_cvtsd_f64(_mm_div_sd(_mm_set_sd(1.0), root));
    return {static_cast<float>(mean), static_cast<float>(inv)};
}

void normalize(float* y, const float* x, uint64_t n, GroupStats stats, float scale, float bias) {
    const float f = stats.inv * scale;
    const float shift = bias - stats.mean * f;
    const __m128 fv = _mm_set1_ps(f);
    const __m128 sv = _mm_set1_ps(shift);
    uint64_t i = 0;
    for (; n - i >= 8; i += 8) {
        const __m128 a = _mm_loadu_ps(x + i);
        const __m128 b = _mm_loadu_ps(x + i + 4);
        _mm_storeu_ps(y + i, _mm_add_ps(_mm_mul_ps(a, fv), sv));
        _mm_storeu_ps(y + i + 4, _mm_add_ps(_mm_mul_ps(b, fv), sv));
    }
    if (n - i >= 4) {
        _mm_storeu_ps(y + i, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(x + i), fv), sv));
        i += 4;
    }
    if (i < n) {
        const auto rest = static_cast<int32_t>(n - i);
        alignas(16) float out[4];
        _mm_store_ps(out, _mm_add_ps(_mm_mul_ps(loadPartialFloat4(x + i, rest, 0.0f), fv), sv));
        for (int32_t k = 0; k < rest; ++k) y[i + static_cast<uint64_t>(k)] = out[k];
    }
}

}  // namespace nodra::core::simd::GroupNormInternal::sse2
