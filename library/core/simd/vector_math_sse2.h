// 4-lane single-precision exponential, logarithm, cosine and sine for SSE2 code.
// Include only from *_sse2.cpp files: every function has internal linkage, so the
// unit keeps its own copy.
//
// The same approximations as the 8-lane forms (vector_math_avx2.h), with every
// multiply-add rounded twice. exp and vectorExpAccurate convert floats to integers
// with the rounding of the SSE control register, so run them inside a
// RoundToNearestScope. Sine and cosine truncate in their conversion; their stated
// accuracy, like every kernel's, assumes round-to-nearest arithmetic.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <limits>

#include "core/simd/vector_math_constants.h"

namespace nodra::core::simd::vector_math_sse2 {
namespace {

// Sets the calling thread's SSE rounding control to round-to-nearest-even for the
// scope and puts the caller's rounding control back afterwards; flush-to-zero,
// denormals-are-zero and the exception masks are never touched.
class RoundToNearestScope {
public:
    RoundToNearestScope() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ & ~kRoundingBits); }
    ~RoundToNearestScope() {
        _mm_setcsr((_mm_getcsr() & ~kRoundingBits) | (saved_ & kRoundingBits));
    }
    RoundToNearestScope(const RoundToNearestScope&) = delete;
    RoundToNearestScope& operator=(const RoundToNearestScope&) = delete;

private:
    static constexpr unsigned kRoundingBits = 0x6000u;
    unsigned saved_;
};

inline __m128 vectorExp(__m128 x) {
    const __m128 one = _mm_set1_ps(1.0f);
    x = _mm_min_ps(x, _mm_set1_ps(85.0f));  // NaN becomes 85
    x = _mm_max_ps(x, _mm_set1_ps(-85.0f));
    const __m128 t = _mm_mul_ps(x, _mm_set1_ps(1.442695f));
    const __m128i k = _mm_cvtps_epi32(t);  // rounds by the control register
    const __m128 r = _mm_mul_ps(_mm_sub_ps(t, _mm_cvtepi32_ps(k)), _mm_set1_ps(0.6931472f));
    const __m128i bits = _mm_slli_epi32(_mm_add_epi32(k, _mm_set1_epi32(127)), 23);
    __m128 p = _mm_set1_ps(0.008333334f);
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(0.041666668f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(0.16666667f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(0.5f));
    p = _mm_add_ps(_mm_mul_ps(p, r), one);
    p = _mm_add_ps(_mm_mul_ps(p, r), one);
    return _mm_mul_ps(p, _mm_castsi128_ps(bits));
}

inline __m128 vectorLog(__m128 x) {
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128i half = _mm_set1_epi32(0x3F000000);
    const __m128i exponentMask = _mm_set1_epi32(0x7F800000);
    // Zero, negatives, subnormals and NaN become the smallest normal number.
    const __m128 v = _mm_max_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x00800000)));
    const __m128i vb = _mm_castps_si128(v);
    // v = m * 2^e with m in [0.5, 1).
    const __m128 m = _mm_castsi128_ps(_mm_or_si128(_mm_andnot_si128(exponentMask, vb), half));
    const __m128i e = _mm_srai_epi32(_mm_sub_epi32(_mm_and_si128(vb, exponentMask), half), 23);
    const __m128 s = _mm_div_ps(_mm_sub_ps(m, one), _mm_add_ps(m, one));
    const __m128 z = _mm_mul_ps(s, s);
    __m128 q = _mm_set1_ps(0.11111111f);
    q = _mm_add_ps(_mm_mul_ps(q, z), _mm_set1_ps(0.14285715f));
    q = _mm_add_ps(_mm_mul_ps(q, z), _mm_set1_ps(0.2f));
    q = _mm_add_ps(_mm_mul_ps(q, z), _mm_set1_ps(0.33333334f));
    q = _mm_add_ps(_mm_mul_ps(q, z), one);
    const __m128 eln2 = _mm_mul_ps(_mm_cvtepi32_ps(e), _mm_set1_ps(0.6931472f));
    return _mm_add_ps(_mm_mul_ps(q, _mm_mul_ps(_mm_set1_ps(2.0f), s)), eln2);
}

