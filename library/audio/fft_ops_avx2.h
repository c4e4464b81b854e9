// The FFT's four-complex steps on 256-bit vectors: the AVX2 level's Ops and the
// AVX-512 level's for what is shorter than its own vectors. Include only from
// fft_avx2.cpp and fft_avx512.cpp (anonymous namespace: each unit compiles its own
// copy with its own instruction set).
#pragma once

#include <immintrin.h>

#include "audio/fft_body.h"

namespace nodra::audio::tovani::fft {
namespace {

// x t for interleaved complex values: (ac - bd, bc + ad) with x = (a, b), t = (c, d),
// each product rounded and then added, as the scalar product.
inline __m256 multiplyAvx2(__m256 x, __m256 t) {
    const __m256 p = _mm256_mul_ps(x, _mm256_moveldup_ps(t));
    const __m256 q = _mm256_mul_ps(_mm256_permute_ps(x, 0xB1), _mm256_movehdup_ps(t));
    return _mm256_addsub_ps(p, q);
}

inline void butterflyAvx2(float* lo, float* hi, __m256 t, __m256 u) {
    const __m256 v = multiplyAvx2(_mm256_loadu_ps(hi), t);
    _mm256_storeu_ps(lo, _mm256_add_ps(u, v));
    _mm256_storeu_ps(hi, _mm256_sub_ps(u, v));
}

inline float* floats(Complex* x) { return reinterpret_cast<float*>(x); }
inline const float* floats(const Complex* x) { return reinterpret_cast<const float*>(x); }

struct Avx2Ops {
    static uint64_t butterflies(Complex* lo, Complex* hi, const Complex* t, uint64_t count) {
        uint64_t j = 0;
        for (; j + 4 <= count; j += 4) {
            butterflyAvx2(floats(lo + j), floats(hi + j), _mm256_loadu_ps(floats(t + j)),
                          _mm256_loadu_ps(floats(lo + j)));
        }
        return j;
    }
    static uint64_t scaledButterflies(Complex* lo, Complex* hi, const Complex* t, uint64_t count,
                                      float s) {
        const __m256 scale = _mm256_setr_ps(s, 0.0f, s, 0.0f, s, 0.0f, s, 0.0f);
        uint64_t j = 0;
        for (; j + 4 <= count; j += 4) {
            const __m256 u = multiplyAvx2(_mm256_loadu_ps(floats(lo + j)), scale);
            butterflyAvx2(floats(lo + j), floats(hi + j), _mm256_loadu_ps(floats(t + j)), u);
        }
        return j;
    }
    // Four blocks of two per step: [u0 v0 | u1 v1], [u2 v2 | u3 v3] regrouped by
    // 64-bit halves into [u0 u2 | u1 u3] and [v0 v2 | v1 v3], and back.
    static uint64_t stage2(Complex* data, uint64_t n, const Complex* t2) {
        const __m256 t = _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(t2)));
        uint64_t p = 0;
        for (; p + 8 <= n; p += 8) {
            const __m256d a = _mm256_loadu_pd(reinterpret_cast<const double*>(data + p));
            const __m256d b = _mm256_loadu_pd(reinterpret_cast<const double*>(data + p + 4));
            const __m256 u = _mm256_castpd_ps(_mm256_unpacklo_pd(a, b));
            const __m256 v = multiplyAvx2(_mm256_castpd_ps(_mm256_unpackhi_pd(a, b)), t);
            const __m256d sum = _mm256_castps_pd(_mm256_add_ps(u, v));
            const __m256d difference = _mm256_castps_pd(_mm256_sub_ps(u, v));
            _mm256_storeu_pd(reinterpret_cast<double*>(data + p),
                             _mm256_unpacklo_pd(sum, difference));
            _mm256_storeu_pd(reinterpret_cast<double*>(data + p + 4),
                             _mm256_unpackhi_pd(sum, difference));
        }
        return p;
    }
    // Two blocks of four per step: [u0 u1 | v0 v1], [u2 u3 | v2 v3] regrouped by
    // 128-bit halves into [u0 u1 | u2 u3] and [v0 v1 | v2 v3], and back.
    static uint64_t stage4(Complex* data, uint64_t n, const Complex* t4) {
        const __m128 pair = _mm_loadu_ps(floats(t4));
        const __m256 t = _mm256_insertf128_ps(_mm256_castps128_ps256(pair), pair, 1);
        uint64_t p = 0;
        for (; p + 8 <= n; p += 8) {
            const __m256 a = _mm256_loadu_ps(floats(data + p));
            const __m256 b = _mm256_loadu_ps(floats(data + p + 4));
            const __m256 u = _mm256_permute2f128_ps(a, b, 0x20);
            const __m256 v = multiplyAvx2(_mm256_permute2f128_ps(a, b, 0x31), t);
            const __m256 sum = _mm256_add_ps(u, v);
            const __m256 difference = _mm256_sub_ps(u, v);
            _mm256_storeu_ps(floats(data + p), _mm256_permute2f128_ps(sum, difference, 0x20));
            _mm256_storeu_ps(floats(data + p + 4), _mm256_permute2f128_ps(sum, difference, 0x31));
        }
        return p;
    }
    static uint64_t multiply(Complex* out, const Complex* a, const Complex* b, uint64_t count) {
        uint64_t k = 0;
        for (; k + 4 <= count; k += 4) {
            _mm256_storeu_ps(floats(out + k), multiplyAvx2(_mm256_loadu_ps(floats(a + k)),
                                                           _mm256_loadu_ps(floats(b + k))));
        }
        return k;
    }
};

}  // namespace
}  // namespace nodra::audio::tovani::fft
