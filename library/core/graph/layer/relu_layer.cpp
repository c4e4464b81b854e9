/*
 * Turns ONNX and Caffe nodes into one layer that computes a rectifier, plain or with a slope for
 * negative values. Each builder parses its node into alpha, and both hand it to the same build
 * step, which creates the layer and lets the builder initialise it. From then on alpha alone picks
 * the reported type, the accelerator arguments and the CPU kernel, so those answers agree with
 * each other.
 */
#include "core/graph/layer/relu_layer.h"

#include "core/graph/layer_builder_conventions.h"
#include "core/simd/activation_piecewise.h"
#include "util/ptree.h"

namespace nodra::core::activation {

using util::ptree::IPTree;

namespace {

const std::string kReluType = "Relu";
const std::string kLeakyReluType = "LeakyRelu";
// Both builders report this spelling whatever the slope is, while the built layer reports one of
// the two names above.
const std::string kReluBuilderType = "ReLU";

std::shared_ptr<LayerBase> buildRelu(const LayerBuilder& builder, float alpha,
                                     const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<ReluLayer>(alpha);
    builder.initLayer(*layer, instance);
    return layer;
}

}  // namespace

ReluLayer::ReluLayer(float alpha) : alpha_(alpha) {}

std::string ReluLayer::getTypeName() { return isLeaky() ? kLeakyReluType : kReluType; }

dnn::DnnActivationArgsRef ReluLayer::makeDnnArgs() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    // Without an accelerator module the result is an empty reference rather than an error.
    if (!module) return {};
    return isLeaky() ? module->createLeakyReluArgs(alpha_) : module->createReluArgs();
}

std::shared_ptr<simd::Activation> ReluLayer::makeSimdActivation(int32_t datatype, const Shape&) {
    if (isLeaky()) return simd::ActivationLeakyRelu::create(kernelContext(), datatype, alpha_);
    return simd::ActivationRelu::create(kernelContext(), datatype);
}

bool ReluLayer::isSimdTypeSupported(int32_t datatype, const Shape&) {
    // Both forms have kernels for the same element types.
    return simd::Activation::isSupported(kernelContext(), datatype);
}

ReluLayer::OnnxBuilder::OnnxBuilder(IPTree& node, bool leaky, int32_t opset) {
    checkOpsetWindow(opset, 6);
    parseCommonNode(*this, kFormatOnnx, node);
    if (!leaky) {
        // Relu has no attributes; any given is ignored.
        alpha = 0.0f;
        return;
    }
    // Applies when the attribute is absent. An alpha attribute that carries no "f" value gives 0
    // instead, and with it a plain Relu.
    alpha = 0.01f;
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "alpha") {
            alpha = attribute.getFloat("f", 0.0f);
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> ReluLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    return buildRelu(*this, alpha, instance);
}

std::string ReluLayer::OnnxBuilder::getTypeName() { return kReluBuilderType; }

ReluLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "relu_param");
    // alpha keeps its initial 0 here, which makes a plain Relu.
    if (layer.count("relu_param") == 0) return;
    IPTree& param = layer.getChild("relu_param");
    // The engine keyword is accepted, but its value is not read here.
    IPTree::checkKeywords(param, {"engine", "negative_slope"});
    alpha = param.getFloat("negative_slope", 0.0f);
}

std::shared_ptr<LayerBase> ReluLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    return buildRelu(*this, alpha, instance);
}

std::string ReluLayer::CaffeBuilder::getTypeName() { return kReluBuilderType; }

}  // namespace nodra::core::activation
