// The vector steps of the FFT, one set per instruction-set level: radix-2
// butterflies, the first two radix-2 stages across blocks, and pointwise complex
// products. Each level spreads independent butterflies or products over its lanes
// and keeps every output's multiplies and adds apart and in the portable order, so
// every level gives the portable level's results bit for bit.
#pragma once

#include <cstdint>

#include "audio/fft_impl.h"
#include "core/simd/kernel_family.h"

namespace nodra::audio::tovani::fft {

struct FftKernels {
    // For j < count: u = lo[j], v = t[j] x hi[j]; lo[j] = u + v, hi[j] = u - v.
    void (*butterflies)(Complex* lo, Complex* hi, const Complex* t, uint64_t count);
    // The same with u = lo[j] x (s, 0), the complex product with zero imaginary part.
    void (*scaledButterflies)(Complex* lo, Complex* hi, const Complex* t, uint64_t count, float s);
    // The radix-2 stages of block size 2 (table t2, one entry) and 4 (t4, two
    // entries) over all n / 2 and n / 4 blocks of data.
    void (*stage2)(Complex* data, uint64_t n, const Complex* t2);
    void (*stage4)(Complex* data, uint64_t n, const Complex* t4);
    // Two radix-2 stages over `blocks` consecutive blocks of 4h values, as they would
    // run one after the other: the stage of half h (table tb, h entries) on both
    // halves of each, then the stage of half 2h (table t2b, 2h entries), whose u is
    // first times (s, 0) when `scaled`. Each value stays in registers between the two.
    void (*butterflyPairs)(Complex* data, uint64_t blocks, uint64_t h, const Complex* tb,
                           const Complex* t2b, bool scaled, float s);
    // The direct sums of the count / L consecutive blocks of L values (2 to 32):
    // out[k] = sum over n of x[n] x W[kn mod L], in increasing n from the term of
    // n = 0, or from (0, 0) when `fromZero`.
    void (*directBlocks)(const Complex* in, Complex* out, uint64_t count, uint64_t L,
                         const Complex* W, bool fromZero);
    // One f-point stage over `blocks` consecutive blocks of M = m f values: in each,
    // for j < m and k < f, R[k] = (0, 0) + sum over l of x[l m + j] x
    // E[(k f + l) m + j], in increasing l, then x[k m + j] = R[k]. E is the stage's
    // table expanded to f M entries; scratch holds 16 f values.
    void (*radixStage)(Complex* data, uint64_t blocks, uint64_t m, uint64_t f, const Complex* E,
                       Complex* scratch);
    // out[k] = a[k] x b[k] for k < count (out may be a or b).
    void (*multiply)(Complex* out, const Complex* a, const Complex* b, uint64_t count);
};

using FftKernelFactory = const FftKernels* (*)();

// The levels, best first and the portable level last.
const core::simd::KernelTable<FftKernelFactory>& fftKernelTable();

// The kernels of the best admitted level, chosen once per process.
const FftKernels& selectedFftKernels();

#define NODRA_FFT_LEVEL_FUNCTIONS const FftKernels* kernels();
namespace fft_nosimd {
NODRA_FFT_LEVEL_FUNCTIONS
}
namespace fft_sse2 {
NODRA_FFT_LEVEL_FUNCTIONS
}
namespace fft_avx2 {
NODRA_FFT_LEVEL_FUNCTIONS
}
namespace fft_avx512 {
NODRA_FFT_LEVEL_FUNCTIONS
}
#undef NODRA_FFT_LEVEL_FUNCTIONS

}  // namespace nodra::audio::tovani::fft
