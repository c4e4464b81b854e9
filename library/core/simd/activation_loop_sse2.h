// The element loop of the 4-lane activation kernels. Include only from *_sse2.cpp
// files: everything has internal linkage.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace nodra::core::simd::vector_math_sse2 {
namespace {

// Lanes of a where the mask is set, else lanes of b.
inline __m128 select(__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// data[0 .. count) = op(data[0 .. count)) with unaligned loads and stores: eight
// elements per step as two independent 4-lane halves when kPairs, then blocks of
// four; the last 1 .. 3 elements go through a temporary whose other lanes are 0.0.
template <bool kPairs, typename Op>
inline void forEachVector(float* data, int32_t count, const Op& op) {
    if (count <= 0) {
        return;
    }
    int32_t i = 0;
    if (kPairs) {
        for (; i <= count - 8; i += 8) {
            const __m128 a = _mm_loadu_ps(data + i);
            const __m128 b = _mm_loadu_ps(data + i + 4);
            _mm_storeu_ps(data + i, op(a));
            _mm_storeu_ps(data + i + 4, op(b));
        }
    }
    for (; i <= count - 4; i += 4) {
        _mm_storeu_ps(data + i, op(_mm_loadu_ps(data + i)));
    }
    if (i < count) {
        const size_t bytes = static_cast<size_t>(count - i) * sizeof(float);
        alignas(16) float temp[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        std::memcpy(temp, data + i, bytes);
        _mm_store_ps(temp, op(_mm_load_ps(temp)));
        std::memcpy(data + i, temp, bytes);
    }
}

}  // namespace
}  // namespace nodra::core::simd::vector_math_sse2
