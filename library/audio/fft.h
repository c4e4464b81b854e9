// The FFT facade: a transform of one length and direction in single precision,
// its implementation chosen by length at construction (fft_impl.h gives the
// conventions). An object may be executed any number of times, by one thread at a
// time; distinct objects share nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/fft_impl.h"
#include "audio/fft_kernels.h"

namespace nodra::audio::tovani {

using fft::Complex;

// True when n is a prime, by trial division.
bool isPrime(uint32_t n);

// The implementation kind of a length: 0 radix-2 (powers of two from 8), 1
// Cooley-Tukey (other composites above 5), 2 Bluestein (primes above 5), 3 the
// unrolled kernels (0 to 5).
int32_t fftKind(uint32_t length);

class FFT {
public:
    // forward false: the inverse transform, normalised by 1/length.
    FFT(uint32_t length, bool forward);
    // The same on the vector steps of one instruction-set level (tests, benchmarks).
    FFT(uint32_t length, bool forward, const fft::FftKernels& kernels);
    virtual ~FFT() = default;

    // `length` inputs into `length` complex outputs; the two must not overlap.
    void executeComplex(const Complex* in, Complex* out) { impl_->executeComplex(in, out); }
    void executeReal(const float* in, Complex* out) { impl_->executeReal(in, out); }

    // The implementation, which also takes 16-bit input.
    fft::FFTImpl& impl() { return *impl_; }

private:
    std::shared_ptr<fft::FFTImpl> createImpl(uint32_t length, bool forward, int32_t kind,
                                             const fft::FftKernels& kernels);

    std::shared_ptr<fft::FFTImpl> impl_;
};

}  // namespace nodra::audio::tovani
