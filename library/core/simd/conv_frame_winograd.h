// The frame Winograd convolution: 3-D convolutions of one group with kd x 3 x 3
// kernels, strides 1 over the two inner axes (any over the frames) and no dilation.
// The input is copied frame after frame, [frames][C][H][W], with zero frames for
// the depth padding; the kd frames one output frame reads are then kd x C
// consecutive planes of that copy, one image of a two-dimensional Winograd
// convolution of kd x C input channels (weights [M][kd x C][3][3], channel
// j x C + c holding tap j of channel c). Every output frame is such an image: the
// images overlap in the copy, and their output planes are written in place, at the
// frame's offset in the [M][D][H][W] output. The Winograd object of the same level
// does the products, with its own split over the frames and tiles.
// A fused activation runs in the Winograd object; an addend is left to the layer
// (prepare returns false) and a positional activation (PRelu) is refused.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/conv.h"

namespace nodra::core::simd {

class FrameWinograd : public ConvolutionND {
public:
    // Kernel, strides and begin pads hold the three axes' values, frames first.
    // Raises NodraInvalidLayer for another geometry.
    virtual void init(KernelContext context, const int32_t* kernel, const int32_t* strides,
                      const int32_t* pads, int32_t M, int32_t Cg) = 0;

    // True for float32 convolutions of one group over three axes with kd x 3 x 3
    // kernels, strides 1 on the inner two axes, dilations 1, and kd x Cg in int32.
    static bool isSupported(KernelContext context, int32_t datatype, int32_t r,
                            const int32_t* kernel, const int32_t* strides, const int32_t* dilations,
                            int32_t group, int32_t Cg);
    static std::shared_ptr<Convolution> create(KernelContext context, int32_t datatype,
                                               const int32_t* kernel, const int32_t* strides,
                                               const int32_t* pads, int32_t M, int32_t Cg);
    // The family's levels, those of the Winograd table: AVX512, AVX2, SSE2, NOSIMD.
    // Each factory builds an uninitialised object over that level's Winograd core
    // for float32, nothing otherwise.
    using Factory = std::shared_ptr<FrameWinograd> (*)(int32_t datatype);
    static const KernelTable<Factory>& kernelTable();
};

}  // namespace nodra::core::simd
