// Sixteen-lane float math for the AVX-512 units: the exponential of
// vector_math_avx2.h on 512-bit vectors (the same clamping, reduction and
// polynomial; the power of two applied by scalef), and of a negated argument.
// Include only from *_avx512.cpp files: everything has internal linkage.
#pragma once

#include <immintrin.h>

namespace nodra::core::simd::vector_math_avx512 {
namespace {

// 2^t as vectorExp forms it from t = x log2(e): k = t rounded to the nearest
// integer, r = (t - k) ln 2, the series of e^r, then times 2^k.
inline __m512 exp2OfScaled(__m512 t) {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 k = _mm512_roundscale_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 r = _mm512_mul_ps(_mm512_sub_ps(t, k), _mm512_set1_ps(0.6931472f));
    __m512 p = _mm512_set1_ps(0.008333334f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.041666668f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.16666667f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
    p = _mm512_fmadd_ps(p, r, one);
    p = _mm512_fmadd_ps(p, r, one);
    // p * 2^k, exact: |k| <= 123 and p is near 1, so the result is a normal number,
    // the bits of the AVX2 level's product with 2^k built from its bit pattern.
    return _mm512_scalef_ps(p, k);
}

inline __m512 vectorExp(__m512 x) {
    x = _mm512_min_ps(x, _mm512_set1_ps(85.0f));  // NaN becomes 85
    x = _mm512_max_ps(x, _mm512_set1_ps(-85.0f));
    return exp2OfScaled(_mm512_mul_ps(x, _mm512_set1_ps(1.442695f)));
}

// vectorExp(x * -1) in one operation fewer: x clamped first (NaN becomes -85, so
// that its product with -log2(e) is the 85 log2(e) of a NaN's clamp after the
// negation), then times -log2(e). The clamp is symmetric and negation exact, so
// every lane, signed zeros included, has the bits of the negation followed by
// vectorExp (Sigmoid's and Swish's e^-x).
inline __m512 vectorExpOfNegated(__m512 x) {
    x = _mm512_max_ps(x, _mm512_set1_ps(-85.0f));  // NaN becomes -85
    x = _mm512_min_ps(x, _mm512_set1_ps(85.0f));
    return exp2OfScaled(_mm512_mul_ps(x, _mm512_set1_ps(-1.442695f)));
}

}  // namespace
}  // namespace nodra::core::simd::vector_math_avx512
