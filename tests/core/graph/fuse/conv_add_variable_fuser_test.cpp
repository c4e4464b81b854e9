#include "core/graph/fuse/conv_add_variable_fuser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/graph.h"
#include "core/graph/layer/eltwise_layer.h"
#include "support/fusion_fixture.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "support/weighted_sum_graph.h"

namespace conv_add_variable_fuser_test {
namespace {

using nodra::core::ConvolutionLayer;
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
    Types cpuTypes;  // the fused graph's layers in execution order on the CPU
};

std::string fixture(const char* name) { return std::string("conv_fusion/") + name + ".onnx"; }

TEST(ConvAddVariableFuser, FusedAndUnfusedGraphsAgree) {
    const std::vector<Case> cases = {
        {"add_residual", {"Sigmoid", "Conv2d/Add[FUSED]"}},
        {"add_residual_swapped", {"Sigmoid", "Conv2d/Add[FUSED]"}},
        // An addend that broadcasts onto the result without widening it.
        {"add_channel_addend", {"TanH", "Sigmoid", "Conv2d/Add[FUSED]"}},
        // [1,4,6,6] + [2,4,6,6] would widen the convolution's result.
        {"add_widening", {"TanH", "Sigmoid", "Conv2d", "Add"}},
        // A constant addend belongs to the constant-addition pass.
        {"add_constant", {"Sigmoid", "Conv2d", "Add"}},
        {"add_same_operand", {"Sigmoid", "Conv2d", "Add"}},
        // Nothing produces the convolution's inputs: the pattern has no root.
        {"add_graph_input", {"Conv2d", "Add"}},
        // The activation is fused first; a convolution carries one or the other.
        {"add_after_relu", {"Sigmoid", "Conv2d/Relu[FUSED]", "Add"}},
        {"add_two_readers", {"Sigmoid", "Conv2d", "Add", "TanH"}},
        {"add_conv_output", {"Sigmoid", "Conv2d", "Add"}},
        // An activation after the Add joins the convolution and applies to the sum;
        // one with an input of its own (PRelu's slope) stays a layer. A per-channel
        // addend is added by the layer, the activation after it.
        {"add_then_relu", {"Sigmoid", "Conv2d/Add[FUSED]/Relu[FUSED]"}},
        {"add_then_leaky_relu", {"Sigmoid", "Conv2d/Add[FUSED]/LeakyRelu[FUSED]"}},
        {"add_then_prelu", {"Sigmoid", "Conv2d/Add[FUSED]", "PRelu"}},
        {"add_channel_then_relu", {"TanH", "Sigmoid", "Conv2d/Add[FUSED]/Relu[FUSED]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        for (FusionPath path : {FusionPath::CpuOneThread, FusionPath::CpuThreads}) {
            SCOPED_TRACE(fusionPathName(path));
            FusionFixture plain(fixture(c.file), path, false);
            FusionFixture fused(fixture(c.file), path, true);
            EXPECT_EQ(sorted(fused.layerTypes()), sorted(c.cpuTypes));
            for (int run = 0; run < 2; ++run) {
                SCOPED_TRACE(run);
                expectSameOutputs(plain.run(), fused.run(), 1e-5);
            }
        }
    }
}

TEST(ConvAddVariableFuser, ResidualBecomesTheFourthInput) {
    for (const char* file : {"add_residual", "add_residual_swapped"}) {
        SCOPED_TRACE(file);
        FusionFixture fused(fixture(file), FusionPath::CpuOneThread, true);
        auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(fused.layer("c"));
        ASSERT_TRUE(conv);
        EXPECT_TRUE(conv->fusedAdd);
        const std::string bias = std::string(file) == "add_residual" ? "b" : "";
        EXPECT_EQ(fused.inputNames("c"), (Types{"s", "w", bias, "s"}));
        EXPECT_EQ(conv->getOutputs()[0]->getName(), "y");
        EXPECT_FALSE(fused.layer("y"));
        EXPECT_FALSE(fused.blob("c"));
        EXPECT_EQ(fused.blob("s")->getFlags().readers, (std::set<std::string>{"c"}));
    }
}

TEST(ConvAddVariableFuser, LeavesTheGraphAloneWithAnAccelerator) {
    FusionFixture plain(fixture("add_residual"), FusionPath::Accelerator, false);
    FusionFixture fused(fixture("add_residual"), FusionPath::Accelerator, true);
    EXPECT_EQ(sorted(fused.layerTypes()), sorted({"Sigmoid", "Conv2d", "Add"}));
    expectSameOutputs(plain.run(), fused.run(), 1e-5);
    const std::string type = fused.layer("c")->getDisplayType();
    EXPECT_EQ(type, "Conv2d_DNN");
}


// A weighted sum is no plain addition: with coefficients other than 1 the pass
// leaves it; with coefficients of 1 it fuses.
TEST(ConvAddVariableFuser, WeighsCaffeSumCoefficients) {
    nodra::test::expectOnlyPlainSumsFuse<nodra::core::fuse::ConvAddVariableFuser>();
}

}  // namespace
}  // namespace conv_add_variable_fuser_test
