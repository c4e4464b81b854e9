// The FFT primitives on 256-bit vectors, four complex values each: the AVX2
// level's, and the AVX-512 level's for what is shorter than its own vectors.
// Include only from fft_avx2.cpp and fft_avx512.cpp (anonymous namespace: each
// unit compiles its own copy with its own instruction set).
#pragma once

#include <immintrin.h>

#include "audio/fft_body.h"

namespace nodra::audio::tovani::fft {
namespace {

struct Avx2 {
    using V = __m256;
    static constexpr uint64_t kLanes = 4;
    using Tail = NoVector;
    using Stages = Avx2;
    using Strided = Avx2;

    static V load(const Complex* p) { return _mm256_loadu_ps(reinterpret_cast<const float*>(p)); }
    static void store(Complex* p, V v) { _mm256_storeu_ps(reinterpret_cast<float*>(p), v); }
    static V gather(const Complex* p, uint64_t s) {
        const __m128 lo =
            _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)),
                         reinterpret_cast<const __m64*>(p + s));
        const __m128 hi =
            _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p + 2 * s)),
                         reinterpret_cast<const __m64*>(p + 3 * s));
        return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
    }
    static void scatter(Complex* p, uint64_t s, V v) {
        const __m128 lo = _mm256_castps256_ps128(v);
        const __m128 hi = _mm256_extractf128_ps(v, 1);
        _mm_storel_pi(reinterpret_cast<__m64*>(p), lo);
        _mm_storeh_pi(reinterpret_cast<__m64*>(p + s), lo);
        _mm_storel_pi(reinterpret_cast<__m64*>(p + 2 * s), hi);
        _mm_storeh_pi(reinterpret_cast<__m64*>(p + 3 * s), hi);
    }
    static V broadcast(const Complex* w) {
        return _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(w)));
    }
    static V scale(float s) { return _mm256_setr_ps(s, 0.0f, s, 0.0f, s, 0.0f, s, 0.0f); }
    static V zero() { return _mm256_setzero_ps(); }
    static V add(V x, V y) { return _mm256_add_ps(x, y); }
    static V subtract(V x, V y) { return _mm256_sub_ps(x, y); }
    // (ac - bd, bc + ad) with x = (a, b), t = (c, d).
    static V multiply(V x, V t) {
        const __m256 p = _mm256_mul_ps(x, _mm256_moveldup_ps(t));
        const __m256 q = _mm256_mul_ps(_mm256_permute_ps(x, 0xB1), _mm256_movehdup_ps(t));
        return _mm256_addsub_ps(p, q);
    }
    static V stage4Twiddle(const Complex* t4) {
        const __m128 pair = _mm_loadu_ps(reinterpret_cast<const float*>(t4));
        return _mm256_insertf128_ps(_mm256_castps128_ps256(pair), pair, 1);
    }
    // [u0 v0 | u1 v1], [u2 v2 | u3 v3] regrouped by 64-bit halves into
    // [u0 u2 | u1 u3] and [v0 v2 | v1 v3], and back.
    static void split2(V a, V b, V* u, V* v) {
        *u = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(a), _mm256_castps_pd(b)));
        *v = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(a), _mm256_castps_pd(b)));
    }
    static void join2(V sum, V difference, V* a, V* b) { split2(sum, difference, a, b); }
    // [u0 u1 | v0 v1], [u2 u3 | v2 v3] regrouped by 128-bit halves into
    // [u0 u1 | u2 u3] and [v0 v1 | v2 v3], and back.
    static void split4(V a, V b, V* u, V* v) {
        *u = _mm256_permute2f128_ps(a, b, 0x20);
        *v = _mm256_permute2f128_ps(a, b, 0x31);
    }
    static void join4(V sum, V difference, V* a, V* b) { split4(sum, difference, a, b); }
};

}  // namespace
}  // namespace nodra::audio::tovani::fft
