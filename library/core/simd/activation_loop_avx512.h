// The element loop of the 16-lane activation kernels. Include only from *_avx512.cpp
// files: everything has internal linkage.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace nodra::core::simd::activation_avx512 {
namespace {

// data[0 .. count) = op(data[0 .. count)) with unaligned loads and stores. Two
// independent vectors per step: one vector's chain of dependent operations leaves
// the units idle otherwise. The last 1 .. 15 elements form one masked vector whose
// inactive lanes read as 0.0 and touch no memory.
template <typename Op>
inline void forEachVector(float* data, int32_t count, const Op& op) {
    int32_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m512 a = op(_mm512_loadu_ps(data + i));
        const __m512 b = op(_mm512_loadu_ps(data + i + 16));
        _mm512_storeu_ps(data + i, a);
        _mm512_storeu_ps(data + i + 16, b);
    }
    for (; i + 16 <= count; i += 16) _mm512_storeu_ps(data + i, op(_mm512_loadu_ps(data + i)));
    if (i < count) {
        const auto mask = static_cast<__mmask16>((1u << (count - i)) - 1u);
        _mm512_mask_storeu_ps(data + i, mask, op(_mm512_maskz_loadu_ps(mask, data + i)));
    }
}

}  // namespace
}  // namespace nodra::core::simd::activation_avx512
