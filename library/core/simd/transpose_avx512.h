// The 16x16 in-register transpose of AVX-512 code. Include only from *_avx512.cpp
// files: it has internal linkage, so each instruction-set unit keeps its own copy.
#pragma once

#include <immintrin.h>

// GCC's AVX-512 intrinsics fill the lanes they leave undefined from a
// self-initialised variable (_mm512_undefined_ps), which the uninitialised-use
// warnings report at every inlined use when optimising lightly; those lanes are
// never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace nodra::core::simd::transpose_avx512 {
namespace {

// Four pair-interleaved rows t[0..4) (unpacklo / unpackhi of rows 0-1, then of
// rows 2-3) into 4 x 4 blocks: afterwards u[k], in each 128-bit lane j, holds
// column 4 j + k of the four rows.
inline void blocksOf4(const __m512* t, __m512* u) {
    u[0] = _mm512_shuffle_ps(t[0], t[2], _MM_SHUFFLE(1, 0, 1, 0));
    u[1] = _mm512_shuffle_ps(t[0], t[2], _MM_SHUFFLE(3, 2, 3, 2));
    u[2] = _mm512_shuffle_ps(t[1], t[3], _MM_SHUFFLE(1, 0, 1, 0));
    u[3] = _mm512_shuffle_ps(t[1], t[3], _MM_SHUFFLE(3, 2, 3, 2));
}

// Rows r[0..16) become columns: afterwards r[i] holds lane i of the sixteen inputs.
// Pairs are interleaved, then 4 x 4 blocks formed within each 128-bit lane, then
// the 128-bit lanes gathered in two rounds.
inline void transpose16(__m512* r) {
    __m512 t[16];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        t[2 * k] = _mm512_unpacklo_ps(r[2 * k], r[2 * k + 1]);
        t[2 * k + 1] = _mm512_unpackhi_ps(r[2 * k], r[2 * k + 1]);
    }
    // u[4 g + k], 128-bit lane j: column 4 j + k of rows 4 g to 4 g + 3.
    __m512 u[16];
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) blocksOf4(t + 4 * g, u + 4 * g);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const __m512 even01 = _mm512_shuffle_f32x4(u[k], u[4 + k], _MM_SHUFFLE(2, 0, 2, 0));
        const __m512 even23 = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], _MM_SHUFFLE(2, 0, 2, 0));
        const __m512 odd01 = _mm512_shuffle_f32x4(u[k], u[4 + k], _MM_SHUFFLE(3, 1, 3, 1));
        const __m512 odd23 = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], _MM_SHUFFLE(3, 1, 3, 1));
        r[k] = _mm512_shuffle_f32x4(even01, even23, _MM_SHUFFLE(2, 0, 2, 0));
        r[8 + k] = _mm512_shuffle_f32x4(even01, even23, _MM_SHUFFLE(3, 1, 3, 1));
        r[4 + k] = _mm512_shuffle_f32x4(odd01, odd23, _MM_SHUFFLE(2, 0, 2, 0));
        r[12 + k] = _mm512_shuffle_f32x4(odd01, odd23, _MM_SHUFFLE(3, 1, 3, 1));
    }
}

}  // namespace
}  // namespace nodra::core::simd::transpose_avx512

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
