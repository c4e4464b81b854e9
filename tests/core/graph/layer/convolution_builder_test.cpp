// The convolution builders: ONNX "Conv" attributes, Caffe "convolution_param" keys,
// and the failures of both with their texts. Layers are inspected right after build,
// before any reshape resolves parameters from the weight.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/build/layer_dispatch.h"
#include "core/graph/layer/convolution_layer.h"
#include "runtime/nodra_instance.h"
#include "util/exceptions.h"
#include "util/model_format/ptree_adapter.h"

namespace convolution_builder_test {
namespace {

using nodra::NodraInstance;
using nodra::core::ConvolutionLayer;
using nodra::core::LayerBuilder;
using nodra::util::exceptions::NodraException;
using nodra::util::ptree::BoostPTreeAdapter;
using Ints = std::vector<int32_t>;

// The string stream holds its own copy of the text, so a temporary string can be passed.
std::unique_ptr<BoostPTreeAdapter> parse(const std::string& text) {
    return std::make_unique<BoostPTreeAdapter>(std::make_shared<std::istringstream>(text));
}

// The attributes follow op_type as siblings inside the node, so an empty string leaves a valid
// node. The node name "conv" differs from the output "y" so that a test can tell which of the two
// the layer takes as its name.
std::string onnxNode(const std::string& attributes) {
    return R"(input: "x" input: "w" output: "y" name: "conv" op_type: "Conv" )" + attributes;
}

// Constructs the builder directly, without the dispatch, so the opset can be any number, including
// refused ones. The tree is declared before the builder that was given a reference to it, and so
// outlives it. A layer of another type comes back as null, which callers must check before use.
std::shared_ptr<ConvolutionLayer> buildOnnx(const std::string& attributes, int32_t opset = 13) {
    auto tree = parse(onnxNode(attributes));
    ConvolutionLayer::OnnxBuilder builder(*tree, opset);
    auto instance = std::make_shared<NodraInstance>(1);
    return std::dynamic_pointer_cast<ConvolutionLayer>(builder.build(instance));
}

// Unlike buildOnnx, this goes through the Caffe dispatch, so the "type" in the text picks the
// builder and a case also covers that choice. The text needs an outer "layer" block, because only
// that child is handed on.
std::shared_ptr<ConvolutionLayer> buildCaffe(const std::string& text) {
    auto root = parse(text);
    nodra::core::CaffeNodeBuilder made =
        nodra::core::createCaffeLayerBuilder(root->getChild("layer"));
    EXPECT_TRUE(made.layer != nullptr);
    auto instance = std::make_shared<NodraInstance>(1);
    return std::dynamic_pointer_cast<ConvolutionLayer>(made.layer->build(instance));
}

// Passes only if make throws a NodraException with exactly this status and the whole text, not a
// part of it. Other exception types are not caught here and reach the test framework, which
// reports them as failures.
void expectFailure(const std::function<void()>& make, int32_t status, const std::string& text) {
    try {
        make();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const NodraException& error) {
        EXPECT_EQ(error.status(), status) << error.text();
        EXPECT_EQ(std::string(error.text()), text);
    }
}

// Filled by position in the tables, and the first five members share one type, so reordering them
// would shift expectations without a compile error. For example, {{3, 5}, {2, 3}, {1, 2}, {1, 0},
// {2, 1}, 4, 0} reads as kernel 3x5, strides 2x3, pads 1,2 before and 1,0 after, dilations 2x1,
// group 4, auto_pad 0.
struct Lists {
    Ints kernel, strides, padsBegin, padsEnd, dilations;
    int32_t group;
    int32_t autoPad;
};

// Uses EXPECT throughout, so one run shows every field that differs. The output channel count is
// left to the callers, as the two formats differ in it.
void expectLists(const ConvolutionLayer& layer, const Lists& e) {
    EXPECT_EQ(layer.getKernelShape(), e.kernel);
    EXPECT_EQ(layer.getStrides(), e.strides);
    EXPECT_EQ(layer.getPadsBegin(), e.padsBegin);
    EXPECT_EQ(layer.getPadsEnd(), e.padsEnd);
    EXPECT_EQ(layer.getDilations(), e.dilations);
    EXPECT_EQ(layer.getGroup(), e.group);
    EXPECT_EQ(layer.getAutoPad(), e.autoPad);
}

TEST(ConvolutionOnnxBuilder, Attributes) {
    struct Case {
        const char* what;
        std::string attributes;
        Lists expected;
    };
    // One list is enough to fix the rank; the absent ones are then filled to it with kernel 0,
    // strides 1, pads 0 and dilations 1. Four pads 1 2 3 4 thus mean rank 2, begin {1, 2} and end
    // {3, 4}. The capped kernel 0xFFFFFFFF reads as -1 in the int32_t list.
    const Case cases[] = {
        {"no attributes: rank 0, no lists", "", {{}, {}, {}, {}, {}, 1, 0}},
        {"pads split into begin and end",
         R"(attribute { name: "pads" ints: 1 ints: 2 ints: 3 ints: 4 })",
         {{0, 0}, {1, 1}, {1, 2}, {3, 4}, {1, 1}, 1, 0}},
        {"every list",
         R"(attribute { name: "dilations" ints: 2 ints: 1 }
            attribute { name: "group" i: 4 }
            attribute { name: "kernel_shape" ints: 3 ints: 5 }
            attribute { name: "pads" ints: 1 ints: 2 ints: 1 ints: 0 }
            attribute { name: "strides" ints: 2 ints: 3 })",
         {{3, 5}, {2, 3}, {1, 2}, {1, 0}, {2, 1}, 4, 0}},
        {"strides alone set the rank",
         R"(attribute { name: "strides" ints: 2 ints: 2 ints: 2 })",
         {{0, 0, 0}, {2, 2, 2}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}, 1, 0}},
        {"auto_pad NOTSET",
         R"(attribute { name: "auto_pad" s: "NOTSET" })",
         {{}, {}, {}, {}, {}, 1, 0}},
        {"auto_pad VALID",
         R"(attribute { name: "auto_pad" s: "VALID" })",
         {{}, {}, {}, {}, {}, 1, 1}},
        {"auto_pad SAME_UPPER",
         R"(attribute { name: "auto_pad" s: "SAME_UPPER" })",
         {{}, {}, {}, {}, {}, 1, 2}},
        {"auto_pad SAME_LOWER",
         R"(attribute { name: "auto_pad" s: "SAME_LOWER" })",
         {{}, {}, {}, {}, {}, 1, 3}},
        {"kernel of 2^32 and above caps at 0xFFFFFFFF (refused at reshape)",
         R"(attribute { name: "kernel_shape" ints: 4294967296 })",
         {{-1}, {1}, {0}, {0}, {1}, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto layer = buildOnnx(c.attributes);
        // Stops the test before a null layer is dereferenced, which also skips the remaining
        // cases.
        ASSERT_TRUE(layer);
        expectLists(*layer, c.expected);
        // The ONNX node has no attribute for the output channels, so the count is still 0 at this
        // point.
        EXPECT_EQ(layer->getOutputChannels(), 0);
        EXPECT_EQ(layer->getName(), "y");  // ONNX layers take their first output's name
        EXPECT_EQ(layer->getOnnxFlag(), 1);
    }
}

TEST(ConvolutionOnnxBuilder, Failures) {
    struct Case {
        const char* what;
        std::string attributes;
        int32_t opset;
        std::string message;
    };
    // Opsets 0 and 25 sit just outside both ends of the accepted range. Three pads cannot be
    // halved into begin and end. In the four rank mismatches the message names the shorter list:
    // kernel 2 against strides 3 blames the kernel, kernel 3 against strides 2 blames the strides.
    // Pads count by half their length, so two values are rank 1 against a kernel of rank 3.
    const Case cases[] = {
        {"opset 0", "", 0, "Supported opset is 1-24"},
        {"opset 25", "", 25, "Supported opset is 1-24"},
        {"kernel of five axes",
         R"(attribute { name: "kernel_shape" ints: 1 ints: 1 ints: 1 ints: 1 ints: 1 })", 13,
         "Unsupported kernel dimension(5)."},
        {"odd pads", R"(attribute { name: "pads" ints: 1 ints: 2 ints: 3 })", 13,
         "Unexpected pads count(3)."},
        {"auto_pad in lower case", R"(attribute { name: "auto_pad" s: "same_upper" })", 13,
         "Unsupported auto_pad(same_upper)."},
        {"unknown attribute", R"(attribute { name: "output_padding" ints: 1 })", 13,
         "Unknown attribute 'output_padding' is found."},
        {"kernel rank below the strides' rank",
         R"(attribute { name: "kernel_shape" ints: 3 ints: 3 }
            attribute { name: "strides" ints: 2 ints: 2 ints: 2 })",
         13, "Unexpected kerner_size dimension."},
        {"pads rank differs",
         R"(attribute { name: "kernel_shape" ints: 3 ints: 3 ints: 3 }
            attribute { name: "pads" ints: 1 ints: 1 })",
         13, "Unexpected pad dimension."},
        {"strides rank differs",
         R"(attribute { name: "kernel_shape" ints: 3 ints: 3 ints: 3 }
            attribute { name: "strides" ints: 1 ints: 1 })",
         13, "Unexpected stride dimension."},
        {"dilations rank differs",
         R"(attribute { name: "dilations" ints: 1 }
            attribute { name: "kernel_shape" ints: 3 ints: 3 })",
         13, "Unexpected dilation dimension."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The exception may come from the builder's constructor or from build, since both run
        // inside the lambda. All of these failures share status -10, so only the text tells them
        // apart.
        expectFailure([&] { buildOnnx(c.attributes, c.opset); }, -10, c.message);
    }
}

