// The AVX2 large-kernel core: two output channels per pass over the patch, one
// 8-lane accumulator per tile row and channel (eight independent chains of fused
// multiply-adds); the four patch rows a kernel row reads stay in registers as the
// kernel rows advance, so each patch row is loaded once per kernel column.
#include <immintrin.h>

#include "core/simd/conv_large_kernel_tiles_body.h"

namespace nodra::core::simd::large_kernel_avx2 {
namespace {

// Passed to largeKernelRunJob as its template argument. sums has no channel count and no tile
// extent: a call always computes and writes both channels' full 4 x 8 values, so dst must have
// room for all 64.
struct Ops {
    static constexpr int32_t kGroup = large_kernel_avx2::kGroup;
    static_assert(kGroup == 2, "two channels of four row accumulators");
    // Not inlined: inside the job body the loops' pointers spill to the stack.
    __attribute__((noinline)) static void sums(float* dst, int64_t rs, int64_t cs,
                                               const float* bias, const float* patch,
                                               const float* w, const LargeKernelJob& p) {
        // The first digit of an accumulator is the channel of the pair, the second the tile row.
        __m256 a00 = _mm256_setzero_ps(), a01 = a00, a02 = a00, a03 = a00;
        __m256 a10 = a00, a11 = a00, a12 = a00, a13 = a00;
        const size_t rw = static_cast<size_t>(p.rowWidth);
        // Weights lie in pairs, one float per channel, kh pairs to a kernel column. w is never
        // rewound, so the packed order must match the loops: input channel, column, row, pair.
        const int32_t kh2 = 2 * p.kh;
        const float* const patchEnd = patch + static_cast<size_t>(p.cin) * p.channelFloats;
        for (const float* chan = patch; chan != patchEnd; chan += p.channelFloats) {
            const float* const colEnd = chan + p.kw;
            for (const float* col = chan; col != colEnd; ++col) {
                // Lane x of a load belongs to output column x, so the last kernel column reads up
                // to column kw + 6 of the patch. With kw = 5 that is 12 values a row, exactly the
                // rowWidth of (5 + 10) / 4 * 4.
                __m256 r0 = _mm256_loadu_ps(col);
                __m256 r1 = _mm256_loadu_ps(col + rw);
                __m256 r2 = _mm256_loadu_ps(col + 2 * rw);
                const float* row = col + 3 * rw;
                const float* const wEnd = w + kh2;
                for (; w != wEnd; w += 2, row += rw) {
                    const __m256 r3 = _mm256_loadu_ps(row);
                    const __m256 w0 = _mm256_broadcast_ss(w);
                    const __m256 w1 = _mm256_broadcast_ss(w + 1);
                    // Kernel row ky meets patch row ky + j for tile row j: at ky = 2 the four rows
                    // are 2 to 5. The last kernel row reaches patch row kh + 2.
                    a00 = _mm256_fmadd_ps(r0, w0, a00);
                    a01 = _mm256_fmadd_ps(r1, w0, a01);
                    a02 = _mm256_fmadd_ps(r2, w0, a02);
                    a03 = _mm256_fmadd_ps(r3, w0, a03);
                    a10 = _mm256_fmadd_ps(r0, w1, a10);
                    a11 = _mm256_fmadd_ps(r1, w1, a11);
                    a12 = _mm256_fmadd_ps(r2, w1, a12);
                    a13 = _mm256_fmadd_ps(r3, w1, a13);
                    // Oldest first: each register must be copied on before it is overwritten.
                    r0 = r1;
                    r1 = r2;
                    r2 = r3;
                }
            }
        }
        if (bias != nullptr) {
            const __m256 b0 = _mm256_broadcast_ss(bias);
            const __m256 b1 = _mm256_broadcast_ss(bias + 1);
            a00 = _mm256_add_ps(a00, b0);
            a01 = _mm256_add_ps(a01, b0);
            a02 = _mm256_add_ps(a02, b0);
            a03 = _mm256_add_ps(a03, b0);
            a10 = _mm256_add_ps(a10, b1);
            a11 = _mm256_add_ps(a11, b1);
            a12 = _mm256_add_ps(a12, b1);
            a13 = _mm256_add_ps(a13, b1);
        }
        // The clamp must follow the bias. A NaN sum leaves as lo, since max returns its second
        // operand when either is NaN.
        if (p.clamp) {
            const __m256 lo = _mm256_set1_ps(p.lo), hi = _mm256_set1_ps(p.hi);
            a00 = _mm256_min_ps(_mm256_max_ps(a00, lo), hi);
            a01 = _mm256_min_ps(_mm256_max_ps(a01, lo), hi);
            a02 = _mm256_min_ps(_mm256_max_ps(a02, lo), hi);
            a03 = _mm256_min_ps(_mm256_max_ps(a03, lo), hi);
            a10 = _mm256_min_ps(_mm256_max_ps(a10, lo), hi);
            a11 = _mm256_min_ps(_mm256_max_ps(a11, lo), hi);
            a12 = _mm256_min_ps(_mm256_max_ps(a12, lo), hi);
            a13 = _mm256_min_ps(_mm256_max_ps(a13, lo), hi);
        }
        _mm256_storeu_ps(dst, a00);
        _mm256_storeu_ps(dst + rs, a01);
        _mm256_storeu_ps(dst + 2 * rs, a02);
        _mm256_storeu_ps(dst + 3 * rs, a03);
        // rs steps between tile rows and cs between channels, both in floats.
        dst += cs;
        _mm256_storeu_ps(dst, a10);
        _mm256_storeu_ps(dst + rs, a11);
        _mm256_storeu_ps(dst + 2 * rs, a12);
        _mm256_storeu_ps(dst + 3 * rs, a13);
    }
};

}  // namespace

void runJob(const LargeKernelJob& job, int32_t begin, int32_t end, void* work) {
    largeKernelRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::large_kernel_avx2
