// The SSE2 FFT steps: two complex values per 128-bit vector. Without SSE3's
// add-subtract, the real parts take ac + (-bd), which rounds as ac - bd.
#include <emmintrin.h>

#include "audio/fft_body.h"

namespace nodra::audio::tovani::fft::fft_sse2 {
namespace {

inline float* floats(Complex* x) { return reinterpret_cast<float*>(x); }
inline const float* floats(const Complex* x) { return reinterpret_cast<const float*>(x); }

inline __m128 multiplySse2(__m128 x, __m128 t) {
    const __m128 negateEven = _mm_castsi128_ps(_mm_setr_epi32(INT32_MIN, 0, INT32_MIN, 0));
    const __m128 p = _mm_mul_ps(x, _mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 2, 0, 0)));
    const __m128 q = _mm_mul_ps(_mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1)),
                                _mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 1, 1)));
    return _mm_add_ps(p, _mm_xor_ps(q, negateEven));
}

inline void butterflySse2(float* lo, float* hi, __m128 t, __m128 u) {
    const __m128 v = multiplySse2(_mm_loadu_ps(hi), t);
    _mm_storeu_ps(lo, _mm_add_ps(u, v));
    _mm_storeu_ps(hi, _mm_sub_ps(u, v));
}

// The complex values p[0] and p[s] in one vector, and back.
inline __m128 gatherSse2(const Complex* p, uint64_t s) {
    return _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)),
                        reinterpret_cast<const __m64*>(p + s));
}

inline void scatterSse2(Complex* p, uint64_t s, __m128 v) {
    _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
    _mm_storeh_pi(reinterpret_cast<__m64*>(p + s), v);
}

inline __m128 broadcastSse2(const Complex* w) {
    return _mm_setr_ps(w->real(), w->imag(), w->real(), w->imag());
}

// The two radix-2 stages of FftKernels::butterflyPairs on v = (a, b, c, d).
inline void pairSse2(__m128* v, __m128 t, __m128 t2lo, __m128 t2hi, bool scaled, __m128 scale) {
    __m128 w = multiplySse2(v[1], t);
    __m128 a = _mm_add_ps(v[0], w), b = _mm_sub_ps(v[0], w);
    w = multiplySse2(v[3], t);
    const __m128 c = _mm_add_ps(v[2], w), d = _mm_sub_ps(v[2], w);
    if (scaled) {
        a = multiplySse2(a, scale);
        b = multiplySse2(b, scale);
    }
    w = multiplySse2(c, t2lo);
    v[0] = _mm_add_ps(a, w);
    v[2] = _mm_sub_ps(a, w);
    w = multiplySse2(d, t2hi);
    v[1] = _mm_add_ps(b, w);
    v[3] = _mm_sub_ps(b, w);
}

