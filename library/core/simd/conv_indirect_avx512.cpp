// The AVX-512 indirect N-D core: the 16-lane tile row in 4 accumulators of 16
// lanes (one per point) with fused multiply-add; the 8- and 4-lane rows as AVX2's.
#include <immintrin.h>

#include "core/simd/conv_indirect_body.h"
#include "core/simd/conv_indirect_fma.h"

namespace nodra::core::simd::indirect_avx512 {
namespace {

struct Ops : IndirectFmaOps {
    // Out of line: inlined into the job body its pointers went to the stack (a tenth
    // of the time of conv_bench video_3x3x3_16x112x112x3_to_64).
    __attribute__((noinline)) static void row16(float* acc, const float* patch, const float* w,
                                                int32_t taps, int32_t cg, const int32_t* tapOffsets,
                                                const int32_t* pts) {
        __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int32_t t = 0; t < taps; ++t) {
            const float* base = patch + tapOffsets[t];
            const float *x0 = base + pts[0], *x1 = base + pts[1], *x2 = base + pts[2],
                        *x3 = base + pts[3];
            for (int32_t c = 0; c < cg; ++c) {
                const __m512 wv = _mm512_loadu_ps(w);
                a0 = _mm512_fmadd_ps(_mm512_set1_ps(x0[c]), wv, a0);
                a1 = _mm512_fmadd_ps(_mm512_set1_ps(x1[c]), wv, a1);
                a2 = _mm512_fmadd_ps(_mm512_set1_ps(x2[c]), wv, a2);
                a3 = _mm512_fmadd_ps(_mm512_set1_ps(x3[c]), wv, a3);
                w += 16;
            }
        }
        _mm512_storeu_ps(acc, a0);
        _mm512_storeu_ps(acc + 16, a1);
        _mm512_storeu_ps(acc + 32, a2);
        _mm512_storeu_ps(acc + 48, a3);
    }
};

}  // namespace

void runJob(const IndirectJob& job, int32_t begin, int32_t end, void* work) {
    indirectRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::indirect_avx512
