// The SSE2 Winograd core: four tiles per step in 4-lane vectors, eight product
// elements at a time in registers, a multiply then an add per product.
#include <emmintrin.h>

#include "core/simd/conv_winograd_body.h"

namespace nodra::core::simd::winograd_sse2 {
namespace {

struct Ops {
    static void products(float* prod, const float* u, const float* v, int32_t n) {
        for (int32_t half = 0; half < 16; half += 8) {
            __m128 a[8];
            for (int32_t e = 0; e < 8; ++e) a[e] = _mm_loadu_ps(prod + (half + e) * 4);
            for (int32_t c = 0; c < n; ++c) {
                const float* uc = u + static_cast<size_t>(c) * 16 + half;
                const float* vc = v + (static_cast<size_t>(c) * 16 + half) * 4;
                for (int32_t e = 0; e < 8; ++e) {
                    a[e] = _mm_add_ps(a[e], _mm_mul_ps(_mm_set1_ps(uc[e]), _mm_loadu_ps(vc + e * 4)));
                }
            }
            for (int32_t e = 0; e < 8; ++e) _mm_storeu_ps(prod + (half + e) * 4, a[e]);
        }
    }
};

}  // namespace

void runJob(const WinogradJob& job, int32_t begin, int32_t end, void* work) {
    winogradRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::winograd_sse2
