// The AVX2 indirect N-D core: the 16-lane tile row in 8 accumulators (4 points x
// two halves of 8 lanes) with fused multiply-add.
#include <immintrin.h>

#include "core/simd/conv_indirect_body.h"
#include "core/simd/conv_indirect_fma.h"

namespace nodra::core::simd::indirect_avx2 {
namespace {

struct Ops : IndirectFmaOps {
    // Out of line: inlined into the job body its pointers went to the stack (a tenth
    // of the time of conv_bench video_3x3x3_16x112x112x3_to_64).
    __attribute__((noinline)) static void row16(float* acc, const float* patch, const float* w,
                                                int32_t taps, int32_t cg, const int32_t* tapOffsets,
                                                const int32_t* pts) {
        __m256 a00 = _mm256_setzero_ps(), a01 = a00, a10 = a00, a11 = a00;
        __m256 a20 = a00, a21 = a00, a30 = a00, a31 = a00;
        for (int32_t t = 0; t < taps; ++t) {
            const float* base = patch + tapOffsets[t];
            const float *x0 = base + pts[0], *x1 = base + pts[1], *x2 = base + pts[2],
                        *x3 = base + pts[3];
            for (int32_t c = 0; c < cg; ++c) {
                const __m256 w0 = _mm256_loadu_ps(w), w1 = _mm256_loadu_ps(w + 8);
                const __m256 b0 = _mm256_broadcast_ss(x0 + c);
                a00 = _mm256_fmadd_ps(b0, w0, a00);
                a01 = _mm256_fmadd_ps(b0, w1, a01);
                const __m256 b1 = _mm256_broadcast_ss(x1 + c);
                a10 = _mm256_fmadd_ps(b1, w0, a10);
                a11 = _mm256_fmadd_ps(b1, w1, a11);
                const __m256 b2 = _mm256_broadcast_ss(x2 + c);
                a20 = _mm256_fmadd_ps(b2, w0, a20);
                a21 = _mm256_fmadd_ps(b2, w1, a21);
                const __m256 b3 = _mm256_broadcast_ss(x3 + c);
                a30 = _mm256_fmadd_ps(b3, w0, a30);
                a31 = _mm256_fmadd_ps(b3, w1, a31);
                w += 16;
            }
        }
        _mm256_storeu_ps(acc, a00);
        _mm256_storeu_ps(acc + 8, a01);
        _mm256_storeu_ps(acc + 16, a10);
        _mm256_storeu_ps(acc + 24, a11);
        _mm256_storeu_ps(acc + 32, a20);
        _mm256_storeu_ps(acc + 40, a21);
        _mm256_storeu_ps(acc + 48, a30);
        _mm256_storeu_ps(acc + 56, a31);
    }
};

}  // namespace

void runJob(const IndirectJob& job, int32_t begin, int32_t end, void* work) {
    indirectRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::indirect_avx2