struct Ops {
    static uint64_t butterflies(Complex* lo, Complex* hi, const Complex* t, uint64_t count) {
        uint64_t j = 0;
        for (; j + 2 <= count; j += 2) {
            butterflySse2(floats(lo + j), floats(hi + j), _mm_loadu_ps(floats(t + j)),
                          _mm_loadu_ps(floats(lo + j)));
        }
        return j;
    }
    static uint64_t scaledButterflies(Complex* lo, Complex* hi, const Complex* t, uint64_t count,
                                      float s) {
        const __m128 scale = _mm_setr_ps(s, 0.0f, s, 0.0f);
        uint64_t j = 0;
        for (; j + 2 <= count; j += 2) {
            const __m128 u = multiplySse2(_mm_loadu_ps(floats(lo + j)), scale);
            butterflySse2(floats(lo + j), floats(hi + j), _mm_loadu_ps(floats(t + j)), u);
        }
        return j;
    }
    // Two blocks of two per step: [u0 v0], [u1 v1] regrouped into [u0 u1], [v0 v1].
    static uint64_t stage2(Complex* data, uint64_t n, const Complex* t2) {
        const __m128 t = _mm_setr_ps(t2[0].real(), t2[0].imag(), t2[0].real(), t2[0].imag());
        uint64_t p = 0;
        for (; p + 4 <= n; p += 4) {
            const __m128 a = _mm_loadu_ps(floats(data + p));
            const __m128 b = _mm_loadu_ps(floats(data + p + 2));
            const __m128 u = _mm_movelh_ps(a, b);
            const __m128 v = multiplySse2(_mm_movehl_ps(b, a), t);
            const __m128 sum = _mm_add_ps(u, v);
            const __m128 difference = _mm_sub_ps(u, v);
            _mm_storeu_ps(floats(data + p), _mm_movelh_ps(sum, difference));
            _mm_storeu_ps(floats(data + p + 2), _mm_movehl_ps(difference, sum));
        }
        return p;
    }
    static uint64_t stage4(Complex* data, uint64_t n, const Complex* t4) {
        const __m128 t = _mm_loadu_ps(floats(t4));
        uint64_t p = 0;
        for (; p + 4 <= n; p += 4) {
            butterflySse2(floats(data + p), floats(data + p + 2), t,
                          _mm_loadu_ps(floats(data + p)));
        }
        return p;
    }
    static uint64_t butterflyPairs(Complex* x, uint64_t h, const Complex* tb, const Complex* t2b,
                                   bool scaled, float s) {
        const __m128 scale = _mm_setr_ps(s, 0.0f, s, 0.0f);
        uint64_t j = 0;
        for (; j + 2 <= h; j += 2) {
            float* p[4] = {floats(x + j), floats(x + j + h), floats(x + j + 2 * h),
                           floats(x + j + 3 * h)};
            __m128 v[4] = {_mm_loadu_ps(p[0]), _mm_loadu_ps(p[1]), _mm_loadu_ps(p[2]),
                           _mm_loadu_ps(p[3])};
            pairSse2(v, _mm_loadu_ps(floats(tb + j)), _mm_loadu_ps(floats(t2b + j)),
                     _mm_loadu_ps(floats(t2b + j + h)), scaled, scale);
            for (int q = 0; q < 4; ++q) _mm_storeu_ps(p[q], v[q]);
        }
        return j;
    }
    // Two blocks per step, one in each half, where the columns do not fill the halves.
    static uint64_t butterflyPairBlocks(Complex* x, uint64_t blocks, uint64_t h, const Complex* tb,
                                        const Complex* t2b, bool scaled, float s) {
        if (h % 2 == 0) return 0;
        const __m128 scale = _mm_setr_ps(s, 0.0f, s, 0.0f);
        const uint64_t size = 4 * h;
        uint64_t i = 0;
        for (; i + 2 <= blocks; i += 2) {
            Complex* block = x + i * size;
            for (uint64_t j = 0; j < h; ++j) {
                __m128 v[4];
                for (uint64_t q = 0; q < 4; ++q) v[q] = gatherSse2(block + j + q * h, size);
                pairSse2(v, broadcastSse2(tb + j), broadcastSse2(t2b + j),
                         broadcastSse2(t2b + j + h), scaled, scale);
                for (uint64_t q = 0; q < 4; ++q) scatterSse2(block + j + q * h, size, v[q]);
            }
        }
        return i;
    }
    // Two blocks per step, one in each half.
    static uint64_t directBlocks(const Complex* in, Complex* out, uint64_t count, uint64_t L,
                                 const Complex* W, bool fromZero) {
        if (L < 2 || L > 32) return 0;
        __m128 x[32];
        uint64_t b = 0;
        for (; b + 2 * L <= count; b += 2 * L) {
            for (uint64_t n = 0; n < L; ++n) x[n] = gatherSse2(in + b + n, L);
            for (uint64_t k = 0; k < L; ++k) {
                __m128 sum = multiplySse2(x[0], broadcastSse2(W));
                if (fromZero) sum = _mm_add_ps(_mm_setzero_ps(), sum);
                uint64_t index = k;
                for (uint64_t n = 1; n < L; ++n) {
                    sum = _mm_add_ps(sum, multiplySse2(x[n], broadcastSse2(W + index)));
                    index += k;
                    if (index >= L) index -= L;
                }
                scatterSse2(out + b + k, L, sum);
            }
        }
        return b;
    }
    // Two blocks per step, one in each half, where the columns do not fill the halves.
    static uint64_t radixBlocks(Complex* x, uint64_t blocks, uint64_t m, uint64_t f,
                                const Complex* E, Complex* R) {
        if (m % 2 == 0 || f > 32) return 0;
        const uint64_t M = m * f;
        __m128 column[32];
        uint64_t i = 0;
        for (; i + 2 <= blocks; i += 2) {
            Complex* block = x + i * M;
            for (uint64_t j = 0; j < m; ++j) {
                for (uint64_t l = 0; l < f; ++l) column[l] = gatherSse2(block + l * m + j, M);
                for (uint64_t k = 0; k < f; ++k) {
                    __m128 sum = _mm_setzero_ps();
                    const Complex* e = E + k * f * m + j;
                    for (uint64_t l = 0; l < f; ++l) {
                        sum = _mm_add_ps(sum, multiplySse2(column[l], broadcastSse2(e + l * m)));
                    }
                    _mm_storeu_ps(floats(R + 2 * k), sum);
                }
                for (uint64_t k = 0; k < f; ++k) {
                    scatterSse2(block + k * m + j, M, _mm_loadu_ps(floats(R + 2 * k)));
                }
            }
        }
        return i;
    }
    // Two columns j per step.
    static uint64_t radixColumns(Complex* x, uint64_t m, uint64_t f, const Complex* E, Complex* R) {
        uint64_t j = 0;
        for (; j + 2 <= m; j += 2) {
            for (uint64_t k = 0; k < f; ++k) {
                __m128 sum = _mm_setzero_ps();
                const Complex* e = E + k * f * m + j;
                for (uint64_t l = 0; l < f; ++l) {
                    sum = _mm_add_ps(sum, multiplySse2(_mm_loadu_ps(floats(x + l * m + j)),
                                                       _mm_loadu_ps(floats(e + l * m))));
                }
                _mm_storeu_ps(floats(R + 2 * k), sum);
            }
            for (uint64_t k = 0; k < f; ++k) {
                _mm_storeu_ps(floats(x + k * m + j), _mm_loadu_ps(floats(R + 2 * k)));
            }
        }
        return j;
    }
    static uint64_t multiply(Complex* out, const Complex* a, const Complex* b, uint64_t count) {
        uint64_t k = 0;
        for (; k + 2 <= count; k += 2) {
            _mm_storeu_ps(floats(out + k),
                          multiplySse2(_mm_loadu_ps(floats(a + k)), _mm_loadu_ps(floats(b + k))));
        }
        return k;
    }
};

}  // namespace

const FftKernels* kernels() { return bodyKernels<Ops>(); }

}  // namespace nodra::audio::tovani::fft::fft_sse2