TEST(ConvolutionOnnxBuilder, DispatchLeadsWithConv) {
    auto tree = parse(onnxNode(R"(attribute { name: "group" i: 2 })"));
    auto builder = nodra::core::createOnnxLayerBuilder(*tree, "Conv", 11);
    // The cast succeeds only if the dispatch chose the convolution's own builder. Nothing is built
    // here; the checks below read the names from the builder itself.
    ASSERT_TRUE(std::dynamic_pointer_cast<ConvolutionLayer::OnnxBuilder>(builder));
    // Order matters as well as content: the data input comes first and the weight second.
    EXPECT_EQ(builder->getInputs(), (std::vector<std::string>{"x", "w"}));
    EXPECT_EQ(builder->getOutputs(), (std::vector<std::string>{"y"}));
}

TEST(ConvolutionCaffeBuilder, Keys) {
    struct Case {
        const char* what;
        std::string type;
        std::string param;
        int32_t outputChannels;
        Lists expected;
    };
    // Lists are in height, width order, so kernel_size 3 with kernel_w 5 gives {3, 5}. Caffe pads
    // are symmetric: pad_h 0 and pad_w 3 fill both begin and end with {0, 3}. The depthwise type
    // does not derive a group from num_output; without the key it stays 1 even with 16 outputs.
    const Case cases[] = {
        {"kernel_size, pad and stride serve both axes",
         "Convolution",
         "num_output: 8 kernel_size: 3 pad: 1 stride: 2",
         8,
         {{3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, 1, 0}},
        {"kernel_w overrides the width",
         "Convolution",
         "num_output: 8 kernel_size: 3 pad: 1 stride: 2 kernel_w: 5",
         8,
         {{3, 5}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, 1, 0}},
        {"per-axis keys",
         "Convolution",
         "num_output: 4 kernel_h: 1 kernel_w: 7 pad_h: 0 pad_w: 3 stride_h: 1 stride_w: 2 "
         "dilation: 2 group: 2",
         4,
         {{1, 7}, {1, 2}, {0, 3}, {0, 3}, {2, 2}, 2, 0}},
        {"bias_term false builds normally",
         "Convolution",
         "num_output: 2 kernel_size: 1 bias_term: false weight_filler { type: \"xavier\" }",
         2,
         {{1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}, 1, 0}},
        {"DepthwiseConvolution without group is an ordinary convolution",
         "DepthwiseConvolution",
         "num_output: 16 kernel_size: 3 pad: 1",
         16,
         {{3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, 1, 0}},
        {"DepthwiseConvolution states its grouping through group",
         "DepthwiseConvolution",
         "num_output: 16 kernel_size: 3 group: 16",
         16,
         {{3, 3}, {1, 1}, {0, 0}, {0, 0}, {1, 1}, 16, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto layer =
            buildCaffe("layer { name: \"c\" type: \"" + c.type +
                       "\" bottom: \"x\" top: \"y\" convolution_param { " + c.param + " } }");
        ASSERT_TRUE(layer);
        expectLists(*layer, c.expected);
        // In contrast to ONNX, num_output makes the count known as soon as the layer is built.
        EXPECT_EQ(layer->getOutputChannels(), c.outputChannels);
        EXPECT_EQ(layer->getOnnxFlag(), 0);
    }
}

TEST(ConvolutionCaffeBuilder, UnknownKeyIsRefused) {
    expectFailure(
        [] {
            // The other keys are ones the builder accepts, so "axis" alone can cause the failure.
            // The status is -4 here, not the -10 of the ONNX attribute errors.
            buildCaffe(R"(layer { name: "c" type: "Convolution" bottom: "x" top: "y"
                          convolution_param { num_output: 1 kernel_size: 1 axis: 1 } })");
        },
        -4, "An unsupported keyword is present in the subtree: axis");
}

}  // namespace
}  // namespace convolution_builder_test
