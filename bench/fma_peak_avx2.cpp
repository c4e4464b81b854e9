// The FMA peak loop with 8-lane AVX2 vectors.
#include <immintrin.h>

#include "fma_peak_body.h"

namespace nodra::bench {
namespace {
struct FmaAvx2 {
    using V = __m256;
    static constexpr int kLanes = 8;
    static constexpr int kChains = 14;  // of the 16 registers
    static V set1(float x) { return _mm256_set1_ps(x); }
    static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
};
}  // namespace

double fmaPeakGflopsAvx2() { return fmaPeakGflops<FmaAvx2>(); }

}  // namespace nodra::bench
