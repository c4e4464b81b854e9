// The SSE2 large-kernel core: one output channel per pass in eight 4-lane
// accumulators (two per tile row), a multiply then an add per product.
#include <emmintrin.h>

#include "core/simd/conv_large_kernel_tiles_body.h"

namespace nodra::core::simd::large_kernel_sse2 {
namespace {

// Passed to largeKernelRunJob as its core. With a kGroup of 1, channel l is always 0, so sums()
// ignores the channel stride and reads a single bias value.
struct Ops {
    static constexpr int32_t kGroup = large_kernel_sse2::kGroup;
    static void sums(float* dst, int64_t rs, int64_t /*cs*/, const float* bias, const float* patch,
                     const float* w, const LargeKernelJob& p) {
        // Each pair holds one tile row: a0 and a1 take columns 0 to 3 and 4 to 7 of row 0, a6 and
        // a7 those of row 3.
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        __m128 a4 = a0, a5 = a0, a6 = a0, a7 = a0;
        const size_t rw = static_cast<size_t>(p.rowWidth);
        for (int32_t ci = 0; ci < p.cin; ++ci) {
            for (int32_t kx = 0; kx < p.kw; ++kx, w += p.kh) {
                const float* row = patch + static_cast<size_t>(ci) * p.channelFloats + kx;
                // Tile row r meets weight ky at patch row ky + r. With kh = 5 the last step (ky =
                // 4, r = 3) reads row 7, the last of the patch's kh + 3 rows.
                for (int32_t ky = 0; ky < p.kh; ++ky, row += rw) {
                    const __m128 v = _mm_set1_ps(w[ky]);
                    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(row), v));
                    // The furthest load ends at column kx + 7, at most kw + 6, so it stays within
                    // the kw + 7 columns the patch copy fills.
                    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(row + 4), v));
                    a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(row + rw), v));
                    a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(row + rw + 4), v));
                    a4 = _mm_add_ps(a4, _mm_mul_ps(_mm_loadu_ps(row + 2 * rw), v));
                    a5 = _mm_add_ps(a5, _mm_mul_ps(_mm_loadu_ps(row + 2 * rw + 4), v));
                    a6 = _mm_add_ps(a6, _mm_mul_ps(_mm_loadu_ps(row + 3 * rw), v));
                    a7 = _mm_add_ps(a7, _mm_mul_ps(_mm_loadu_ps(row + 3 * rw + 4), v));
                }
            }
        }
        // Added before the clamp, since the bounds apply to the sum with its bias.
        if (bias != nullptr) {
            const __m128 b = _mm_set1_ps(bias[0]);
            a0 = _mm_add_ps(a0, b);
            a1 = _mm_add_ps(a1, b);
            a2 = _mm_add_ps(a2, b);
            a3 = _mm_add_ps(a3, b);
            a4 = _mm_add_ps(a4, b);
            a5 = _mm_add_ps(a5, b);
            a6 = _mm_add_ps(a6, b);
            a7 = _mm_add_ps(a7, b);
        }
        if (p.clamp) {
            const __m128 lo = _mm_set1_ps(p.lo), hi = _mm_set1_ps(p.hi);
            // The operand order matters: the maximum returns its second operand on NaN, so a NaN
            // sum becomes lo. Swapping the operands would let the NaN through.
            a0 = _mm_min_ps(_mm_max_ps(a0, lo), hi);
            a1 = _mm_min_ps(_mm_max_ps(a1, lo), hi);
            a2 = _mm_min_ps(_mm_max_ps(a2, lo), hi);
            a3 = _mm_min_ps(_mm_max_ps(a3, lo), hi);
            a4 = _mm_min_ps(_mm_max_ps(a4, lo), hi);
            a5 = _mm_min_ps(_mm_max_ps(a5, lo), hi);
            a6 = _mm_min_ps(_mm_max_ps(a6, lo), hi);
            a7 = _mm_min_ps(_mm_max_ps(a7, lo), hi);
        }
        // All 32 values are stored whatever the output's extent, so dst is the output only for
        // whole tiles, with rs = outRow; otherwise it is a tile block with rs = 8. Neither address
        // need be 16-byte aligned, hence the unaligned stores.
        _mm_storeu_ps(dst, a0);
        _mm_storeu_ps(dst + 4, a1);
        _mm_storeu_ps(dst + rs, a2);
        _mm_storeu_ps(dst + rs + 4, a3);
        _mm_storeu_ps(dst + 2 * rs, a4);
        _mm_storeu_ps(dst + 2 * rs + 4, a5);
        _mm_storeu_ps(dst + 3 * rs, a6);
        _mm_storeu_ps(dst + 3 * rs + 4, a7);
    }
};

}  // namespace

// work must hold patchFloats floats for the patch, then 32 for each of a unit's blockGroups
// channels.
void runJob(const LargeKernelJob& job, int32_t begin, int32_t end, void* work) {
    largeKernelRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::large_kernel_sse2
