// The facade's choice of implementation by length.
#include "audio/fft.h"

#include "audio/fft_bluestein.h"
#include "audio/fft_cooley_tukey.h"
#include "audio/fft_direct.h"
#include "audio/fft_radix2.h"

namespace nodra::audio::tovani {

bool isPrime(uint32_t n) {
    if (n < 2) return false;
    // The 64-bit divisor keeps d * d from wrapping: for n = 4294967291, a prime, the loop ends
    // when d reaches 65536, whose square is 2^32; in 32 bits that square would be 0.
    for (uint64_t d = 2; d * d <= n; ++d) {
        if (n % d == 0) return false;
    }
    return true;
}

int32_t fftKind(uint32_t length) {
    // The mask clears the lowest set bit, so only powers of two give 0: 12 & 11 = 8 goes on to
    // kind 1, 7 & 6 = 6 to kind 2.
    if (length > 5 && (length & (length - 1)) != 0) return isPrime(length) ? 2 : 1;
    if (length > 5) return 0;
    return 3;
}

FFT::FFT(uint32_t length, bool forward) : FFT(length, forward, fft::selectedFftKernels()) {}

// createImpl runs before impl_ exists, so it must not read members. Bluestein objects keep the
// address of kernels, which must therefore outlive them.
FFT::FFT(uint32_t length, bool forward, const fft::FftKernels& kernels)
    : impl_(createImpl(length, forward, fftKind(length), kernels)) {}

std::shared_ptr<fft::FFTImpl> FFT::createImpl(uint32_t length, bool forward, int32_t kind,
                                              const fft::FftKernels& kernels) {
    using namespace fft;
    switch (kind) {
        case 0:
            if (forward) return std::make_shared<FFT2Impl>(length, kernels);
            return std::make_shared<IFFT2Impl>(length, kernels);
        case 1:
            if (forward) return std::make_shared<CooleyTukeyFFTImpl>(length, kernels);
            return std::make_shared<CooleyTukeyIFFTImpl>(length, kernels);
        case 2:
            if (forward) return std::make_shared<BluesteinFFTImpl>(length, kernels);
            // true makes finish() apply the 1/length factor.
            return std::make_shared<BluesteinIFFTImpl>(length, true, kernels);
        default:
            if (forward) return std::make_shared<DFTHARDImpl>(length, length, kernels);
            return std::make_shared<IDFTHARDImpl>(length, length, true, kernels);
    }
}

}  // namespace nodra::audio::tovani
