// nodra:isa-test
// The Swish fusion on small ONNX files (tools/make_reduce_act_fusion_fixtures.py) built
// with fusion on and off: same outputs on one and four threads (the fused layer runs
// its own activation kernel, hence the ISA runs), and the layers left.
#include "core/graph/fuse/swish_fuser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "support/onnx_fusion_check.h"

namespace {

using nodra::testing::FakeAcceleratorModule;
using nodra::testing::FakeOp;
using nodra::testing::buildOnnxFixture;
using nodra::testing::expectFusedOnAcceleratorMatchesCpu;
using nodra::testing::expectFusionKeepsResults;
using nodra::testing::findLayer;
using nodra::testing::layerSummary;

constexpr float kTolerance = 1e-5f;

std::vector<std::string> summaryWithoutFusion(const std::string& name) {
    return layerSummary(*buildOnnxFixture("fusion", name, false, 1).graph);
}

TEST(SwishFuser, FusesTheProduct) {
    struct Case {
        const char* model;
        std::vector<std::string> layers;
    };
    const Case cases[] = {
        {"sw_x_times_sigmoid", {"swish_fused_m:Swish_DNN", "x:Add", "y:Mul"}},
        {"sw_sigmoid_times_x", {"swish_fused_m:Swish_DNN", "x:Add", "y:Mul"}},
        {"sw_x_third_reader", {"swish_fused_m:Swish_DNN", "v:Relu", "x:Add", "y:Mul"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(expectFusionKeepsResults("fusion", c.model, kTolerance), c.layers);
        auto built = buildOnnxFixture("fusion", c.model, true, 1);
        auto swish = findLayer(*built.graph, "swish_fused_m");
        ASSERT_TRUE(swish);
        ASSERT_EQ(swish->getInputs().size(), 1u);
        EXPECT_EQ(swish->getInputs()[0]->getName(), "x");
        EXPECT_EQ(swish->getOutputs()[0]->getName(), "m");
        EXPECT_FALSE(built.graph->getBlobManager().hasBlob("sg"));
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
        SCOPED_TRACE(model);
        EXPECT_EQ(expectFusionKeepsResults("fusion", model, kTolerance),
                  summaryWithoutFusion(model));
    }
}

// The fused layer runs on the fake accelerator and gives what the unfused layers give
// on the CPU.
TEST(SwishFuser, FusedLayerRunsOnTheAccelerator) {
    for (const char* model : {"sw_x_times_sigmoid"}) {
        SCOPED_TRACE(model);
        auto module = FakeAcceleratorModule::create();
        const std::vector<std::string> layers =
            expectFusedOnAcceleratorMatchesCpu("fusion", model, kTolerance, module);
        EXPECT_GT(module->calls(FakeOp::RunActivation), 0);
        EXPECT_TRUE(std::any_of(layers.begin(), layers.end(), [](const std::string& l) {
            return l.rfind("swish_fused_m:", 0) == 0;
        }));
    }
}

}  // namespace
