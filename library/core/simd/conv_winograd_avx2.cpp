// The AVX2 Winograd core: eight tiles per step in 8-lane vectors, eight product
// elements at a time in registers, fused multiply-add; input and output
// transforms on vectors of the eight tiles.
#include <immintrin.h>

#include "core/simd/conv_winograd_body.h"

namespace nodra::core::simd::winograd_avx2 {
namespace {

struct Ops {
    static constexpr int32_t kLanes = winograd_avx2::kLanes;
    static constexpr bool kVectorTransforms = true;
    using Vec = __m256;
    static Vec load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
    static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
    static Vec sub(Vec a, Vec b) { return _mm256_sub_ps(a, b); }
    static Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
    static Vec set1(float x) { return _mm256_set1_ps(x); }
    static void deinterleave(const float* p, Vec& even, Vec& odd) {
        const __m256 lo = _mm256_loadu_ps(p);
        const __m256 hi = _mm256_loadu_ps(p + 8);
        // Within each 128-bit half: lo's pair, then hi's; the 64-bit lanes then
        // reordered 0, 2, 1, 3.
        const __m256 e = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 o = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
        even = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0)));
        odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), _MM_SHUFFLE(3, 1, 2, 0)));
    }
    static void interleave(Vec a, Vec b, float* p) {
        const __m256 lo = _mm256_unpacklo_ps(a, b);  // a0 b0 a1 b1 | a4 b4 a5 b5
        const __m256 hi = _mm256_unpackhi_ps(a, b);  // a2 b2 a3 b3 | a6 b6 a7 b7
        _mm256_storeu_ps(p, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }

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
