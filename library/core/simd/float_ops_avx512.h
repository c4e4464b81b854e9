// The sixteen-lane float operations that the AVX-512 loop bodies
// (attention_body.h) are written over, with masked loads and stores for tails
// (masked-off lanes touch no memory). Include only from *_avx512.cpp files: the
// struct lives in an anonymous namespace, so each unit keeps its own copy.
#pragma once

#include <immintrin.h>

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "core/simd/activation_kernels.h"
#include "core/simd/float_ops_avx2.h"
#include "core/simd/vector_math_avx512.h"

namespace nodra::core::simd {
namespace {

struct FloatOpsAvx512 {
    using V = __m512;
    struct Rounding {};  // the exponential needs no rounding mode of its own
    using Tail = __mmask16;
    static constexpr int64_t kLanes = 16;

    // The first n lanes set (n in 0..16).
    static Tail tail(int32_t n) { return static_cast<Tail>((1u << n) - 1u); }
    static V load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    static V loadTail(const float* p, Tail mask) { return _mm512_maskz_loadu_ps(mask, p); }
    static V loadTailLowest(const float* p, Tail mask) {
        return _mm512_mask_blend_ps(mask, lowest(), _mm512_maskz_loadu_ps(mask, p));
    }
    static void storeTail(float* p, V v, Tail mask) { _mm512_mask_storeu_ps(p, mask, v); }
    static V keepTail(V v, Tail mask) { return _mm512_maskz_mov_ps(mask, v); }
    static V broadcast(float s) { return _mm512_set1_ps(s); }
    static V lowest() { return _mm512_set1_ps(-FLT_MAX); }
    static V zero() { return _mm512_setzero_ps(); }
    static V add(V a, V b) { return _mm512_add_ps(a, b); }
    static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    static V div(V a, V b) { return _mm512_div_ps(a, b); }
    static V max(V a, V b) { return _mm512_max_ps(a, b); }
    // The inline activations of the convolution and sgemm epilogues: v within
    // [lo, hi] (max first), and v times slope where v < 0.
    static V clamp(V v, V lo, V hi) { return _mm512_min_ps(_mm512_max_ps(v, lo), hi); }
    static V leakyRelu(V v, V slope) {
        const __mmask16 negative = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ);
        return _mm512_mask_mul_ps(v, negative, slope, v);
    }
    // FloatOpsAvx2::hardSwish on 16 lanes (the same bits).
    static V hardSwish(V v) {
        const __m512 gate = _mm512_fmadd_ps(v, _mm512_set1_ps(0.16666667f), _mm512_set1_ps(0.5f));
        return _mm512_mul_ps(
            _mm512_max_ps(_mm512_min_ps(gate, _mm512_set1_ps(1.0f)), _mm512_setzero_ps()), v);
    }
    // FloatOpsAvx2::gelu on 16 lanes (the same bits).
    static V gelu(V x) {
        __m512 u = _mm512_mul_ps(x, _mm512_set1_ps(0.70710677f));
        u = _mm512_max_ps(_mm512_set1_ps(-kGeluErfClamp),
                          _mm512_min_ps(_mm512_set1_ps(kGeluErfClamp), u));
        const __m512 z = _mm512_mul_ps(u, u);
        __m512 p = _mm512_set1_ps(kGeluErfP[0]);
        for (size_t i = 1; i < std::size(kGeluErfP); ++i)
            p = _mm512_fmadd_ps(p, z, _mm512_set1_ps(kGeluErfP[i]));
        __m512 q = _mm512_set1_ps(kGeluErfQ[0]);
        for (size_t i = 1; i < std::size(kGeluErfQ); ++i)
            q = _mm512_fmadd_ps(q, z, _mm512_set1_ps(kGeluErfQ[i]));
        const __m512 e = _mm512_div_ps(_mm512_mul_ps(p, u), q);
        const __m512 h = _mm512_mul_ps(_mm512_set1_ps(0.5f), x);
        return _mm512_fmadd_ps(e, h, h);
    }
    // a * b + c with one rounding.
    static V mulAdd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    static V exp(V v) { return vector_math_avx512::vectorExp(v); }
    // Lanes k and k + 8 first, then as the eight-lane sum and maximum.
    static float sumLanes(V v) { return FloatOpsAvx2::sumLanes(_mm256_add_ps(low(v), high(v))); }
    static float maxLanes(V v) { return FloatOpsAvx2::maxLanes(_mm256_max_ps(low(v), high(v))); }
    static __m256 low(V v) { return _mm512_castps512_ps256(v); }
    static __m256 high(V v) {
        return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
    }
};

}  // namespace
}  // namespace nodra::core::simd
