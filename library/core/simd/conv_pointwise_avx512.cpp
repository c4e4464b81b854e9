// The AVX-512 pointwise core: the products go to the AVX-512 sgemm's packed 12 x 32
// register tiles; the bias, addend and activation follow chunk by chunk. The last
// few pixels of an image past its whole 32-column panels are dot products instead
// (a mostly empty panel costs the whole panel's multiply-adds).
// GCC's AVX-512 intrinsics fill the lanes they leave undefined from a
// self-initialised variable, which the uninitialised-use warnings report at every
// inlined use; those lanes are never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "core/simd/conv_pointwise_body.h"

namespace nodra::core::simd::pointwise_avx512 {
namespace {

// The lanes added: the halves, then quarters, pairs and the last two.
inline float horizontalSum(__m512 v) {
    const __m256 half = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    const __m128 quad = _mm_add_ps(_mm256_castps256_ps128(half), _mm256_extractf128_ps(half, 1));
    const __m128 pair = _mm_add_ps(quad, _mm_movehl_ps(quad, quad));
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
}

struct Ops {
    static constexpr bool kOwnTiles = false;
    static constexpr bool kTailDots = true;
    // The dot products: 16 vectors of sums (half the registers) per pass.
    using Vec = __m512;
    static constexpr int32_t kLanes = 16;
    static constexpr int32_t kTailAccumulators = 16;
    static Vec zero() { return _mm512_setzero_ps(); }
    static Vec load(const float* p) { return _mm512_loadu_ps(p); }
    static Vec madd(Vec a, Vec b, Vec acc) { return _mm512_fmadd_ps(a, b, acc); }
    static float sum(Vec v) { return horizontalSum(v); }
};

}  // namespace

void runJob(const PointwiseJob& job, int32_t begin, int32_t end, void* work) {
    pointwiseRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::pointwise_avx512
