// Tail load and store of the 256-bit kernels in 128-bit pieces (load_partial.h's
// partial moves): masked 256-bit moves are slow on some processors, stores in
// particular. loadPartialFloat8 reads exactly min(max(n, 0), 8) floats and zeroes
// the other lanes; storePartialFloat8 writes exactly that many lanes. Include only
// from *_avx2 units; internal linkage, as load_partial.h.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "core/simd/load_partial.h"

namespace nodra::core::simd {
namespace {

inline __attribute__((always_inline)) __m256 loadPartialFloat8(const float* p, int32_t n) {
    const __m128 lo = n >= 4 ? _mm_loadu_ps(p) : loadPartialFloat4(p, n, 0.0f);
    const __m128 hi = n > 4 ? loadPartialFloat4(p + 4, n - 4, 0.0f) : _mm_setzero_ps();
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

inline __attribute__((always_inline)) void storePartialFloat8(float* p, __m256 v, int32_t n) {
    const __m128 lo = _mm256_castps256_ps128(v);
    if (n < 4) {
        storePartialFloat4(p, lo, n);
        return;
    }
    _mm_storeu_ps(p, lo);
    storePartialFloat4(p + 4, _mm256_extractf128_ps(v, 1), n - 4);
}

}  // namespace
}  // namespace nodra::core::simd
