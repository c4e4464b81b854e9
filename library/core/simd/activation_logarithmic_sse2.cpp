// 4-lane Softplus and Mish (vector exponential and logarithm) and Erf and Gelu (the
// error function by the rational approximation 7.1.26 of Abramowitz and Stegun),
// every multiply-add rounded twice. Each loop runs with round-to-nearest in the SSE
// control register, which the exponential's float-to-integer conversion relies on.
#include <emmintrin.h>

#include "core/simd/activation_kernels.h"
#include "core/simd/activation_loop_sse2.h"
#include "core/simd/vector_math_sse2.h"

namespace nodra::core::simd::activation_sse2 {

// The shared 4-lane helpers.
using vector_math_sse2::forEachVector;
using vector_math_sse2::select;
using vector_math_sse2::vectorExp;
using vector_math_sse2::vectorExpAccurate;
using vector_math_sse2::vectorLog;
using vector_math_sse2::vectorLog1pUnit;
using vector_math_sse2::RoundToNearestScope;

namespace {

// erf(u): odd by construction, so erf(-0) = -0 and erf(+-inf) = +-1.
inline __m128 vectorErf(__m128 u) {
    const __m128 signMask = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u)));
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 a = _mm_andnot_ps(signMask, u);
    const __m128 sign = _mm_and_ps(u, signMask);
    const __m128 e = vectorExp(_mm_xor_ps(_mm_mul_ps(a, a), signMask));
    const __m128 t = _mm_div_ps(one, _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.3275911f), a), one));
    __m128 q = _mm_set1_ps(1.0614054f);
    q = _mm_add_ps(_mm_mul_ps(q, t), _mm_set1_ps(-1.4531521f));
    q = _mm_add_ps(_mm_mul_ps(q, t), _mm_set1_ps(1.4214138f));
    q = _mm_add_ps(_mm_mul_ps(q, t), _mm_set1_ps(-0.28449672f));
    q = _mm_add_ps(_mm_mul_ps(q, t), _mm_set1_ps(0.2548296f));
    const __m128 r = _mm_mul_ps(e, t);
    return _mm_xor_ps(_mm_sub_ps(one, _mm_mul_ps(r, q)), sign);
}

// ln(1 + e^x) = max(x, 0) + log1p(e^-|x|), as the 8-lane form; NaN stays NaN (the
// maximum's operand order), -inf gives 0 and +inf gives +inf.
inline __m128 softplus4(__m128 x) {
    const __m128 signMask = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u)));
    const __m128 tail = vectorLog1pUnit(vectorExpAccurate(_mm_or_ps(x, signMask)));
    return _mm_add_ps(_mm_max_ps(_mm_setzero_ps(), x), tail);
}

}  // namespace

void applySoftplus(float* data, int32_t count) {
    const RoundToNearestScope rounding;
    forEachVector<false>(data, count, [](__m128 x) { return softplus4(x); });
}

void applyMish(float* data, int32_t count) {
    const RoundToNearestScope rounding;
    const __m128 two = _mm_set1_ps(2.0f);
    const __m128 cutOff = _mm_set1_ps(20.0f);
    // tanh(ln(1 + e)) = n / (n + 2) with n = e * (e + 2), e = e^x: no logarithm and
    // no cancellation, so large negative inputs give x * e^x and not the logarithm's
    // floor times x.
    forEachVector<false>(data, count, [&](__m128 x) {
        const __m128 e = vectorExp(x);
        const __m128 n = _mm_mul_ps(e, _mm_add_ps(e, two));
        const __m128 t = _mm_div_ps(n, _mm_add_ps(n, two));
        // 0 from -20 down (as the portable level), so -inf gives 0 and not -inf * 0.
        const __m128 product = _mm_andnot_ps(_mm_cmple_ps(x, _mm_set1_ps(-20.0f)), _mm_mul_ps(x, t));
        return select(_mm_cmplt_ps(x, cutOff), product, x);
    });
}

void applyErf(float* data, int32_t count) {
    const RoundToNearestScope rounding;
    forEachVector<false>(data, count, [](__m128 x) { return vectorErf(x); });
}

void applyGelu(float* data, int32_t count) {
    const RoundToNearestScope rounding;
    const __m128 rsqrt2 = _mm_set1_ps(0.70710677f);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    forEachVector<false>(data, count, [&](__m128 x) {
        const __m128 e = vectorErf(_mm_mul_ps(x, rsqrt2));
        return _mm_mul_ps(_mm_mul_ps(_mm_add_ps(e, one), x), half);
    });
}

}  // namespace nodra::core::simd::activation_sse2
