#include "core/graph/fuse/bn_conv_fuser.h"

#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/conv_fold.h"
#include "core/graph/graph.h"
#include "core/graph/layer/batch_norm_layer.h"
#include "core/graph/layer/convolution_layer.h"

namespace nodra::core::fuse {

namespace {

// A convolution whose every spatial axis is a 1x1 window read at stride 1 without
// pads or dilation, in one group, not yet reading a normalized input: each output
// pixel reads its own input pixel, so the input's channels may be normalized as
// they are read.
bool isPointwiseConvolution(const LayerFuser& fuser, const LayerPtr& layer) {
    auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(layer);
    if (!conv || conv->hasInputNormalization() || conv->getGroup() != 1) return false;
    if (conv->getOnnxFlag() != kFormatOnnx) return false;
    const BlobList& inputs = layer->getInputs();
    if (inputs.size() < 2 || !isFloatConstantWithData(fuser, inputs[1])) return false;
    const Shape& w = inputs[1]->getShape();
    if (w.rank() < 3) return false;
    for (uint32_t d = 2; d < w.rank(); ++d) {
        if (w.dims()[d] != 1) return false;
    }
    const size_t rank = w.rank() - 2;
    const auto all = [rank](const std::vector<int32_t>& values, int32_t value) {
        if (values.size() != rank) return false;
        for (int32_t v : values) {
            if (v != value) return false;
        }
        return true;
    };
    return all(conv->getStrides(), 1) && all(conv->getDilations(), 1) &&
           all(conv->getPadsBegin(), 0) && all(conv->getPadsEnd(), 0) &&
           (conv->getAutoPad() == ConvolutionLayer::kNotSet ||
            conv->getAutoPad() == ConvolutionLayer::kValid);
}

// The ONNX normalization on constant parameters with data, one per channel, with a
// fused activation and no read statistics outputs.
bool isClampedNormalization(const LayerFuser& fuser, const LayerPtr& layer) {
    auto bn = std::dynamic_pointer_cast<BatchNormLayer>(layer);
    if (!bn || !bn->useGlobalStats || !bn->getFusedActivation()) return false;
    if (bn->getOnnxFlag() != kFormatOnnx || bn->getInputs().size() != 5) return false;
    if (bn->getOutputs().empty()) return false;
    for (size_t i = 1; i < bn->getOutputs().size(); ++i) {
        if (bn->getOutputs()[i]) return false;
    }
    const uint64_t channels =
        bn->getInputs()[1] ? bn->getInputs()[1]->getShape().elementCount() : 0;
    for (size_t i = 1; i <= 4; ++i) {
        const BlobPtr& parameter = bn->getInputs()[i];
        if (!isFloatConstantWithData(fuser, parameter) ||
            parameter->getShape().elementCount() != channels) {
            return false;
        }
    }
    return true;
}

}  // namespace

BnConvFuser::BnConvFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    pattern.addInnerNode("bn", [this](LayerPtr& l) { return isClampedNormalization(*this, l); });
    pattern.addInnerNode("conv", [this](LayerPtr& l) { return isPointwiseConvolution(*this, l); });
    pattern.addEdge("bn", 0, "conv", 0, notGraphOutputEdge);
    addPattern("", "bn", pattern);
}

bool BnConvFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result || usesAccelerator) return false;
    auto bn = std::dynamic_pointer_cast<BatchNormLayer>(result->pattern.bound("bn"));
    auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(result->pattern.bound("conv"));
    if (!bn || !conv) return false;
    const BlobPtr x = bn->getInputs()[0];
    const BlobPtr y = bn->getOutputs()[0];
    if (!x || !y || x == y) return false;
    // The convolution reads y as its data input only (not as its addend or an
    // activation's input).
    const BlobList& inputs = conv->getInputs();
    for (size_t i = 1; i < inputs.size(); ++i) {
        if (inputs[i] == y) return false;
    }
    // Every test comes before the first change: the factors of a clamp, or nothing.
    std::vector<float> scale;
    std::vector<float> shift;
    float lo = 0.0f;
    float hi = 0.0f;
    if (!bn->clampFactors(x->getShape(), scale, shift, lo, hi)) return false;

    const std::string typeName = bn->getTypeName();
    removeLayers({bn}, {x});
    replaceInput(conv, x, 0);
    conv->setInputNormalization(std::move(scale), std::move(shift), lo, hi, typeName);
    // An algorithm prepared for the former input must not survive.
    conv->clearCache();
    return true;
}

}  // namespace nodra::core::fuse
