#include "core/graph/layer/activation_layers.h"

#include "core/graph/blob.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/simd/activation_exponential.h"
#include "core/simd/activation_gelu_tanh.h"
#include "core/simd/activation_logarithmic.h"
#include "core/simd/activation_piecewise.h"
#include "util/concat_message.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core::activation {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::ptree::IPTree;

namespace {

const std::string kSeluType = "Selu";
const std::string kShrinkType = "Shrink";
const std::string kSigmoidType = "Sigmoid";
const std::string kSoftplusType = "Softplus";
const std::string kSoftsignType = "Softsign";
const std::string kSwishType = "Swish";
const std::string kTanHType = "TanH";
const std::string kThresholdedReluType = "ThresholdedRelu";
const std::string kCeluType = "Celu";
const std::string kEluType = "ELU";
const std::string kErfType = "Erf";
const std::string kHardSigmoidType = "HardSigmoid";
const std::string kHardSwishType = "HardSwish";
const std::string kGeluType = "Gelu";
const std::string kMishType = "Mish";

// A float attribute known by name ("f" of the attribute).
struct FloatAttribute {
    const char* name;
    float* value;
};

// Reads the listed float attributes; `ignored` names are accepted and not read; any
// other name fails as unknown.
void readFloatAttributes(IPTree& node, std::initializer_list<FloatAttribute> known,
                         std::initializer_list<const char*> ignored = {}) {
    node.forEachAttribute([&](IPTree& attribute, const std::string& name) {
        for (const FloatAttribute& a : known) {
            if (name == a.name) {
                *a.value = attribute.getFloat("f", 0.0f);
                return;
            }
        }
        for (const char* n : ignored) {
            if (name == n) return;
        }
        failUnknownAttribute(name);
    });
}

void rejectAllAttributes(IPTree& node) {
    node.forEachAttribute([](IPTree&, const std::string& name) { failUnknownAttribute(name); });
}

template <typename Layer, typename... Args>
std::shared_ptr<LayerBase> buildLayer(const LayerBuilder& builder,
                                      const std::shared_ptr<NodraInstance>& instance,
                                      Args... args) {
    auto layer = std::make_shared<Layer>(args...);
    builder.initLayer(*layer, instance);
    return layer;
}

// The fusion passes' constructors: named, ONNX format, one empty slot each side.
void setupFused(LayerBase& layer, const std::string& name,
                const std::weak_ptr<NodraInstance>& instance) {
    layer.setup(name, kFormatOnnx, instance.lock());
    layer.setBlobCounts(1, 1);
}

std::shared_ptr<dnn::DnnAcceleratorModule> moduleOf(DNNLayerBase& layer) {
    return layer.getDnnModule();
}

}  // namespace

void checkSingleInputBlobs(LayerBase& layer) {
    for (const std::shared_ptr<Blob>& input : layer.getInputs()) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(layer.getName(), layer.getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    const size_t inputs = layer.getInputs().size();
    const size_t outputs = layer.getOutputs().size();
    if (inputs != 1 || !layer.getInputs()[0]) {
        throw NodraInvalidLayer(
            layer.getName(), layer.getDisplayType(),
            concatMessage("Expected ", 1, " input blobs, but ", inputs, " blobs specified."));
    }
    if (outputs != inputs || !layer.getOutputs()[0]) {
        throw NodraInvalidLayer(
            layer.getName(), layer.getDisplayType(),
            concatMessage("Expected 1 output blob, but ", outputs, " blobs specified."));
    }
}

// ---- plain builders

template <typename Layer, bool kRejectAll>
PlainOnnxBuilder<Layer, kRejectAll>::PlainOnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, Layer::kMinOpset);
    parseCommonNode(*this, kFormatOnnx, node);
    if (kRejectAll) rejectAllAttributes(node);
}

template <typename Layer, bool kRejectAll>
std::shared_ptr<LayerBase> PlainOnnxBuilder<Layer, kRejectAll>::build(
    const std::shared_ptr<NodraInstance>& instance) {
    return buildLayer<Layer>(*this, instance);
}

template <typename Layer, bool kRejectAll>
std::string PlainOnnxBuilder<Layer, kRejectAll>::getTypeName() {
    return Layer().getTypeName();
}

template class PlainOnnxBuilder<SigmoidLayer, false>;
template class PlainOnnxBuilder<SoftplusLayer, true>;
template class PlainOnnxBuilder<SoftsignLayer, true>;
template class PlainOnnxBuilder<TanHLayer, false>;
template class PlainOnnxBuilder<ErfLayer, true>;
template class PlainOnnxBuilder<HardSwishLayer, true>;
template class PlainOnnxBuilder<MishLayer, false>;

