// What the one-dimensional FFT convolution hands its instruction-set cores: the
// tables of the packed real FFT and the record of one compute.
//
// The cores' lanes are segments of the length axis: a core of L lanes transforms
// L signals at once, stored lane-interleaved (sample t of lane l at float t x L + l),
// and every lane of a job's tile is one segment of one batch item, so the spectral
// product multiplies L segments' bins by one broadcast kernel bin.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

class ActivationNormal;

// The tables of the N-point packed real FFT (N a power of two, 16 or more): the
// complex FFT of n = N/2 points after a bit-reversal permutation, in radix-4 stages
// (a radix-2 stage first when log2(n) is odd), then the split of the real spectrum.
// Packed layout of a spectrum: a[0] = sum x_j, a[1] = sum x_j (-1)^j, and for
// 0 < k < N/2, a[2k] = sum x_j cos(2 pi jk / N), a[2k + 1] = sum x_j sin(2 pi jk / N).
// The inverse of such an array gives N/2 times the signal.
struct FftTables {
    int32_t n = 0;                    // N
    int32_t swapCount = 0;            // pairs of the bit-reversal permutation
    const int32_t* swaps = nullptr;   // 2 x swapCount complex-point indices, i < j
    const float* twiddles = nullptr;  // per radix-4 stage of span m > 1: m x (W^k, W^2k, W^3k)
    const float* split = nullptr;     // (cos, sin)(2 pi k / N) for k = 1 .. N/4
};

// Floats and ints of the tables of an N-point transform, and their building into
// that storage (twiddles in double, rounded once).
uint64_t fftTableFloats(int32_t n);
uint64_t fftTableInts(int32_t n);
FftTables buildFftTables(int32_t n, float* floats, int32_t* ints);

// One compute. Kernel spectra: per output channel o and bin pair k (0 .. N/2 - 1),
// the C_in channels' (real, imaginary) packed values side by side, at float
// ((o x N/2 + k) x C_in + i) x 2. A segment s of batch item b reads the input
// samples s x step + tapStart - padBegin + t (t < N, zero outside [0, L_in)) and
// gives the outputs s x step ... from result sample kEff - 1 on.
// Units: (tile, output-channel block), u = tile x oBlocks + block; tile t holds the
// lanes t x L ... of the batch x segments (batch item first).
struct FftConvJob {
    int32_t n, kEff, tapStart, padBegin, lIn, lOut, step, segments, batch;
    int32_t cin, cout, channelBlock, oBlock, oBlocks;
    const float* input;
    float* output;
    const float* spectra;
    const float* bias;             // null: no bias
    const float* addend;           // null: no addend
    int64_t addBatch, addChannel;  // 0 where broadcast
    const ActivationNormal* normal;
    FftTables tables;
};

// Floats of a job's work area for a core of `lanes` lanes: a transform row (N x L),
// the input spectra of a channel block (N x channelBlock x L) and the output spectra
// of an output-channel block (N x oBlock x L).
inline uint64_t fftConvWorkFloats(int32_t n, int32_t channelBlock, int32_t oBlock, int32_t lanes) {
    return static_cast<uint64_t>(n) * lanes * (1 + static_cast<uint64_t>(channelBlock) + oBlock);
}

// Per core: its lanes, the forward (sign >= 0) or inverse (sign < 0) transform of
// kLanes lane-interleaved signals in place, and the job body over units
// [begin, end).
#define NODRA_FFTCONV_CORE_FUNCTIONS                                  \
    void realFft(const FftTables& tables, int32_t sign, float* data); \
    void runJob(const FftConvJob& job, int32_t begin, int32_t end, void* work);

namespace fftconv_nosimd {
constexpr int32_t kLanes = 1;
NODRA_FFTCONV_CORE_FUNCTIONS
}  // namespace fftconv_nosimd
namespace fftconv_sse2 {
constexpr int32_t kLanes = 4;
NODRA_FFTCONV_CORE_FUNCTIONS
}  // namespace fftconv_sse2
namespace fftconv_avx2 {
constexpr int32_t kLanes = 8;
NODRA_FFTCONV_CORE_FUNCTIONS
}  // namespace fftconv_avx2
namespace fftconv_avx512 {
constexpr int32_t kLanes = 16;
NODRA_FFTCONV_CORE_FUNCTIONS
}  // namespace fftconv_avx512

#undef NODRA_FFTCONV_CORE_FUNCTIONS

}  // namespace nodra::core::simd
