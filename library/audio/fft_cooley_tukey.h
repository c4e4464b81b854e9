// The mixed-radix Cooley-Tukey transform for lengths above 5 that are neither
// powers of two nor primes: the largest prime factor p is the length of a base
// transform over N / p blocks, every other prime factor one decimation-in-time
// stage (largest radix first), over the input gathered in digit-reversed order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/fft_bluestein.h"
#include "audio/fft_impl.h"
#include "audio/fft_kernels.h"
#include "audio/fft_tables.h"

namespace nodra::audio::tovani::fft {

struct CooleyTukeyStage {
    uint32_t entering;  // N / m sub-transforms enter
    uint32_t m;         // of length m each
    uint32_t radix;     // f, a prime
    uint32_t leaving;   // N / M transforms leave
    uint32_t M;         // of length M = m f each
    Table twiddles;     // radix 2: M / 2 entries, else M
    Table expanded;     // other radices: the table in reading order (f M entries)
};

// The prime factors of n in increasing order, by trial division (none for n < 2).
std::vector<uint32_t> primeFactors(uint32_t n);

std::vector<CooleyTukeyStage> makeCooleyTukeyPlan(uint32_t N);
// Conjugate tables, the last stage's times 1/N.
std::vector<CooleyTukeyStage> makeInverseCooleyTukeyPlan(uint32_t N);
std::vector<uint32_t> makeCooleyTukeyPermutation(uint32_t N,
                                                 const std::vector<CooleyTukeyStage>& stages);

class CooleyTukeyFFTImpl : public FFTImpl {
public:
    explicit CooleyTukeyFFTImpl(uint32_t N, const FftKernels& kernels = selectedFftKernels());

    void executeComplex(const Complex* in, Complex* out) override;
    void executeReal(const float* in, Complex* out) override;
    void executeInt16(const int16_t* in, Complex* out) override;

    const std::vector<CooleyTukeyStage>& stages() const { return stages_; }
    const std::vector<uint32_t>& permutation() const { return permutation_; }
    // The base transform: one of the direct kinds over all blocks, or null when the
    // Bluestein base runs block by block.
    const std::shared_ptr<FFTImpl>& base() const { return base_; }
    const std::shared_ptr<BluesteinFFTImpl>& bluesteinBase() const { return bluestein_; }
    uint32_t baseLength() const { return baseLength_; }

protected:
    // The plan as given, with its permutation; the caller sets the base transform.
    CooleyTukeyFFTImpl(uint32_t N, std::vector<CooleyTukeyStage> plan, const FftKernels& kernels);
    void setBase(bool inverse);

    template <typename T>
    void run(const T* in, Complex* out, std::vector<T>& work, bool inverse);

    // The gathered input of each kind, created at its first execution.
    std::vector<int16_t> int16Work_;
    std::vector<Complex> complexWork_;
    std::vector<float> realWork_;

private:
    void runStages(Complex* out, bool inverse);

    std::vector<CooleyTukeyStage> stages_;
    std::vector<uint32_t> permutation_;
    std::shared_ptr<FFTImpl> base_;
    std::shared_ptr<BluesteinFFTImpl> bluestein_;
    uint32_t baseLength_ = 1;
    std::vector<Complex> radix_;  // f-point results of up to 16 columns
    const FftKernels* kernels_;
};

class CooleyTukeyIFFTImpl : public CooleyTukeyFFTImpl {
public:
    explicit CooleyTukeyIFFTImpl(uint32_t N, const FftKernels& kernels = selectedFftKernels());

    void executeComplex(const Complex* in, Complex* out) override;
    void executeReal(const float* in, Complex* out) override;
    void executeInt16(const int16_t* in, Complex* out) override;
};

}  // namespace nodra::audio::tovani::fft
