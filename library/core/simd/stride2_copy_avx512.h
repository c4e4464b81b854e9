// The AVX-512 lane masks and stride-2 copy the convolutions' gathers share
// (Im2Col2D's column gather, GroupedDirect's padded rows). Include only from
// *_avx512.cpp files: they live in an anonymous namespace, so each unit keeps its
// own copy.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace nodra::core::simd {
namespace {

// The n lowest of 16 lanes (none for n <= 0, all for n >= 16).
inline __mmask16 laneMask16(int32_t n) {
    if (n <= 0) return static_cast<__mmask16>(0);
    return static_cast<__mmask16>(n >= 16 ? 0xFFFFu : (1u << n) - 1u);
}

// dst[s] = src[2 s] for s < n: the even lanes of pairs of vectors, the last
// (1 to 16 values) through masks; reads nothing past src[2 (n - 1)].
inline void copyStride2Avx512(float* dst, const float* src, int32_t n) {
    const __m512i even =
        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    int32_t s = 0;
    for (; s + 16 < n; s += 16) {
        const __m512 a = _mm512_loadu_ps(src + 2 * s);
        const __m512 b = _mm512_loadu_ps(src + 2 * s + 16);
        _mm512_storeu_ps(dst + s, _mm512_permutex2var_ps(a, even, b));
    }
    if (s >= n) return;
    // The 2 m - 1 floats from src[2 s] hold the last m values.
    const int32_t span = 2 * (n - s) - 1;
    const __m512 a = _mm512_maskz_loadu_ps(laneMask16(span), src + 2 * s);
    const __m512 b = _mm512_maskz_loadu_ps(laneMask16(span - 16), src + 2 * s + 16);
    _mm512_mask_storeu_ps(dst + s, laneMask16(n - s), _mm512_permutex2var_ps(a, even, b));
}

}  // namespace
}  // namespace nodra::core::simd
