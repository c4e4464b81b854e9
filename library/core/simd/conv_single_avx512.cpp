// The AVX-512 single-position core: one 16-lane accumulator with fused multiply-add.
#include <immintrin.h>
#include "core/simd/conv_single_body.h"

namespace nodra::core::simd::single_avx512 {
namespace {

struct Ops {
    static constexpr int32_t kBlocksAtOnce = 1;
    static void block16(float* acc, const float* w, const float* x, int32_t cin) {
        __m512 a = _mm512_loadu_ps(acc);
        for (int32_t k = 0; k < cin; ++k) {
            a = _mm512_fmadd_ps(_mm512_loadu_ps(w + static_cast<size_t>(k) * 16),
                                _mm512_set1_ps(x[k]), a);
        }
        _mm512_storeu_ps(acc, a);
    }
};

}  // namespace

void runJob(const SingleJob& job, int32_t begin, int32_t end, void* work) {
    singleRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::single_avx512
