// The AVX-512 FFT steps: eight complex values per 512-bit vector, the remainder and
// the stages of blocks 2 and 4 on the 256-bit steps (fft_ops_avx2.h). The real
// parts are subtracted under a mask, the imaginary parts added.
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