// ---- Selu

SeluLayer::SeluLayer(float alpha, float gamma) : alpha_(alpha), gamma_(gamma) {}
std::string SeluLayer::getTypeName() { return kSeluType; }
dnn::DnnActivationArgsRef SeluLayer::makeDnnArgs() {
    auto module = moduleOf(*this);
    return module ? module->createSeluArgs(alpha_, gamma_) : dnn::DnnActivationArgsRef();
}
std::shared_ptr<simd::Activation> SeluLayer::makeSimdActivation(int32_t datatype, const Shape&) {
    return simd::ActivationSelu::create(kernelContext(), datatype, alpha_, gamma_);
}
SeluLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 6);
    parseCommonNode(*this, kFormatOnnx, node);
    readFloatAttributes(node, {{"alpha", &alpha}, {"gamma", &gamma}});
}
std::shared_ptr<LayerBase> SeluLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    return buildLayer<SeluLayer>(*this, instance, alpha, gamma);
}
std::string SeluLayer::OnnxBuilder::getTypeName() { return kSeluType; }

// ---- Shrink

ShrinkLayer::ShrinkLayer(float bias, float lambd) : bias_(bias), lambd_(lambd) {}
std::string ShrinkLayer::getTypeName() { return kShrinkType; }
std::shared_ptr<simd::Activation> ShrinkLayer::makeSimdActivation(int32_t datatype,
                                                                  const Shape&) {
    return simd::ActivationShrink::create(kernelContext(), datatype, bias_, lambd_);
}
ShrinkLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 9);
    parseCommonNode(*this, kFormatOnnx, node);
    readFloatAttributes(node, {{"bias", &bias}, {"lambd", &lambd}});
}
std::shared_ptr<LayerBase> ShrinkLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    return buildLayer<ShrinkLayer>(*this, instance, bias, lambd);
}
std::string ShrinkLayer::OnnxBuilder::getTypeName() { return kShrinkType; }

// ---- Sigmoid

std::string SigmoidLayer::getTypeName() { return kSigmoidType; }
dnn::DnnActivationArgsRef SigmoidLayer::makeDnnArgs() {
    auto module = moduleOf(*this);
    return module ? module->createSigmoidArgs() : dnn::DnnActivationArgsRef();
}
std::shared_ptr<simd::Activation> SigmoidLayer::makeSimdActivation(int32_t datatype,
                                                                   const Shape&) {
    return simd::ActivationSigmoid::create(kernelContext(), datatype);
}
SigmoidLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "sigmoid_param");
    if (layer.count("sigmoid_param") != 0) {
        IPTree::checkKeywords(layer.getChild("sigmoid_param"), {"engine"});
    }
}
std::shared_ptr<LayerBase> SigmoidLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    return buildLayer<SigmoidLayer>(*this, instance);
}
std::string SigmoidLayer::CaffeBuilder::getTypeName() { return kSigmoidType; }

// ---- Softplus, Softsign

std::string SoftplusLayer::getTypeName() { return kSoftplusType; }
dnn::DnnActivationArgsRef SoftplusLayer::makeDnnArgs() {
    auto module = moduleOf(*this);
    return module ? module->createSoftplusArgs() : dnn::DnnActivationArgsRef();
}
std::shared_ptr<simd::Activation> SoftplusLayer::makeSimdActivation(int32_t datatype,
                                                                    const Shape&) {
    return simd::ActivationSoftplus::create(kernelContext(), datatype);
}

std::string SoftsignLayer::getTypeName() { return kSoftsignType; }
dnn::DnnActivationArgsRef SoftsignLayer::makeDnnArgs() {
    auto module = moduleOf(*this);
    return module ? module->createSoftsignArgs() : dnn::DnnActivationArgsRef();
}
std::shared_ptr<simd::Activation> SoftsignLayer::makeSimdActivation(int32_t datatype,
                                                                    const Shape&) {
    return simd::ActivationSoftsign::create(kernelContext(), datatype);
}

// ---- Swish

SwishLayer::SwishLayer(const std::string& name, const std::weak_ptr<NodraInstance>& instance) {
    setupFused(*this, name, instance);
}
void SwishLayer::checkBlobs() { checkSingleInputBlobs(*this); }
std::string SwishLayer::getTypeName() { return kSwishType; }
dnn::DnnActivationArgsRef SwishLayer::makeDnnArgs() {
    auto module = moduleOf(*this);
    return module ? module->createSwishArgs() : dnn::DnnActivationArgsRef();
}
std::shared_ptr<simd::Activation> SwishLayer::makeSimdActivation(int32_t datatype, const Shape&) {
    return simd::ActivationSwish::create(kernelContext(), datatype);
}

