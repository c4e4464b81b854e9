// The element loop of the 8-lane activation kernels. Include only from *_avx2.cpp
// files: everything has internal linkage.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace nodra::core::simd::vector_math_avx2 {
namespace {

// Lane i is set when i < remainder.
inline __m256i firstLanesMask(int32_t remainder) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(remainder),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// data[0 .. count) = op(data[0 .. count)), eight lanes at a time with unaligned
// loads and stores; the last 1 .. 7 elements form one masked block whose inactive
// lanes read as 0.0 and are neither read from nor written to memory.
template <typename Op>
inline void forEachVector(float* data, int32_t count, const Op& op) {
    if (count <= 0) {
        return;
    }
    const int32_t whole = count & ~7;
    for (int32_t i = 0; i < whole; i += 8) {
        _mm256_storeu_ps(data + i, op(_mm256_loadu_ps(data + i)));
    }
    if (whole < count) {
        const __m256i mask = firstLanesMask(count - whole);
        _mm256_maskstore_ps(data + whole, mask, op(_mm256_maskload_ps(data + whole, mask)));
    }
}

}  // namespace
}  // namespace nodra::core::simd::vector_math_avx2
