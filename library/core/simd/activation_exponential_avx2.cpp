// 8-lane activations built on the vector exponential (vectorExp: argument clamped
// to [-85, 85], NaN taken as 85, so it never returns 0 or infinity). All divisions
// are true divisions.
#include <immintrin.h>

#include "core/simd/activation_kernels.h"
#include "core/simd/activation_loop_avx2.h"
#include "core/simd/vector_math_avx2.h"

namespace nodra::core::simd::activation_avx2 {

// The shared 8-lane helpers.
using vector_math_avx2::forEachVector;
using vector_math_avx2::vectorExp;

// Adds a negative and a positive half, one of which is 0 for a positive alpha. With alpha = 2, x =
// -2 gives (exp(-1) - 1) * 2 + 0, about -1.264, and x = 3 gives 0 + 3.
void applyCelu(float* data, int32_t count, float alpha) {
    const __m256 a = _mm256_set1_ps(alpha);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 zero = _mm256_setzero_ps();
    forEachVector(data, count, [&](__m256 x) {
        const __m256 e = vectorExp(_mm256_div_ps(x, a));
        const __m256 v = _mm256_mul_ps(_mm256_sub_ps(e, one), a);
        // The operand order matters: the packed minimum and maximum return their second operand
        // when either is NaN, so max(zero, x) keeps a NaN that max(x, zero) would turn into 0.
        return _mm256_add_ps(_mm256_min_ps(zero, v), _mm256_max_ps(zero, x));
    });
}

void applyElu(float* data, int32_t count, float alpha) {
    const __m256 a = _mm256_set1_ps(alpha);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 zero = _mm256_setzero_ps();
    forEachVector(data, count, [&](__m256 x) {
        const __m256 v = _mm256_mul_ps(_mm256_sub_ps(vectorExp(x), one), a);
        // The exponential branch is computed for all lanes and dropped where x > 0. The ordered
        // comparison is false for NaN, so such a lane keeps x.
        return _mm256_blendv_ps(x, v, _mm256_cmp_ps(x, zero, _CMP_LE_OQ));
    });
}

void applySelu(float* data, int32_t count, float gamma, float alphaGamma) {
    const __m256 g = _mm256_set1_ps(gamma);
    const __m256 ag = _mm256_set1_ps(alphaGamma);
    const __m256 zero = _mm256_setzero_ps();
    forEachVector(data, count, [&](__m256 x) {
        // The fused form computes ag * exp(x) - ag with a single rounding, so its last bits can
        // differ from a separate product and subtraction.
        const __m256 negative = _mm256_fmsub_ps(ag, vectorExp(x), ag);
        const __m256 positive = _mm256_mul_ps(x, g);
        // A NaN lane fails the ordered comparison and takes x * g, which is NaN again.
        return _mm256_blendv_ps(positive, negative, _mm256_cmp_ps(x, zero, _CMP_LT_OQ));
    });
}

void applySigmoid(float* data, int32_t count) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 minusOne = _mm256_set1_ps(-1.0f);
    forEachVector(data, count, [&](__m256 x) {
        // For x = -100 the negated argument 100 is clamped to 85, so the sum stays finite and the
        // quotient is tiny but not 0.
        const __m256 e = vectorExp(_mm256_mul_ps(x, minusOne));
        return _mm256_div_ps(one, _mm256_add_ps(e, one));
    });
}

void applySwish(float* data, int32_t count) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 minusOne = _mm256_set1_ps(-1.0f);
    forEachVector(data, count, [&](__m256 x) {
        const __m256 e = vectorExp(_mm256_mul_ps(x, minusOne));
        // The final product by x brings back a NaN that the exponential's clamp has replaced by a
        // number.
        return _mm256_mul_ps(_mm256_div_ps(one, _mm256_add_ps(e, one)), x);
    });
}

void applyTanh(float* data, int32_t count) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 two = _mm256_set1_ps(2.0f);
    forEachVector(data, count, [&](__m256 x) {
        // The clamp keeps w finite: for x = 50 an unclamped exp(100) would overflow and give inf /
        // inf, a NaN. Here w - 1 and w + 1 both round to w, and the quotient is exactly 1.
        const __m256 w = vectorExp(_mm256_mul_ps(two, x));
        return _mm256_div_ps(_mm256_sub_ps(w, one), _mm256_add_ps(one, w));
    });
}

}  // namespace nodra::core::simd::activation_avx2
