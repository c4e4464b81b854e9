// Transpose strips with SSE2: 4 x 4 blocks by shuffles, short rows and columns
// through partial loads and stores that touch only the valid elements.
#include <emmintrin.h>

#include "core/simd/load_partial.h"
#include "core/simd/transpose_body.h"

namespace nodra::core::simd::transpose_sse2 {
namespace {

struct Ops {
    using Q = __m128;
    using Tail = int32_t;
    static Q load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, Q q) { _mm_storeu_ps(p, q); }
    static Q zero() { return _mm_setzero_ps(); }
    static void transpose(Q& a, Q& b, Q& c, Q& d) { _MM_TRANSPOSE4_PS(a, b, c, d); }
    static Tail tail(int32_t n) { return n; }
    static Q loadTail(const float* p, Tail n) { return loadPartialFloat4(p, n, 0.0f); }
    static void storeTail(float* p, Q q, Tail n) { storePartialFloat4(p, q, n); }
};

}  // namespace

void transposeTile(uint32_t* dst, const uint32_t* src, size_t pCount, size_t qCount,
                   size_t srcStep, size_t dstStep) {
    transposeTileBody<Ops>(dst, src, pCount, qCount, srcStep, dstStep);
}

}  // namespace nodra::core::simd::transpose_sse2
