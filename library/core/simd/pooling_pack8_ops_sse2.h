// The SSE2 operations of the Pack8 pooling loops, shared by the two- and
// N-dimensional bodies (see pooling_2d_pack8_body.h for what Ops provides).
// Block loops with two 4-float vectors per block (lanes 0..3
// and 4..7). On column borders each lane's element is read only when its validity
// byte is 1 and takes the kind's neutral value otherwise; partial blocks are stored
// lane by lane. Squares are multiplied, then added (no fused multiply-add).
#pragma once

#include <emmintrin.h>
#include "core/simd/pooling_partial.h"

#include "core/simd/pooling_2d_pack8_kernels.h"

namespace nodra::core::simd::pooling_2d_pack8_sse2 {
namespace {

struct V8 {
    __m128 lo;
    __m128 hi;
};

inline __m128 even4(__m128 a, __m128 b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
inline __m128 odd4(__m128 a, __m128 b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
// Lanes 1..3 of a, then lane 0 of b.
inline __m128 shiftIn(__m128 a, __m128 b) {
    const __m128 t = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 3, 3));
    return _mm_shuffle_ps(a, t, _MM_SHUFFLE(2, 0, 2, 1));
}

struct Ops {
    using V = V8;
    using ValidEntry = pooling_2d_pack8_sse2::ValidEntry;
    static constexpr int32_t kWidth = pooling_2d_pack8_sse2::kBlockWidth;
    static constexpr int64_t kPrefetchRowsFrom = 0;
    static constexpr bool kLanewise = false;

    static V set1(float f) { return {_mm_set1_ps(f), _mm_set1_ps(f)}; }
    static V loadu(const float* p) { return {_mm_loadu_ps(p), _mm_loadu_ps(p + 4)}; }
    static V loadValid(const float* src, const uint8_t* valid, float fill) {
        return {loadMaskedFloat4(src, valid, fill),
                loadMaskedFloat4(poolingAt(src, 4), valid + 4, fill)};
    }
    static void store(float* out, V r, int32_t lanes) {
        if (lanes >= 8) {
            _mm_storeu_ps(out, r.lo);
            _mm_storeu_ps(out + 4, r.hi);
        } else {
            storePartialFloat8(out, r.lo, r.hi, lanes);
        }
    }
    static V max(V a, V v) { return {_mm_max_ps(a.lo, v.lo), _mm_max_ps(a.hi, v.hi)}; }
    static bool anyNaN(V a, V b) {
        return _mm_movemask_ps(
                   _mm_or_ps(_mm_cmpunord_ps(a.lo, b.lo), _mm_cmpunord_ps(a.hi, b.hi))) != 0;
    }
    static V add(V a, V v) { return {_mm_add_ps(a.lo, v.lo), _mm_add_ps(a.hi, v.hi)}; }
    static V mul(V a, V v) { return {_mm_mul_ps(a.lo, v.lo), _mm_mul_ps(a.hi, v.hi)}; }
    static V sqrt(V v) { return {_mm_sqrt_ps(v.lo), _mm_sqrt_ps(v.hi)}; }
    static V abs(V v) {
        const __m128 noSign = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
        return {_mm_and_ps(v.lo, noSign), _mm_and_ps(v.hi, noSign)};
    }
    static V addSquare(V a, V v) { return add(a, mul(v, v)); }
    static V evenColumns(V lo, V hi) { return {even4(lo.lo, lo.hi), even4(hi.lo, hi.hi)}; }
    static V oddColumns(V lo, V hi) { return {odd4(lo.lo, lo.hi), odd4(hi.lo, hi.hi)}; }
    static V shiftedEvenColumns(V even, float last) {
        return {shiftIn(even.lo, even.hi), shiftIn(even.hi, _mm_set1_ps(last))};
    }
};

}  // namespace
}  // namespace nodra::core::simd::pooling_2d_pack8_sse2
