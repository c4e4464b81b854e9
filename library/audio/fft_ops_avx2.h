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

// The complex values p[0], p[s], p[2s], p[3s] in one vector, and back.
inline __m256 gatherAvx2(const Complex* p, uint64_t s) {
    const __m128 lo =
        _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)),
                     reinterpret_cast<const __m64*>(p + s));
    const __m128 hi =
        _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p + 2 * s)),
                     reinterpret_cast<const __m64*>(p + 3 * s));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

inline void scatterAvx2(Complex* p, uint64_t s, __m256 v) {
    const __m128 lo = _mm256_castps256_ps128(v);
    const __m128 hi = _mm256_extractf128_ps(v, 1);
    _mm_storel_pi(reinterpret_cast<__m64*>(p), lo);
    _mm_storeh_pi(reinterpret_cast<__m64*>(p + s), lo);
    _mm_storel_pi(reinterpret_cast<__m64*>(p + 2 * s), hi);
    _mm_storeh_pi(reinterpret_cast<__m64*>(p + 3 * s), hi);
}

inline __m256 broadcastAvx2(const Complex* w) {
    return _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(w)));
}

// The two radix-2 stages of FftKernels::butterflyPairs on v = (a, b, c, d): (a, b)
// and (c, d) with t, then (a, c) with t2lo and (b, d) with t2hi.
inline void pairAvx2(__m256* v, __m256 t, __m256 t2lo, __m256 t2hi, bool scaled, __m256 scale) {
    __m256 w = multiplyAvx2(v[1], t);
    __m256 a = _mm256_add_ps(v[0], w), b = _mm256_sub_ps(v[0], w);
    w = multiplyAvx2(v[3], t);
    const __m256 c = _mm256_add_ps(v[2], w), d = _mm256_sub_ps(v[2], w);
    if (scaled) {
        a = multiplyAvx2(a, scale);
        b = multiplyAvx2(b, scale);
    }
    w = multiplyAvx2(c, t2lo);
    v[0] = _mm256_add_ps(a, w);
    v[2] = _mm256_sub_ps(a, w);
    w = multiplyAvx2(d, t2hi);
    v[1] = _mm256_add_ps(b, w);
    v[3] = _mm256_sub_ps(b, w);
}

// FftKernels::directBlocks for a length known when compiling (the Cooley-Tukey
// bases 2 to 7): the inputs and coefficients stay in registers.
template <uint64_t L>
uint64_t directBlocksAvx2(const Complex* in, Complex* out, uint64_t count, const Complex* W,
                          bool fromZero) {
    __m256 w[L];
    for (uint64_t n = 0; n < L; ++n) w[n] = broadcastAvx2(W + n);
    uint64_t b = 0;
    for (; b + 4 * L <= count; b += 4 * L) {
        __m256 x[L];
        for (uint64_t n = 0; n < L; ++n) x[n] = gatherAvx2(in + b + n, L);
        for (uint64_t k = 0; k < L; ++k) {
            __m256 sum = multiplyAvx2(x[0], w[0]);
            if (fromZero) sum = _mm256_add_ps(_mm256_setzero_ps(), sum);
            for (uint64_t n = 1; n < L; ++n)
                sum = _mm256_add_ps(sum, multiplyAvx2(x[n], w[k * n % L]));
            scatterAvx2(out + b + k, L, sum);
        }
    }
    return b;
}

