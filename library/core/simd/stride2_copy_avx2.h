// The AVX2 stride-2 copy the convolutions' gathers share (Im2Col2D's column
// gather, GroupedDirect's padded rows). Include only from *_avx2.cpp files: it
// lives in an anonymous namespace, so each unit keeps its own copy.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace nodra::core::simd {
namespace {

// dst[s] = src[2 s] for s < n: pairs of vectors split into their even lanes;
// reads nothing past src[2 (n - 1)]. Then a piece of 4 (7-wide output rows would
// otherwise be copied one value at a time), and the last values one at a time: masked
// loads and stores are microcoded on some processors (a piece of a 28-wide
// output row took longer with them); an overlapping last vector measured the
// same (bench/notes/conv_im2col.md: stride-2 copies).
inline void copyStride2Avx2(float* dst, const float* src, int32_t n) {
    const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    int32_t s = 0;
    for (; s + 8 < n; s += 8) {
        const __m256 a = _mm256_loadu_ps(src + 2 * s);
        const __m256 b = _mm256_loadu_ps(src + 2 * s + 8);
        const __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        _mm256_storeu_ps(dst + s, _mm256_permutevar8x32_ps(even, order));
    }
    // Four more from the 8 floats at src[2 s], where a fifth value follows them.
    if (s + 4 < n) {
        const __m128 a = _mm_loadu_ps(src + 2 * s);
        const __m128 b = _mm_loadu_ps(src + 2 * s + 4);
        _mm_storeu_ps(dst + s, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        s += 4;
    }
    for (; s < n; ++s) dst[s] = src[2 * static_cast<ptrdiff_t>(s)];
}

}  // namespace
}  // namespace nodra::core::simd