// Sine (cosine when kCosine) of the 4 lanes: the steps of the 8-lane form
// (vector_math_avx2.h) with every multiply-add rounded twice. The float-to-integer
// conversion truncates, whatever the rounding control.
template <bool kCosine>
inline __m128 vectorSinCos(__m128 x) {
    using namespace vector_math;
    const __m128 signMask = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u)));
    const __m128 a = _mm_andnot_ps(signMask, x);
    // j = (trunc(|x| * 4/pi) + 1) & ~1: an even octant index, r = |x| - j pi/4, the
    // products j * kPiQuarter1 .. 4 exact.
    __m128i j = _mm_cvttps_epi32(_mm_mul_ps(a, _mm_set1_ps(kFourOverPi)));
    j = _mm_and_si128(_mm_add_epi32(j, _mm_set1_epi32(1)), _mm_set1_epi32(~1));
    const __m128 y = _mm_cvtepi32_ps(j);
    __m128 r = _mm_sub_ps(a, _mm_mul_ps(y, _mm_set1_ps(kPiQuarter1)));
    r = _mm_sub_ps(r, _mm_mul_ps(y, _mm_set1_ps(kPiQuarter2)));
    r = _mm_sub_ps(r, _mm_mul_ps(y, _mm_set1_ps(kPiQuarter3)));
    r = _mm_sub_ps(r, _mm_mul_ps(y, _mm_set1_ps(kPiQuarter4)));
    r = _mm_sub_ps(r, _mm_mul_ps(y, _mm_set1_ps(kPiQuarter5)));
    // Past |x| of about 1.7e9 r is no longer small: held to [-1, 1] (NaN kept), the
    // result is then no sine but stays finite and within [-1, 1].
    r = _mm_max_ps(_mm_set1_ps(-1.0f), _mm_min_ps(_mm_set1_ps(1.0f), r));
    __m128 sign;
    if (kCosine) {
        j = _mm_sub_epi32(j, _mm_set1_epi32(2));
        sign = _mm_castsi128_ps(_mm_slli_epi32(_mm_andnot_si128(j, _mm_set1_epi32(4)), 29));
    } else {
        sign = _mm_xor_ps(_mm_and_ps(x, signMask),
                          _mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(j, _mm_set1_epi32(4)), 29)));
    }
    const __m128 useSine = _mm_castsi128_ps(
        _mm_cmpeq_epi32(_mm_and_si128(j, _mm_set1_epi32(2)), _mm_setzero_si128()));
    const __m128 z = _mm_mul_ps(r, r);
    __m128 c = _mm_set1_ps(kCos3);
    c = _mm_add_ps(_mm_mul_ps(c, z), _mm_set1_ps(kCos2));
    c = _mm_add_ps(_mm_mul_ps(c, z), _mm_set1_ps(kCos1));
    c = _mm_mul_ps(_mm_mul_ps(c, z), z);
    c = _mm_sub_ps(c, _mm_mul_ps(z, _mm_set1_ps(0.5f)));
    c = _mm_add_ps(c, _mm_set1_ps(1.0f));
    __m128 s = _mm_set1_ps(kSin3);
    s = _mm_add_ps(_mm_mul_ps(s, z), _mm_set1_ps(kSin2));
    s = _mm_add_ps(_mm_mul_ps(s, z), _mm_set1_ps(kSin1));
    s = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(s, z), r), r);
    const __m128 chosen = _mm_or_ps(_mm_and_ps(useSine, s), _mm_andnot_ps(useSine, c));
    const __m128 result = _mm_xor_ps(chosen, sign);
    // Infinities give NaN (all bits set).
    const __m128 infinite = _mm_cmpeq_ps(a, _mm_set1_ps(std::numeric_limits<float>::infinity()));
    return _mm_or_ps(result, infinite);
}

