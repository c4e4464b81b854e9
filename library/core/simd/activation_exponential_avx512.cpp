// Sigmoid and Swish with AVX-512: sixteen lanes of the AVX2 level's computation
// (vector_math_avx512's exponential, the true division and the final product in the
// AVX2 order, so the same bits), two vectors per step, the tail as one masked
// vector that touches only the valid elements.
#include <immintrin.h>

#include "core/simd/activation_kernels.h"
#include "core/simd/vector_math_avx512.h"

namespace nodra::core::simd::activation_avx512 {

namespace {

using vector_math_avx512::vectorExp;

// 1 / (1 + exp(-x)).
inline __m512 sigmoid16(__m512 x) {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 e = vectorExp(_mm512_mul_ps(x, _mm512_set1_ps(-1.0f)));
    return _mm512_div_ps(one, _mm512_add_ps(e, one));
}

inline __m512 swish16(__m512 x) { return _mm512_mul_ps(sigmoid16(x), x); }

// data[0 .. count) = op(data[0 .. count)). Two independent vectors per step: one
// vector's chain of the exponential and the division leaves the units idle.
template <typename Op>
inline void forEachVector(float* data, int32_t count, const Op& op) {
    int32_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m512 a = op(_mm512_loadu_ps(data + i));
        const __m512 b = op(_mm512_loadu_ps(data + i + 16));
        _mm512_storeu_ps(data + i, a);
        _mm512_storeu_ps(data + i + 16, b);
    }
    for (; i + 16 <= count; i += 16) _mm512_storeu_ps(data + i, op(_mm512_loadu_ps(data + i)));
    if (i < count) {
        const auto mask = static_cast<__mmask16>((1u << (count - i)) - 1u);
        _mm512_mask_storeu_ps(data + i, mask, op(_mm512_maskz_loadu_ps(mask, data + i)));
    }
}

}  // namespace

void applySigmoid(float* data, int32_t count) { forEachVector(data, count, sigmoid16); }

void applySwish(float* data, int32_t count) { forEachVector(data, count, swish16); }

}  // namespace nodra::core::simd::activation_avx512
