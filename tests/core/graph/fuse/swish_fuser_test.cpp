// nodra:isa-test
// The Swish fusion on small ONNX files (tools/make_reduce_act_fusion_fixtures.py) built
// with fusion on and off: same outputs on one and four threads and on the fake
// accelerator (the fused layer runs its own activation kernel, hence the ISA runs),
// and the layers left.
#include "core/graph/fuse/swish_fuser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "support/fusion_fixture.h"

namespace swish_fuser_test {
namespace {

using nodra::test::expectFusionKeepsOutputs;
using nodra::test::sortedStrings;
using nodra::test::unfusedLayerTypes;
using nodra::test::FakeOp;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using Types = std::vector<std::string>;

constexpr double kTolerance = 1e-5;

std::string fixture(const std::string& name) { return "reduce_act_fusion/" + name + ".onnx"; }

TEST(SwishFuser, FusesTheProduct) {
    struct Case {
        const char* model;
        Types types;
    };
    const Case cases[] = {
        {"sw_x_times_sigmoid", {"Add", "Mul", "Swish"}},
        {"sw_sigmoid_times_x", {"Add", "Mul", "Swish"}},
        {"sw_x_third_reader", {"Add", "Mul", "Relu", "Swish"}},  // Relu keeps reading x
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(sortedStrings(expectFusionKeepsOutputs(fixture(c.model), kTolerance).layerTypes()), c.types);
        FusionFixture fused(fixture(c.model), FusionPath::CpuOneThread, true);
        ASSERT_TRUE(fused.layer("swish_fused_m"));
        EXPECT_EQ(fused.inputNames("swish_fused_m"), (Types{"x"}));
        EXPECT_EQ(fused.layer("swish_fused_m")->getOutputs()[0]->getName(), "m");
        EXPECT_FALSE(fused.blob("sg"));
    }
}

TEST(SwishFuser, LeavesOtherModelsAlone) {
    const char* cases[] = {
        "sw_sigmoid_two_readers",  // the sigmoid is read elsewhere
        "sw_sigmoid_output",       // the sigmoid is a graph output
        "sw_other_factor",         // Relu(x) * sigmoid(x)
        "sw_scaled_sigmoid",       // x * sigmoid(1.702 x)
        "sw_graph_input",          // no layer produces x
        "sw_name_taken",           // a model layer is named swish_fused_m
    };
    for (const char* model : cases) {
        EXPECT_EQ(expectFusionKeepsOutputs(fixture(model), kTolerance).layerTypes(), unfusedLayerTypes(fixture(model)))
            << model;
    }
}

// On the fake accelerator the Swish runs as a module activation.
TEST(SwishFuser, FusedLayerRunsOnTheAccelerator) {
    FusionFixture fused(fixture("sw_x_times_sigmoid"), FusionPath::Accelerator, true);
    fused.run();
    EXPECT_GT(fused.module->calls(FakeOp::runActivation), 0);
}

}  // namespace
}  // namespace swish_fuser_test
