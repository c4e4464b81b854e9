// The AVX-512 single-position core: one 16-lane accumulator a block with fused
// multiply-add, up to four blocks at once, each block's weights requested ahead.
#include <immintrin.h>
#include "core/simd/conv_single_body.h"

namespace nodra::core::simd::single_avx512 {
namespace {

// A block's weights (one 64-byte line a k) are read once and come from memory: each
// stream's line 4 KiB on is requested with each k, a load slot a line against
// waiting on it (past the weights' end: prefetching never faults). Case:
// MobileNet-v3-large's squeeze-excite 672 <-> 168 and 960 <-> 240.
constexpr size_t kWeightsAhead = 1024;

struct Ops {
    // Four blocks: four accumulators, four streams of weights in flight
    // (conv_single_body.h); eight read no faster.
    static constexpr int32_t kBlocksAtOnce = 4;
    template <int32_t B>
    static void blocks16(float* acc, const float* w, size_t stride, const float* x, int32_t cin) {
        __m512 a[B];
        for (int32_t i = 0; i < B; ++i) a[i] = _mm512_loadu_ps(acc + 16 * i);
        for (int32_t k = 0; k < cin; ++k) {
            const __m512 v = _mm512_set1_ps(x[k]);
            const float* wk = w + static_cast<size_t>(k) * 16;
#pragma GCC unroll 4
            for (int32_t i = 0; i < B; ++i) {
                _mm_prefetch(reinterpret_cast<const char*>(wk + i * stride + kWeightsAhead),
                             _MM_HINT_T0);
            }
#pragma GCC unroll 4
            for (int32_t i = 0; i < B; ++i) {
                a[i] = _mm512_fmadd_ps(_mm512_loadu_ps(wk + i * stride), v, a[i]);
            }
        }
        for (int32_t i = 0; i < B; ++i) _mm512_storeu_ps(acc + 16 * i, a[i]);
    }
    static void block16(float* acc, const float* w, const float* x, int32_t cin) {
        __m512 a = _mm512_loadu_ps(acc);
        for (int32_t k = 0; k < cin; ++k) {
            const float* wk = w + static_cast<size_t>(k) * 16;
            _mm_prefetch(reinterpret_cast<const char*>(wk + kWeightsAhead), _MM_HINT_T0);
            a = _mm512_fmadd_ps(_mm512_loadu_ps(wk), _mm512_set1_ps(x[k]), a);
        }
        _mm512_storeu_ps(acc, a);
    }
};

}  // namespace

void runJob(const SingleJob& job, int32_t begin, int32_t end, void* work) {
    singleRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::single_avx512
