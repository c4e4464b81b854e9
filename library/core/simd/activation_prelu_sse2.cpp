// 4-lane positional PRelu: positive values kept, everything else (zeros and NaN
// included) times the slope. Partial slope rows are loaded with loadPartialFloat4
// (fill 0); the last 1 .. 3 data values of a run go through a zero-filled temporary.
#include <emmintrin.h>

#include <cstring>

#include "core/simd/activation_prelu_body.h"
#include "core/simd/activation_prelu_kernels.h"
#include "core/simd/load_partial.h"

namespace nodra::core::simd::prelu_sse2 {
namespace {

struct Ops {
    using V = __m128;
    static constexpr bool kVector = true;
    static constexpr int32_t kWidth = 4;

    static float rule(float v, float slope) { return v > 0.0f ? v : v * slope; }
    static V set1(float f) { return _mm_set1_ps(f); }
    static V loadu(const float* p) { return _mm_loadu_ps(p); }
    static void storeu(float* p, V v) { _mm_storeu_ps(p, v); }
    static V prelu(V v, V slope) {
        const __m128 positive = _mm_cmplt_ps(_mm_setzero_ps(), v);
        return _mm_or_ps(_mm_and_ps(positive, v), _mm_andnot_ps(positive, _mm_mul_ps(v, slope)));
    }
    static V loadFirst(const float* p, int32_t n) { return loadPartialFloat4(p, n, 0.0f); }
    static void applyTail(float* d, int32_t n, V slope) {
        const size_t bytes = static_cast<size_t>(n) * sizeof(float);
        alignas(16) float temp[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        std::memcpy(temp, d, bytes);
        _mm_store_ps(temp, prelu(_mm_load_ps(temp), slope));
        std::memcpy(d, temp, bytes);
    }
    static void apply4(float* d, const float* slope, int32_t n) {
        _mm_storeu_ps(d, prelu(_mm_loadu_ps(d), loadFirst(slope, n)));
    }
};

}  // namespace

NODRA_DEFINE_PRELU_KERNELS(Ops)

}  // namespace nodra::core::simd::prelu_sse2
