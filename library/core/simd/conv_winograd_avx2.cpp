// The AVX2 Winograd core: eight tiles per step in 8-lane vectors, eight product
// elements at a time in registers, fused multiply-add.
#include <immintrin.h>

#include "core/simd/conv_winograd_body.h"

namespace nodra::core::simd::winograd_avx2 {
namespace {

struct Ops {
    static void products(float* prod, const float* u, const float* v, int32_t n) {
        for (int32_t half = 0; half < 16; half += 8) {
            __m256 a[8];
            for (int32_t e = 0; e < 8; ++e) a[e] = _mm256_loadu_ps(prod + (half + e) * 8);
            for (int32_t c = 0; c < n; ++c) {
                const float* uc = u + static_cast<size_t>(c) * 16 + half;
                const float* vc = v + (static_cast<size_t>(c) * 16 + half) * 8;
                for (int32_t e = 0; e < 8; ++e) {
                    a[e] = _mm256_fmadd_ps(_mm256_broadcast_ss(uc + e), _mm256_loadu_ps(vc + e * 8),
                                           a[e]);
                }
            }
            for (int32_t e = 0; e < 8; ++e) _mm256_storeu_ps(prod + (half + e) * 8, a[e]);
        }
    }
};

}  // namespace

void runJob(const WinogradJob& job, int32_t begin, int32_t end, void* work) {
    winogradRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::winograd_avx2
