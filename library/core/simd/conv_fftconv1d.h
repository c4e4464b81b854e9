// The one-dimensional FFT convolution: ungrouped, unstrided, undilated float32
// convolutions of one spatial axis with long kernels, computed segment by segment
// through packed real FFTs of a length N that depends on the kernel alone.
//
// Overlap-save: the kernel taps of every (output, input channel) pair are reversed,
// zero-padded to N and transformed once per plan; at every compute each segment of
// N input samples (the begin pad and the end zero-filled) is transformed, multiplied
// bin by bin with the kernel spectra and summed over the input channels, transformed
// back, and its N - K + 1 samples past the first K - 1 are outputs. Segments go
// lane by lane through the core's vectors, so a core of L lanes transforms L
// segments at once and multiplies them by one broadcast kernel bin. The bias and a
// fused addend start every output, the fused activation runs last; a positional
// activation (PRelu) is refused at compute.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/conv.h"

namespace nodra::core::simd {

// What a compute's plan came to: the effective kernel, the FFT length, the segments
// of one batch item and their step, the channel blocks of the input spectra and the
// output-channel block of a unit; how often the kernel spectra were made.
struct FftConvPlanInfo {
    int32_t kEff = 0, n = 0, step = 0, segments = 0, channelBlock = 0, oBlock = 0;
    uint64_t spectraBuilt = 0;
};

class FftConv1D : public ConvolutionND {
public:
    // Stores the kernel length K, the begin pad, the output and input channel counts
    // and drops weights, bias and plan. A count below 1 or a negative pad raises
    // NodraInvalidLayer.
    virtual void init(KernelContext context, int32_t kernel, int32_t padBegin, int32_t cout,
                      int32_t cin) = 0;
    // The plan of the last compute (zeros before the first).
    virtual FftConvPlanInfo planInfo() const = 0;

    // True for float32 kernels of 8 taps or more on one spatial axis with stride 1,
    // dilation 1 and one group. The pads, channel counts and input are not examined.
    static bool isSupported(KernelContext context, int32_t datatype, int32_t rank,
                            const int32_t* kernel, const int32_t* strides, const int32_t* dilations,
                            int32_t group);
    // What the selection adds for a supported geometry: pads of at most K - 1, a begin
    // pad below the input length (lIn < 0: not known), kernel spectra within
    // kMaxSpectraBytes and a kernel long enough to beat the im2col product.
    static bool suits(int32_t kernel, int32_t padBegin, int32_t padEnd, int64_t lIn, int32_t cin,
                      int32_t cout);
    // The FFT length of long inputs: the power of two of at least max(64, 4 K).
    static int32_t fftLength(int32_t kernel);
    static constexpr uint64_t kMaxSpectraBytes = uint64_t{256} << 20;

    static std::shared_ptr<Convolution> create(KernelContext context, int32_t datatype,
                                               int32_t kernel, int32_t padBegin, int32_t cout,
                                               int32_t cin);
    static std::shared_ptr<FftConv1D> createBestCore(KernelContext context, int32_t datatype);
    // The family's levels, best first: AVX512, AVX2, SSE2, NOSIMD. Each factory
    // builds an uninitialised core of its level for float32, nothing otherwise.
    using Factory = std::shared_ptr<FftConv1D> (*)(int32_t datatype);
    static const KernelTable<Factory>& kernelTable();
};

}  // namespace nodra::core::simd
