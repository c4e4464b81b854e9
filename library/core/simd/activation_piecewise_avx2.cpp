// 8-lane piecewise activations. maximum/minimum are the packed instructions, which
// return their second operand when either is NaN; the operand order below fixes
// what NaN gives. Comparisons are ordered (false on NaN).
#include <immintrin.h>

#include "core/simd/activation_kernels.h"
#include "core/simd/activation_loop_avx2.h"
#include "core/simd/float_ops_avx2.h"

namespace nodra::core::simd::activation_avx2 {

// The shared 8-lane helpers.
using vector_math_avx2::forEachVector;

void applyRelu(float* data, int32_t count) {
    const __m256 zero = _mm256_setzero_ps();
    // x has to be the first operand: NaN, and -0 against +0, then yield the second one, which is
    // +0. Swapped operands would let NaN through.
    forEachVector(data, count, [&](__m256 x) { return _mm256_max_ps(x, zero); });
}

void applyLeakyRelu(float* data, int32_t count, float alpha) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 a = _mm256_set1_ps(alpha);
    forEachVector(data, count, [&](__m256 x) {
        const __m256 negative = _mm256_cmp_ps(x, zero, _CMP_LT_OQ);
        // The blend takes the product only where x < 0, so zeros and NaN keep their bits. With
        // alpha 0.1, -2 gives -0.2.
        return _mm256_blendv_ps(x, _mm256_mul_ps(a, x), negative);
    });
}

void applyThresholdedRelu(float* data, int32_t count, float alpha) {
    const __m256 a = _mm256_set1_ps(alpha);
    forEachVector(data, count, [&](__m256 x) {
        // The comparison gives all ones or all zeros per lane, so the AND yields x or +0. An input
        // equal to alpha gives 0.
        return _mm256_and_ps(x, _mm256_cmp_ps(x, a, _CMP_GT_OQ));
    });
}

void applyClip(float* data, int32_t count, float minValue, float maxValue) {
    const __m256 lo = _mm256_set1_ps(minValue);
    const __m256 hi = _mm256_set1_ps(maxValue);
    forEachVector(data, count, [&](__m256 x) {
        // The maximum comes first, so NaN becomes lo before the upper bound is applied. With lo 5
        // and hi 2, every lane is at least 5 after the maximum and 2 after the minimum.
        return _mm256_min_ps(_mm256_max_ps(x, lo), hi);
    });
}

void applyHardSigmoid(float* data, int32_t count, float alpha, float beta) {
    const __m256 a = _mm256_set1_ps(alpha);
    const __m256 b = _mm256_set1_ps(beta);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 zero = _mm256_setzero_ps();
    forEachVector(data, count, [&](__m256 x) {
        const __m256 v = _mm256_fmadd_ps(a, x, b);
        // The minimum must come first: it turns NaN into 1, whereas a leading maximum would turn
        // it into 0 and differ from the other levels.
        return _mm256_max_ps(_mm256_min_ps(v, one), zero);
    });
}

// The convolutions' inline form computes it with the same function.
void applyHardSwish(float* data, int32_t count) {
    forEachVector(data, count, [](__m256 x) { return FloatOpsAvx2::hardSwish(x); });
}

void applyShrink(float* data, int32_t count, float bias, float lambd) {
    const __m256 b = _mm256_set1_ps(bias);
    const __m256 upper = _mm256_set1_ps(lambd);
    const __m256 lower = _mm256_mul_ps(upper, _mm256_set1_ps(-1.0f));
    forEachVector(data, count, [&](__m256 x) {
        const __m256 below = _mm256_cmp_ps(x, lower, _CMP_LT_OQ);
        const __m256 above = _mm256_cmp_ps(x, upper, _CMP_GT_OQ);
        const __m256 y = _mm256_and_ps(above, _mm256_sub_ps(x, b));
        // Lanes not above the threshold are already +0 in y. Taking x + b last lets the lower
        // branch win when a negative lambd makes both comparisons true, as in the portable loop.
        return _mm256_blendv_ps(y, _mm256_add_ps(x, b), below);
    });
}

void applySoftsign(float* data, int32_t count) {
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 one = _mm256_set1_ps(1.0f);
    forEachVector(data, count, [&](__m256 x) {
        // Clearing the sign bit gives |x|, so the divisor is at least 1 and never 0; -3 gives -3 /
        // 4 = -0.75.
        return _mm256_div_ps(x, _mm256_add_ps(_mm256_and_ps(x, absMask), one));
    });
}

}  // namespace nodra::core::simd::activation_avx2
