// 8-lane positional PRelu: negative values times the slope, everything else (0, -0
// and NaN included) kept. Partial vectors use masked loads and stores.
#include <immintrin.h>

#include "core/simd/activation_prelu_body.h"
#include "core/simd/activation_prelu_kernels.h"

namespace nodra::core::simd::prelu_avx2 {
namespace {

// Lane i is all ones when i < n: n = 3 selects lanes 0 to 2, n <= 0 none, n >= 8 all.
inline __m256i firstLanes(int32_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The ordered compare is false for NaN and -0, so the blend returns those lanes untouched.
inline __m128 prelu4(__m128 v, __m128 slope) {
    const __m128 negative = _mm_cmp_ps(v, _mm_setzero_ps(), _CMP_LT_OQ);
    return _mm_blendv_ps(v, _mm_mul_ps(v, slope), negative);
}

struct Ops {
    using V = __m256;
    static constexpr bool kVector = true;
    static constexpr int32_t kWidth = 8;

    // Must agree with prelu lane by lane, because slopes with pitchW other than 1 can take the
    // scalar walk instead.
    static float rule(float v, float slope) { return v < 0.0f ? v * slope : v; }
    static V set1(float f) { return _mm256_set1_ps(f); }
    static V loadu(const float* p) { return _mm256_loadu_ps(p); }
    static void storeu(float* p, V v) { _mm256_storeu_ps(p, v); }
    static V prelu(V v, V slope) {
        const __m256 negative = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
        return _mm256_blendv_ps(v, _mm256_mul_ps(v, slope), negative);
    }
    static V loadFirst(const float* p, int32_t n) {
        return n >= 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, firstLanes(n));
    }
    // Masked-out lanes are neither read nor written, so the run may end at the buffer's last
    // float.
    static void applyTail(float* d, int32_t n, V slope) {
        const __m256i mask = firstLanes(n);
        _mm256_maskstore_ps(d, mask, prelu(_mm256_maskload_ps(d, mask), slope));
    }
    // The low half of the mask covers lanes 0 to 3. All four floats are written back: with n = 3,
    // a -2 in lane 3 becomes -0.
    static void apply4(float* d, const float* slope, int32_t n) {
        const __m128 s = n >= 4 ? _mm_loadu_ps(slope)
                                : _mm_maskload_ps(slope, _mm256_castsi256_si128(firstLanes(n)));
        _mm_storeu_ps(d, prelu4(_mm_loadu_ps(d), s));
    }
};

}  // namespace

NODRA_DEFINE_PRELU_KERNELS(Ops)

}  // namespace nodra::core::simd::prelu_avx2
