// The SSE2 FFT-convolution core: four segments per 4-lane vector, a multiply then
// an add per product.
#include <emmintrin.h>
#include "core/simd/conv_fftconv1d_body.h"

namespace nodra::core::simd::fftconv_sse2 {
namespace {

struct Ops {
    using V = __m128;
    static constexpr int32_t kLanes = fftconv_sse2::kLanes;
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V set1(float x) { return _mm_set1_ps(x); }
    static V zero() { return _mm_setzero_ps(); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V sub(V a, V b) { return _mm_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    // SSE2 has no fused multiply-add, so the product is rounded before the sum and last bits can
    // differ from a fused core.
    static V mulAdd(V a, V b, V c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
    static V mulSub(V a, V b, V c) { return _mm_sub_ps(c, _mm_mul_ps(a, b)); }
};

}  // namespace

void realFft(const FftTables& tables, int32_t sign, float* data) {
    fftConvRealSigned<Ops>(tables, sign, data);
}

// The last tile may be partly empty: 6 segments in all make 2 tiles, and lanes 6 and 7 are
// gathered as zeros, transformed with the rest and skipped when the outputs are written.
void runJob(const FftConvJob& job, int32_t begin, int32_t end, void* work) {
    fftConvRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::fftconv_sse2
