// The iterative radix-2 transform for powers of two: a bit-reversed copy of the
// input, then one butterfly stage per block size 2, 4, ..., N with its own table.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/fft_impl.h"
#include "audio/fft_kernels.h"
#include "audio/fft_tables.h"

namespace nodra::audio::tovani::fft {

class FFT2Impl : public FFTImpl {
public:
    explicit FFT2Impl(uint64_t N, const FftKernels& kernels = selectedFftKernels());

    void executeComplex(const Complex* in, Complex* out) override;
    void executeReal(const float* in, Complex* out) override;
    void executeInt16(const int16_t* in, Complex* out) override;

protected:
    // The inverse tables: conjugates, the last one times 1/N.
    struct Inverse {};
    FFT2Impl(uint64_t N, const FftKernels& kernels, Inverse);

    template <typename T>
    void run(const T* in, Complex* out, bool inverse) const;

private:
    const FftKernels* kernels_;
    std::vector<Table> tables_;  // block sizes 2, 4, ..., N: b / 2 entries each
    int32_t log2n_;
    std::vector<uint32_t> reversed_;  // rev(i), the bit-reversed copy's source indices
};

class IFFT2Impl : public FFT2Impl {
public:
    explicit IFFT2Impl(uint64_t N, const FftKernels& kernels = selectedFftKernels());

    void executeComplex(const Complex* in, Complex* out) override;
    void executeReal(const float* in, Complex* out) override;
    void executeInt16(const int16_t* in, Complex* out) override;
};

}  // namespace nodra::audio::tovani::fft
