// Gelu with AVX-512: sixteen lanes of the AVX2 level's computation (the error
// function by the rational approximation 7.1.26 of Abramowitz and Stegun, the
// final product as one fused multiply-add), two vectors per step, the tail as one
// masked vector that touches only the valid elements.
#include <immintrin.h>

#include "core/simd/activation_kernels.h"
#include "core/simd/vector_math_avx512.h"

namespace nodra::core::simd::activation_avx512 {

namespace {

using vector_math_avx512::vectorExp;

// erf(u): odd by construction, so erf(-0) = -0 and erf(+-inf) = +-1.
inline __m512 vectorErf(__m512 u) {
    const __m512 signMask = _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(0x80000000u)));
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 a = _mm512_andnot_ps(signMask, u);
    const __m512 sign = _mm512_and_ps(u, signMask);
    const __m512 e = vectorExp(_mm512_xor_ps(_mm512_mul_ps(a, a), signMask));
    const __m512 t = _mm512_div_ps(one, _mm512_fmadd_ps(_mm512_set1_ps(0.3275911f), a, one));
    __m512 q = _mm512_set1_ps(1.0614054f);
    q = _mm512_fmadd_ps(q, t, _mm512_set1_ps(-1.4531521f));
    q = _mm512_fmadd_ps(q, t, _mm512_set1_ps(1.4214138f));
    q = _mm512_fmadd_ps(q, t, _mm512_set1_ps(-0.28449672f));
    q = _mm512_fmadd_ps(q, t, _mm512_set1_ps(0.2548296f));
    const __m512 r = _mm512_mul_ps(e, t);
    return _mm512_xor_ps(_mm512_fnmadd_ps(r, q, one), sign);
}

inline __m512 gelu16(__m512 x) {
    const __m512 e = vectorErf(_mm512_mul_ps(x, _mm512_set1_ps(0.70710677f)));
    const __m512 h = _mm512_mul_ps(_mm512_set1_ps(0.5f), x);
    return _mm512_fmadd_ps(e, h, h);
}

}  // namespace

void applyGelu(float* data, int32_t count) {
    int32_t i = 0;
    // Two independent vectors per step: the long dependency chain of one vector
    // leaves the multiply-add units idle otherwise.
    for (; i + 32 <= count; i += 32) {
        const __m512 a = gelu16(_mm512_loadu_ps(data + i));
        const __m512 b = gelu16(_mm512_loadu_ps(data + i + 16));
        _mm512_storeu_ps(data + i, a);
        _mm512_storeu_ps(data + i + 16, b);
    }
    for (; i + 16 <= count; i += 16) _mm512_storeu_ps(data + i, gelu16(_mm512_loadu_ps(data + i)));
    if (i < count) {
        const auto mask = static_cast<__mmask16>((1u << (count - i)) - 1u);
        _mm512_mask_storeu_ps(data + i, mask, gelu16(_mm512_maskz_loadu_ps(mask, data + i)));
    }
}

}  // namespace nodra::core::simd::activation_avx512
