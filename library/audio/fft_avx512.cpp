// The AVX-512 FFT steps: eight complex values per 512-bit vector; the remainder, the
// stages of blocks 2 and 4 and the strided block sums on the 256-bit steps
// (fft_ops_avx2.h). The real parts are subtracted under a mask, the imaginary parts
// added.
#include <immintrin.h>

#include "audio/fft_ops_avx2.h"

namespace nodra::audio::tovani::fft::fft_avx512 {
namespace {

inline __m512 multiplyAvx512(__m512 x, __m512 t) {
    const __m512 p = _mm512_mul_ps(x, _mm512_shuffle_ps(t, t, _MM_SHUFFLE(2, 2, 0, 0)));
    const __m512 q = _mm512_mul_ps(_mm512_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1)),
                                   _mm512_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 1, 1)));
    return _mm512_mask_sub_ps(_mm512_add_ps(p, q), 0x5555, p, q);
}

inline void butterflyAvx512(float* lo, float* hi, __m512 t, __m512 u) {
    const __m512 v = multiplyAvx512(_mm512_loadu_ps(hi), t);
    _mm512_storeu_ps(lo, _mm512_add_ps(u, v));
    _mm512_storeu_ps(hi, _mm512_sub_ps(u, v));
}

struct Ops {
    static uint64_t butterflies(Complex* lo, Complex* hi, const Complex* t, uint64_t count) {
        uint64_t j = 0;
        for (; j + 8 <= count; j += 8) {
            butterflyAvx512(floats(lo + j), floats(hi + j), _mm512_loadu_ps(floats(t + j)),
                            _mm512_loadu_ps(floats(lo + j)));
        }
        return j + Avx2Ops::butterflies(lo + j, hi + j, t + j, count - j);
    }
    static uint64_t scaledButterflies(Complex* lo, Complex* hi, const Complex* t, uint64_t count,
                                      float s) {
        const __m512 scaled = _mm512_mask_mov_ps(_mm512_setzero_ps(), 0x5555, _mm512_set1_ps(s));
        uint64_t j = 0;
        for (; j + 8 <= count; j += 8) {
            const __m512 u = multiplyAvx512(_mm512_loadu_ps(floats(lo + j)), scaled);
            butterflyAvx512(floats(lo + j), floats(hi + j), _mm512_loadu_ps(floats(t + j)), u);
        }
        return j + Avx2Ops::scaledButterflies(lo + j, hi + j, t + j, count - j, s);
    }
    static uint64_t stage2(Complex* data, uint64_t n, const Complex* t2) {
        return Avx2Ops::stage2(data, n, t2);
    }
    static uint64_t stage4(Complex* data, uint64_t n, const Complex* t4) {
        return Avx2Ops::stage4(data, n, t4);
    }
    static uint64_t butterflyPairs(Complex* x, uint64_t h, const Complex* tb, const Complex* t2b,
                                   bool scaled, float s) {
        if (h < 8) return Avx2Ops::butterflyPairs(x, h, tb, t2b, scaled, s);
        const __m512 scale = _mm512_mask_mov_ps(_mm512_setzero_ps(), 0x5555, _mm512_set1_ps(s));
        uint64_t j = 0;
        for (; j + 8 <= h; j += 8) {
            float* pa = floats(x + j);
            float* pb = floats(x + j + h);
            float* pc = floats(x + j + 2 * h);
            float* pd = floats(x + j + 3 * h);
            __m512 a = _mm512_loadu_ps(pa), b = _mm512_loadu_ps(pb);
            __m512 c = _mm512_loadu_ps(pc), d = _mm512_loadu_ps(pd);
            const __m512 t = _mm512_loadu_ps(floats(tb + j));
            __m512 v = multiplyAvx512(b, t);
            b = _mm512_sub_ps(a, v);
            a = _mm512_add_ps(a, v);
            v = multiplyAvx512(d, t);
            d = _mm512_sub_ps(c, v);
            c = _mm512_add_ps(c, v);
            if (scaled) {
                a = multiplyAvx512(a, scale);
                b = multiplyAvx512(b, scale);
            }
            v = multiplyAvx512(c, _mm512_loadu_ps(floats(t2b + j)));
            _mm512_storeu_ps(pc, _mm512_sub_ps(a, v));
            _mm512_storeu_ps(pa, _mm512_add_ps(a, v));
            v = multiplyAvx512(d, _mm512_loadu_ps(floats(t2b + j + h)));
            _mm512_storeu_ps(pd, _mm512_sub_ps(b, v));
            _mm512_storeu_ps(pb, _mm512_add_ps(b, v));
        }
        return j;
    }
    // Strided blocks and stage columns on the 256-bit steps.
    static uint64_t directBlocks(const Complex* in, Complex* out, uint64_t count, uint64_t L,
                                 const Complex* W, bool fromZero) {
        return Avx2Ops::directBlocks(in, out, count, L, W, fromZero);
    }
    static uint64_t radixBlocks(Complex* x, uint64_t blocks, uint64_t m, uint64_t f,
                                const Complex* E, Complex* R) {
        return Avx2Ops::radixBlocks(x, blocks, m, f, E, R);
    }
    static uint64_t radixColumns(Complex* x, uint64_t m, uint64_t f, const Complex* E, Complex* R) {
        return Avx2Ops::radixColumns(x, m, f, E, R);
    }
    static uint64_t butterflyPairBlocks(Complex* x, uint64_t blocks, uint64_t h, const Complex* tb,
                                        const Complex* t2b, bool scaled, float s) {
        return Avx2Ops::butterflyPairBlocks(x, blocks, h, tb, t2b, scaled, s);
    }
    static uint64_t multiply(Complex* out, const Complex* a, const Complex* b, uint64_t count) {
        uint64_t k = 0;
        for (; k + 8 <= count; k += 8) {
            _mm512_storeu_ps(floats(out + k), multiplyAvx512(_mm512_loadu_ps(floats(a + k)),
                                                             _mm512_loadu_ps(floats(b + k))));
        }
        return k + Avx2Ops::multiply(out + k, a + k, b + k, count - k);
    }
};

}  // namespace

const FftKernels* kernels() { return bodyKernels<Ops>(); }

}  // namespace nodra::audio::tovani::fft::fft_avx512
