// Gelu with AVX-512: sixteen lanes of the AVX2 level's computation (the error
// function as the odd rational function of the AVX2 level on [-4, 4], the final
// product as one fused multiply-add) in activation_loop_avx512.h's loop.
#include <immintrin.h>

#include <cstddef>
#include <iterator>

#include "core/simd/activation_kernels.h"
#include "core/simd/activation_loop_avx512.h"

namespace nodra::core::simd::activation_avx512 {

namespace {

// erf(u) as the AVX2 level's geluErf8 (kGeluErfP / kGeluErfQ on u clamped to
// [-4, 4]; the clamp's operand order keeps NaN).
inline __m512 geluErf16(__m512 u) {
    u = _mm512_max_ps(_mm512_set1_ps(-kGeluErfClamp),
                      _mm512_min_ps(_mm512_set1_ps(kGeluErfClamp), u));
    const __m512 z = _mm512_mul_ps(u, u);
    __m512 p = _mm512_set1_ps(kGeluErfP[0]);
    for (size_t i = 1; i < std::size(kGeluErfP); ++i)
        p = _mm512_fmadd_ps(p, z, _mm512_set1_ps(kGeluErfP[i]));
    __m512 q = _mm512_set1_ps(kGeluErfQ[0]);
    for (size_t i = 1; i < std::size(kGeluErfQ); ++i)
        q = _mm512_fmadd_ps(q, z, _mm512_set1_ps(kGeluErfQ[i]));
    return _mm512_div_ps(_mm512_mul_ps(p, u), q);
}

inline __m512 gelu16(__m512 x) {
    const __m512 e = geluErf16(_mm512_mul_ps(x, _mm512_set1_ps(0.70710677f)));
    const __m512 h = _mm512_mul_ps(_mm512_set1_ps(0.5f), x);
    return _mm512_fmadd_ps(e, h, h);
}

}  // namespace

void applyGelu(float* data, int32_t count) { forEachVector(data, count, gelu16); }

}  // namespace nodra::core::simd::activation_avx512
