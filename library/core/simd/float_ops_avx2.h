// The eight-lane float operations that the AVX2 loop bodies (softmax_body.h,
// attention_body.h) are written over, with masked loads and stores for tails
// (masked-off lanes touch no memory). Include only from *_avx2.cpp files: the
// struct lives in an anonymous namespace, so each unit keeps its own copy.
#pragma once

#include <immintrin.h>

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "core/simd/activation_kernels.h"
#include "core/simd/vector_math_avx2.h"

namespace nodra::core::simd {
namespace {

struct FloatOpsAvx2 {
    using V = __m256;
    struct Rounding {};  // the exponential needs no rounding mode of its own
    using Tail = __m256i;
    static constexpr int64_t kLanes = 8;

    // The first n lanes set (n in 0..8).
    static Tail tail(int32_t n) {
        alignas(32) static const int32_t source[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                       0,  0,  0,  0,  0,  0,  0,  0};
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 8 - n));
    }
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static V loadTail(const float* p, Tail mask) { return _mm256_maskload_ps(p, mask); }
    static V loadTailLowest(const float* p, Tail mask) {
        return _mm256_blendv_ps(lowest(), _mm256_maskload_ps(p, mask), _mm256_castsi256_ps(mask));
    }
    static void storeTail(float* p, V v, Tail mask) { _mm256_maskstore_ps(p, mask, v); }
    static V keepTail(V v, Tail mask) { return _mm256_and_ps(v, _mm256_castsi256_ps(mask)); }
    static V broadcast(float s) { return _mm256_set1_ps(s); }
    static V lowest() { return _mm256_set1_ps(-FLT_MAX); }
    static V zero() { return _mm256_setzero_ps(); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V div(V a, V b) { return _mm256_div_ps(a, b); }
    static V max(V a, V b) { return _mm256_max_ps(a, b); }
    // The inline activations of the convolution epilogues: v within [lo, hi]
    // (max first), and v times slope where v < 0.
    static V clamp(V v, V lo, V hi) { return _mm256_min_ps(_mm256_max_ps(v, lo), hi); }
    static V leakyRelu(V v, V slope) {
        const __m256 negative = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
        return _mm256_blendv_ps(v, _mm256_mul_ps(slope, v), negative);
    }
    // v * max(min(fma(v, 1/6, 0.5), 1), 0): HardSwish as its AVX2 kernel computes it
    // (ActivationInlineForm::Kind::HardSwish; NaN stays NaN).
    static V hardSwish(V v) {
        const __m256 gate = _mm256_fmadd_ps(v, _mm256_set1_ps(0.16666667f), _mm256_set1_ps(0.5f));
        return _mm256_mul_ps(
            _mm256_max_ps(_mm256_min_ps(gate, _mm256_set1_ps(1.0f)), _mm256_setzero_ps()), v);
    }
    // erf(u) for Gelu (kGeluErfP / kGeluErfQ on u clamped to [-4, 4]). Odd, so
    // erf(-0) = -0; the clamp's operand order keeps NaN, and +-inf give +-1.
    static V geluErf(V u) {
        u = _mm256_max_ps(_mm256_set1_ps(-kGeluErfClamp),
                          _mm256_min_ps(_mm256_set1_ps(kGeluErfClamp), u));
        const __m256 z = _mm256_mul_ps(u, u);
        __m256 p = _mm256_set1_ps(kGeluErfP[0]);
        for (size_t i = 1; i < std::size(kGeluErfP); ++i)
            p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(kGeluErfP[i]));
        __m256 q = _mm256_set1_ps(kGeluErfQ[0]);
        for (size_t i = 1; i < std::size(kGeluErfQ); ++i)
            q = _mm256_fmadd_ps(q, z, _mm256_set1_ps(kGeluErfQ[i]));
        return _mm256_div_ps(_mm256_mul_ps(p, u), q);
    }
    // Gelu, x / 2 (1 + erf(x / sqrt 2)), the final product one fused multiply-add
    // (geluRationalScalar gives the same bits one value at a time).
    static V gelu(V x) {
        const __m256 e = geluErf(_mm256_mul_ps(x, _mm256_set1_ps(0.70710677f)));
        const __m256 h = _mm256_mul_ps(_mm256_set1_ps(0.5f), x);
        return _mm256_fmadd_ps(e, h, h);
    }
    // a * b + c with one rounding.
    static V mulAdd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    static V exp(V v) { return vector_math_avx2::vectorExp(v); }
    static V log(V v) { return vector_math_avx2::vectorLog(v); }
    // Lanes k and k + 4 first, then (a1 + a3) + (a0 + a2).
    static float sumLanes(V v) {
        const __m128 a = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        const __m128 b = _mm_add_ps(a, _mm_movehl_ps(a, a));
        return _mm_cvtss_f32(_mm_add_ss(_mm_shuffle_ps(b, b, 1), b));
    }
    static float maxLanes(V v) {
        const __m128 a = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        const __m128 b = _mm_max_ps(a, _mm_movehl_ps(a, a));
        return _mm_cvtss_f32(_mm_max_ss(_mm_shuffle_ps(b, b, 1), b));
    }
};

}  // namespace
}  // namespace nodra::core::simd
