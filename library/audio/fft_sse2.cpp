// The SSE2 FFT primitives: two complex values per 128-bit vector. Without SSE3's
// add-subtract, the real parts take ac + (-bd), which rounds as ac - bd.
#include <emmintrin.h>

#include "audio/fft_body.h"

namespace nodra::audio::tovani::fft::fft_sse2 {
namespace {

struct Sse2 {
    using V = __m128;
    static constexpr uint64_t kLanes = 2;
    using Tail = NoVector;
    using Stages = Sse2;
    using Strided = Sse2;

    static V load(const Complex* p) { return _mm_loadu_ps(reinterpret_cast<const float*>(p)); }
    static void store(Complex* p, V v) { _mm_storeu_ps(reinterpret_cast<float*>(p), v); }
    static V gather(const Complex* p, uint64_t s) {
        return _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)),
                            reinterpret_cast<const __m64*>(p + s));
    }
    static void scatter(Complex* p, uint64_t s, V v) {
        _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
        _mm_storeh_pi(reinterpret_cast<__m64*>(p + s), v);
    }
    static V broadcast(const Complex* w) {
        return _mm_setr_ps(w->real(), w->imag(), w->real(), w->imag());
    }
    static V scale(float s) { return _mm_setr_ps(s, 0.0f, s, 0.0f); }
    static V zero() { return _mm_setzero_ps(); }
    static V add(V x, V y) { return _mm_add_ps(x, y); }
    static V subtract(V x, V y) { return _mm_sub_ps(x, y); }
    static V multiply(V x, V t) {
        const __m128 negateEven = _mm_castsi128_ps(_mm_setr_epi32(INT32_MIN, 0, INT32_MIN, 0));
        const __m128 p = _mm_mul_ps(x, _mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 2, 0, 0)));
        const __m128 q = _mm_mul_ps(_mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1)),
                                    _mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 1, 1)));
        return _mm_add_ps(p, _mm_xor_ps(q, negateEven));
    }
    static V stage4Twiddle(const Complex* t4) { return load(t4); }
    // [u0 v0], [u1 v1] regrouped into [u0 u1], [v0 v1], and back.
    static void split2(V a, V b, V* u, V* v) {
        *u = _mm_movelh_ps(a, b);
        *v = _mm_movehl_ps(b, a);
    }
    static void join2(V sum, V difference, V* a, V* b) {
        *a = _mm_movelh_ps(sum, difference);
        *b = _mm_movehl_ps(difference, sum);
    }
    // A block of four is [u0 u1], [v0 v1] already.
    static void split4(V a, V b, V* u, V* v) {
        *u = a;
        *v = b;
    }
    static void join4(V sum, V difference, V* a, V* b) {
        *a = sum;
        *b = difference;
    }
};

}  // namespace

const FftKernels* kernels() { return bodyKernels<VectorOps<Sse2>>(); }

}  // namespace nodra::audio::tovani::fft::fft_sse2
