// The implementation interface every transform of the FFT sits behind: one virtual
// call per execution for each input kind, with the element count it reads and
// writes. Forward: X[k] = sum x[n] e^{-2 pi i kn/N}; inverse: (1/N) sum X[k]
// e^{+2 pi i kn/N}; outputs in natural order, the full spectrum for real input.
#pragma once

#include <complex>
#include <cstdint>

namespace nodra::audio::tovani::fft {

using Complex = std::complex<float>;

class FFTImpl {
public:
    explicit FFTImpl(uint64_t count) : count_(count) {}
    virtual ~FFTImpl() = default;
    FFTImpl(const FFTImpl&) = default;
    FFTImpl& operator=(const FFTImpl&) = default;

    // Each reads count() inputs and writes count() complex outputs; input and
    // output must not overlap. Real input behaves as complex input with zero
    // imaginary parts; 16-bit input as the real transform of the converted samples.
    virtual void executeComplex(const Complex* in, Complex* out) = 0;
    virtual void executeReal(const float* in, Complex* out) = 0;
    virtual void executeInt16(const int16_t* in, Complex* out) = 0;

    uint64_t count() const { return count_; }

private:
    uint64_t count_;
};

}  // namespace nodra::audio::tovani::fft
