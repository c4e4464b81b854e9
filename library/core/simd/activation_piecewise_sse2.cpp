// 4-lane piecewise activations. maximum/minimum are the packed instructions, which
// return their second operand when either is NaN; the operand order below fixes
// what NaN gives. Comparisons are ordered (false on NaN).
#include <emmintrin.h>

#include "core/simd/activation_kernels.h"
#include "core/simd/activation_loop_sse2.h"

namespace nodra::core::simd::activation_sse2 {

// The shared 4-lane helpers.
using vector_math_sse2::forEachVector;
using vector_math_sse2::select;

void applyRelu(float* data, int32_t count) {
    const __m128 zero = _mm_setzero_ps();
    // x stays the first operand so that NaN and -0 come out as the second, +0. The operation works
    // on each lane alone, which lets the loop handle two halves per step.
    forEachVector<true>(data, count, [&](__m128 x) { return _mm_max_ps(x, zero); });
}

void applyLeakyRelu(float* data, int32_t count, float alpha) {
    const __m128 zero = _mm_setzero_ps();
    const __m128 a = _mm_set1_ps(alpha);
    // Keeps x where 0 < x; zero and NaN inputs are multiplied by alpha.
    forEachVector<true>(data, count, [&](__m128 x) {
        // select merges bit by bit and so needs masks of all ones or all zeros, which the
        // comparison delivers. With alpha 0.1, 3 stays 3 and -2 gives -0.2.
        return select(_mm_cmplt_ps(zero, x), x, _mm_mul_ps(a, x));
    });
}

void applyThresholdedRelu(float* data, int32_t count, float alpha) {
    const __m128 a = _mm_set1_ps(alpha);
    // The comparison mask keeps the bits of x or clears them to +0. It is strict: with alpha 1, an
    // input of 1 gives 0 and 1.5 stays 1.5.
    forEachVector<true>(data, count,
                        [&](__m128 x) { return _mm_and_ps(x, _mm_cmpgt_ps(x, a)); });
}

void applyClip(float* data, int32_t count, float minValue, float maxValue) {
    const __m128 lo = _mm_set1_ps(minValue);
    const __m128 hi = _mm_set1_ps(maxValue);
    // Maximum before minimum, with x first: NaN turns into lo, and hi has the last word when the
    // bounds are crossed.
    forEachVector<true>(data, count,
                        [&](__m128 x) { return _mm_min_ps(_mm_max_ps(x, lo), hi); });
}

void applyHardSigmoid(float* data, int32_t count, float alpha, float beta) {
    const __m128 a = _mm_set1_ps(alpha);
    const __m128 b = _mm_set1_ps(beta);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 zero = _mm_setzero_ps();
    forEachVector<true>(data, count, [&](__m128 x) {
        // The product and the sum are rounded separately, so the last bits can differ from the
        // AVX2 level's fused form.
        const __m128 v = _mm_add_ps(_mm_mul_ps(a, x), b);
        // A NaN in v becomes 1 in the inner minimum, and the outer maximum leaves it at 1.
        return _mm_max_ps(_mm_min_ps(v, one), zero);
    });
}

void applyHardSwish(float* data, int32_t count) {
    const __m128 sixth = _mm_set1_ps(0.16666667f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 zero = _mm_setzero_ps();
    forEachVector<true>(data, count, [&](__m128 x) {
        __m128 g = _mm_add_ps(_mm_mul_ps(x, sixth), half);
        // Limits the gate to 0 .. 1: x = 6 gives about 1.5, cut to 1, and x = -6 gives about -0.5,
        // raised to 0. A NaN gate becomes 1, and the product with x below restores the NaN.
        g = _mm_max_ps(_mm_min_ps(g, one), zero);
        return _mm_mul_ps(g, x);
    });
}

void applyShrink(float* data, int32_t count, float bias, float lambd) {
    const __m128 b = _mm_set1_ps(bias);
    const __m128 upper = _mm_set1_ps(lambd);
    const __m128 lower = _mm_mul_ps(upper, _mm_set1_ps(-1.0f));
    forEachVector<true>(data, count, [&](__m128 x) {
        const __m128 below = _mm_cmplt_ps(x, lower);
        const __m128 above = _mm_cmpgt_ps(x, upper);
        // Clears the lanes that are not above the threshold, so the middle range and NaN already
        // hold +0 here.
        const __m128 y = _mm_and_ps(above, _mm_sub_ps(x, b));
        // The lower side takes precedence over y, the same order as the portable loop's nested
        // condition.
        return select(below, _mm_add_ps(x, b), y);
    });
}

void applySoftsign(float* data, int32_t count) {
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 one = _mm_set1_ps(1.0f);
    forEachVector<true>(data, count, [&](__m128 x) {
        // The mask removes only the sign bit, so the divisor is |x| + 1 and at least 1, while the
        // numerator keeps the sign: 1 gives 0.5 and -1 gives -0.5.
        return _mm_div_ps(x, _mm_add_ps(_mm_and_ps(x, absMask), one));
    });
}

}  // namespace nodra::core::simd::activation_sse2