// ---- TanH

std::string TanHLayer::getTypeName() { return kTanHType; }
dnn::DnnActivationArgsRef TanHLayer::makeDnnArgs() {
    auto module = moduleOf(*this);
    return module ? module->createTanHArgs() : dnn::DnnActivationArgsRef();
}
std::shared_ptr<simd::Activation> TanHLayer::makeSimdActivation(int32_t datatype, const Shape&) {
    return simd::ActivationTanh::create(kernelContext(), datatype);
}
TanHLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    // The "tanh_param" block is allowed and not read.
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "tanh_param");
}
std::shared_ptr<LayerBase> TanHLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    return buildLayer<TanHLayer>(*this, instance);
}
std::string TanHLayer::CaffeBuilder::getTypeName() { return kTanHType; }

// ---- ThresholdedRelu

ThresholdedReluLayer::ThresholdedReluLayer(float alpha) : alpha_(alpha) {}
std::string ThresholdedReluLayer::getTypeName() { return kThresholdedReluType; }
dnn::DnnActivationArgsRef ThresholdedReluLayer::makeDnnArgs() {
    auto module = moduleOf(*this);
    return module ? module->createThresholdedReluArgs(alpha_) : dnn::DnnActivationArgsRef();
}
std::shared_ptr<simd::Activation> ThresholdedReluLayer::makeSimdActivation(int32_t datatype,
                                                                           const Shape&) {
    return simd::ActivationThresholdedRelu::create(kernelContext(), datatype, alpha_);
}
ThresholdedReluLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 10);
    parseCommonNode(*this, kFormatOnnx, node);
    readFloatAttributes(node, {{"alpha", &alpha}});
}
std::shared_ptr<LayerBase> ThresholdedReluLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    return buildLayer<ThresholdedReluLayer>(*this, instance, alpha);
}
std::string ThresholdedReluLayer::OnnxBuilder::getTypeName() { return kThresholdedReluType; }

// ---- Celu

CeluLayer::CeluLayer(float alpha) : alpha_(alpha) {}
std::string CeluLayer::getTypeName() { return kCeluType; }
dnn::DnnActivationArgsRef CeluLayer::makeDnnArgs() {
    auto module = moduleOf(*this);
    return module ? module->createCeluArgs(alpha_) : dnn::DnnActivationArgsRef();
}
std::shared_ptr<simd::Activation> CeluLayer::makeSimdActivation(int32_t datatype, const Shape&) {
    return simd::ActivationCelu::create(kernelContext(), datatype, alpha_);
}
CeluLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 12);
    parseCommonNode(*this, kFormatOnnx, node);
    readFloatAttributes(node, {{"alpha", &alpha}});
}
std::shared_ptr<LayerBase> CeluLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    return buildLayer<CeluLayer>(*this, instance, alpha);
}
std::string CeluLayer::OnnxBuilder::getTypeName() { return kCeluType; }

// ---- Elu

EluLayer::EluLayer(float alpha) : alpha_(alpha) {}
std::string EluLayer::getTypeName() { return kEluType; }
dnn::DnnActivationArgsRef EluLayer::makeDnnArgs() {
    auto module = moduleOf(*this);
    return module ? module->createEluArgs(alpha_) : dnn::DnnActivationArgsRef();
}
std::shared_ptr<simd::Activation> EluLayer::makeSimdActivation(int32_t datatype, const Shape&) {
    return simd::ActivationElu::create(kernelContext(), datatype, alpha_);
}
EluLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 6);
    parseCommonNode(*this, kFormatOnnx, node);
    readFloatAttributes(node, {{"alpha", &alpha}});
}
std::shared_ptr<LayerBase> EluLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    return buildLayer<EluLayer>(*this, instance, alpha);
}
std::string EluLayer::OnnxBuilder::getTypeName() { return kEluType; }
EluLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "elu_param");
    if (layer.count("elu_param") == 0) return;
    IPTree& param = layer.getChild("elu_param");
    IPTree::checkKeywords(param, {"alpha"});
    alpha = param.getFloat("alpha", 1.0f);
}
std::shared_ptr<LayerBase> EluLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    return buildLayer<EluLayer>(*this, instance, alpha);
}
std::string EluLayer::CaffeBuilder::getTypeName() { return kEluType; }

// ---- Erf

std::string ErfLayer::getTypeName() { return kErfType; }
dnn::DnnActivationArgsRef ErfLayer::makeDnnArgs() {
    auto module = moduleOf(*this);
    return module ? module->createErfArgs() : dnn::DnnActivationArgsRef();
}
std::shared_ptr<simd::Activation> ErfLayer::makeSimdActivation(int32_t datatype, const Shape&) {
    return simd::ActivationErf::create(kernelContext(), datatype);
}