// Avx2Ops::radixBlocks for a radix known when compiling (3, 5 and 7): each column's
// f inputs are read before its f results overwrite them, all in registers.
template <uint64_t F>
uint64_t radixBlocksAvx2(Complex* x, uint64_t blocks, uint64_t m, const Complex* E) {
    const uint64_t M = m * F;
    uint64_t i = 0;
    for (; i + 4 <= blocks; i += 4) {
        Complex* block = x + i * M;
        for (uint64_t j = 0; j < m; ++j) {
            __m256 column[F], result[F];
            for (uint64_t l = 0; l < F; ++l) column[l] = gatherAvx2(block + l * m + j, M);
            for (uint64_t k = 0; k < F; ++k) {
                __m256 sum = _mm256_setzero_ps();
                const Complex* e = E + k * F * m + j;
                for (uint64_t l = 0; l < F; ++l) {
                    sum = _mm256_add_ps(sum, multiplyAvx2(column[l], broadcastAvx2(e + l * m)));
                }
                result[k] = sum;
            }
            for (uint64_t k = 0; k < F; ++k) scatterAvx2(block + k * m + j, M, result[k]);
        }
    }
    return i;
}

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
    static uint64_t butterflyPairs(Complex* x, uint64_t h, const Complex* tb, const Complex* t2b,
                                   bool scaled, float s) {
        const __m256 scale = _mm256_setr_ps(s, 0.0f, s, 0.0f, s, 0.0f, s, 0.0f);
        uint64_t j = 0;
        for (; j + 4 <= h; j += 4) {
            float* p[4] = {floats(x + j), floats(x + j + h), floats(x + j + 2 * h),
                           floats(x + j + 3 * h)};
            __m256 v[4] = {_mm256_loadu_ps(p[0]), _mm256_loadu_ps(p[1]), _mm256_loadu_ps(p[2]),
                           _mm256_loadu_ps(p[3])};
            pairAvx2(v, _mm256_loadu_ps(floats(tb + j)), _mm256_loadu_ps(floats(t2b + j)),
                     _mm256_loadu_ps(floats(t2b + j + h)), scaled, scale);
            for (int q = 0; q < 4; ++q) _mm256_storeu_ps(p[q], v[q]);
        }
        return j;
    }
    // Four blocks per step, one in each lane, where the columns do not fill the lanes.
    static uint64_t butterflyPairBlocks(Complex* x, uint64_t blocks, uint64_t h, const Complex* tb,
                                        const Complex* t2b, bool scaled, float s) {
        if (h % 4 == 0) return 0;
        const __m256 scale = _mm256_setr_ps(s, 0.0f, s, 0.0f, s, 0.0f, s, 0.0f);
        const uint64_t size = 4 * h;
        uint64_t i = 0;
        for (; i + 4 <= blocks; i += 4) {
            Complex* block = x + i * size;
            for (uint64_t j = 0; j < h; ++j) {
                __m256 v[4];
                for (uint64_t q = 0; q < 4; ++q) v[q] = gatherAvx2(block + j + q * h, size);
                pairAvx2(v, broadcastAvx2(tb + j), broadcastAvx2(t2b + j),
                         broadcastAvx2(t2b + j + h), scaled, scale);
                for (uint64_t q = 0; q < 4; ++q) scatterAvx2(block + j + q * h, size, v[q]);
            }
        }
        return i;
    }
    // Four blocks per step, one in each lane.
    static uint64_t directBlocks(const Complex* in, Complex* out, uint64_t count, uint64_t L,
                                 const Complex* W, bool fromZero) {
        switch (L) {
            case 2:
                return directBlocksAvx2<2>(in, out, count, W, fromZero);
            case 3:
                return directBlocksAvx2<3>(in, out, count, W, fromZero);
            case 4:
                return directBlocksAvx2<4>(in, out, count, W, fromZero);
            case 5:
                return directBlocksAvx2<5>(in, out, count, W, fromZero);
            case 7:
                return directBlocksAvx2<7>(in, out, count, W, fromZero);
            default:
                break;
        }
        if (L < 2 || L > 32) return 0;
        __m256 x[32];
        uint64_t b = 0;
        for (; b + 4 * L <= count; b += 4 * L) {
            for (uint64_t n = 0; n < L; ++n) x[n] = gatherAvx2(in + b + n, L);
            for (uint64_t k = 0; k < L; ++k) {
                __m256 sum = multiplyAvx2(x[0], broadcastAvx2(W));
                if (fromZero) sum = _mm256_add_ps(_mm256_setzero_ps(), sum);
                uint64_t index = k;
                for (uint64_t n = 1; n < L; ++n) {
                    sum = _mm256_add_ps(sum, multiplyAvx2(x[n], broadcastAvx2(W + index)));
                    index += k;
                    if (index >= L) index -= L;
                }
                scatterAvx2(out + b + k, L, sum);
            }
        }
        return b;
    }
    // Four blocks per step, one in each lane, where the columns do not fill the lanes.
    static uint64_t radixBlocks(Complex* x, uint64_t blocks, uint64_t m, uint64_t f,
                                const Complex* E, Complex* R) {
        if (m % 4 == 0 || f > 32) return 0;
        switch (f) {
            case 3:
                return radixBlocksAvx2<3>(x, blocks, m, E);
            case 5:
                return radixBlocksAvx2<5>(x, blocks, m, E);
            case 7:
                return radixBlocksAvx2<7>(x, blocks, m, E);
            default:
                break;
        }
        const uint64_t M = m * f;
        __m256 column[32];
        uint64_t i = 0;
        for (; i + 4 <= blocks; i += 4) {
            Complex* block = x + i * M;
            for (uint64_t j = 0; j < m; ++j) {
                for (uint64_t l = 0; l < f; ++l) column[l] = gatherAvx2(block + l * m + j, M);
                for (uint64_t k = 0; k < f; ++k) {
                    __m256 sum = _mm256_setzero_ps();
                    const Complex* e = E + k * f * m + j;
                    for (uint64_t l = 0; l < f; ++l) {
                        sum = _mm256_add_ps(sum, multiplyAvx2(column[l], broadcastAvx2(e + l * m)));
                    }
                    _mm256_storeu_ps(floats(R + 4 * k), sum);
                }
                for (uint64_t k = 0; k < f; ++k) {
                    scatterAvx2(block + k * m + j, M, _mm256_loadu_ps(floats(R + 4 * k)));
                }
            }
        }
        return i;
    }
    // Four columns j per step.
    static uint64_t radixColumns(Complex* x, uint64_t m, uint64_t f, const Complex* E, Complex* R) {
        uint64_t j = 0;
        for (; j + 4 <= m; j += 4) {
            for (uint64_t k = 0; k < f; ++k) {
                __m256 sum = _mm256_setzero_ps();
                const Complex* e = E + k * f * m + j;
                for (uint64_t l = 0; l < f; ++l) {
                    sum = _mm256_add_ps(sum, multiplyAvx2(_mm256_loadu_ps(floats(x + l * m + j)),
                                                          _mm256_loadu_ps(floats(e + l * m))));
                }
                _mm256_storeu_ps(floats(R + 4 * k), sum);
            }
            for (uint64_t k = 0; k < f; ++k) {
                _mm256_storeu_ps(floats(x + k * m + j), _mm256_loadu_ps(floats(R + 4 * k)));
            }
        }
        return j;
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
