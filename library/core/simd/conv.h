// The CPU convolution algorithms: the interface every algorithm object implements,
// the part all of them share (the fused activation), the element-type tests and
// the geometry checks.
//
// The convolution layer gets one object from the selection functions
// (conv_select.h), then calls setWeights, setBias (when it has a bias),
// setActivation (when an activation is fused), setInputFromDepthwise and
// setOutputToGroups once each, and for every run prepare (only with a fused residual addition)
// followed by compute. When prepare returns false the layer adds the addend to the output itself
// afterwards.
//
// Each algorithm family (Im2Col2D, Im2ColND, ...) derives from Convolution2D or
// ConvolutionND and adds its own init; ConvolutionImpl<Family, 1> derives from
// the family and holds the activation; a logic template over one instruction-set
// core derives from that and does the work.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/activation.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/kernel_family.h"
#include "util/cache_warm.h"
#include "util/shape.h"

namespace nodra::core {
class ConstTensor;
class Tensor;
}  // namespace nodra::core::tensor_op

namespace nodra::core::simd {

class Convolution {
public:
    Convolution() = default;
    Convolution(const Convolution&) = delete;
    Convolution& operator=(const Convolution&) = delete;
    virtual ~Convolution();

    // Weights [M, C/group, kernel sizes...] in float32; packed into the object's own
    // buffer (a new call replaces them). A tensor of another shape raises
    // NodraInvalidLayer "Invalid weight shape.".
    virtual void setWeights(const core::ConstTensor& weights) = 0;
    // Bias of M float32 values (any shape with M elements, the layer passes
    // [1, M, 1, ...]); another count raises NodraInvalidLayer "Invalid bias shape.".
    virtual void setBias(const core::ConstTensor& bias) = 0;
    // The fused activation (may be empty); replaces the previous one.
    virtual void setActivation(std::shared_ptr<Activation> activation) = 0;
    // Offers the addend of a fused residual addition, shaped to the output's rank.
    // True when the object will add it during compute; false (detaching any addend
    // accepted before) when the layer must add it itself. The tensor's data is
    // borrowed until the next prepare: it must stay valid through the computes.
    virtual bool prepare(const core::ConstTensor& addend, const Shape& outputShape) = 0;
    virtual void clearActivation() = 0;
    // True when the object adds an accepted addend before the fused activation,
    // output = activation(convolution(input) + bias + addend), the order of
    // Conv -> Add -> activation; false when the activation comes first,
    // activation(convolution(input) + bias) + addend.
    virtual bool addsAddendBeforeActivation() const { return false; }
    // True when compute, given an addend of the output's own shape that prepare
    // accepts, may write the output over the addend's buffer and give the bits it
    // gives into a buffer of its own: every job reads each addend element before it
    // writes the output element at the same place, and writes no element that
    // another job still reads as addend. Asked before the compute of these shapes
    // (the family may make its plan for them here); false where a family does not
    // know it of its plan.
    virtual bool mayWriteOverAddend(const Shape& outputShape, const Shape& inputShape) {
        (void)outputShape;
        (void)inputShape;
        return false;
    }
    // Told by the layer whether its data input is the output of a depthwise
    // convolution layer, whose planes go to the threads by channel: a family may then
    // plan each thread's work on the channels that thread wrote. It changes the plan
    // (and with it the order of a sum) only where a family's rules read it; the
    // default ignores it.
    virtual void setInputFromDepthwise(bool fromDepthwise) { (void)fromDepthwise; }
    // Told by the layer whether a convolution layer of several groups (depthwise or
    // grouped, whose work goes to the threads by channel groups) reads its output: a
    // family may then give each thread whole channels of the output, which that layer
    // reads by channel, and otherwise pieces of pixels, which the layers split by
    // pixels read on the same thread. As setInputFromDepthwise, it changes a plan only
    // where a family's rules read it; the default ignores it.
    virtual void setOutputToGroups(bool toGroups) { (void)toGroups; }
    // Offers a normalization of the input's channels that the object would apply as
    // it reads the input: channel c taken as min(max(scale[c] x x + shift[c], lo), hi)
    // (a batch normalization with its clamp), rounded as those operations in that
    // order. True when the next computes of these shapes apply it (the family makes
    // its plan for them here); false (detaching any accepted before) when the layer
    // must normalize the input itself. Null detaches. The arrays are borrowed until
    // the next call: they must stay valid through the computes.
    struct InputNormalization {
        const float* scale;
        const float* shift;
        float lo, hi;
    };
    virtual bool normalizesInput(const InputNormalization* normalization, const Shape& outputShape,
                                 const Shape& inputShape) {
        (void)normalization;
        (void)outputShape;
        (void)inputShape;
        return false;
    }
    // output = activation(convolution(input) + bias) with the accepted addend on the
    // side addsAddendBeforeActivation tells.
    // Output and input are dense float32 tensors whose batch and channel extents
    // agree with the parameters (NodraInvalidLayer otherwise).
    virtual void compute(const core::Tensor& output, const core::ConstTensor& input) = 0;
    // The element type the object wants its weights, bias and tensors in: 1.
    virtual int32_t getWeightDatatype() const = 0;
    // The packed weights the next compute reads first (core::LayerBase::nextRunReads);
    // empty where the object has no plan yet.
    virtual util::ByteRange nextRunReads() const noexcept { return {}; }

