// nodra:isa-test
// The Mish fusion on small ONNX files (tools/make_reduce_act_fusion_fixtures.py) built
// with fusion on and off: same outputs on one and four threads (the fused layer runs
// its own activation kernel, hence the ISA runs), and the layers left.
#include "core/graph/fuse/mish_fuser.h"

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

TEST(MishFuser, FusesTheProduct) {
    struct Case {
        const char* model;
        std::vector<std::string> layers;
    };
    const Case cases[] = {
        {"mi_x_times_tanh", {"mish_fused_m:Mish_DNN", "x:Add", "y:Mul"}},
        {"mi_tanh_times_x", {"mish_fused_m:Mish_DNN", "x:Add", "y:Mul"}},
        {"mi_x_third_reader", {"mish_fused_m:Mish_DNN", "v:Relu", "x:Add", "y:Mul"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(expectFusionKeepsResults("fusion", c.model, kTolerance), c.layers);
        auto built = buildOnnxFixture("fusion", c.model, true, 1);
        auto mish = findLayer(*built.graph, "mish_fused_m");
        ASSERT_TRUE(mish);
        ASSERT_EQ(mish->getInputs().size(), 1u);
        EXPECT_EQ(mish->getInputs()[0]->getName(), "x");
        EXPECT_EQ(mish->getOutputs()[0]->getName(), "m");
        EXPECT_FALSE(built.graph->getBlobManager().hasBlob("sp"));
        EXPECT_FALSE(built.graph->getBlobManager().hasBlob("t"));
    }
}

TEST(MishFuser, LeavesOtherModelsAlone) {
    const char* cases[] = {
        "mi_softplus_two_readers",  // the softplus is read elsewhere
        "mi_tanh_two_readers",      // the tanh is read elsewhere
        "mi_softplus_output",       // graph outputs
        "mi_tanh_output",
        "mi_other_input",           // x * tanh(softplus(Relu(x)))
        "mi_onnx_mish",             // already one Mish layer
    };
    for (const char* model : cases) {
        SCOPED_TRACE(model);
        EXPECT_EQ(expectFusionKeepsResults("fusion", model, kTolerance),
                  summaryWithoutFusion(model));
    }
}

// The fused layer runs on the fake accelerator and gives what the unfused layers give
// on the CPU.
TEST(MishFuser, FusedLayerRunsOnTheAccelerator) {
    for (const char* model : {"mi_x_times_tanh"}) {
        SCOPED_TRACE(model);
        auto module = FakeAcceleratorModule::create();
        const std::vector<std::string> layers =
            expectFusedOnAcceleratorMatchesCpu("fusion", model, kTolerance, module);
        EXPECT_GT(module->calls(FakeOp::RunActivation), 0);
        EXPECT_TRUE(std::any_of(layers.begin(), layers.end(), [](const std::string& l) {
            return l.rfind("mish_fused_m:", 0) == 0;
        }));
    }
}

}  // namespace
