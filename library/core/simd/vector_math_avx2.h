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
//  - sine and cosine reduce by Cody-Waite to |r| <= pi/4 (pi/4 in five parts) and
//    evaluate minimax polynomials: error within 2.5 units in the last place of the
//    result (relative 2.2e-7) for |x| up to 3e4, and within 1.6e-7 absolute up to
//    1e7; past about 1.7e9 the result is no sine but stays finite in [-1, 1];
//    sin(-0) is -0, subnormals give themselves (sine) or 1 (cosine); infinities and
//    NaN give NaN.
//  - vectorExpAccurate and vectorLog1pUnit (the Softplus kernels) are accurate to a
//    few units in the last place relative to the result.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <limits>

#include "core/simd/vector_math_constants.h"

namespace nodra::core::simd::vector_math_avx2 {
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

// Sine (cosine when kCosine) of the 8 lanes. Cody-Waite reduction by the even
// multiple j of pi/4 nearest above |x| / (pi/4) truncated, then the sine or cosine
// polynomial on |r| <= pi/4 by the octant; see vector_math_constants.h.
template <bool kCosine>
inline __m256 vectorSinCos(__m256 x) {
    using namespace vector_math;
    const __m256 signMask = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
    const __m256 a = _mm256_andnot_ps(signMask, x);
    // j = (trunc(|x| * 4/pi) + 1) & ~1: an even octant index, r = |x| - j pi/4.
    __m256i j = _mm256_cvttps_epi32(_mm256_mul_ps(a, _mm256_set1_ps(kFourOverPi)));
    j = _mm256_and_si256(_mm256_add_epi32(j, _mm256_set1_epi32(1)), _mm256_set1_epi32(~1));
    const __m256 y = _mm256_cvtepi32_ps(j);
    __m256 r = _mm256_fnmadd_ps(y, _mm256_set1_ps(kPiQuarter1), a);
    r = _mm256_fnmadd_ps(y, _mm256_set1_ps(kPiQuarter2), r);
    r = _mm256_fnmadd_ps(y, _mm256_set1_ps(kPiQuarter3), r);
    r = _mm256_fnmadd_ps(y, _mm256_set1_ps(kPiQuarter4), r);
    r = _mm256_fnmadd_ps(y, _mm256_set1_ps(kPiQuarter5), r);
    // Past |x| of about 1.7e9 the octant index overflows and r is no longer small:
    // held to [-1, 1] (NaN kept by the operand order), the result is then no sine
    // but stays finite and within [-1, 1]. No effect on a reduced argument.
    r = _mm256_max_ps(_mm256_set1_ps(-1.0f), _mm256_min_ps(_mm256_set1_ps(1.0f), r));
    // sin: sign flips in octants 4..7 (and follows x); cos: j - 2 shifts the octant,
    // and the sign flips where (j - 2) & 4 is clear.
    __m256 sign;
    if (kCosine) {
        j = _mm256_sub_epi32(j, _mm256_set1_epi32(2));
        sign = _mm256_castsi256_ps(
            _mm256_slli_epi32(_mm256_andnot_si256(j, _mm256_set1_epi32(4)), 29));
    } else {
        sign = _mm256_xor_ps(
            _mm256_and_ps(x, signMask),
            _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_and_si256(j, _mm256_set1_epi32(4)), 29)));
    }
    // Octants where (j & 2) is 0 take the sine polynomial, the others the cosine one.
    const __m256 useSine = _mm256_castsi256_ps(
        _mm256_cmpeq_epi32(_mm256_and_si256(j, _mm256_set1_epi32(2)), _mm256_setzero_si256()));
    const __m256 z = _mm256_mul_ps(r, r);
    __m256 c = _mm256_set1_ps(kCos3);
    c = _mm256_fmadd_ps(c, z, _mm256_set1_ps(kCos2));
    c = _mm256_fmadd_ps(c, z, _mm256_set1_ps(kCos1));
    c = _mm256_mul_ps(_mm256_mul_ps(c, z), z);
    c = _mm256_fnmadd_ps(z, _mm256_set1_ps(0.5f), c);
    c = _mm256_add_ps(c, _mm256_set1_ps(1.0f));
    __m256 s = _mm256_set1_ps(kSin3);
    s = _mm256_fmadd_ps(s, z, _mm256_set1_ps(kSin2));
    s = _mm256_fmadd_ps(s, z, _mm256_set1_ps(kSin1));
    s = _mm256_fmadd_ps(_mm256_mul_ps(s, z), r, r);
    const __m256 result = _mm256_xor_ps(_mm256_blendv_ps(c, s, useSine), sign);
    // Infinities give NaN (all bits set).
    const __m256 infinite =
        _mm256_cmp_ps(a, _mm256_set1_ps(std::numeric_limits<float>::infinity()), _CMP_EQ_OQ);
    return _mm256_or_ps(result, infinite);
}

