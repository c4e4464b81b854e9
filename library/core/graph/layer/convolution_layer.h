// The convolution layer: ONNX "Conv" and Caffe "Convolution" / "DepthwiseConvolution"
// over one or more spatial axes, with groups, dilations, explicit or automatic
// padding, an optional bias, a fused activation and a fused residual Add.
//
// Inputs: 0 data [N, C, spatial...], 1 weight [M, C/group, kernel...], 2 bias [M]
// (optional); from index 3 the extra inputs of the fused activation (PRelu slope,
// Clip bounds) or the addend of a fused Add, which is always the last input.
//
// On the CPU the layer runs an algorithm object chosen by the convolution selection
// (core/simd/conv_select.h) and keeps it, with its packed weights, while the
// weight and bias are constant; the model's own copies of them are then given up
// where the model can give them again (Blob::releaseCopiesForOwnForm), and a new
// algorithm (another input rank) reads them from the model. On an accelerator it
// creates one operator handle of the module's convolution group (1-D, 2-D or 3-D by
// the kernel length) and rebinds it to new memories on later runs; every other
// kernel length stays on the CPU. With a fused Add and the in-place takeover on, the
// output may take over the addend's buffer where the algorithm's plan allows it
// (getInplaceBlobMap).
//
// Degenerate geometry (kernel, stride or dilation below 1, a negative pad, an output
// extent below 1 or beyond the 32-bit range) is refused when the layer is reshaped,
// with NodraInvalidLayer (-10), before anything divides by it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"
#include "util/shape.h"
#include "core/base/tensor.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

namespace simd {
class ActivationNormal;
class Convolution;
}

class ActivationLayer;

class ConvolutionLayer : public DNNLayerBase {
public:
    // Automatic padding modes of ONNX "auto_pad".
    enum AutoPad : int32_t { kNotSet = 0, kValid = 1, kSameUpper = 2, kSameLower = 3 };

    class ConvolutionBuilderBase : public LayerBuilder {};

    // ONNX "Conv", opsets 1 to 24.
    class OnnxBuilder : public ConvolutionBuilderBase {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        std::vector<int32_t> padsBegin;
        std::vector<int32_t> padsEnd;
        std::vector<int32_t> kernelShape;
        std::vector<int32_t> strides;
        std::vector<int32_t> dilations;
        uint32_t spatialRank = 0;
        int32_t group = 1;
        int32_t autoPad = kNotSet;
    };

    // Caffe "Convolution" and "DepthwiseConvolution" (built alike: the grouping comes
    // from "group"), read from "convolution_param".
    class CaffeBuilder : public ConvolutionBuilderBase {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        // The filter; the bias is optional.
        size_t requiredWeightCount() const override { return 1; }

        uint32_t outputChannels = 0;
        uint32_t padLeft = 0;
        uint32_t padRight = 0;
        uint32_t padTop = 0;
        uint32_t padBottom = 0;
        uint32_t kernelW = 0;
        uint32_t kernelH = 0;
        uint32_t strideW = 1;
        uint32_t strideH = 1;
        uint32_t dilation = 1;
        uint32_t group = 1;
    };

    // Each list points at `rank` values or is null; a null list takes its default
    // (kernel 0, stride 1, dilation 1, pad 0 on every axis). Output channels 0: taken
    // from the weight when the layer is reshaped (ONNX).
    ConvolutionLayer(int32_t outputChannels, uint32_t rank, const int32_t* kernel,
                     const int32_t* strides, const int32_t* padsBegin, const int32_t* padsEnd,
                     const int32_t* dilations, int32_t group, int32_t autoPad);
    ~ConvolutionLayer() override;

    // LayerBase
    bool canInferOutputShape() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    // With a fused Add: addend -> output, where the CPU algorithm adds an addend of
    // the output's shape itself and says its plan may write the output over it
    // (simd::Convolution::mayWriteOverAddend), and the addend is no other input of
    // the layer. Decided while a run asks before the layer (its data input written);
    // empty otherwise. The blob optimizer then decides whether the buffer is free.
    InplaceBlobMap getInplaceBlobMap() override;
    // Checks and output shapes follow the input shapes and types and the layer's
    // parameters, which change only while the graph is built (fusion, before the
    // first run): a run with the shapes of the last one skips them.
    bool reshapeFollowsInputShapes() override { return true; }
    void clearCache() override;

    // DNNLayerBase
    bool isDnnSupported() override;
    bool getInputAllocFlag(size_t inputIndex) override { return inputIndex != 0; }
    std::string getTypeName() override;
    void releaseDnn() override;
    bool skipCompute() override;
    void computeCpu() override;
    void warmCaches() const noexcept override;
    util::ByteRange nextRunReads() const noexcept override;
    void computeDnn() override;

    // Two spatial axes, none of them a trailing axis that does nothing.
    bool isTwoDimensional();
    // Replaces the fused activation (null removes it); releases what the previous
    // one had made on the accelerator and in the algorithm.
    void setFusedActivation(std::shared_ptr<ActivationLayer> activation);
    const std::shared_ptr<ActivationLayer>& getFusedActivation() const { return fusedActivation_; }
    // Replaces both pad lists; lists of another length than the current ones raise
    // NodraInvalidArgument "Padding size must be same as the convolution padding size.".
    void setPadding(std::vector<int32_t> padsBegin, std::vector<int32_t> padsEnd);

