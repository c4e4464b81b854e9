// The AVX2 single-position core: two 8-lane accumulators a block with fused
// multiply-add, up to four blocks at once.
#include <immintrin.h>
#include "core/simd/conv_single_body.h"

namespace nodra::core::simd::single_avx2 {
namespace {

// Adds the weight-by-input products of one, two or four 16-channel blocks onto sums that
// singleRunJob has filled with bias or zeros, and leaves the addend, the activation and the output
// store to it.
struct Ops {
    // Four blocks: eight accumulators and the broadcast input within the 16
    // registers (conv_single_body.h).
    static constexpr int32_t kBlocksAtOnce = 4;
    template <int32_t B>
    static void blocks16(float* acc, const float* w, size_t stride, const float* x, int32_t cin) {
        __m256 a[2 * B];
        for (int32_t i = 0; i < 2 * B; ++i) a[i] = _mm256_loadu_ps(acc + 8 * i);
        for (int32_t k = 0; k < cin; ++k) {
            const __m256 v = _mm256_broadcast_ss(x + k);
            // Row k starts 16k floats into its block and blocks lie stride = 16 x cin floats
            // apart: with cin = 3, row 2 of block 1 is at w + 32 + 48.
            const float* wk = w + static_cast<size_t>(k) * 16;
#pragma GCC unroll 4
            for (int32_t i = 0; i < B; ++i) {
                a[2 * i] = _mm256_fmadd_ps(_mm256_loadu_ps(wk + i * stride), v, a[2 * i]);
                a[2 * i + 1] =
                    _mm256_fmadd_ps(_mm256_loadu_ps(wk + i * stride + 8), v, a[2 * i + 1]);
            }
        }
        for (int32_t i = 0; i < 2 * B; ++i) _mm256_storeu_ps(acc + 8 * i, a[i]);
    }
    // Takes a block left over from the wider steps, as 7 blocks run as 4, 2 and 1; k ascends with
    // the same fused step as in blocks16, so grouping does not change a block's sums.
    static void block16(float* acc, const float* w, const float* x, int32_t cin) {
        __m256 a0 = _mm256_loadu_ps(acc), a1 = _mm256_loadu_ps(acc + 8);
        for (int32_t k = 0; k < cin; ++k) {
            const __m256 v = _mm256_broadcast_ss(x + k);
            const float* wk = w + static_cast<size_t>(k) * 16;
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(wk), v, a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(wk + 8), v, a1);
        }
        _mm256_storeu_ps(acc, a0);
        _mm256_storeu_ps(acc + 8, a1);
    }
};

}  // namespace

void runJob(const SingleJob& job, int32_t begin, int32_t end, void* work) {
    singleRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::single_avx2