    // The family's name ("Im2Col2D", "Im2ColND", ...) and the instruction-set level
    // of its core: for logs, profiles and tests.
    virtual const char* getAlgorithmName() const = 0;
    virtual IsaLevel getIsaLevel() const = 0;
    // How many job plans the object has made so far: a plan is made by the first
    // compute and again whenever the shapes it depends on change.
    virtual uint64_t getPlanCount() const = 0;
};

// The two-dimensional families (BlockWinograd, Depthwise, GroupedDirect, Im2Col2D,
// LargeKernel, Winograd).
class Convolution2D : public Convolution {
public:
    ~Convolution2D() override;
};

// The N-dimensional families (FftConv1D, FrameWinograd, Im2ColND, IndirectConvolutionND,
// PointwiseND, SingleND).
class ConvolutionND : public Convolution {
public:
    ~ConvolutionND() override;
};

// What every family shares: the fused activation, held as one of two views.
template <typename Family, int kVersion>
class ConvolutionImpl : public Family {
    static_assert(kVersion == 1, "one version of the shared part exists");

public:
    // The element-wise view gets the activation when it is an ActivationNormal, the
    // positional view when it is an ActivationWithPos (PRelu); the other is emptied.
    void setActivation(std::shared_ptr<Activation> activation) override {
        normalActivation = std::dynamic_pointer_cast<ActivationNormal>(activation);
        posActivation = std::dynamic_pointer_cast<ActivationWithPos>(activation);
    }
    void clearActivation() override {
        normalActivation.reset();
        posActivation.reset();
    }
    int32_t getWeightDatatype() const override { return 1; }

protected:
    std::shared_ptr<ActivationNormal> normalActivation;
    std::shared_ptr<ActivationWithPos> posActivation;
};

// The element-type test: true exactly for float32, the type every row of the
// families' tables builds a core for. The context is only released.
bool isConvolutionTypeSupported(KernelContext context, int32_t datatype);

// Geometry checks. Each raises NodraInvalidLayer (status -10) for a kernel size,
// stride or dilation below 1, a negative pad, a group, output-channel or
// channels-per-group count below 1, output channels that the group count does not
// divide, or an output extent below 1; the first failing check names itself:
//   "Invalid convolution kernel size.", "Invalid convolution stride.",
//   "Invalid convolution dilation.", "Invalid convolution padding.",
//   "Invalid group size.", "Invalid convolution output size.".
// Pad pointers may be null where a family takes no end pads.
void checkConvolutionGeometry(int32_t nSpatial, const int32_t* kernel, const int32_t* strides,
                              const int32_t* padsBegin, const int32_t* padsEnd,
                              const int32_t* dilations, int32_t group, int32_t M, int32_t Cg);

// The output extent of one spatial axis, (input + padBegin + padEnd - ((kernel - 1)
// x dilation + 1)) / stride + 1, in signed 64-bit. Raises NodraInvalidLayer as
// above for a degenerate parameter or a result below 1.
int64_t convolutionOutputExtent(int64_t input, int32_t kernel, int32_t stride, int32_t padBegin,
                                int32_t padEnd, int32_t dilation);

// checkConvolutionGeometry, then, when the input shape has rank nSpatial + 2 and
// no extent 0, convolutionOutputExtent on every spatial axis.
void checkConvolutionRequest(int32_t nSpatial, const int32_t* kernel, const int32_t* strides,
                             const int32_t* padsBegin, const int32_t* padsEnd,
                             const int32_t* dilations, int32_t group, int32_t M, int32_t Cg,
                             const Shape& input);

}  // namespace nodra::core::simd
