// Group normalization with SSE2: statistics over 4 float lanes (or 2 double
// lanes), output 4 lanes at a time, multiply then add; the last n mod 4 elements
// through partial loads and stores that touch only those.
#include <emmintrin.h>

#include "core/simd/group_norm_body.h"
#include "core/simd/load_partial.h"

namespace nodra::core::simd::group_norm_sse2 {
namespace {

struct Ops {
    using F = __m128;
    using D = __m128d;
    using Tail = int32_t;
    static constexpr int32_t kFloats = 4;
    static constexpr int32_t kDoubles = 2;

    static F zero() { return _mm_setzero_ps(); }
    static F broadcast(float s) { return _mm_set1_ps(s); }
    static F load(const float* p) { return _mm_loadu_ps(p); }
    static Tail tail(int32_t n) { return n; }
    static F loadTail(const float* p, Tail n) { return loadPartialFloat4(p, n, 0.0f); }
    static void store(float* p, F v) { _mm_storeu_ps(p, v); }
    static void storeTail(float* p, F v, Tail n) { storePartialFloat4(p, v, n); }
    static F add(F a, F b) { return _mm_add_ps(a, b); }
    static F addSquare(F acc, F a) { return _mm_add_ps(acc, _mm_mul_ps(a, a)); }
    static F affine(F x, F f, F s) { return _mm_add_ps(_mm_mul_ps(x, f), s); }
    // (s0 + s2) + (s1 + s3).
    static float sum(F v) {
        alignas(16) float s[4];
        _mm_store_ps(s, v);
        return (s[0] + s[2]) + (s[1] + s[3]);
    }
    static float variance(float mean, float m2) { return m2 - mean * mean; }
    static double variance(double mean, double m2) { return m2 - mean * mean; }
    static float shift(float bias, float mean, float f) { return bias - mean * f; }

    static D zeroD() { return _mm_setzero_pd(); }
    static D widen(const float* p) {
        return _mm_cvtps_pd(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)));
    }
    // Low two lanes to the first accumulator, high two to the second.
    static void widenTail(const float* p, int32_t n, D& first, D& second) {
        const __m128 v = loadPartialFloat4(p, n, 0.0f);
        first = _mm_cvtps_pd(v);
        second = _mm_cvtps_pd(_mm_movehl_ps(v, v));
    }
    static D addD(D a, D b) { return _mm_add_pd(a, b); }
    static D addSquareD(D acc, D a) { return _mm_add_pd(acc, _mm_mul_pd(a, a)); }
    static double sumD(D v) {
        alignas(16) double s[2];
        _mm_store_pd(s, v);
        return s[0] + s[1];
    }
};

}  // namespace

NODRA_GROUP_NORM_CORE_DEFINITIONS(Ops)

}  // namespace nodra::core::simd::group_norm_sse2
