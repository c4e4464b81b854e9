/*
 * Builds activation layers in three ways and checks what comes out: from ONNX nodes, from Caffe
 * layer blocks, and with the constructors that take a name and an instance. For the first two,
 * model text is parsed into a tree, a dispatch function picks a builder for it, and the builder
 * makes the layer for an instance. Tables pair each input with either the expected type name or
 * the expected error text, and a refusal arrives as a NodraException. The ONNX format flag is 1
 * for nodes and direct construction, 0 for Caffe blocks.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/layer_dispatch.h"
#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/activation_layers.h"
#include "core/graph/layer/clip_layer.h"
#include "core/graph/layer/relu_layer.h"
#include "runtime/nodra_instance.h"
#include "util/exceptions.h"
#include "util/model_format/model_reader.h"
#include "util/ptree.h"

namespace activation_builders_test {
namespace {

using nodra::NodraInstance;
using nodra::core::ActivationLayer;
using nodra::core::LayerBase;
using nodra::core::LayerBuilder;
using nodra::util::exceptions::NodraException;
using nodra::util::ptree::IPTree;
namespace act = nodra::core::activation;
namespace pm = nodra::util::protobuf_model;

// The text is in protobuf text format, given as a stream that the reader shares ownership of.
std::unique_ptr<IPTree> parse(const std::string& text) {
    return pm::openModelStream(std::make_shared<std::istringstream>(text));
}

// An ONNX node "y = op(x)" with the given attribute text.
std::unique_ptr<IPTree> onnxNode(const std::string& op, const std::string& attributes) {
    // The raw string ends just after the quote that opens the op_type value, and the next piece
    // closes it: Relu gives op_type: "Relu" followed by the attribute text. The node has no name
    // of its own, so the layer is expected to be called "y", after its output.
    return parse(R"(input: "x" output: "y" op_type: ")" + op + "\" " + attributes);
}

// Holds the builder beside its layer so that both live as long as the result does. A caller that
// takes only .layer from a temporary drops the builder at the end of that statement.
struct Built {
    std::shared_ptr<LayerBuilder> builder;
    std::shared_ptr<LayerBase> layer;
};

// The op name is passed twice, inside the node and as the key for the dispatch. Either the
// dispatch or build may throw, so callers that expect a refusal wrap the whole call. The parsed
// node is destroyed on return, while the layer goes on being used.
Built buildOnnx(const std::string& op, int32_t opset, const std::string& attributes,
                const std::shared_ptr<NodraInstance>& instance) {
    auto node = onnxNode(op, attributes);
    Built b;
    b.builder = nodra::core::createOnnxLayerBuilder(*node, op, opset);
    b.layer = b.builder->build(instance);
    return b;
}

// What the builders of the op-name dispatch accept and refuse.
TEST(ActivationBuilders, OnnxAttributesAndOpsetWindows) {
    struct Case {
        const char* op;
        int32_t opset;
        const char* attributes;
        std::string error;     // empty: builds
        std::string typeName;  // the layer's type name when it builds
    };
    // A row with an error text leaves typeName empty, as it is not looked at. The type name is the
    // layer's own and can differ from the op: Tanh gives TanH, Elu gives ELU, and LeakyRelu gives
    // Relu once its alpha is 0. An attribute error needs an opset inside the window, otherwise the
    // window's message would be the one reported.
    const Case cases[] = {
        // Opset windows: each low end, and 25 past every window.
        {"Relu", 5, "", "Supported opset is 6-24", ""},
        {"Relu", 6, "", "", "Relu"},
        {"Relu", 25, "", "Supported opset is 6-24", ""},
        {"LeakyRelu", 5, "", "Supported opset is 6-24", ""},
        {"Selu", 5, "", "Supported opset is 6-24", ""},
        {"Sigmoid", 5, "", "Supported opset is 6-24", ""},
        {"Tanh", 5, "", "Supported opset is 6-24", ""},
        {"Shrink", 8, "", "Supported opset is 9-24", ""},
        {"Softplus", 0, "", "Supported opset is 1-24", ""},
        {"Softplus", 1, "", "", "Softplus"},
        {"Softsign", 25, "", "Supported opset is 1-24", ""},
        {"ThresholdedRelu", 9, "", "Supported opset is 10-24", ""},
        {"Celu", 11, "", "Supported opset is 12-24", ""},
        {"Clip", 5, "", "Supported opset is 6-24", ""},
        {"Elu", 5, "", "Supported opset is 6-24", ""},
        {"Erf", 8, "", "Supported opset is 9-24", ""},
        {"HardSigmoid", 1, "", "", "HardSigmoid"},
        {"HardSigmoid", 25, "", "Supported opset is 1-24", ""},
        {"HardSwish", 13, "", "Supported opset is 14-24", ""},
        {"PRelu", 5, "", "Supported opset is 6-24", ""},
        // Attributes: ignored where the builder reads none, refused where it knows others.
        {"Relu", 14, R"(attribute { name: "alpha" f: 2 })", "", "Relu"},
        {"Sigmoid", 13, R"(attribute { name: "whatever" f: 2 })", "", "Sigmoid"},
        {"Tanh", 13, R"(attribute { name: "whatever" i: 2 })", "", "TanH"},
        {"Softplus", 1, R"(attribute { name: "alpha" f: 2 })", "Unknown attribute 'alpha' is found.", ""},
        {"Softsign", 1, R"(attribute { name: "beta" f: 2 })", "Unknown attribute 'beta' is found.", ""},
        {"Erf", 13, R"(attribute { name: "a" f: 2 })", "Unknown attribute 'a' is found.", ""},
        {"HardSwish", 14, R"(attribute { name: "a" f: 2 })", "Unknown attribute 'a' is found.", ""},
        {"LeakyRelu", 16, R"(attribute { name: "beta" f: 2 })", "Unknown attribute 'beta' is found.", ""},
        {"Selu", 6, R"(attribute { name: "lambda" f: 2 })", "Unknown attribute 'lambda' is found.", ""},
        {"Shrink", 9, R"(attribute { name: "alpha" f: 2 })", "Unknown attribute 'alpha' is found.", ""},
        {"ThresholdedRelu", 10, R"(attribute { name: "beta" f: 2 })", "Unknown attribute 'beta' is found.", ""},
        {"Celu", 12, R"(attribute { name: "beta" f: 2 })", "Unknown attribute 'beta' is found.", ""},
        {"Elu", 6, R"(attribute { name: "beta" f: 2 })", "Unknown attribute 'beta' is found.", ""},
        {"HardSigmoid", 6, R"(attribute { name: "gamma" f: 2 })", "Unknown attribute 'gamma' is found.", ""},
        {"HardSigmoid", 1, R"(attribute { name: "consumed_inputs" ints: 0 })", "", "HardSigmoid"},
        // LeakyRelu with alpha 0 is a plain Relu.
        {"LeakyRelu", 16, R"(attribute { name: "alpha" f: 0 })", "", "Relu"},
        {"LeakyRelu", 16, "", "", "LeakyRelu"},
        {"Elu", 6, "", "", "ELU"},
    };
    auto instance = std::make_shared<NodraInstance>(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " opset " + std::to_string(c.opset) + " " + c.attributes);
        // Both kinds of mismatch are caught. A row that should fail but builds trips the check for
        // an empty error, and a row that should build but throws compares its message with an
        // empty string.
        try {
            Built b = buildOnnx(c.op, c.opset, c.attributes, instance);
            EXPECT_TRUE(c.error.empty()) << "built";
            auto layer = std::dynamic_pointer_cast<ActivationLayer>(b.layer);
            // ASSERT leaves the whole test, so the rows after a failing cast are not run; the
            // EXPECT checks let the table go on.
            ASSERT_NE(layer, nullptr);
            EXPECT_EQ(layer->getTypeName(), c.typeName);
            EXPECT_EQ(layer->getName(), "y");
            EXPECT_EQ(layer->getOnnxFlag(), 1);
        } catch (const NodraException& e) {
            EXPECT_EQ(e.status(), -10);
            EXPECT_EQ(std::string(e.text()), c.error);
        }
    }
}

TEST(ActivationBuilders, ParametersReachTheLayers) {
    auto instance = std::make_shared<NodraInstance>(1);
    // LeakyRelu and Relu share the ReluLayer class and differ in alpha, so the cast is to
    // ReluLayer. With no attribute given, alpha must be the default 0.01.
    auto relu = std::dynamic_pointer_cast<act::ReluLayer>(buildOnnx("LeakyRelu", 16, "", instance).layer);
    ASSERT_NE(relu, nullptr);
    EXPECT_EQ(relu->getAlpha(), 0.01f);
    auto selu = std::dynamic_pointer_cast<act::SeluLayer>(buildOnnx("Selu", 6, "", instance).layer);
    ASSERT_NE(selu, nullptr);
    // Compared exactly, since the stored float must be the same rounding of the decimal constant
    // as the literal here.
    EXPECT_EQ(selu->getAlpha(), 1.67326f);
    EXPECT_EQ(selu->getGamma(), 1.0507f);
    auto clip = std::dynamic_pointer_cast<act::ClipLayer>(buildOnnx("Clip", 6, "", instance).layer);
    ASSERT_NE(clip, nullptr);
    // An opset 6 Clip without attributes has to let every finite float through. The lower bound is
    // lowest(), the most negative float; min() would be the smallest positive normal one and would
    // cut off zero and all negative values.
    EXPECT_EQ(clip->minValue, std::numeric_limits<float>::lowest());
    EXPECT_EQ(clip->maxValue, std::numeric_limits<float>::max());
    auto gelu = std::dynamic_pointer_cast<act::GeluLayer>(
        buildOnnx("Gelu", 20, R"(attribute { name: "approximate" s: "tanh" })", instance).layer);
    ASSERT_NE(gelu, nullptr);
    EXPECT_TRUE(gelu->isTanhForm());
}

TEST(ActivationBuilders, CaffeBlocks) {
    struct Case {
        const char* layer;
        std::string error;  // empty: builds
        int32_t status;
        std::string typeName;
        std::string builderType;
    };
    // The builder's type name stays the Caffe one while the layer's follows the parameters: ReLU
    // makes a Relu for negative_slope 0 and a LeakyRelu for 0.1. Unknown keys are refused with
    // status -4 in relu_param, sigmoid_param and elu_param, but tanh_param takes anything. A
    // parameter block of another layer type is refused as well, as with relu_param on an ELU.
    const Case cases[] = {
        {R"(name: "r" type: "ReLU" bottom: "x" top: "y")", "", 0, "Relu", "ReLU"},
        {R"(name: "r" type: "ReLU" bottom: "x" top: "y" relu_param { engine: CAFFE negative_slope: 0 })",
         "", 0, "Relu", "ReLU"},
        {R"(name: "r" type: "ReLU" bottom: "x" top: "y" relu_param { negative_slope: 0.1 })", "", 0,
         "LeakyRelu", "ReLU"},
        {R"(name: "r" type: "ReLU" bottom: "x" top: "y" relu_param { slope: 0.1 })",
         "An unsupported keyword is present in the subtree: slope", -4, "", ""},
        {R"(name: "s" type: "Sigmoid" bottom: "x" top: "y" sigmoid_param { engine: CAFFE })", "", 0,
         "Sigmoid", "Sigmoid"},
        {R"(name: "s" type: "Sigmoid" bottom: "x" top: "y" sigmoid_param { alpha: 1 })",
         "An unsupported keyword is present in the subtree: alpha", -4, "", ""},
        {R"(name: "t" type: "TanH" bottom: "x" top: "y" tanh_param { anything: 1 })", "", 0, "TanH",
         "TanH"},
        {R"(name: "e" type: "ELU" bottom: "x" top: "y" elu_param { alpha: 0.5 })", "", 0, "ELU", "ELU"},
        {R"(name: "e" type: "ELU" bottom: "x" top: "y" elu_param { alpha: 0.5 beta: 1 })",
         "An unsupported keyword is present in the subtree: beta", -4, "", ""},
        {R"(name: "e" type: "ELU" bottom: "x" top: "y" relu_param { alpha: 0.5 })",
         "An unsupported keyword is present in the subtree: relu_param", -4, "", ""},
    };
    auto instance = std::make_shared<NodraInstance>(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layer);
        auto tree = parse(c.layer);
        try {
            // Dispatch and build both sit inside the try, so the table does not depend on which of
            // them refuses a keyword.
            auto made = nodra::core::createCaffeLayerBuilder(*tree);
            ASSERT_NE(made.layer, nullptr);
            auto builder =
                std::dynamic_pointer_cast<ActivationLayer::ActivationBuilderBase>(made.layer);
            ASSERT_NE(builder, nullptr);
            EXPECT_EQ(builder->getTypeName(), c.builderType);
            auto layer = std::dynamic_pointer_cast<ActivationLayer>(builder->build(instance));
            EXPECT_TRUE(c.error.empty()) << "built";
            EXPECT_EQ(layer->getTypeName(), c.typeName);
            EXPECT_EQ(layer->getOnnxFlag(), 0);
        } catch (const NodraException& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(std::string(e.text()), c.error);
        }
    }
}

// The constructors of the fusion passes: named, ONNX format, one empty slot a side.
TEST(ActivationBuilders, FusionConstructors) {
    auto instance = std::make_shared<NodraInstance>(1);
    std::vector<std::shared_ptr<ActivationLayer>> layers = {
        std::make_shared<act::SwishLayer>("swish_fused_m", instance),
        std::make_shared<act::GeluLayer>("g", instance),
        std::make_shared<act::MishLayer>("m", instance),
        std::make_shared<act::HardSwishLayer>("h", instance),
        std::make_shared<act::HardSigmoidLayer>("s", instance, 0.1f, 0.2f),
        std::make_shared<act::ClipLayer>("c", instance, 0.0f, 6.0f),
    };
    for (const auto& layer : layers) {
        SCOPED_TRACE(layer->getName());
        EXPECT_EQ(layer->getOnnxFlag(), 1);
        EXPECT_EQ(layer->getInputs().size(), 1u);
        EXPECT_EQ(layer->getOutputs().size(), 1u);
        // The layer gives out a weak reference, so the test's own shared pointer has to keep the
        // instance alive for lock() to return it.
        EXPECT_EQ(layer->getInstance().lock(), instance);
    }
    EXPECT_EQ(layers[0]->getTypeName(), "Swish");
    // Swish, Gelu and Mish count inputs first.
    layers[0]->getInputs().resize(2);
    try {
        layers[0]->checkBlobs();
        ADD_FAILURE() << "accepted";
    } catch (const NodraException& e) {
        // Searched for instead of compared whole, so the message may carry other text around this
        // sentence.
        EXPECT_NE(std::string(e.text()).find("Expected 1 input blobs, but 2 blobs specified."),
                  std::string::npos)
            << e.text();
    }
}

}  // namespace
}  // namespace activation_builders_test
