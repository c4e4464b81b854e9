// The SSE2 single-position core: four 4-lane accumulators, multiply then add.
#include <emmintrin.h>
#include "core/simd/conv_single_body.h"

namespace nodra::core::simd::single_sse2 {
namespace {

// Adds one 16-channel block's weight-by-input products onto the sums singleRunJob has started from
// bias or zeros, one input channel at a time across four registers.
struct Ops {
    // At 1, singleRunJob compiles out its blocks16 calls, so this struct needs no such method.
    static constexpr int32_t kBlocksAtOnce = 1;
    static void block16(float* acc, const float* w, const float* x, int32_t cin) {
        __m128 a0 = _mm_loadu_ps(acc), a1 = _mm_loadu_ps(acc + 4);
        __m128 a2 = _mm_loadu_ps(acc + 8), a3 = _mm_loadu_ps(acc + 12);
        for (int32_t k = 0; k < cin; ++k) {
            const __m128 v = _mm_set1_ps(x[k]);
            const float* wk = w + static_cast<size_t>(k) * 16;
            // Each product is rounded before the add, so sums can differ in their last bits from
            // those of the fused cores.
            a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(wk), v));
            a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(wk + 4), v));
            a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(wk + 8), v));
            a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(wk + 12), v));
        }
        _mm_storeu_ps(acc, a0);
        _mm_storeu_ps(acc + 4, a1);
        _mm_storeu_ps(acc + 8, a2);
        _mm_storeu_ps(acc + 12, a3);
    }
};

}  // namespace

void runJob(const SingleJob& job, int32_t begin, int32_t end, void* work) {
    singleRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::single_sse2
