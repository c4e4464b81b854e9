// The indirect N-D convolution's tile rows of 8 and 4 lanes with fused
// multiply-add, shared by its AVX2 and AVX-512 cores: one accumulator per point;
// with the block transposer, the part of the cores' Ops they share (each adds its
// 16-lane row). Contract: conv_indirect_body.h.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "core/simd/conv_indirect_transpose_sse2.h"

namespace nodra::core::simd {
namespace {

// Sums one tile row of 4 output points with fused multiply-add, 8 or 4 lanes wide, and bundles
// both widths with the SSE block transposer as a base for a core's Ops. Each row function walks
// the packed weights straight forward while the points read the patch through their own offsets,
// and writes the accumulator tile only once, after the last tap. The job body picks the width from
// the channels left in a block, then applies bias, addend and activation to the stored tile.
inline void indirectRow8Fma(float* acc, const float* patch, const float* w, int32_t taps,
                            int32_t cg, const int32_t* tapOffsets, const int32_t* pts) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int32_t t = 0; t < taps; ++t) {
        const float* base = patch + tapOffsets[t];
        const float *x0 = base + pts[0], *x1 = base + pts[1], *x2 = base + pts[2],
                    *x3 = base + pts[3];
        for (int32_t c = 0; c < cg; ++c) {
            const __m256 wv = _mm256_loadu_ps(w);
            // The product is not rounded before the addition, so the last bits can differ from
            // those of a core that multiplies and then adds.
            a0 = _mm256_fmadd_ps(_mm256_broadcast_ss(x0 + c), wv, a0);
            a1 = _mm256_fmadd_ps(_mm256_broadcast_ss(x1 + c), wv, a1);
            a2 = _mm256_fmadd_ps(_mm256_broadcast_ss(x2 + c), wv, a2);
            a3 = _mm256_fmadd_ps(_mm256_broadcast_ss(x3 + c), wv, a3);
            // Weight rows are 16 floats wide whatever the lanes used: with cg 3, tap 2 and channel
            // 1 start at float (2 x 3 + 1) x 16 = 112.
            w += 16;
        }
    }
    _mm256_storeu_ps(acc, a0);
    // Points stay 16 floats apart in the tile, so lanes 8 to 15 of each point keep their earlier
    // values.
    _mm256_storeu_ps(acc + 16, a1);
    _mm256_storeu_ps(acc + 32, a2);
    _mm256_storeu_ps(acc + 48, a3);
}

inline void indirectRow4Fma(float* acc, const float* patch, const float* w, int32_t taps,
                            int32_t cg, const int32_t* tapOffsets, const int32_t* pts) {
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int32_t t = 0; t < taps; ++t) {
        const float* base = patch + tapOffsets[t];
        const float *x0 = base + pts[0], *x1 = base + pts[1], *x2 = base + pts[2],
                    *x3 = base + pts[3];
        for (int32_t c = 0; c < cg; ++c) {
            const __m128 wv = _mm_loadu_ps(w);
            a0 = _mm_fmadd_ps(_mm_broadcast_ss(x0 + c), wv, a0);
            a1 = _mm_fmadd_ps(_mm_broadcast_ss(x1 + c), wv, a1);
            a2 = _mm_fmadd_ps(_mm_broadcast_ss(x2 + c), wv, a2);
            a3 = _mm_fmadd_ps(_mm_broadcast_ss(x3 + c), wv, a3);
            w += 16;
        }
    }
    _mm_storeu_ps(acc, a0);
    _mm_storeu_ps(acc + 16, a1);
    _mm_storeu_ps(acc + 32, a2);
    _mm_storeu_ps(acc + 48, a3);
}

// It has no 16-lane row, so the Ops deriving from it must declare row16 before indirectRunJob can
// be instantiated with it.
struct IndirectFmaOps {
    static void row8(float* a, const float* p, const float* w, int32_t k, int32_t cg,
                     const int32_t* t, const int32_t* pts) {
        indirectRow8Fma(a, p, w, k, cg, t, pts);
    }
    static void row4(float* a, const float* p, const float* w, int32_t k, int32_t cg,
                     const int32_t* t, const int32_t* pts) {
        indirectRow4Fma(a, p, w, k, cg, t, pts);
    }
    static void transposeBlock(float* d, const float* s, int64_t step, int64_t stride, int32_t rows,
                               int32_t columns) {
        indirectTransposeSse(d, s, step, stride, rows, columns);
    }
};

}  // namespace
}  // namespace nodra::core::simd
