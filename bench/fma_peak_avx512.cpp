// The FMA peak loop with 16-lane AVX-512 vectors.
#include <immintrin.h>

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

}  // namespace nodra::bench
