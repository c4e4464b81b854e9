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

// The sum of data[0, count) read as 512-bit vectors, four independent sums in
// registers (the input-read ceiling of conv_bench: about 70 GB/s from the
// second-level cache on Skylake-SP, against about 25 with 128-bit loads).
float readFloatsAvx512(const float* data, size_t count) {
    __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        s0 = _mm512_add_ps(s0, _mm512_loadu_ps(data + i));
        s1 = _mm512_add_ps(s1, _mm512_loadu_ps(data + i + 16));
        s2 = _mm512_add_ps(s2, _mm512_loadu_ps(data + i + 32));
        s3 = _mm512_add_ps(s3, _mm512_loadu_ps(data + i + 48));
    }
    float rest = 0.0f;
    for (; i < count; ++i) rest += data[i];
    return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3))) + rest;
}

}  // namespace nodra::bench
