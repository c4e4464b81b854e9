// Group normalization with AVX2 and fused multiply-add: statistics over 8 float
// lanes (or 4 double lanes), output 8 lanes at a time; tails are masked, so no
// element outside the group instance is read or written.
#include <immintrin.h>

#include "core/simd/activation_loop_avx2.h"
#include "core/simd/group_norm_body.h"

namespace nodra::core::simd::group_norm_avx2 {
namespace {

// Lane i set when i < n (0 .. 4), for 4-float masked loads.
inline __m128i firstLanesMask4(int32_t n) {
    return _mm_cmpgt_epi32(_mm_set1_epi32(n), _mm_setr_epi32(0, 1, 2, 3));
}

inline __m256d widenMasked(const float* p, int32_t n) {
    return _mm256_cvtps_pd(_mm_maskload_ps(p, firstLanesMask4(n)));
}

struct Ops {
    using F = __m256;
    using D = __m256d;
    using Tail = __m256i;
    static constexpr int32_t kFloats = 8;
    static constexpr int32_t kDoubles = 4;

    static F zero() { return _mm256_setzero_ps(); }
    static F broadcast(float s) { return _mm256_set1_ps(s); }
    static F load(const float* p) { return _mm256_loadu_ps(p); }
    static Tail tail(int32_t n) { return vector_math_avx2::firstLanesMask(n); }
    static F loadTail(const float* p, Tail mask) { return _mm256_maskload_ps(p, mask); }
    static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static void storeTail(float* p, F v, Tail mask) { _mm256_maskstore_ps(p, mask, v); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static F addSquare(F acc, F a) { return _mm256_fmadd_ps(a, a, acc); }
    static F affine(F x, F f, F s) { return _mm256_fmadd_ps(f, x, s); }
    // ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)).
    static float sum(F v) {
        alignas(32) float s[8];
        _mm256_store_ps(s, v);
        return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    }
    static float variance(float mean, float m2) {
        const __m128 m = _mm_set_ss(mean);
        return _mm_cvtss_f32(_mm_fnmadd_ss(m, m, _mm_set_ss(m2)));
    }
    static double variance(double mean, double m2) {
        const __m128d m = _mm_set_sd(mean);
        return _mm_cvtsd_f64(_mm_fnmadd_sd(m, m, _mm_set_sd(m2)));
    }
    static float shift(float bias, float mean, float f) {
        return _mm_cvtss_f32(_mm_fnmadd_ss(_mm_set_ss(mean), _mm_set_ss(f), _mm_set_ss(bias)));
    }

    static D zeroD() { return _mm256_setzero_pd(); }
    static D widen(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    // Four or more: four to the first accumulator, the rest to the second; fewer
    // than four all to the second.
    static void widenTail(const float* p, int32_t n, D& first, D& second) {
        if (n >= 4) {
            first = widen(p);
            if (n > 4) second = widenMasked(p + 4, n - 4);
        } else {
            second = widenMasked(p, n);
        }
    }
    static D addD(D a, D b) { return _mm256_add_pd(a, b); }
    static D addSquareD(D acc, D a) { return _mm256_fmadd_pd(a, a, acc); }
    // (s0 + s1) + (s2 + s3).
    static double sumD(D v) {
        alignas(32) double s[4];
        _mm256_store_pd(s, v);
        return (s[0] + s[1]) + (s[2] + s[3]);
    }
};

}  // namespace

NODRA_GROUP_NORM_CORE_DEFINITIONS(Ops)

}  // namespace nodra::core::simd::group_norm_avx2
