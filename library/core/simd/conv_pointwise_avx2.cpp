// The AVX2 pointwise core: the products go to the AVX2 sgemm's packed 6 x 16
// register tiles; the bias, addend and activation follow chunk by chunk. The last
// few pixels of an image (under half an sgemm panel) are dot products instead.
#include <immintrin.h>

#include "core/simd/conv_pointwise_body.h"

namespace nodra::core::simd::pointwise_avx2 {
namespace {

inline float horizontalSum(__m256 v) {
    const __m128 quad = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pair = _mm_add_ps(quad, _mm_movehl_ps(quad, quad));
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
}

struct Ops {
    static constexpr bool kOwnTiles = false;
    static constexpr bool kTailDots = true;
    // The dot products: 8 vectors of sums (half the registers) per pass.
    using Vec = __m256;
    static constexpr int32_t kLanes = 8;
    static constexpr int32_t kTailAccumulators = 8;
    static Vec zero() { return _mm256_setzero_ps(); }
    static Vec load(const float* p) { return _mm256_loadu_ps(p); }
    static Vec madd(Vec a, Vec b, Vec acc) { return _mm256_fmadd_ps(a, b, acc); }
    static float sum(Vec v) { return horizontalSum(v); }
};

}  // namespace

void runJob(const PointwiseJob& job, int32_t begin, int32_t end, void* work) {
    pointwiseRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::pointwise_avx2
