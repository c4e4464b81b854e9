// The general convolutions: im2col in two dimensions (Im2Col2D) and in any number
// of spatial dimensions (Im2ColND). They take every float32 convolution, whatever
// its kernel, strides, pads, dilations and groups, and close the selection lists.
//
// Each has four cores (portable, SSE2, AVX2 with FMA, AVX-512), chosen when the
// object is created; they agree up to the rounding of fused multiply-adds and of
// their accumulation orders. Within a core the schedule is a form of the family's
// forms table (conv_im2col_plan.h), chosen per shape when the object plans: the
// first row that applies, or the one forced by name (ScopedKernelForm with
// kIm2Col2DFamily / kIm2ColNDFamily). The blocks forms gather the receptive fields
// of 8 consecutive output positions into a column block, multiply it with the
// packed weights 4 output channels at a time, add the bias, then the fused addend,
// then apply the fused activation; the AVX2 and AVX-512 cores' forms hand runs of
// positions to the level's sgemm instead, the epilogue in the same order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/simd/conv.h"

namespace nodra::core::simd {

// The selection test of both forms: isConvolutionTypeSupported alone (true
// exactly for float32); the group is not examined.
bool isIm2ColSupported(KernelContext context, int32_t datatype, int32_t group);

class Im2Col2D : public Convolution2D {
public:
    // Stores the parameters (kernel kh x kw, strides, pads above and left,
    // dilations, group count, output channels M, input channels per group Cg) and
    // drops packed weights and bias. The pads below and right follow from the
    // output shape. Degenerate geometry raises NodraInvalidLayer (see
    // checkConvolutionGeometry), as does a kernel whose column block would pass
    // 2^31 floats ("Convolution kernel is too large.").
    virtual void init(KernelContext context, int32_t kh, int32_t kw, int32_t sh, int32_t sw,
                      int32_t pt, int32_t pl, int32_t dh, int32_t dw, int32_t group, int32_t M,
                      int32_t Cg) = 0;

    // The name of the form planned last (empty before the first plan).
    virtual const char* formName() const = 0;
    // Whether the form named applies to these shapes on this core and its threads.
    virtual bool formApplies(const std::string& form, const Shape& outputShape,
                             const Shape& inputShape) const = 0;

    // The best core for the processor, initialised; empty for any type but float32.
    static std::shared_ptr<Convolution> create(KernelContext context, int32_t datatype,
                                               int32_t kh, int32_t kw, int32_t sh, int32_t sw,
                                               int32_t pt, int32_t pl, int32_t dh, int32_t dw,
                                               int32_t group, int32_t M, int32_t Cg);
    // The first admitted row of kernelTable() that builds a core: uninitialised,
    // for float32 only.
    static std::shared_ptr<Im2Col2D> createBestCore(KernelContext context, int32_t datatype);
    // The family's levels, best first: AVX512, AVX2, SSE2, NOSIMD. Each factory
    // builds an uninitialised core of its level for float32, nothing otherwise.
    using Factory = std::shared_ptr<Im2Col2D> (*)(int32_t datatype);
    static const KernelTable<Factory>& kernelTable();
};

// A positional activation (PRelu) is applied to each staged block through
// ActivationWithPos::applyRow8, which addresses the last four axes of the output:
// with four axes the block's channels go in one call; with three the (batch,
// channel, position) become (c, y, x) of a single channel; with five or more each
// channel goes alone with the indexes of the last four axes, so a slope that varies
// along an earlier axis cannot be expressed (the activation layer must not fuse it).
class Im2ColND : public ConvolutionND {
public:
    // r spatial axes (r >= 1); kernel sizes, strides, begin pads and dilations hold
    // r values each, the last axis last. Checks as Im2Col2D::init.
    virtual void init(KernelContext context, int32_t r, const int32_t* kernel,
                      const int32_t* strides, const int32_t* pads, const int32_t* dilations,
                      int32_t group, int32_t M, int32_t Cg) = 0;

    // The name of the form of the last compute (empty before the first).
    virtual const char* formName() const = 0;

    static std::shared_ptr<Convolution> create(KernelContext context, int32_t datatype,
                                               int32_t r, const int32_t* kernel,
                                               const int32_t* strides, const int32_t* pads,
                                               const int32_t* dilations, int32_t group,
                                               int32_t M, int32_t Cg);
    static std::shared_ptr<Im2ColND> createBestCore(KernelContext context, int32_t datatype);
    // The family's levels, best first: AVX512, AVX2, SSE2, NOSIMD. Each factory
    // builds an uninitialised core of its level for float32, nothing otherwise.
    using Factory = std::shared_ptr<Im2ColND> (*)(int32_t datatype);
    static const KernelTable<Factory>& kernelTable();
};

}  // namespace nodra::core::simd
