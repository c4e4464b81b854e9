// Depthwise convolution in two dimensions: every output channel is computed from
// the input channel of the same index with its own kh x kw kernel (group = M, one
// input channel per group), whatever the kernel size, strides, pads and dilations.
//
// The output is produced plane by plane ((image, channel) pairs split over the
// engine's thread pool), each compute in one form of the family's forms table
// (conv_depthwise_forms.h): the first row that applies to the shapes at the
// core's level. The tile walk serves every kernel, stride, pad and dilation, two
// output rows by eight columns at a time where the columns' receptive field lies
// inside the input row, four elsewhere; the vector cores compute 3x3 kernels
// with dilation 1 (the depthwise layers of mobile networks) in forms of their
// own: flat (AVX-512, stride 1, rows as wide as the input's), register rows,
// narrow rows at stride 1 and 2, stride-2 rows (AVX2, AVX-512), channel lanes
// (one plane per vector lane) and bands of whole output rows (every vector
// core). Bias, the fused activation and the fused addend are applied before the
// outputs are stored.
//
// A fused addend accepted by prepare serves the next compute only and is
// detached when that compute ends (also when it fails): a run that follows
// without a new prepare adds nothing, so a layer that stops offering the addend
// cannot leave a borrowed tensor behind.
//
// Four cores (portable, SSE2, AVX2 with FMA, AVX-512 F/VL/DQ/BW), chosen when the
// object is created; they agree up to the rounding of fused multiply-adds.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/conv.h"

namespace nodra::core::simd {

class Depthwise : public Convolution2D {
public:
    // Stores the parameters (kernel kh x kw, strides, pads above and left,
    // dilations, group count, output channels M, input channels per group Cg) and
    // drops the weights, the bias and any addend. The pads below and right follow
    // from the output shape. Raises NodraInvalidLayer for degenerate geometry (see
    // checkConvolutionGeometry) and for a group count other than M or Cg other
    // than 1 ("Invalid group size.").
    virtual void init(KernelContext context, int32_t kh, int32_t kw, int32_t sh, int32_t sw,
                      int32_t pt, int32_t pl, int32_t dh, int32_t dw, int32_t group, int32_t M,
                      int32_t Cg) = 0;

    // The selection test: one input channel per group, group = M, and float32.
    static bool isSupported(KernelContext context, int32_t datatype, int32_t group, int32_t M,
                            int32_t Cg);
    // The best core for the processor, initialised; empty for any type but float32.
    static std::shared_ptr<Convolution> create(KernelContext context, int32_t datatype,
                                               int32_t kh, int32_t kw, int32_t sh, int32_t sw,
                                               int32_t pt, int32_t pl, int32_t dh, int32_t dw,
                                               int32_t group, int32_t M, int32_t Cg);
    // The first admitted row of kernelTable() that builds a core: uninitialised,
    // for float32 only.
    static std::shared_ptr<Depthwise> createBestCore(KernelContext context, int32_t datatype);
    // The family's levels, best first: AVX512, AVX2, SSE2, NOSIMD. Each factory
    // builds an uninitialised core of its level for float32, nothing otherwise.
    using Factory = std::shared_ptr<Depthwise> (*)(int32_t datatype);
    static const KernelTable<Factory>& kernelTable();
};

}  // namespace nodra::core::simd
