// The four-lane float operations that the SSE2 loop bodies (softmax_body.h,
// attention_body.h) are written over: the vector exponential and logarithm under
// round-to-nearest for the calling thread (restored afterwards), tails through
// partial loads and stores that touch only the valid floats. Include only from
// *_sse2.cpp files: the struct lives in an anonymous namespace, so each unit keeps
// its own copy.
#pragma once

#include <emmintrin.h>

#include <cfloat>
#include <cstdint>

#include "core/simd/load_partial.h"
#include "core/simd/vector_math_sse2.h"

namespace nodra::core::simd {
namespace {

struct FloatOpsSse2 {
    using V = __m128;
    using Rounding = vector_math_sse2::RoundToNearestScope;
    using Tail = int32_t;
    static constexpr int64_t kLanes = 4;

    static Tail tail(int32_t n) { return n; }
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V loadTail(const float* p, Tail n) { return loadPartialFloat4(p, n, 0.0f); }
    static V loadTailLowest(const float* p, Tail n) { return loadPartialFloat4(p, n, -FLT_MAX); }
    static void storeTail(float* p, V v, Tail n) { storePartialFloat4(p, v, n); }
    // All bits set in the first n lanes.
    static V keepTail(V v, Tail n) {
        alignas(16) static const int32_t source[8] = {-1, -1, -1, -1, 0, 0, 0, 0};
        return _mm_and_ps(v, _mm_loadu_ps(reinterpret_cast<const float*>(source + 4 - n)));
    }
    static V broadcast(float s) { return _mm_set1_ps(s); }
    static V lowest() { return _mm_set1_ps(-FLT_MAX); }
    static V zero() { return _mm_setzero_ps(); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V sub(V a, V b) { return _mm_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    static V div(V a, V b) { return _mm_div_ps(a, b); }
    static V max(V a, V b) { return _mm_max_ps(a, b); }
    // a * b + c as a multiplication and then an addition.
    static V mulAdd(V a, V b, V c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
    static V exp(V v) { return vector_math_sse2::vectorExp(v); }
    static V log(V v) { return vector_math_sse2::vectorLog(v); }
    // (s1 + s3) + (s0 + s2).
    static float sumLanes(V v) {
        const __m128 b = _mm_add_ps(v, _mm_movehl_ps(v, v));
        return _mm_cvtss_f32(_mm_add_ss(_mm_shuffle_ps(b, b, 1), b));
    }
    static float maxLanes(V v) {
        const __m128 b = _mm_max_ps(v, _mm_movehl_ps(v, v));
        return _mm_cvtss_f32(_mm_max_ss(_mm_shuffle_ps(b, b, 1), b));
    }
};

}  // namespace
}  // namespace nodra::core::simd
