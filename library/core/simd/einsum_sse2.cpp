// Einsum with SSE2: four neighbouring output elements at a time, operand values
// loaded lane by lane; a partial group loads and stores only its own lanes.
#include <emmintrin.h>

#include "core/simd/einsum_body.h"
#include "core/simd/load_partial.h"

namespace nodra::core::simd::einsum_sse2 {
namespace {

struct EinsumSse2Ops {
    using F = __m128;
    static constexpr int64_t kLanes = 4;

    static F zero() { return _mm_setzero_ps(); }
    static F gather(const float* p, const int64_t* offsets, int64_t add, int32_t n) {
        alignas(16) float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int32_t i = 0; i < n; ++i) v[i] = p[offsets[i] + add];
        return _mm_load_ps(v);
    }
    static F mul(F a, F b) { return _mm_mul_ps(a, b); }
    static F add(F a, F b) { return _mm_add_ps(a, b); }
    static void store(float* p, F v, int32_t n) {
        if (n == 4) {
            _mm_storeu_ps(p, v);
        } else {
            storePartialFloat4(p, v, n);
        }
    }
};

}  // namespace

void evaluateRange(const EinsumRange& plan, EinsumScratch scratch, float* out, int64_t first,
                   int64_t last) {
    einsumEvaluateRange<EinsumSse2Ops>(plan, scratch, out, first, last);
}

}  // namespace nodra::core::simd::einsum_sse2
