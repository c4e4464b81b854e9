// The AVX-512 FFT primitives: eight complex values per 512-bit vector; the
// remainder, the stages of blocks 2 and 4 and the strided entries on the 256-bit
// primitives (fft_ops_avx2.h). The real parts of a product are subtracted under a
// mask, the imaginary parts added.
#include <immintrin.h>

#include "audio/fft_ops_avx2.h"

namespace nodra::audio::tovani::fft::fft_avx512 {
namespace {

struct Avx512 {
    using V = __m512;
    static constexpr uint64_t kLanes = 8;
    using Tail = Avx2;
    using Stages = Avx2;
    using Strided = Avx2;

    static V load(const Complex* p) { return _mm512_loadu_ps(reinterpret_cast<const float*>(p)); }
    static void store(Complex* p, V v) { _mm512_storeu_ps(reinterpret_cast<float*>(p), v); }
    static V scale(float s) {
        return _mm512_mask_mov_ps(_mm512_setzero_ps(), 0x5555, _mm512_set1_ps(s));
    }
    static V add(V x, V y) { return _mm512_add_ps(x, y); }
    static V subtract(V x, V y) { return _mm512_sub_ps(x, y); }
    static V multiply(V x, V t) {
        const __m512 p = _mm512_mul_ps(x, _mm512_shuffle_ps(t, t, _MM_SHUFFLE(2, 2, 0, 0)));
        const __m512 q = _mm512_mul_ps(_mm512_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1)),
                                       _mm512_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 1, 1)));
        return _mm512_mask_sub_ps(_mm512_add_ps(p, q), 0x5555, p, q);
    }
};

}  // namespace

const FftKernels* kernels() { return bodyKernels<VectorOps<Avx512>>(); }

}  // namespace nodra::audio::tovani::fft::fft_avx512
