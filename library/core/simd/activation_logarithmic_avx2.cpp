// 8-lane Softplus and Mish (vector exponential and logarithm), Erf (the error
// function by the rational approximation 7.1.26 of Abramowitz and Stegun, absolute
// error about 1.5e-7 before rounding) and Gelu (the error function as an odd
// rational function on [-4, 4], FloatOpsAvx2::gelu, absolute error below 1e-7 before
// rounding). Softplus uses the accurate exponential and log1p, relative error
// within about 1e-6 everywhere.
#include <immintrin.h>

#include <cstddef>
#include <iterator>

#include "core/simd/activation_kernels.h"
#include "core/simd/activation_loop_avx2.h"
#include "core/simd/float_ops_avx2.h"
#include "core/simd/vector_math_avx2.h"

namespace nodra::core::simd::activation_avx2 {

// The shared 8-lane helpers.
using vector_math_avx2::forEachVector;
using vector_math_avx2::vectorExp;
using vector_math_avx2::vectorExpAccurate;
using vector_math_avx2::vectorLog;
using vector_math_avx2::vectorLog1pUnit;

namespace {

// erf(u): odd by construction, so erf(-0) = -0 and erf(+-inf) = +-1.
inline __m256 vectorErf(__m256 u) {
    const __m256 signMask = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 a = _mm256_andnot_ps(signMask, u);
    const __m256 sign = _mm256_and_ps(u, signMask);
    const __m256 e = vectorExp(_mm256_xor_ps(_mm256_mul_ps(a, a), signMask));
    const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), a, one));
    __m256 q = _mm256_set1_ps(1.0614054f);
    q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(-1.4531521f));
    q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(1.4214138f));
    q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(-0.28449672f));
    q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(0.2548296f));
    const __m256 r = _mm256_mul_ps(e, t);
    return _mm256_xor_ps(_mm256_fnmadd_ps(r, q, one), sign);
}

// ln(1 + e^x) = max(x, 0) + log1p(e^-|x|): the exponential's argument is never
// positive, so nothing overflows, and the accurate log1p keeps the relative accuracy
// of tiny results (large negative x) that log(e^x + 1) loses. NaN stays NaN (the
// maximum's operand order), -inf gives 0 and +inf gives +inf.
inline __m256 softplus8(__m256 x) {
    const __m256 signMask = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
    const __m256 tail = vectorLog1pUnit(vectorExpAccurate(_mm256_or_ps(x, signMask)));
    return _mm256_add_ps(_mm256_max_ps(_mm256_setzero_ps(), x), tail);
}

// Mish for one vector: x * tanh(softplus(x)), x itself from 20 on (and for NaN).
// tanh(ln(1 + e)) = n / (n + 2) with n = e * (e + 2), e = e^x: no logarithm and no
// cancellation, so large negative inputs give x * e^x and not the logarithm's floor
// times x.
inline __m256 mish8(__m256 x) {
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 e = vectorExp(x);
    const __m256 n = _mm256_mul_ps(e, _mm256_add_ps(e, two));
    const __m256 t = _mm256_div_ps(n, _mm256_add_ps(n, two));
    const __m256 below = _mm256_cmp_ps(x, _mm256_set1_ps(20.0f), _CMP_LT_OQ);
    // 0 from -20 down (as the portable level), so -inf gives 0 and not -inf * 0.
    const __m256 low = _mm256_cmp_ps(x, _mm256_set1_ps(-20.0f), _CMP_LE_OQ);
    const __m256 product = _mm256_andnot_ps(low, _mm256_mul_ps(x, t));
    return _mm256_blendv_ps(x, product, below);
}

}  // namespace

void applySoftplus(float* data, int32_t count) {
    forEachVector(data, count, [](__m256 x) { return softplus8(x); });
}

void applyMish(float* data, int32_t count) {
    forEachVector(data, count, [](__m256 x) { return mish8(x); });
}

void applyErf(float* data, int32_t count) {
    forEachVector(data, count, [](__m256 x) { return vectorErf(x); });
}

void applyGelu(float* data, int32_t count) {
    forEachVector(data, count, [](__m256 x) { return FloatOpsAvx2::gelu(x); });
}

}  // namespace nodra::core::simd::activation_avx2
