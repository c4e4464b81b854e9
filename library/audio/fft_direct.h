// Transforms straight from the definition, on batches of S / L consecutive blocks
// of L values: the small kernels of lengths 1 to 5 with built-in coefficients
// (the facade's lengths 0 to 5, and Cooley-Tukey bases of 3 and 5), and the O(L^2)
// transform from a table (Cooley-Tukey bases of 7 to 31).
#pragma once

#include <cstdint>
#include <functional>

#include "audio/fft_impl.h"
#include "audio/fft_kernels.h"
#include "audio/fft_tables.h"

namespace nodra::audio::tovani::fft {

// The built-in coefficients of the unrolled kernel of length L (1 to 5): the
// forward set, the unnormalised inverse set and the normalised inverse set, L
// entries each; null for any other length.
enum class CoefficientSet { Forward, Inverse, NormalizedInverse };
const Complex* hardCoefficients(uint64_t L, CoefficientSet set);

class DFTHARDImpl : public FFTImpl {
public:
    DFTHARDImpl(uint64_t L, uint64_t S, const FftKernels& kernels = selectedFftKernels());

    void executeComplex(const Complex* in, Complex* out) override;
    void executeReal(const float* in, Complex* out) override;
    void executeInt16(const int16_t* in, Complex* out) override;

protected:
    DFTHARDImpl(uint64_t L, uint64_t S, CoefficientSet set, const FftKernels& kernels);

private:
    std::function<void(const int16_t*, Complex*, uint64_t)> int16Kernel_;
    std::function<void(const Complex*, Complex*, uint64_t)> complexKernel_;
    std::function<void(const float*, Complex*, uint64_t)> realKernel_;
};

// The inverse kernels: normalised (1/L applied) when `normalize`, else unnormalised.
class IDFTHARDImpl : public DFTHARDImpl {
public:
    IDFTHARDImpl(uint64_t L, uint64_t S, bool normalize,
                 const FftKernels& kernels = selectedFftKernels());
};

class DFTImpl : public FFTImpl {
public:
    DFTImpl(uint64_t L, uint64_t S, const FftKernels& kernels = selectedFftKernels());

    void executeComplex(const Complex* in, Complex* out) override;
    void executeReal(const float* in, Complex* out) override;
    void executeInt16(const int16_t* in, Complex* out) override;

    uint64_t length() const { return length_; }

protected:
    DFTImpl(uint64_t L, uint64_t S, Table table, const FftKernels& kernels);

private:
    template <typename T>
    void run(const T* in, Complex* out) const;

    uint64_t length_;
    Table table_;
    const FftKernels* kernels_;
};

// The inverse from the conjugate table, times 1/L when `normalize`.
class IDFTImpl : public DFTImpl {
public:
    IDFTImpl(uint64_t L, uint64_t S, bool normalize,
             const FftKernels& kernels = selectedFftKernels());
};

}  // namespace nodra::audio::tovani::fft
