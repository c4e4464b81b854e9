// Bluestein's transform. The spectrum of the chirp filter does not depend on the
// input, so it is transformed once at construction, with the same operations an
// execution would run, instead of at every execution. The inverse conjugates
// complex input straight into the work buffer A (the values a separate conjugate
// copy would hold).
#include "audio/fft_bluestein.h"

#include <algorithm>

namespace nodra::audio::tovani::fft {

uint64_t bluesteinLength(uint64_t N) {
    const uint64_t least = N == 0 ? 1 : checkedProduct(N, 2, UINT64_MAX) - 1;
    uint64_t M = 1;
    while (M < least) M = checkedProduct(M, 2, UINT64_MAX);
    return M;
}

BluesteinFFTImpl::BluesteinFFTImpl(uint64_t N, const FftKernels& kernels)
    : FFTImpl(N),
      chirp_(makeChirp(N)),
      inverseChirp_(makeInverseChirp(N)),
      M_(bluesteinLength(N)),
      forward_(M_, kernels),
      inverse_(M_, kernels),
      filter_(makeBuffer<Complex>(M_)),
      A_(makeBuffer<Complex>(M_)),
      B_(makeBuffer<Complex>(M_)),
      C_(makeBuffer<Complex>(M_)),
      kernels_(&kernels) {
    // B[0] = c[0]; B[j] = B[M - j] = c[j] for 0 < j < N; zeros between.
    if (N > 0) B_[0] = inverseChirp_[0];
    for (uint64_t j = 1; j < N; ++j) {
        B_[j] = inverseChirp_[j];
        B_[M_ - j] = inverseChirp_[j];
    }
    forward_.executeComplex(B_.data(), filter_.data());
}

template <typename T>
void BluesteinFFTImpl::run(const T* in, Complex* out, bool conjugate) {
    const uint64_t N = count();
    const FftKernels& k = *kernels_;
    for (uint64_t n = 0; n < N; ++n) {
        const Complex x = toComplex(in[n]);
        A_[n] = conjugate ? Complex(x.real(), -x.imag()) : x;
    }
    std::fill(A_.begin() + static_cast<ptrdiff_t>(N), A_.end(), Complex(0.0f, 0.0f));
    k.multiply(A_.data(), A_.data(), chirp_.data(), N);
    forward_.executeComplex(A_.data(), C_.data());
    k.multiply(B_.data(), C_.data(), filter_.data(), M_);
    inverse_.executeComplex(B_.data(), C_.data());
    k.multiply(out, C_.data(), chirp_.data(), N);
}

void BluesteinFFTImpl::executeComplex(const Complex* in, Complex* out) { run(in, out, false); }
void BluesteinFFTImpl::executeReal(const float* in, Complex* out) { run(in, out, false); }
void BluesteinFFTImpl::executeInt16(const int16_t* in, Complex* out) { run(in, out, false); }

BluesteinIFFTImpl::BluesteinIFFTImpl(uint64_t N, bool normalize, const FftKernels& kernels)
    : BluesteinFFTImpl(N, kernels), normalize_(normalize) {}

void BluesteinIFFTImpl::finish(Complex* out) const {
    const uint64_t N = count();
    if (normalize_) {
        const float s = 1.0f / static_cast<float>(N);
        for (uint64_t k = 0; k < N; ++k) out[k] = Complex(out[k].real() * s, -out[k].imag() * s);
    } else {
        for (uint64_t k = 0; k < N; ++k) out[k] = Complex(out[k].real(), -out[k].imag());
    }
}

void BluesteinIFFTImpl::executeComplex(const Complex* in, Complex* out) {
    run(in, out, true);
    finish(out);
}

void BluesteinIFFTImpl::executeReal(const float* in, Complex* out) {
    run(in, out, false);
    finish(out);
}

void BluesteinIFFTImpl::executeInt16(const int16_t* in, Complex* out) {
    run(in, out, false);
    finish(out);
}

}  // namespace nodra::audio::tovani::fft
