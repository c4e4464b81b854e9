// Sigmoid, Swish and Tanh with AVX-512: sixteen lanes of the AVX2 level's computation
// (vector_math_avx512's exponential, the true divisions and the products in the
// AVX2 order, so the same bits) in activation_loop_avx512.h's loop.
#include <immintrin.h>

#include "core/simd/activation_kernels.h"
#include "core/simd/activation_loop_avx512.h"
#include "core/simd/vector_math_avx512.h"

namespace nodra::core::simd::activation_avx512 {

namespace {

using vector_math_avx512::vectorExp;
using vector_math_avx512::vectorExpOfNegated;

// 1 / (1 + exp(-x)).
inline __m512 sigmoid16(__m512 x) {
    const __m512 one = _mm512_set1_ps(1.0f);
    return _mm512_div_ps(one, _mm512_add_ps(vectorExpOfNegated(x), one));
}

inline __m512 swish16(__m512 x) { return _mm512_mul_ps(sigmoid16(x), x); }

// (exp(2x) - 1) / (1 + exp(2x)).
inline __m512 tanh16(__m512 x) {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 w = vectorExp(_mm512_mul_ps(_mm512_set1_ps(2.0f), x));
    return _mm512_div_ps(_mm512_sub_ps(w, one), _mm512_add_ps(one, w));
}

}  // namespace

void applySigmoid(float* data, int32_t count) { forEachVector(data, count, sigmoid16); }

void applySwish(float* data, int32_t count) { forEachVector(data, count, swish16); }

void applyTanh(float* data, int32_t count) { forEachVector(data, count, tanh16); }

}  // namespace nodra::core::simd::activation_avx512
