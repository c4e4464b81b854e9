// Bluestein's chirp-z transform for any length N (the facade's primes above 5 and
// Cooley-Tukey bases of 37 and more): the transform as a circular convolution of
// power-of-two length M >= 2N - 1 over the radix-2 transforms. The inverse is the
// forward algorithm on conjugates, conjugated again.
#pragma once

#include <cstdint>

#include "audio/fft_radix2.h"

namespace nodra::audio::tovani::fft {

// The padded length: the smallest power of two at least 2N - 1 (1 for N = 1).
uint64_t bluesteinLength(uint64_t N);

class BluesteinFFTImpl : public FFTImpl {
public:
    explicit BluesteinFFTImpl(uint64_t N, const FftKernels& kernels = selectedFftKernels());

    void executeComplex(const Complex* in, Complex* out) override;
    void executeReal(const float* in, Complex* out) override;
    void executeInt16(const int16_t* in, Complex* out) override;

    uint64_t paddedLength() const { return M_; }

protected:
    // The forward algorithm into out, on the conjugated input when `conjugate`.
    template <typename T>
    void run(const T* in, Complex* out, bool conjugate);

private:
    Table chirp_;         // w[n] = e^{-pi i n^2/N}
    Table inverseChirp_;  // c[n] = conj w[n]
    uint64_t M_;
    FFT2Impl forward_;
    IFFT2Impl inverse_;
    Table filter_;     // the spectrum of the chirp filter, fixed with the object
    Table A_, B_, C_;  // work buffers of M values
    const FftKernels* kernels_;
};

// The inverse: conjugate the input, run the forward algorithm, conjugate the
// output, and times 1/N when `normalize` (the facade's objects; Cooley-Tukey bases
// apply 1/N in their own last stage).
class BluesteinIFFTImpl : public BluesteinFFTImpl {
public:
    BluesteinIFFTImpl(uint64_t N, bool normalize, const FftKernels& kernels = selectedFftKernels());

    void executeComplex(const Complex* in, Complex* out) override;
    void executeReal(const float* in, Complex* out) override;
    void executeInt16(const int16_t* in, Complex* out) override;

private:
    void finish(Complex* out) const;

    bool normalize_;
};

}  // namespace nodra::audio::tovani::fft
