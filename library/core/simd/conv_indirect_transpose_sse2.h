// The indirect N-D convolution's block transposer on 4-lane vectors, shared by its
// SSE2, AVX2 and AVX-512 cores: 4 x 4 blocks transposed in registers, the last
// columns loaded partially (missing lanes 0) and fewer than 4 rows stored
// partially. Contract: conv_indirect_body.h.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

#include "core/simd/load_partial.h"

namespace nodra::core::simd {
namespace {

inline void indirectTransposeSse(float* dst, const float* src, int64_t dstStep,
                                 int64_t srcRowStride, int32_t rows, int32_t columns) {
    const int32_t used = rows < 4 ? rows : 4;
    const float* s[4] = {src, src, src, src};
    for (int32_t q = 1; q < used; ++q) s[q] = src + q * srcRowStride;
    const __m128 zero = _mm_setzero_ps();
    auto store = [used](float* d, __m128 v) {
        if (used == 4) {
            _mm_storeu_ps(d, v);
        } else {
            storePartialFloat4(d, v, used);
        }
    };
    int32_t c = 0;
    for (; c + 4 <= columns; c += 4) {
        __m128 r0 = _mm_loadu_ps(s[0] + c);
        __m128 r1 = used > 1 ? _mm_loadu_ps(s[1] + c) : zero;
        __m128 r2 = used > 2 ? _mm_loadu_ps(s[2] + c) : zero;
        __m128 r3 = used > 3 ? _mm_loadu_ps(s[3] + c) : zero;
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        store(dst + c * dstStep, r0);
        store(dst + (c + 1) * dstStep, r1);
        store(dst + (c + 2) * dstStep, r2);
        store(dst + (c + 3) * dstStep, r3);
    }
    const int32_t rest = columns - c;
    if (rest == 0) return;
    __m128 r0 = loadPartialFloat4(s[0] + c, rest, 0.0f);
    __m128 r1 = used > 1 ? loadPartialFloat4(s[1] + c, rest, 0.0f) : zero;
    __m128 r2 = used > 2 ? loadPartialFloat4(s[2] + c, rest, 0.0f) : zero;
    __m128 r3 = used > 3 ? loadPartialFloat4(s[3] + c, rest, 0.0f) : zero;
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    store(dst + c * dstStep, r0);
    if (rest > 1) store(dst + (c + 1) * dstStep, r1);
    if (rest > 2) store(dst + (c + 2) * dstStep, r2);
}

}  // namespace
}  // namespace nodra::core::simd