    // Set by the normalization-fusion pass (BnConvFuser): the data input is the input
    // of a batch normalization with a clamp that this layer applies as it reads it,
    // channel c as min(max(scale[c] x x + shift[c], lo), hi) (the bits of
    // BatchNormLayer). The algorithm applies it as it packs the input where its plan
    // can (simd::Convolution::normalizesInput); otherwise the layer normalizes the
    // input into the compute's scratch first. `typeName` names the normalization in the
    // layer's type. Such a layer stays on the CPU.
    void setInputNormalization(std::vector<float> scale, std::vector<float> shift, float lo,
                               float hi, std::string typeName);
    bool hasInputNormalization() const { return !normalizationScale_.empty(); }

    // Set by the Add-fusion pass: the last input is an addend added to the result.
    bool fusedAdd = false;
    // Set by the activation-fusion pass on a convolution whose Add was fused first:
    // the fused activation applies to the sum, activation(conv + bias + addend), as
    // Conv -> Add -> activation does. Otherwise a fused activation comes before the
    // addend. Only element-wise activations are fused this way.
    bool activationAfterAdd = false;

    // Set by the graph builder once the graph is final: the convolution layer that
    // writes this layer's data input, or null. The CPU algorithm is told, when it is
    // made, whether that is a depthwise layer (simd::Convolution::setInputFromDepthwise).
    void setDataProducer(const std::shared_ptr<ConvolutionLayer>& producer) {
        dataProducer_ = producer;
    }
    // True when the data producer is a depthwise convolution: more than one group, its
    // weight one filter of one channel per group.
    bool inputFromDepthwise() const;
    // Set by the graph builder once the graph is final: whether a convolution layer of
    // several groups (depthwise or grouped) reads this layer's output as its data
    // input. The CPU algorithm is told, when it is made (simd::Convolution::setOutputToGroups).
    void setOutputToGroups(bool toGroups) { outputToGroups_ = toGroups; }

    // The resolved parameters (after the last reshape).
    int32_t getOutputChannels() const { return outputChannels_; }
    int32_t getGroup() const { return group_; }
    int32_t getAutoPad() const { return autoPad_; }
    const std::vector<int32_t>& getKernelShape() const { return kernel_; }
    const std::vector<int32_t>& getStrides() const { return strides_; }
    const std::vector<int32_t>& getDilations() const { return dilations_; }
    const std::vector<int32_t>& getPadsBegin() const { return padsBegin_; }
    const std::vector<int32_t>& getPadsEnd() const { return padsEnd_; }
    // The CPU algorithm (empty before the first CPU computation), for profiles and tests.
    std::shared_ptr<simd::Convolution> getSimdConvolution() const { return simdConvolution_; }
    // The blob holding the result before a broadcasting Add (empty until needed).
    std::shared_ptr<Blob> getInternalOutput() const { return internalOutput_; }

    // Trailing spatial axes (never the first) of input size 1, kernel 1, pads 0 and
    // stride 1: the convolution runs with that many axes fewer.
    int countTrailingUnitDims();

private:
    [[noreturn]] void fail(const std::string& message);
    void releaseFusedActivation();
    void copyActivationInputs();
    void prepareCpuConvolution();
    // Offers the input normalization to the algorithm for these shapes (as it computes
    // them): true when it applies it.
    bool algorithmNormalizesInput(const Shape& outputShape, const Shape& inputShape);
    // The input normalized into `output` (as many floats), on the pool.
    void normalizeInput(const core::ConstTensor& input, float* output);
    // The part of getInplaceBlobMap that asks the algorithm (see there).
    bool mayWriteOverAddend();
    // The trailing unit axes the CPU algorithm leaves out.
    int droppedAxesFor(bool positional);
    // Kernel, stride and dilation at least 1 and pads at least 0 on every axis.
    void checkGeometry();
    // The output extent of spatial axis i for an input extent x; 0 only when x is 0.
    uint32_t outputExtent(size_t axis, uint32_t x);
    std::shared_ptr<dnn::DnnActivationArgsInterface> liveArgs() const { return dnnArgs_.lock(); }
    void createOrUpdateDnnHandle();
    bool isOnnx() const { return onnx_ == kFormatOnnx; }
    size_t kernelLength() const { return kernel_.size(); }

    int32_t outputChannels_;
    int32_t group_;
    int32_t autoPad_;
    std::vector<int32_t> kernel_;
    std::vector<int32_t> strides_;
    std::vector<int32_t> dilations_;
    std::vector<int32_t> padsBegin_;
    std::vector<int32_t> padsEnd_;
    std::shared_ptr<simd::Convolution> simdConvolution_;
    std::weak_ptr<ConvolutionLayer> dataProducer_;
    bool outputToGroups_ = false;
    int droppedAxes_ = 0;                // of the algorithm: it runs with that many axes fewer
    bool positionalActivation_ = false;  // the algorithm applies a positional activation
    std::shared_ptr<ActivationLayer> fusedActivation_;
    dnn::DnnActivationArgsRef dnnArgs_;

    // Fused-Add state.
    bool broadcastsOutput_ = false;
    std::shared_ptr<Blob> internalOutput_;
    bool addAfterCompute_ = false;
    std::optional<core::ConstTensor> addendView_;
    // With activationAfterAdd: the activation, applied by the algorithm after the
    // addend it takes, or by the layer after adding the addend itself.
    std::shared_ptr<simd::ActivationNormal> afterAddActivation_;

    // Input-normalization state (setInputNormalization).
    std::vector<float> normalizationScale_;
    std::vector<float> normalizationShift_;
    float normalizationLo_ = 0.0f;
    float normalizationHi_ = 0.0f;
    std::string normalizationTypeName_;
};

}  // namespace nodra::core
