// The transposed-convolution layer: ONNX "ConvTranspose" (opsets 1 to 24) and Caffe
// "Deconvolution" (parameters in "convolution_param"), any number of spatial axes on
// the CPU, one or two on an accelerator. Dilation is always 1.
//
// Inputs: 0 data X [N, C, spatial...], 1 weight W [C, num_output / group, k...],
// 2 bias B (optional) of num_output values. Output [N, num_output, out...] with
//   out_j = strides_j (in_j - 1) + output_padding_j + k_j - pads_begin_j - pads_end_j.
// Output positions no input reaches hold the bias (0 without one).
//
// On the CPU the layer keeps one kernel object (core/simd/deconvolution.h) with
// the packed weights while the weight and bias are constant blobs, and packs them
// again at every run otherwise. On an accelerator it makes one handle of the
// module's deconvolution group and rebinds it to new memories on later runs.
//
// Refused with NodraInvalidLayer (-10) when the layer is reshaped: a group below 1,
// input channels or num_output not divisible by the group, a weight of another
// shape or element type (both formats), an output_shape with fewer values than
// spatial axes, a kernel or stride below 1, an output extent below 1 or beyond the
// 31-bit range.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"
#include "util/shape.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {
namespace simd {
class DeconvolutionND;
}

class DeconvolutionLayer : public DNNLayerBase {
public:
    // ONNX "ConvTranspose".
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t group = 1;
        std::vector<int32_t> kernelShape;
        std::vector<int32_t> outputShape;
        std::vector<int32_t> pads;
        std::vector<int32_t> outputPadding;
        std::vector<int32_t> strides;
    };

    // Caffe "Deconvolution": two spatial axes with pad_h = pad_w and stride_h =
    // stride_w.
    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        uint32_t numOutput = 0;
        uint32_t padW = 0;
        uint32_t padH = 0;
        uint32_t kernelW = 0;
        uint32_t kernelH = 0;
        uint32_t strideW = 1;
        uint32_t strideH = 1;
        uint32_t group = 1;
        bool biasTerm = true;
    };

    // Caffe form: two spatial axes, pads at both ends equal.
    DeconvolutionLayer(int32_t numOutput, int32_t kernelH, int32_t kernelW, int32_t strideH,
                       int32_t strideW, int32_t padH, int32_t padW, int32_t outputPaddingH,
                       int32_t outputPaddingW, int32_t group);
    // ONNX form: num_output and the dilations come from resolveAttributes.
    DeconvolutionLayer(std::vector<int32_t> kernelShape, std::vector<int32_t> strides,
                       std::vector<int32_t> outputShape, std::vector<int32_t> outputPadding,
                       std::vector<int32_t> padsBegin, std::vector<int32_t> padsEnd, int32_t group);
    ~DeconvolutionLayer() override;

    // LayerBase
    bool canInferOutputShape() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    void clearCache() override { kernelReady_ = false; }

    // DNNLayerBase
    bool isDnnSupported() override;
    std::string getTypeName() override { return "Deconvolution"; }
    bool prepareCpu() override;
    bool prepareDnn() override { return prepareCpu(); }
    bool skipCompute() override;
    void computeCpu() override { computeDeconvolution(); }
    void computeDnn() override;

    // Completes the attribute lists from the input shapes (ONNX layers only).
    void resolveAttributes();
    void computeDeconvolution();

    int32_t getNumOutput() const { return numOutput_; }
    int32_t getGroup() const { return group_; }
    const std::vector<int32_t>& getKernelShape() const { return kernelShape_; }
    const std::vector<int32_t>& getStrides() const { return strides_; }
    const std::vector<int32_t>& getPadsBegin() const { return padsBegin_; }
    const std::vector<int32_t>& getPadsEnd() const { return padsEnd_; }
    const std::vector<int32_t>& getOutputPadding() const { return outputPadding_; }
    // The CPU kernel object (empty before the first CPU computation), for tests.
    std::shared_ptr<simd::DeconvolutionND> getKernel() const { return kernel_; }

private:
    [[noreturn]] void fail(const std::string& message);
    bool isOnnx() const { return onnx_ == kFormatOnnx; }
    void checkDatatype(size_t index, int32_t expected);
    // Output extent of spatial axis j for input extent x (may be below 1).
    int64_t outputExtent(size_t axis, uint32_t x) const;
    void createOrUpdateDnnHandle(dnn::DnnMemoryRef output, dnn::DnnMemoryRef input);

    int32_t numOutput_ = 0;
    int32_t group_ = 1;
    bool kernelReady_ = false;
    std::vector<int32_t> kernelShape_;
    std::vector<int32_t> strides_;
    std::vector<int32_t> dilations_;
    std::vector<int32_t> padsBegin_;
    std::vector<int32_t> padsEnd_;
    std::vector<int32_t> outputPadding_;
    std::vector<int32_t> outputShape_;
    std::shared_ptr<simd::DeconvolutionND> kernel_;
};

}  // namespace nodra::core