// ---- HardSigmoid

HardSigmoidLayer::HardSigmoidLayer(float alpha, float beta) : alpha_(alpha), beta_(beta) {}
HardSigmoidLayer::HardSigmoidLayer(const std::string& name,
                                   const std::weak_ptr<NodraInstance>& instance, float alpha,
                                   float beta)
    : alpha_(alpha), beta_(beta) {
    setupFused(*this, name, instance);
}
std::string HardSigmoidLayer::getTypeName() { return kHardSigmoidType; }
dnn::DnnActivationArgsRef HardSigmoidLayer::makeDnnArgs() {
    auto module = moduleOf(*this);
    return module ? module->createHardSigmoidArgs(alpha_, beta_) : dnn::DnnActivationArgsRef();
}
std::shared_ptr<simd::Activation> HardSigmoidLayer::makeSimdActivation(int32_t datatype,
                                                                       const Shape&) {
    return simd::ActivationHardSigmoid::create(kernelContext(), datatype, alpha_, beta_);
}
HardSigmoidLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1);
    parseCommonNode(*this, kFormatOnnx, node);
    readFloatAttributes(node, {{"alpha", &alpha}, {"beta", &beta}}, {"consumed_inputs"});
}
std::shared_ptr<LayerBase> HardSigmoidLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    return buildLayer<HardSigmoidLayer>(*this, instance, alpha, beta);
}
std::string HardSigmoidLayer::OnnxBuilder::getTypeName() { return kHardSigmoidType; }

// ---- HardSwish

HardSwishLayer::HardSwishLayer(const std::string& name,
                               const std::weak_ptr<NodraInstance>& instance) {
    setupFused(*this, name, instance);
}
std::string HardSwishLayer::getTypeName() { return kHardSwishType; }
dnn::DnnActivationArgsRef HardSwishLayer::makeDnnArgs() {
    auto module = moduleOf(*this);
    return module ? module->createHardSwishArgs() : dnn::DnnActivationArgsRef();
}
std::shared_ptr<simd::Activation> HardSwishLayer::makeSimdActivation(int32_t datatype,
                                                                     const Shape&) {
    return simd::ActivationHardSwish::create(kernelContext(), datatype);
}

// ---- Gelu

GeluLayer::GeluLayer(bool tanhForm) : tanhForm_(tanhForm) {}
GeluLayer::GeluLayer(const std::string& name, const std::weak_ptr<NodraInstance>& instance)
    : tanhForm_(false) {
    setupFused(*this, name, instance);
}
void GeluLayer::checkBlobs() { checkSingleInputBlobs(*this); }
std::string GeluLayer::getTypeName() { return kGeluType; }
dnn::DnnActivationArgsRef GeluLayer::makeDnnArgs() {
    // The module's Gelu is the erf form.
    if (tanhForm_) return {};
    auto module = moduleOf(*this);
    return module ? module->createGeluArgs() : dnn::DnnActivationArgsRef();
}
std::shared_ptr<simd::Activation> GeluLayer::makeSimdActivation(int32_t datatype, const Shape&) {
    if (tanhForm_) return simd::ActivationGeluTanh::create(kernelContext(), datatype);
    return simd::ActivationGelu::create(kernelContext(), datatype);
}
GeluLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 18);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name != "approximate") failUnknownAttribute(name);
        const std::string value = attribute.getString("s", "none");
        if (value == "tanh") {
            tanhForm = true;
        } else if (value == "none") {
            tanhForm = false;
        } else {
            throw NodraLayerInitializeFailed(
                concatMessage("Unsupported approximate value '", value, "'."));
        }
    });
}
std::shared_ptr<LayerBase> GeluLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    return buildLayer<GeluLayer>(*this, instance, tanhForm);
}
std::string GeluLayer::OnnxBuilder::getTypeName() { return kGeluType; }

// ---- Mish

MishLayer::MishLayer(const std::string& name, const std::weak_ptr<NodraInstance>& instance) {
    setupFused(*this, name, instance);
}
void MishLayer::checkBlobs() { checkSingleInputBlobs(*this); }
std::string MishLayer::getTypeName() { return kMishType; }
dnn::DnnActivationArgsRef MishLayer::makeDnnArgs() {
    auto module = moduleOf(*this);
    return module ? module->createMishArgs() : dnn::DnnActivationArgsRef();
}
std::shared_ptr<simd::Activation> MishLayer::makeSimdActivation(int32_t datatype, const Shape&) {
    return simd::ActivationMish::create(kernelContext(), datatype);
}

}  // namespace nodra::core::activation