inline __m256 vectorSin(__m256 x) { return vectorSinCos<false>(x); }

inline __m256 vectorCos(__m256 x) { return vectorSinCos<true>(x); }

// e^x with relative error of a few units in the last place over the normal range:
// Cody-Waite reduction by k ln2 (k rounded to nearest) and a degree-7 minimax form.
// Results below the smallest normal number are subnormal (2^k applied in two
// halves); 0 below -104, +infinity above 88.72; NaN stays NaN.
inline __m256 vectorExpAccurate(__m256 x) {
    using namespace vector_math;
    const __m256 c = _mm256_max_ps(_mm256_set1_ps(kExpLowest),
                                   _mm256_min_ps(_mm256_set1_ps(kExpHighest), x));
    const __m256 k = _mm256_round_ps(_mm256_mul_ps(c, _mm256_set1_ps(kLog2E)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(kLn2Hi), c);
    r = _mm256_fnmadd_ps(k, _mm256_set1_ps(kLn2Lo), r);
    __m256 p = _mm256_set1_ps(kExp7);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExp6));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExp5));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExp4));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExp3));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExp2));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // 2^k = 2^h * 2^(k - h), h = k >> 1: both factors normal for k in [-150, 128].
    const __m256i ki = _mm256_cvtps_epi32(k);
    const __m256i h = _mm256_srai_epi32(ki, 1);
    const __m256i bias = _mm256_set1_epi32(127);
    const __m256 scale1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(h, bias), 23));
    const __m256 scale2 = _mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(ki, h), bias), 23));
    const __m256 result = _mm256_mul_ps(_mm256_mul_ps(p, scale1), scale2);
    // NaN passed the clamp and made garbage of the integer steps; give it back.
    const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    __m256 out = _mm256_blendv_ps(result, x, nan);
    out = _mm256_blendv_ps(out, _mm256_setzero_ps(),
                           _mm256_cmp_ps(x, _mm256_set1_ps(kExpLowest), _CMP_LT_OQ));
    return _mm256_blendv_ps(out, _mm256_set1_ps(std::numeric_limits<float>::infinity()),
                            _mm256_cmp_ps(x, _mm256_set1_ps(kExpHighest), _CMP_GT_OQ));
}

// log(1 + u) for u in [0, 1], accurate relative to the result also for tiny u:
// 2 atanh(s) with s = u / (2 + u); see vector_math_constants.h.
inline __m256 vectorLog1pUnit(__m256 u) {
    using namespace vector_math;
    // 2s = 2u / (2 + u) in one rounding; s itself is never formed, so a result
    // near the smallest normal number does not pass through a subnormal.
    const __m256 twoS = _mm256_div_ps(_mm256_add_ps(u, u), _mm256_add_ps(u, _mm256_set1_ps(2.0f)));
    const __m256 halfTwoS = _mm256_mul_ps(twoS, _mm256_set1_ps(0.5f));
    const __m256 z = _mm256_mul_ps(halfTwoS, halfTwoS);
    __m256 q = _mm256_set1_ps(kAtanh15);
    q = _mm256_fmadd_ps(q, z, _mm256_set1_ps(kAtanh13));
    q = _mm256_fmadd_ps(q, z, _mm256_set1_ps(kAtanh11));
    q = _mm256_fmadd_ps(q, z, _mm256_set1_ps(kAtanh9));
    q = _mm256_fmadd_ps(q, z, _mm256_set1_ps(kAtanh7));
    q = _mm256_fmadd_ps(q, z, _mm256_set1_ps(kAtanh5));
    q = _mm256_fmadd_ps(q, z, _mm256_set1_ps(kAtanh3));
    q = _mm256_mul_ps(q, z);
    return _mm256_fmadd_ps(twoS, q, twoS);
}

}  // namespace
}  // namespace nodra::core::simd::vector_math_avx2
