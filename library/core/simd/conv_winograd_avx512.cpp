// The AVX-512 Winograd core: sixteen tiles per step in 16-lane vectors, all 16
// product elements in registers, fused multiply-add.
#include <immintrin.h>

#include "core/simd/conv_winograd_body.h"

namespace nodra::core::simd::winograd_avx512 {
namespace {

struct Ops {
    static constexpr int32_t kLanes = winograd_avx512::kLanes;
    static constexpr bool kLaneProducts = false;
    static constexpr bool kVectorTransforms = false;
    static void products(float* prod, const float* u, const float* v, int32_t n) {
        __m512 a[16];
        for (int32_t e = 0; e < 16; ++e) a[e] = _mm512_loadu_ps(prod + e * 16);
        for (int32_t c = 0; c < n; ++c) {
            const float* uc = u + static_cast<size_t>(c) * 16;
            const float* vc = v + static_cast<size_t>(c) * 256;
            for (int32_t e = 0; e < 16; ++e) {
                a[e] = _mm512_fmadd_ps(_mm512_set1_ps(uc[e]), _mm512_loadu_ps(vc + e * 16), a[e]);
            }
        }
        for (int32_t e = 0; e < 16; ++e) _mm512_storeu_ps(prod + e * 16, a[e]);
    }
};

}  // namespace

void runJob(const WinogradJob& job, int32_t begin, int32_t end, void* work) {
    winogradRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::winograd_avx512
