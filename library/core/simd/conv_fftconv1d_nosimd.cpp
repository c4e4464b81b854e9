// The portable FFT-convolution core: one lane, a multiply then an add per product.
#include "core/simd/conv_fftconv1d_body.h"

namespace nodra::core::simd::fftconv_nosimd {
namespace {

// With one lane the interleaving vanishes: sample t sits at float t, and complex point p at floats
// 2p and 2p + 1.
struct Ops {
    using V = float;
    static constexpr int32_t kLanes = fftconv_nosimd::kLanes;
    static V load(const float* p) { return *p; }
    static void store(float* p, V v) { *p = v; }
    static V set1(float x) { return x; }
    static V zero() { return 0.0f; }
    static V add(V a, V b) { return a + b; }
    static V sub(V a, V b) { return a - b; }
    static V mul(V a, V b) { return a * b; }
    static V mulAdd(V a, V b, V c) { return a * b + c; }
    static V mulSub(V a, V b, V c) { return c - a * b; }
};

}  // namespace

void realFft(const FftTables& tables, int32_t sign, float* data) {
    fftConvRealSigned<Ops>(tables, sign, data);
}

// A tile is a single lane here, so with oBlocks = 3 unit 7 is lane 7 / 3 = 2 and output block 7 %
// 3 = 1.
void runJob(const FftConvJob& job, int32_t begin, int32_t end, void* work) {
    fftConvRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::fftconv_nosimd
