// The AVX-512 large-kernel core: four output channels per pass over the patch,
// two 16-lane accumulators per channel (tile rows 0 and 1, rows 2 and 3; eight
// independent chains of fused multiply-adds). A register holds two consecutive
// patch rows, so one broadcast weight of a kernel row serves both rows of an
// accumulator; the pairs a kernel row reads stay in registers as the rows advance.
#include <immintrin.h>

#include "core/simd/conv_large_kernel_tiles_body.h"

namespace nodra::core::simd::large_kernel_avx512 {
namespace {

// Patch rows j and j + 1 of a kernel column in one register.
inline __m512 rowPair(const float* row, size_t rw) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(row)),
                              _mm256_loadu_ps(row + rw), 1);
}

// The two rows of a register to rows j and j + 1 of a destination.
inline void storeRowPair(float* dst, int64_t rs, __m512 v) {
    _mm256_storeu_ps(dst, _mm512_castps512_ps256(v));
    _mm256_storeu_ps(dst + rs, _mm512_extractf32x8_ps(v, 1));
}

struct Ops {
    static constexpr int32_t kGroup = large_kernel_avx512::kGroup;
    static_assert(kGroup == 4, "four channels of two row-pair accumulators");
    // Not inlined, as the AVX2 core: inside the job body its pointers would spill.
    __attribute__((noinline)) static void sums(float* dst, int64_t rs, int64_t cs,
                                               const float* bias, const float* patch,
                                               const float* w, const LargeKernelJob& p) {
        __m512 a0 = _mm512_setzero_ps(), b0 = a0, a1 = a0, b1 = a0;
        __m512 a2 = a0, b2 = a0, a3 = a0, b3 = a0;
        const size_t rw = static_cast<size_t>(p.rowWidth);
        for (int32_t ci = 0; ci < p.cin; ++ci) {
            for (int32_t kx = 0; kx < p.kw; ++kx, w += 4 * p.kh) {
                const float* row = patch + static_cast<size_t>(ci) * p.channelFloats + kx;
                __m512 q0 = rowPair(row, rw);
                __m512 q1 = rowPair(row + rw, rw);
                row += 2 * rw;
                for (int32_t ky = 0; ky < p.kh; ++ky, row += rw) {
                    const __m512 q2 = rowPair(row, rw);
                    const float* wk = w + 4 * ky;
                    const __m512 w0 = _mm512_set1_ps(wk[0]);
                    const __m512 w1 = _mm512_set1_ps(wk[1]);
                    const __m512 w2 = _mm512_set1_ps(wk[2]);
                    const __m512 w3 = _mm512_set1_ps(wk[3]);
                    a0 = _mm512_fmadd_ps(q0, w0, a0);
                    b0 = _mm512_fmadd_ps(q2, w0, b0);
                    a1 = _mm512_fmadd_ps(q0, w1, a1);
                    b1 = _mm512_fmadd_ps(q2, w1, b1);
                    a2 = _mm512_fmadd_ps(q0, w2, a2);
                    b2 = _mm512_fmadd_ps(q2, w2, b2);
                    a3 = _mm512_fmadd_ps(q0, w3, a3);
                    b3 = _mm512_fmadd_ps(q2, w3, b3);
                    q0 = q1;
                    q1 = q2;
                }
            }
        }
        if (bias != nullptr) {
            const __m512 v0 = _mm512_set1_ps(bias[0]), v1 = _mm512_set1_ps(bias[1]);
            const __m512 v2 = _mm512_set1_ps(bias[2]), v3 = _mm512_set1_ps(bias[3]);
            a0 = _mm512_add_ps(a0, v0);
            b0 = _mm512_add_ps(b0, v0);
            a1 = _mm512_add_ps(a1, v1);
            b1 = _mm512_add_ps(b1, v1);
            a2 = _mm512_add_ps(a2, v2);
            b2 = _mm512_add_ps(b2, v2);
            a3 = _mm512_add_ps(a3, v3);
            b3 = _mm512_add_ps(b3, v3);
        }
        if (p.clamp) {
            const __m512 lo = _mm512_set1_ps(p.lo), hi = _mm512_set1_ps(p.hi);
            a0 = _mm512_min_ps(_mm512_max_ps(a0, lo), hi);
            b0 = _mm512_min_ps(_mm512_max_ps(b0, lo), hi);
            a1 = _mm512_min_ps(_mm512_max_ps(a1, lo), hi);
            b1 = _mm512_min_ps(_mm512_max_ps(b1, lo), hi);
            a2 = _mm512_min_ps(_mm512_max_ps(a2, lo), hi);
            b2 = _mm512_min_ps(_mm512_max_ps(b2, lo), hi);
            a3 = _mm512_min_ps(_mm512_max_ps(a3, lo), hi);
            b3 = _mm512_min_ps(_mm512_max_ps(b3, lo), hi);
        }
        storeRowPair(dst, rs, a0);
        storeRowPair(dst + 2 * rs, rs, b0);
        storeRowPair(dst + cs, rs, a1);
        storeRowPair(dst + cs + 2 * rs, rs, b1);
        storeRowPair(dst + 2 * cs, rs, a2);
        storeRowPair(dst + 2 * cs + 2 * rs, rs, b2);
        storeRowPair(dst + 3 * cs, rs, a3);
        storeRowPair(dst + 3 * cs + 2 * rs, rs, b3);
    }
};

}  // namespace

void runJob(const LargeKernelJob& job, int32_t begin, int32_t end, void* work) {
    largeKernelRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::large_kernel_avx512
