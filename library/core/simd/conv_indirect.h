// The indirect N-D convolution: convolutions over three or more spatial axes with
// 27 taps or more, without an im2col matrix. A work item is one output tile of up
// to 4 x 4 x 4 points (the three innermost axes) of one image and one group: its
// input region is copied channels last into a small patch (padding as zeros), and
// two offset tables made once per object find the input value of every output
// point and tap in it. Output channels go in blocks of 16 held in registers across
// all taps and input channels of a tile row of 4 points. Bias and a fused addend
// come first, then the fused activation; a positional one (PRelu) is refused.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/conv.h"
#include "util/shape.h"

namespace nodra::core::simd {

class IndirectConvolutionND : public ConvolutionND {
public:
    // r spatial axes (3 or more); kernel sizes, strides, begin pads and dilations
    // hold r values each, the last axis last. Raises NodraInvalidLayer for a
    // geometry checkConvolutionGeometry refuses, fewer than 3 axes, or a patch or
    // weight block past int32 float counts.
    virtual void init(KernelContext context, int32_t r, const int32_t* kernel,
                      const int32_t* strides, const int32_t* pads, const int32_t* dilations,
                      int32_t group, int32_t M, int32_t Cg) = 0;

    // The jobs of the current plan (0 before the first compute).
    virtual int32_t jobCount() const = 0;
    // The packed weights (per group and block of 16 output channels, taps x Cg rows
    // of 16 lanes, lanes past the group's channels 0) and bias (per group blocks x
    // 16 floats); null before setWeights and setBias.
    virtual const float* packedWeights() const = 0;
    virtual const float* packedBias() const = 0;

    // True for float32 convolutions over r >= 3 spatial axes whose kernel has 27
    // taps or more, and whose counts (patch and weight-block floats, tap offsets,
    // work items of the input given, when its shape is settled) fit int32.
    static bool isSupported(KernelContext context, int32_t datatype, int32_t r,
                            const int32_t* kernel, const int32_t* strides, const int32_t* padsBegin,
                            const int32_t* padsEnd, const int32_t* dilations, int32_t group,
                            int32_t M, int32_t Cg, const Shape& input);
    static std::shared_ptr<Convolution> create(KernelContext context, int32_t datatype, int32_t r,
                                               const int32_t* kernel, const int32_t* strides,
                                               const int32_t* pads, const int32_t* dilations,
                                               int32_t group, int32_t M, int32_t Cg);
    static std::shared_ptr<IndirectConvolutionND> createBestCore(KernelContext context,
                                                                 int32_t datatype);
    // The family's levels, best first: AVX512, AVX2, SSE2, NOSIMD. Each factory
    // builds an uninitialised core of its level for float32, nothing otherwise.
    using Factory = std::shared_ptr<IndirectConvolutionND> (*)(int32_t datatype);
    static const KernelTable<Factory>& kernelTable();
};

}  // namespace nodra::core::simd
