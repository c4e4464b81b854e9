// 8-lane single-precision exponential, logarithm, cosine and sine for AVX2 code
// (with fused multiply-add). Include only from *_avx2.cpp and *_avx512.cpp files:
// every function has internal linkage, so each instruction-set unit keeps its own
// copy.
//
// These are fixed approximations, shared by the unary function, activation and
// attention kernels, and their results are part of those kernels' definition:
//  - exp clamps its argument to [-85, 85] (NaN counts as 85), so the result lies
//    in [about 1.216e-37, about 8.223e36]; exp(0) is exactly 1; relative error
//    below 7.5e-6 on [-80, 80] (the series truncation alone gives 3.3e-6, the
//    rounding of x * log2(e) the rest).
//  - log treats 0, negatives, subnormals and NaN as the smallest normal number
//    (result about -87.33654); log(+inf) is about 88.72284; absolute error below
//    2e-6 on [1e-3, 10] (log(1) is about 1.1e-6), growing to 1e-5 near 1e30.
//  - cos and sine reduce by one step of 2*pi and evaluate a Taylor series to the
//    12th power: absolute error up to about 1.01e-4 (near +-pi after reduction),
//    growing slowly with the magnitude of the argument; infinities and NaN give
//    NaN.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace nodra::core::simd::avx2 {
namespace {

inline __m256 vectorExp(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    x = _mm256_min_ps(x, _mm256_set1_ps(85.0f));  // NaN becomes 85
    x = _mm256_max_ps(x, _mm256_set1_ps(-85.0f));
    const __m256 t = _mm256_mul_ps(x, _mm256_set1_ps(1.442695f));
    const __m256 k = _mm256_round_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 r = _mm256_mul_ps(_mm256_sub_ps(t, k), _mm256_set1_ps(0.6931472f));
    // 2^k built from its bit pattern; |k| <= 123, so it is always a normal number.
    const __m256i bits =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
    __m256 p = _mm256_set1_ps(0.008333334f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.041666668f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.16666667f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
    p = _mm256_fmadd_ps(p, r, one);
    p = _mm256_fmadd_ps(p, r, one);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

inline __m256 vectorLog(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256i half = _mm256_set1_epi32(0x3F000000);
    const __m256i exponentMask = _mm256_set1_epi32(0x7F800000);
    // Zero, negatives, subnormals and NaN become the smallest normal number.
    const __m256 v = _mm256_max_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(0x00800000)));
    const __m256i vb = _mm256_castps_si256(v);
    // v = m * 2^e with m in [0.5, 1).
    const __m256 m =
        _mm256_castsi256_ps(_mm256_or_si256(_mm256_andnot_si256(exponentMask, vb), half));
    const __m256i e =
        _mm256_srai_epi32(_mm256_sub_epi32(_mm256_and_si256(vb, exponentMask), half), 23);
    const __m256 s = _mm256_div_ps(_mm256_sub_ps(m, one), _mm256_add_ps(m, one));
    const __m256 z = _mm256_mul_ps(s, s);
    __m256 q = _mm256_set1_ps(0.11111111f);
    q = _mm256_fmadd_ps(q, z, _mm256_set1_ps(0.14285715f));
    q = _mm256_fmadd_ps(q, z, _mm256_set1_ps(0.2f));
    q = _mm256_fmadd_ps(q, z, _mm256_set1_ps(0.33333334f));
    q = _mm256_fmadd_ps(q, z, one);
    const __m256 eln2 = _mm256_mul_ps(_mm256_cvtepi32_ps(e), _mm256_set1_ps(0.6931472f));
    return _mm256_fmadd_ps(q, _mm256_mul_ps(_mm256_set1_ps(2.0f), s), eln2);
}

inline __m256 vectorCos(__m256 x) {
    const __m256 twoPi = _mm256_set1_ps(6.2831855f);
    const __m256 k =
        _mm256_round_ps(_mm256_div_ps(x, twoPi), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 r = _mm256_fnmadd_ps(k, twoPi, x);  // x - k * 2pi, one rounding
    const __m256 z = _mm256_mul_ps(r, r);
    __m256 p = _mm256_set1_ps(2.0876756e-9f);
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-2.755732e-7f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(2.4801588e-5f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-0.0013888889f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(0.041666668f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-0.5f));
    return _mm256_fmadd_ps(p, z, _mm256_set1_ps(1.0f));
}

inline __m256 vectorSin(__m256 x) {
    return vectorCos(_mm256_add_ps(x, _mm256_set1_ps(-1.5707964f)));
}

}  // namespace
}  // namespace nodra::core::simd::avx2
