#include "core/graph/fuse/conv_act_fuser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/graph.h"
#include "core/simd/activation.h"
#include "support/fusion_fixture.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"

namespace conv_act_fuser_test {
namespace {

using nodra::core::ConvolutionLayer;
using nodra::test::allFusionPaths;
using nodra::test::expectSameOutputs;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using nodra::test::fusionPathName;
using Types = std::vector<std::string>;

// Layer type lists compare as sets with repeats: the execution order of independent
// layers is the sorter's choice.
Types sorted(Types types) {
    std::sort(types.begin(), types.end());
    return types;
}

struct Case {
    const char* file;
    Types fusedTypes;  // the fused graph's layers in execution order
};

// Fused and unfused graphs give the same outputs, twice in a row (the second run
// reuses the algorithms and handles), on every path.
void checkFixture(const Case& c) {
    SCOPED_TRACE(c.file);
    const std::string file = std::string("conv_fusion/") + c.file + ".onnx";
    for (FusionPath path : allFusionPaths()) {
        SCOPED_TRACE(fusionPathName(path));
        FusionFixture plain(file, path, false);
        FusionFixture fused(file, path, true);
        EXPECT_EQ(sorted(fused.layerTypes()), sorted(c.fusedTypes));
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            expectSameOutputs(plain.run(), fused.run(), 1e-5);
        }
    }
}

TEST(ConvActFuser, FusedAndUnfusedGraphsAgree) {
    const std::vector<Case> cases = {
        {"act_relu", {"Conv2d/Relu[FUSED]"}},
        {"act_leaky_relu", {"Conv2d/LeakyRelu[FUSED]"}},
        // Any kind of activation layer.
        {"act_sigmoid", {"Conv2d/Sigmoid[FUSED]"}},
        {"act_clip_attrs", {"Conv2d/Clip[FUSED]"}},
        {"act_clip_inputs", {"Conv2d/Clip[FUSED]"}},
        {"act_clip_max_only", {"Conv2d/Clip[FUSED]"}},
        {"act_clip_int_bounds", {"Conv2d", "Clip"}},
        {"act_prelu_channel", {"Conv2d/PRelu[FUSED]"}},
        {"act_prelu_input_slope", {"Conv2d/PRelu[FUSED]"}},
        {"act_prelu_scalar", {"Conv2d/PRelu[FUSED]"}},
        // A slope over the spatial axes would lose its meaning at another input size.
        {"act_prelu_spatial", {"Conv2d", "PRelu"}},
        // Only the two-dimensional algorithms apply a PRelu.
        {"act_prelu_1d", {"Conv1d", "PRelu"}},
        // Conv output read twice, or a graph output: left alone.
        {"act_two_readers", {"Conv2d", "Sigmoid", "Relu"}},
        {"act_conv_output", {"Conv2d", "Relu"}},
        // One activation per convolution: the second stays a layer.
        {"act_relu_sigmoid", {"Conv2d/Relu[FUSED]", "Sigmoid"}},
    };
    for (const Case& c : cases) checkFixture(c);
}

TEST(ConvActFuser, ConvolutionTakesOverTheActivationsOutputAndParameters) {
    {
        FusionFixture fused("conv_fusion/act_relu.onnx", FusionPath::CpuOneThread, true);
        auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(fused.layer("c"));
        ASSERT_TRUE(conv);
        EXPECT_FALSE(fused.layer("y"));
        EXPECT_EQ(conv->getOutputs()[0]->getName(), "y");
        EXPECT_EQ(conv->getOutputs()[0]->getFlags().writer, "c");
        EXPECT_FALSE(fused.blob("c"));
        ASSERT_TRUE(conv->getFusedActivation());
        EXPECT_EQ(conv->getFusedActivation()->getName(), "y");
        EXPECT_EQ(fused.inputNames("c"), (Types{"x", "w", "b"}));
    }
    {
        // No bias, attribute bounds: an empty bias slot, then the Clip's own constants.
        FusionFixture fused("conv_fusion/act_clip_attrs.onnx", FusionPath::CpuOneThread, true);
        EXPECT_EQ(fused.inputNames("c"), (Types{"x", "w", "", "y_min_const", "y_max_const"}));
        for (const char* name : {"y_min_const", "y_max_const"}) {
            auto bound = fused.blob(name);
            ASSERT_TRUE(bound) << name;
            EXPECT_TRUE(bound->isConstant());
            EXPECT_EQ(bound->getFlags().readers, (std::set<std::string>{"c"}));
        }
    }
    {
        FusionFixture fused("conv_fusion/act_clip_inputs.onnx", FusionPath::CpuOneThread, true);
        EXPECT_EQ(fused.inputNames("c"), (Types{"x", "w", "b", "lo", "hi"}));
    }
    {
        // An omitted lower bound takes the attribute's default through the constant.
        FusionFixture fused("conv_fusion/act_clip_max_only.onnx", FusionPath::CpuOneThread, true);
        EXPECT_EQ(fused.inputNames("c"), (Types{"x", "w", "b", "y_min_const", "hi"}));
    }
    {
        FusionFixture fused("conv_fusion/act_prelu_channel.onnx", FusionPath::CpuOneThread, true);
        EXPECT_EQ(fused.inputNames("c"), (Types{"x", "w", "b", "slope"}));
    }
}

TEST(ConvActFuser, FusedConvolutionRunsOnTheAcceleratorWithItsActivation) {
    for (const char* file : {"act_relu", "act_clip_inputs", "act_prelu_channel"}) {
        SCOPED_TRACE(file);
        FusionFixture fused(std::string("conv_fusion/") + file + ".onnx", FusionPath::Accelerator,
                            true);
        fused.run();
        auto conv = fused.layer("c");
        ASSERT_TRUE(conv);
        const std::string type = conv->getDisplayType();
        EXPECT_EQ(type.substr(type.size() - 4), "_DNN") << type;
        ASSERT_FALSE(fused.module->convolutionCreations().empty());
        EXPECT_TRUE(fused.module->convolutionCreations().back().hasArgs);
    }
}

// An activation whose kernel is neither element-wise nor positional: the
// convolution's algorithms would drop it.
class OpaqueKernel : public nodra::core::simd::Activation {
public:
    void prepare() override {}
    void finish() override {}
    int32_t getDatatype() const override { return 1; }
};

class OpaqueActivation : public nodra::core::ActivationLayer {
public:
    std::string getTypeName() override { return "Opaque"; }
    nodra::dnn::DnnActivationArgsRef makeDnnArgs() override { return {}; }
    std::shared_ptr<nodra::core::simd::Activation> makeSimdActivation(
        int32_t, const nodra::core::Shape&) override {
        return std::make_shared<OpaqueKernel>();
    }
};

TEST(ConvActFuser, RefusesAnActivationTheConvolutionCannotApply) {
    using nodra::core::Shape;
    nodra::test::TestGraphBuilder b;
    b.input("x", Shape(1, 2, 4, 4));
    b.weight("w", Shape(3, 2, 1, 1), {1, 2, 3, 4, 5, 6});
    const int32_t kernel[2] = {1, 1};
    b.add("c", std::make_shared<ConvolutionLayer>(0, 2, kernel, nullptr, nullptr, nullptr, nullptr,
                                                  1, ConvolutionLayer::kNotSet),
          {"x", "w"}, {"c"});
    b.add("y", std::make_shared<OpaqueActivation>(), {"c"}, {"y"});
    b.output("y");
    auto graph = b.build();
    nodra::core::fuse::ConvActFuser fuser(*graph, b.instance);
    auto conv = graph->getLayerManager().getLayer("c");
    EXPECT_FALSE(fuser.fuse(conv));
    EXPECT_TRUE(graph->getLayerManager().hasLayer("y"));
    EXPECT_FALSE(std::dynamic_pointer_cast<ConvolutionLayer>(conv)->getFusedActivation());
}

}  // namespace
}  // namespace conv_act_fuser_test
