// The radix-2 transform: the bit-reversed scatter here, the butterflies through
// the level's kernels (fft_kernels.h).
#include "audio/fft_radix2.h"

#include <cmath>

namespace nodra::audio::tovani::fft {
namespace {

int32_t log2Of(uint64_t N) { return static_cast<int32_t>(std::log2(static_cast<double>(N))); }

// The successor of r in the order of bit-reversed counting over log2 N bits.
uint64_t nextReversed(uint64_t r, uint64_t N) {
    // Adds one at the top bit and carries downward. For N = 8 the sequence is 0, 4, 2, 6, 1, 5, 3,
    // 7; from 6, bits 4 and 2 are cleared and bit 1 is set. After the last value bit reaches 0,
    // which ends the loop and wraps to 0.
    uint64_t bit = N >> 1;
    while ((r & bit) != 0) {
        r ^= bit;
        bit >>= 1;
    }
    return r | bit;
}

// rev(i) for every i, in 32 bits; empty for lengths beyond them, which count instead.
std::vector<uint32_t> makeReversal(uint64_t N) {
    // At exactly 2^32 entries the largest index, 2^32 - 1, still fits.
    if (N > (uint64_t{1} << 32)) return {};
    std::vector<uint32_t> reversed = makeBuffer<uint32_t>(N);
    uint64_t r = 0;
    for (uint64_t i = 0; i < N; ++i) {
        // Reversal is its own inverse, so storing i at rev(i) also leaves rev(i) at i.
        reversed[r] = static_cast<uint32_t>(i);
        r = nextReversed(r, N);
    }
    return reversed;
}

}  // namespace

FFT2Impl::FFT2Impl(uint64_t N, const FftKernels& kernels)
    : FFTImpl(N), kernels_(&kernels), log2n_(log2Of(N)), reversed_(makeReversal(N)) {
    // tables_[k] ends up serving blocks of 2 << k, the index run uses. N = 1 leaves no table.
    for (uint64_t b = 2; b <= N; b *= 2) tables_.push_back(makeHalfTwiddles(b));
}

FFT2Impl::FFT2Impl(uint64_t N, const FftKernels& kernels, Inverse)
    : FFTImpl(N), kernels_(&kernels), log2n_(log2Of(N)), reversed_(makeReversal(N)) {
    for (uint64_t b = 2; b <= N; b *= 2) tables_.push_back(makeInverseHalfTwiddles(b));
    // For N = 1 there is no last table, and back() on an empty vector is undefined.
    if (!tables_.empty()) {
        const float s = 1.0f / static_cast<float>(N);
        for (Complex& t : tables_.back()) t = Complex(t.real() * s, t.imag() * s);
    }
}

template <typename T>
void FFT2Impl::run(const T* in, Complex* out, bool inverse) const {
    const uint64_t N = count();
    const int32_t bits = log2n_;
    // out[rev(i)] = x[i], that is out[i] = x[rev(i)].
    if (!reversed_.empty()) {
        // Reads jump around the input while writes go in order, so in and out must not overlap:
        // for N = 8, out[1] takes in[4], and out[4] later needs the original in[1].
        for (uint64_t i = 0; i < N; ++i) out[i] = toComplex(in[reversed_[i]]);
    } else {
        uint64_t r = 0;
        for (uint64_t i = 0; i < N; ++i) {
            out[r] = toComplex(in[i]);
            r = nextReversed(r, N);
        }
    }
    const FftKernels& k = *kernels_;
    const float s = 1.0f / static_cast<float>(N);
    for (int32_t stage = 0; stage < bits;) {
        const uint64_t b = uint64_t{2} << stage;
        const uint64_t half = b / 2;
        const Complex* t = tables_[stage].data();
        // Blocks of 2 and 4 have their own kernels, so pairing starts at 8 and needs a following
        // stage. N = 32 runs 2, 4, then 8 with 16, then 32 alone; N = 8 has nothing to pair.
        if (b >= 8 && stage + 1 < bits) {
            // This stage and the next in one pass over the data.
            const Complex* next = tables_[stage + 1].data();
            // The pair includes the final stage only when its larger block is N, as for 8 with 16
            // at N = 16.
            const bool scaled = inverse && 2 * b == N;
            k.butterflyPairs(out, N / (2 * b), half, t, next, scaled, s);
            stage += 2;
            continue;
        }
        // Tested before the small block sizes, because an inverse of length 2 or 4 ends on one of
        // them and would otherwise miss the scaled kernel.
        if (b == N && inverse) {
            k.scaledButterflies(out, out + half, t, half, s);
        } else if (b == 2) {
            k.stage2(out, N, t);
        } else if (b == 4) {
            k.stage4(out, N, t);
        } else {
            for (uint64_t p = 0; p < N; p += b) k.butterflies(out + p, out + p + half, t, half);
        }
        ++stage;
    }
}

void FFT2Impl::executeComplex(const Complex* in, Complex* out) { run(in, out, false); }
void FFT2Impl::executeReal(const float* in, Complex* out) { run(in, out, false); }
void FFT2Impl::executeInt16(const int16_t* in, Complex* out) { run(in, out, false); }

// The inverse tables are needed as well as the flag: run uses the flag only to choose scaling,
// while the direction comes from the conjugated twiddles.
IFFT2Impl::IFFT2Impl(uint64_t N, const FftKernels& kernels) : FFT2Impl(N, kernels, Inverse{}) {}

void IFFT2Impl::executeComplex(const Complex* in, Complex* out) { run(in, out, true); }
void IFFT2Impl::executeReal(const float* in, Complex* out) { run(in, out, true); }
void IFFT2Impl::executeInt16(const int16_t* in, Complex* out) { run(in, out, true); }

}  // namespace nodra::audio::tovani::fft
