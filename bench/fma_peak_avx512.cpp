// The FMA peak loop with 16-lane AVX-512 vectors.
#include <immintrin.h>

#include <cstddef>

#include "fma_peak_body.h"

namespace nodra::bench {
namespace {
struct FmaAvx512 {
    using V = __m512;
    static constexpr int kLanes = 16;
    static constexpr int kChains = 28;  // of the 32 registers
    static V set1(float x) { return _mm512_set1_ps(x); }
    static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
};
}  // namespace

double fmaPeakGflopsAvx512() { return fmaPeakGflops<FmaAvx512>(); }

// The input-read ceiling of conv_bench with 512-bit loads (32-39 GB/s from the
// second-level cache on Skylake-SP, about 17 from beyond it, one thread).
struct ReadAvx512 {
    using V = __m512;
    static constexpr int kLanes = 16;
    static V zero() { return _mm512_setzero_ps(); }
    static V load(const float* p) { return _mm512_loadu_ps(p); }
    static V add(V a, V b) { return _mm512_add_ps(a, b); }
    static float total(V v) { return _mm512_reduce_add_ps(v); }
};

float readFloatsAvx512(const float* data, size_t count) {
    return readFloats<ReadAvx512, 4>(data, count);
}

}  // namespace nodra::bench