inline __m128 vectorSin(__m128 x) { return vectorSinCos<false>(x); }

inline __m128 vectorCos(__m128 x) { return vectorSinCos<true>(x); }

// e^x accurate to a few units in the last place (the 8-lane form's steps); the
// integer conversion rounds by the control register, so run inside a
// RoundToNearestScope. Subnormal below the smallest normal number, 0 below -104,
// +infinity above 88.72; NaN stays NaN.
inline __m128 vectorExpAccurate(__m128 x) {
    using namespace vector_math;
    const __m128 c = _mm_max_ps(_mm_set1_ps(kExpLowest), _mm_min_ps(_mm_set1_ps(kExpHighest), x));
    const __m128i ki = _mm_cvtps_epi32(_mm_mul_ps(c, _mm_set1_ps(kLog2E)));
    const __m128 k = _mm_cvtepi32_ps(ki);
    __m128 r = _mm_sub_ps(c, _mm_mul_ps(k, _mm_set1_ps(kLn2Hi)));
    r = _mm_sub_ps(r, _mm_mul_ps(k, _mm_set1_ps(kLn2Lo)));
    __m128 p = _mm_set1_ps(kExp7);
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(kExp6));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(kExp5));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(kExp4));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(kExp3));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(kExp2));
    p = _mm_add_ps(_mm_mul_ps(p, _mm_mul_ps(r, r)), _mm_add_ps(r, _mm_set1_ps(1.0f)));
    const __m128i h = _mm_srai_epi32(ki, 1);
    const __m128i bias = _mm_set1_epi32(127);
    const __m128 scale1 = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(h, bias), 23));
    const __m128 scale2 =
        _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(_mm_sub_epi32(ki, h), bias), 23));
    __m128 result = _mm_mul_ps(_mm_mul_ps(p, scale1), scale2);
    const __m128 nan = _mm_cmpunord_ps(x, x);
    result = _mm_or_ps(_mm_and_ps(nan, x), _mm_andnot_ps(nan, result));
    result = _mm_andnot_ps(_mm_cmplt_ps(x, _mm_set1_ps(kExpLowest)), result);
    const __m128 high = _mm_cmpgt_ps(x, _mm_set1_ps(kExpHighest));
    return _mm_or_ps(_mm_and_ps(high, _mm_set1_ps(std::numeric_limits<float>::infinity())),
                     _mm_andnot_ps(high, result));
}

// log(1 + u) for u in [0, 1], relative to the result also for tiny u (the 8-lane
// form's steps).
inline __m128 vectorLog1pUnit(__m128 u) {
    using namespace vector_math;
    // 2s = 2u / (2 + u) in one rounding; s itself is never formed, so a result
    // near the smallest normal number does not pass through a subnormal.
    const __m128 twoS = _mm_div_ps(_mm_add_ps(u, u), _mm_add_ps(u, _mm_set1_ps(2.0f)));
    const __m128 halfTwoS = _mm_mul_ps(twoS, _mm_set1_ps(0.5f));
    const __m128 z = _mm_mul_ps(halfTwoS, halfTwoS);
    __m128 q = _mm_set1_ps(kAtanh15);
    q = _mm_add_ps(_mm_mul_ps(q, z), _mm_set1_ps(kAtanh13));
    q = _mm_add_ps(_mm_mul_ps(q, z), _mm_set1_ps(kAtanh11));
    q = _mm_add_ps(_mm_mul_ps(q, z), _mm_set1_ps(kAtanh9));
    q = _mm_add_ps(_mm_mul_ps(q, z), _mm_set1_ps(kAtanh7));
    q = _mm_add_ps(_mm_mul_ps(q, z), _mm_set1_ps(kAtanh5));
    q = _mm_add_ps(_mm_mul_ps(q, z), _mm_set1_ps(kAtanh3));
    q = _mm_mul_ps(q, z);
    return _mm_add_ps(_mm_mul_ps(twoS, q), twoS);
}

}  // namespace
}  // namespace nodra::core::simd::vector_math_sse2
