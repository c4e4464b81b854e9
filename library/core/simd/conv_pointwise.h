// The pointwise convolution: kernels of size 1 on every spatial axis, unit strides,
// no padding, unit dilations, one group, any number of spatial axes. Per batch item
// it is the matrix product output[c][p] = bias[c] + sum_k weight[c][k] x input[k][p]
// over the P pixels of the image.
//
// Input channels are taken in blocks of at most 256; the partial sums of one block
// are kept in the output tensor and reloaded by the next. Pixels go in steps of
// 64, 16, 8 and 4 (the last step covering 1 to 3 pixels), output channels in
// groups of 4. The bias and a fused addend start every sum, before the products;
// the fused activation runs after the last block. A positional activation (PRelu)
// is applied up to two spatial axes and refused above. The AVX2 core hands the
// products to the AVX2 sgemm instead (all input channels, chunks of 256 pixels)
// and adds the bias and the addend after them, then the activation.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/conv.h"
#include "core/simd/conv_pointwise_kernels.h"
#include "core/simd/kernel_forms.h"

namespace nodra::core::simd {

// What the forms of the family are chosen on: the channel counts, the images, and
// whether a depthwise convolution layer wrote the input (Convolution::setInputFromDepthwise).
struct PointwiseProblem {
    int32_t cin, cout;
    int32_t batch;
    int64_t pixels;  // per image
    bool inputFromDepthwise = false;
};

// The schedules the planner arranges, one per row of PointwiseND::formTable().
enum class PointwiseForm : int32_t {
    OwnTiles,            // the cores' own register tiles (no sgemm)
    Transposed,          // pixels as sgemm rows against the pre-packed weights
    ChannelSliceRounds,  // output-channel tiles, each slice's products as jobs, then a sum
    ChannelSlices,       // output-channel tiles, the input channels in slices
    ChannelTiles,        // output-channel tiles, one chain of the input channels
    SmallK,              // the sgemm's small-K tiles
    TailDotsShared,      // TailDots on a pool, the input packed once for all the jobs
    TailDots,            // the sgemm, the image's last few pixels as dot products
    Sgemm,               // the sgemm's tiled path
};

using PointwiseFormTable = KernelFormTable<PointwiseProblem, PointwiseForm, PointwiseBody>;

// The family's name for forcing a form (ScopedKernelForm).
constexpr const char* kPointwiseFamily = "pointwise";

class PointwiseND : public ConvolutionND {
public:
    // Stores the rank (spatial axes), the output and the input channel counts and
    // drops packed weights and bias. A count below 1 or a negative rank raises
    // NodraInvalidLayer.
    virtual void init(KernelContext context, int32_t rank, int32_t cout, int32_t cin) = 0;

    // True for float32 1x1 kernels with unit strides, no pads, unit dilations and one
    // group; each array holds rank values. The channel counts are not examined.
    static bool isSupported(KernelContext context, int32_t datatype, int32_t rank,
                            const int32_t* kernel, const int32_t* strides,
                            const int32_t* padsBegin, const int32_t* padsEnd,
                            const int32_t* dilations, int32_t group, int32_t cout, int32_t cin);
    // The best core for the processor, initialised; empty for any type but float32.
    static std::shared_ptr<Convolution> create(KernelContext context, int32_t datatype,
                                               int32_t rank, int32_t cout, int32_t cin);
    static std::shared_ptr<PointwiseND> createBestCore(KernelContext context, int32_t datatype);
    // The family's levels, best first: AVX512, AVX2, SSE2, NOSIMD. Each factory
    // builds an uninitialised core of its level for float32, nothing otherwise.
    using Factory = std::shared_ptr<PointwiseND> (*)(int32_t datatype);
    static const KernelTable<Factory>& kernelTable();
    // The family's forms, in the order selection walks them (see the rows' rules in
    // conv_pointwise.cpp); each applies to a problem at a level on a thread count.
    static const PointwiseFormTable& formTable();
};

}  // namespace nodra::core::simd
