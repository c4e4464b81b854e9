// 4-lane activations built on the vector exponential (vectorExp: argument clamped
// to [-85, 85], NaN taken as 85, so it never returns 0 or infinity). Each loop runs
// with round-to-nearest in the SSE control register, which the exponential's
// float-to-integer conversion relies on. All divisions are true divisions.
#include <emmintrin.h>

#include "core/simd/activation_kernels.h"
#include "core/simd/activation_loop_sse2.h"
#include "core/simd/vector_math_sse2.h"

namespace nodra::core::simd::activation_sse2 {

// The shared 4-lane helpers.
using vector_math_sse2::forEachVector;
using vector_math_sse2::select;
using vector_math_sse2::vectorExp;
using vector_math_sse2::RoundToNearestScope;

void applyCelu(float* data, int32_t count, float alpha) {
    const RoundToNearestScope rounding;
    const __m128 a = _mm_set1_ps(alpha);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 zero = _mm_setzero_ps();
    forEachVector<true>(data, count, [&](__m128 x) {
        const __m128 e = vectorExp(_mm_div_ps(x, a));
        const __m128 v = _mm_mul_ps(_mm_sub_ps(e, one), a);
        return _mm_add_ps(_mm_min_ps(zero, v), _mm_max_ps(zero, x));
    });
}

void applyElu(float* data, int32_t count, float alpha) {
    const RoundToNearestScope rounding;
    const __m128 a = _mm_set1_ps(alpha);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 zero = _mm_setzero_ps();
    forEachVector<true>(data, count, [&](__m128 x) {
        const __m128 v = _mm_mul_ps(_mm_sub_ps(vectorExp(x), one), a);
        return select(_mm_cmple_ps(x, zero), v, x);
    });
}

void applySelu(float* data, int32_t count, float gamma, float alphaGamma) {
    const RoundToNearestScope rounding;
    const __m128 g = _mm_set1_ps(gamma);
    const __m128 ag = _mm_set1_ps(alphaGamma);
    const __m128 zero = _mm_setzero_ps();
    // The positive branch only where 0 < x: NaN takes the negative branch.
    forEachVector<false>(data, count, [&](__m128 x) {
        const __m128 negative = _mm_sub_ps(_mm_mul_ps(ag, vectorExp(x)), ag);
        const __m128 positive = _mm_mul_ps(x, g);
        return select(_mm_cmplt_ps(zero, x), positive, negative);
    });
}

void applySigmoid(float* data, int32_t count) {
    const RoundToNearestScope rounding;
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 minusOne = _mm_set1_ps(-1.0f);
    forEachVector<true>(data, count, [&](__m128 x) {
        const __m128 e = vectorExp(_mm_mul_ps(x, minusOne));
        return _mm_div_ps(one, _mm_add_ps(e, one));
    });
}

void applySwish(float* data, int32_t count) {
    const RoundToNearestScope rounding;
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 minusOne = _mm_set1_ps(-1.0f);
    forEachVector<true>(data, count, [&](__m128 x) {
        const __m128 e = vectorExp(_mm_mul_ps(x, minusOne));
        return _mm_mul_ps(_mm_div_ps(one, _mm_add_ps(e, one)), x);
    });
}

void applyTanh(float* data, int32_t count) {
    const RoundToNearestScope rounding;
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 two = _mm_set1_ps(2.0f);
    forEachVector<true>(data, count, [&](__m128 x) {
        const __m128 w = vectorExp(_mm_mul_ps(two, x));
        return _mm_div_ps(_mm_sub_ps(w, one), _mm_add_ps(one, w));
    });
}

}  // namespace nodra::core::simd::activation_sse2
