// 4-lane single-precision exponential, logarithm, cosine and sine for SSE2 code.
// Include only from *_sse2.cpp files: every function has internal linkage, so the
// unit keeps its own copy.
//
// The same approximations as the 8-lane forms (vector_math_avx2.h), with every
// multiply-add rounded twice. exp, cos and sine convert floats to integers with
// the rounding of the SSE control register, so run them inside a
// RoundToNearestScope. Arguments whose multiple of 1/(2*pi) lies outside the
// 32-bit range (infinities, NaN) give cos and sine results that are not a cosine
// at all (+infinity for the infinities).
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace nodra::core::simd::sse2 {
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

inline __m128 vectorCos(__m128 x) {
    const __m128 twoPi = _mm_set1_ps(6.2831855f);
    const __m128i k = _mm_cvtps_epi32(_mm_div_ps(x, twoPi));  // rounds by the control register
    const __m128 r = _mm_sub_ps(x, _mm_mul_ps(_mm_cvtepi32_ps(k), twoPi));
    const __m128 z = _mm_mul_ps(r, r);
    __m128 p = _mm_set1_ps(2.0876756e-9f);
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(-2.755732e-7f));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(2.4801588e-5f));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(-0.0013888889f));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(0.041666668f));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(-0.5f));
    return _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(1.0f));
}

inline __m128 vectorSin(__m128 x) {
    return vectorCos(_mm_add_ps(x, _mm_set1_ps(-1.5707964f)));
}

}  // namespace
}  // namespace nodra::core::simd::sse2
