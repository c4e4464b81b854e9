// The AVX2 large-kernel core: two output channels per pass over the patch, one
// 8-lane accumulator per tile row and channel (eight independent chains of fused
// multiply-adds); the four patch rows a kernel row reads stay in registers as the
// kernel rows advance, so each patch row is loaded once per kernel column.
#include <immintrin.h>

#include "core/simd/conv_large_kernel_tiles_body.h"

namespace nodra::core::simd::large_kernel_avx2 {
namespace {

struct Ops {
    static constexpr int32_t kGroup = large_kernel_avx2::kGroup;
    static_assert(kGroup == 2, "two channels of four row accumulators");
    static void sums(float* tile, const float* patch, const float* w, const LargeKernelJob& p) {
        __m256 a00 = _mm256_setzero_ps(), a01 = a00, a02 = a00, a03 = a00;
        __m256 a10 = a00, a11 = a00, a12 = a00, a13 = a00;
        const size_t rw = static_cast<size_t>(p.rowWidth);
        for (int32_t ci = 0; ci < p.cin; ++ci) {
            for (int32_t kx = 0; kx < p.kw; ++kx, w += 2 * p.kh) {
                const float* row = patch + static_cast<size_t>(ci) * p.channelFloats + kx;
                __m256 r0 = _mm256_loadu_ps(row);
                __m256 r1 = _mm256_loadu_ps(row + rw);
                __m256 r2 = _mm256_loadu_ps(row + 2 * rw);
                row += 3 * rw;
                for (int32_t ky = 0; ky < p.kh; ++ky, row += rw) {
                    const __m256 r3 = _mm256_loadu_ps(row);
                    const __m256 w0 = _mm256_broadcast_ss(w + 2 * ky);
                    const __m256 w1 = _mm256_broadcast_ss(w + 2 * ky + 1);
                    a00 = _mm256_fmadd_ps(r0, w0, a00);
                    a01 = _mm256_fmadd_ps(r1, w0, a01);
                    a02 = _mm256_fmadd_ps(r2, w0, a02);
                    a03 = _mm256_fmadd_ps(r3, w0, a03);
                    a10 = _mm256_fmadd_ps(r0, w1, a10);
                    a11 = _mm256_fmadd_ps(r1, w1, a11);
                    a12 = _mm256_fmadd_ps(r2, w1, a12);
                    a13 = _mm256_fmadd_ps(r3, w1, a13);
                    r0 = r1;
                    r1 = r2;
                    r2 = r3;
                }
            }
        }
        _mm256_storeu_ps(tile, a00);
        _mm256_storeu_ps(tile + 8, a01);
        _mm256_storeu_ps(tile + 16, a02);
        _mm256_storeu_ps(tile + 24, a03);
        _mm256_storeu_ps(tile + 32, a10);
        _mm256_storeu_ps(tile + 40, a11);
        _mm256_storeu_ps(tile + 48, a12);
        _mm256_storeu_ps(tile + 56, a13);
    }
};

}  // namespace

void runJob(const LargeKernelJob& job, int32_t begin, int32_t end, void* work) {
    largeKernelRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::large_kernel_avx2
