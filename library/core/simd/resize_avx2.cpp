// Resize rows with AVX2 and FMA: eight floats per step in the vertical pass,
// one quad per column in the horizontal pass, each interpolation one fused
// multiply-add; tails by masked loads and stores (masked-off lanes touch no
// memory).
#include <immintrin.h>

#include "core/simd/resize_body.h"

namespace nodra::core::simd::resize_avx2 {
namespace {

// kMaskSource + 8 - n: the first n lanes set (n in 0..8).
alignas(32) const int32_t kMaskSource[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                             0,  0,  0,  0,  0,  0,  0,  0};

struct Ops {
    using V = __m256;
    using Tail = __m256i;
    static constexpr int32_t kLanes = 8;

    static Tail tail(int32_t n) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskSource + 8 - n));
    }
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static V loadTail(const float* p, Tail mask) { return _mm256_maskload_ps(p, mask); }
    static void storeTail(float* p, V v, Tail mask) { _mm256_maskstore_ps(p, mask, v); }
    static V broadcast(float s) { return _mm256_set1_ps(s); }
    static V lerp(V cur, V next, V w) { return _mm256_fmadd_ps(_mm256_sub_ps(cur, next), w, next); }
    static void duplicate(V v, V& first, V& second) {
        const __m256 low = _mm256_unpacklo_ps(v, v);   // a0 a0 a1 a1 | a4 a4 a5 a5
        const __m256 high = _mm256_unpackhi_ps(v, v);  // a2 a2 a3 a3 | a6 a6 a7 a7
        first = _mm256_permute2f128_ps(low, high, 0x20);
        second = _mm256_permute2f128_ps(low, high, 0x31);
    }

    using Q = __m128;
    using QTail = __m128i;
    static Q loadQuad(const float* p) { return _mm_load_ps(p); }
    static void storeQuad(float* p, Q q) { _mm_store_ps(p, q); }
    static void storeQuadU(float* p, Q q) { _mm_storeu_ps(p, q); }
    static Q zeroQuad() { return _mm_setzero_ps(); }
    static void transpose(Q& a, Q& b, Q& c, Q& d) { _MM_TRANSPOSE4_PS(a, b, c, d); }
    static Q lerpQuad(Q cur, Q next, float w) {
        return _mm_fmadd_ps(_mm_sub_ps(cur, next), _mm_set1_ps(w), next);
    }
    static QTail quadTail(int32_t n) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMaskSource + 8 - n));
    }
    static void storeQuadTail(float* p, Q q, QTail mask) { _mm_maskstore_ps(p, mask, q); }
};

}  // namespace

NODRA_RESIZE_CORE_DEFINITIONS(Ops)

}  // namespace nodra::core::simd::resize_avx2
