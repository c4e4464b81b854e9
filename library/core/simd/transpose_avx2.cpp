// Transpose strips with 128-bit AVX operations: 4 x 4 blocks by shuffles, short
// rows and columns through masked loads and stores (masked-off lanes touch no
// memory).
#include <immintrin.h>

#include "core/simd/transpose_body.h"

namespace nodra::core::simd::transpose_avx2 {
namespace {

// kMaskSource + 4 - n: the first n lanes set.
alignas(32) const int32_t kMaskSource[8] = {-1, -1, -1, -1, 0, 0, 0, 0};

struct Ops {
    using Q = __m128;
    using Tail = __m128i;
    static Q load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, Q q) { _mm_storeu_ps(p, q); }
    static Q zero() { return _mm_setzero_ps(); }
    static void transpose(Q& a, Q& b, Q& c, Q& d) { _MM_TRANSPOSE4_PS(a, b, c, d); }
    static Tail tail(int32_t n) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMaskSource + 4 - n));
    }
    static Q loadTail(const float* p, Tail mask) { return _mm_maskload_ps(p, mask); }
    static void storeTail(float* p, Q q, Tail mask) { _mm_maskstore_ps(p, mask, q); }
};

}  // namespace

void transposeTile(uint32_t* dst, const uint32_t* src, size_t pCount, size_t qCount,
                   size_t srcStep, size_t dstStep) {
    transposeTileBody<Ops>(dst, src, pCount, qCount, srcStep, dstStep);
}

}  // namespace nodra::core::simd::transpose_avx2
