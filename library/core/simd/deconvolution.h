// The transposed-convolution kernel family (float32, any spatial rank d >= 1):
// input [N, C_in, in_0 .. in_{d-1}], weights [C_in, M, k_0 .. k_{d-1}] in G
// groups (input channel g * Cg + n belongs to group g), output [N, G * M, out...].
//
// Method: along a dimension with kernel k and stride s every output position
// belongs to one of s phases, and all outputs of one phase are a stride-1
// correlation of the input with a sub-kernel of q = ceil(k / s) taps. The kernel
// walks a grid of positions in blocks of 8 along the innermost dimension; per
// block it gathers the input windows into a column block, multiplies the weights
// (packed once by setup: rows output channel x phase, columns input channel x
// sub-kernel tap, zero taps inserted) by it and stores every product row to the
// outputs of its phase, adding the bias. Every output element is written exactly
// once by one job; outputs no grid position reaches hold the bias (or 0).
//
// Dilation is always 1. Padding enters through the pads at the beginning; pads
// at the end and output padding act only through the output extents, which the
// caller chooses (any extents are safe: targets outside the output are dropped).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/simd/kernel_family.h"

namespace nodra::core {
class ConstTensor;
class Tensor;
}  // namespace nodra::core

namespace nodra::core::simd {

// One spatial dimension of the plan, outermost first.
struct DeconvDim {
    int32_t kernel = 0;       // k
    int32_t stride = 0;       // s
    int32_t padBegin = 0;     // p
    int32_t subKernel = 0;    // q = ceil(k / s)
    int32_t phaseOffset = 0;  // q * s - k, in [0, s)
    int32_t gridExtent = 0;   // grid positions along the dimension; set by planning
};

class DeconvolutionND {
public:
    DeconvolutionND() = default;
    DeconvolutionND(const DeconvolutionND&) = delete;
    DeconvolutionND& operator=(const DeconvolutionND&) = delete;
    virtual ~DeconvolutionND();

    // Packs the weights (float32, [C_in, M, k...], as many elements as that shape
    // holds); a second call replaces them. Raises NodraInternalLogicError for
    // another element type or count.
    virtual void setup(const core::ConstTensor& weights) = 0;
    // Copies the bias (float32, at least C_out = G * M values by compute time).
    virtual void setBias(const core::ConstTensor& bias) = 0;
    // Computes the output (rank d + 2, float32) from the input (rank d + 2,
    // float32). Raises NodraInternalLogicError, before anything is written, when
    // setup has not run, a rank, batch or channel count does not match the
    // configuration, the bias is too short, or the plan's sizes pass 2^31-1; the
    // error of Shape::dim for a missing axis; std::bad_alloc from the buffers (a
    // later call plans again). The plan is kept for calls with the same shapes.
    virtual void compute(core::Tensor& output, const core::ConstTensor& input) = 0;

    // The core's name: "TdcIm2ColAVX2", "TdcIm2ColSSE2" or "TdcIm2ColNOSIMD".
    virtual const char* getCoreName() const = 0;

    // The best core for the processor: FMA (AVX2 with fused multiply-add), SSE2,
    // then the portable one, which always exists. rank >= 1; the three arrays
    // hold rank values (kernel >= 1, stride >= 1); group >= 1 divides weightDim0
    // (C_in); weightDim1 = M >= 1. Raises NodraInternalLogicError otherwise.
    static std::shared_ptr<DeconvolutionND> create(KernelContext context, int32_t rank,
                                                   const int32_t* kernelShape,
                                                   const int32_t* strides, const int32_t* padsBegin,
                                                   int32_t group, int32_t weightDim1,
                                                   int32_t weightDim0);

    // The family's levels, best first: FMA, SSE2, NOSIMD. Each factory builds its
    // level's core whether or not the processor admits the level, with the checks
    // of create.
    using Factory = std::shared_ptr<DeconvolutionND> (*)(KernelContext context, int32_t rank,
                                                         const int32_t* kernelShape,
                                                         const int32_t* strides,
                                                         const int32_t* padsBegin, int32_t group,
                                                         int32_t weightDim1, int32_t weightDim0);
    static const KernelTable<Factory>& kernelTable();
};

}  // namespace nodra::core::simd
