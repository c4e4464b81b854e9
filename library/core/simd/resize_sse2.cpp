// Resize rows with SSE2: four floats per step, multiply then add; short input
// rows through partial loads that read only the valid floats.
#include <emmintrin.h>

#include "core/simd/load_partial.h"
#include "core/simd/resize_body.h"

namespace nodra::core::simd::resize_sse2 {
namespace {

struct Ops {
    using V = __m128;
    using Tail = int32_t;
    static constexpr int32_t kLanes = 4;

    // SSE2 has no masked float load, so a tail is just its lane count, handed to the partial
    // helpers.
    static Tail tail(int32_t n) { return n; }
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V loadTail(const float* p, Tail n) { return loadPartialFloat4(p, n, 0.0f); }
    static void storeTail(float* p, V v, Tail n) { storePartialFloat4(p, v, n); }
    static V broadcast(float s) { return _mm_set1_ps(s); }
    // Product and sum round separately, so the last bits can differ from the fused AVX2 result.
    static V lerp(V cur, V next, V w) {
        return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(cur, next), w), next);
    }
    // Lanes a b c d give a a b b and c c d d; one 128-bit register needs no further permute.
    static void duplicate(V v, V& first, V& second) {
        first = _mm_unpacklo_ps(v, v);
        second = _mm_unpackhi_ps(v, v);
    }

    using Q = __m128;
    using QTail = int32_t;
    // Faults unless p is 16-byte aligned; the aligned work block and steps of four floats ensure
    // that.
    static Q loadQuad(const float* p) { return _mm_load_ps(p); }
    static void storeQuad(float* p, Q q) { _mm_store_ps(p, q); }
    static void storeQuadU(float* p, Q q) { _mm_storeu_ps(p, q); }
    static Q zeroQuad() { return _mm_setzero_ps(); }
    static void transpose(Q& a, Q& b, Q& c, Q& d) { _MM_TRANSPOSE4_PS(a, b, c, d); }
    static Q lerpQuad(Q cur, Q next, float w) { return lerp(cur, next, _mm_set1_ps(w)); }
    static QTail quadTail(int32_t n) { return n; }
    static void storeQuadTail(float* p, Q q, QTail n) { storePartialFloat4(p, q, n); }
};

}  // namespace

// Expanded outside the unnamed namespace, so these definitions match the declarations in
// resize_internal.h and stay linkable.
NODRA_RESIZE_CORE_DEFINITIONS(Ops)

}  // namespace nodra::core::simd::resize_sse2
