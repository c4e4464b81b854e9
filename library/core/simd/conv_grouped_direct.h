// The grouped direct convolution (GroupedDirect): two-dimensional convolutions of
// several narrow groups (RegNet's 3x3 layers of 8 channels a group) and the
// one-group stems from 3 input channels (3x3 stride 2 from an image), computed
// straight from the zero-padded input rows of each group without an im2col
// buffer: a register tile holds a block of the group's output channels by up to
// three vectors of output positions, and every tap adds one broadcast weight times
// a vector of input values (row_tiles); or, for a group of one vector of output
// channels, the channels in the lanes by positions in the registers, every tap one
// vector of weights times a broadcast input value (channel_lanes). Bias, then the
// fused addend, then the fused activation (a positional one, PRelu, is refused).
// The schedule is a row of the family's forms table (conv_grouped_direct_forms.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/simd/conv.h"

namespace nodra::core::simd {

class GroupedDirect : public Convolution2D {
public:
    // Stores the parameters (kernel kh x kw, strides, pads above and left, group
    // count, output channels M, input channels per group Cg; unit dilations) and
    // drops packed weights and bias. The pads below and right follow from the
    // output shape. Degenerate geometry raises NodraInvalidLayer (see
    // checkConvolutionGeometry).
    virtual void init(KernelContext context, int32_t kh, int32_t kw, int32_t sh, int32_t sw,
                      int32_t pt, int32_t pl, int32_t group, int32_t M, int32_t Cg) = 0;

    // The name of the form planned last (empty before the first plan).
    virtual const char* formName() const = 0;

    // True for float32 with unit dilations and at most kGroupedDirectMaxTaps taps.
    static bool isSupported(KernelContext context, int32_t datatype, int32_t kh, int32_t kw,
                            int32_t dh, int32_t dw);
    static std::shared_ptr<Convolution> create(KernelContext context, int32_t datatype, int32_t kh,
                                               int32_t kw, int32_t sh, int32_t sw, int32_t pt,
                                               int32_t pl, int32_t group, int32_t M, int32_t Cg);
    static std::shared_ptr<GroupedDirect> createBestCore(KernelContext context, int32_t datatype);
    // The family's levels, best first: AVX512, AVX2, SSE2, NOSIMD. Each factory
    // builds an uninitialised core of its level for float32, nothing otherwise.
    using Factory = std::shared_ptr<GroupedDirect> (*)(int32_t datatype);
    static const KernelTable<Factory>& kernelTable();
};

}  // namespace nodra::core::simd
