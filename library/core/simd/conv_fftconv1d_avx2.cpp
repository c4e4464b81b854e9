// The AVX2 FFT-convolution core: eight segments per 8-lane vector, fused
// multiply-adds.
#include <immintrin.h>
#include "core/simd/conv_fftconv1d_body.h"

namespace nodra::core::simd::fftconv_avx2 {
namespace {

// Being in an unnamed namespace, this type gives the shared templates internal linkage here, so
// the linker cannot merge their AVX2 instantiations with another core's.
struct Ops {
    using V = __m256;
    static constexpr int32_t kLanes = fftconv_avx2::kLanes;
    // Loads and stores are the unaligned forms, so row pointers need only float alignment.
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static V set1(float x) { return _mm256_set1_ps(x); }
    static V zero() { return _mm256_setzero_ps(); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V mulAdd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    // fnmadd yields -(a x b) + c, which is the c - a x b the templates expect, rounded once.
    static V mulSub(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
};

}  // namespace

void realFft(const FftTables& tables, int32_t sign, float* data) {
    fftConvRealSigned<Ops>(tables, sign, data);
}

void runJob(const FftConvJob& job, int32_t begin, int32_t end, void* work) {
    fftConvRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::fftconv_avx2
