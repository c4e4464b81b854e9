// nodra:isa-test
// The reduction-Unsqueeze fusion on small ONNX files
// (tools/make_reduce_act_fusion_fixtures.py) built with fusion on and off: same outputs
// on one and four threads (the new reduction runs the reduce kernels with other
// shapes, hence the ISA runs), the layers left, and the new reduction's settings.
#include "core/graph/fuse/reduce_any_fuser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/reduce_layer.h"
#include "support/onnx_fusion_check.h"

namespace {

using nodra::core::ReduceLayer;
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

TEST(ReduceAnyFuser, FusesIntoOneReductionKeepingDims) {
    struct Case {
        const char* model;
        std::vector<std::string> layers;
    };
    const Case cases[] = {
        {"ra_sum", {"reduceany_fused_r:ReduceSum_DNN", "x:Add", "y:Mul"}},
        {"ra_max_neg", {"reduceany_fused_r:ReduceMax_DNN", "x:Add", "y:Mul"}},
        {"ra_two_axes", {"reduceany_fused_r:ReduceLogSumExp_DNN", "x:Add", "y:Mul"}},
        {"ra_unsqueeze_output", {"reduceany_fused_r:ReduceL2_DNN", "x:Add", "y:Mul"}},
        {"ra_argmax", {"reduceany_fused_r:ArgMax_DNN", "x:Add"}},
        {"ra_attr_axes_and_const_input", {"reduceany_fused_r:ReduceMean_DNN", "x:Add", "y:Mul"}},
        {"ra_both_inputs", {"reduceany_fused_r:ReduceMean_DNN", "x:Add", "y:Mul"}},
        {"ra_both_inputs_shared", {"reduceany_fused_r:ReduceSum_DNN", "x:Add", "y:Mul"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(expectFusionKeepsResults("fusion", c.model, kTolerance), c.layers);
    }
}

TEST(ReduceAnyFuser, LeavesOtherModelsAlone) {
    const char* cases[] = {
        "ra_max_same_dim_written_differently",  // [2] against [-1]
        "ra_axes_order",                        // [1, 2] against [2, 1]
        "ra_keepdims1",                         // the Unsqueeze adds an axis
        "ra_axis_named_twice",                  // [1, -2]: one input axis, two output axes
        "ra_reduce_all",                        // no axes list to compare
        "ra_reduced_two_readers",               // the reduced tensor is read elsewhere
        "ra_reduced_output",                    // the reduced tensor is a graph output
        "ra_attr_axes_and_other_input",         // [1] against a blob holding 2
        "ra_unsqueeze_axes_from_shape",         // axes follow the input shape
        "ra_both_inputs_differ",                // [1] against [-2]
    };
    for (const char* model : cases) {
        SCOPED_TRACE(model);
        EXPECT_EQ(expectFusionKeepsResults("fusion", model, kTolerance),
                  summaryWithoutFusion(model));
    }
}

// The Unsqueeze's axes follow the batch size ([dim0 - 1]): [2] once the batch is 3.
TEST(ReduceAnyFuser, AxesFromTheInputShapeAreNotBakedIn) {
    const nodra::core::Shape batch3(3, 3, 4);
    expectFusionKeepsResults("fusion", "ra_unsqueeze_axes_from_shape", kTolerance, &batch3);
}

std::shared_ptr<ReduceLayer> fusedReduction(const nodra::testing::BuiltOnnx& built) {
    return std::dynamic_pointer_cast<ReduceLayer>(findLayer(*built.graph, "reduceany_fused_r"));
}

TEST(ReduceAnyFuser, NewReductionTakesOverTheSettings) {
    {
        auto built = buildOnnxFixture("fusion", "ra_sum", true, 1);
        auto reduce = fusedReduction(built);
        ASSERT_TRUE(reduce);
        EXPECT_TRUE(reduce->getKeepdims());
        EXPECT_EQ(reduce->getMode(), ReduceLayer::kReduceSum);
        EXPECT_EQ(reduce->getOpset(), 11);
        EXPECT_EQ(reduce->getAxes(), (std::vector<int32_t>{1}));
        ASSERT_EQ(reduce->getInputs().size(), 1u);
        EXPECT_EQ(reduce->getInputs()[0]->getName(), "x");
        EXPECT_EQ(reduce->getOutputs()[0]->getName(), "u");
        EXPECT_FALSE(built.graph->getBlobManager().hasBlob("r"));
    }
    {
        auto built = buildOnnxFixture("fusion", "ra_argmax", true, 1);
        auto reduce = fusedReduction(built);
        ASSERT_TRUE(reduce);
        EXPECT_EQ(reduce->getMode(), ReduceLayer::kArgMax);
        EXPECT_TRUE(reduce->getKeepdims());
        EXPECT_TRUE(reduce->getSelectLastIndex());
        EXPECT_EQ(reduce->getOutputs()[0]->getName(), "y_arg");
    }
    {
        // The Unsqueeze's axes blob goes with it.
        auto built = buildOnnxFixture("fusion", "ra_attr_axes_and_const_input", true, 1);
        auto reduce = fusedReduction(built);
        ASSERT_TRUE(reduce);
        EXPECT_EQ(reduce->getInputs().size(), 1u);
        EXPECT_FALSE(built.graph->getBlobManager().hasBlob("ax_u"));
    }
    {
        // The reduction keeps reading its axes blob.
        auto built = buildOnnxFixture("fusion", "ra_both_inputs", true, 1);
        auto reduce = fusedReduction(built);
        ASSERT_TRUE(reduce);
        ASSERT_EQ(reduce->getInputs().size(), 2u);
        EXPECT_EQ(reduce->getInputs()[1]->getName(), "ax_r");
        EXPECT_FALSE(built.graph->getBlobManager().hasBlob("ax_u"));
    }
    {
        // One axes blob read by both layers stays for the new one.
        auto built = buildOnnxFixture("fusion", "ra_both_inputs_shared", true, 1);
        auto reduce = fusedReduction(built);
        ASSERT_TRUE(reduce);
        ASSERT_EQ(reduce->getInputs().size(), 2u);
        EXPECT_EQ(reduce->getInputs()[1]->getName(), "ax");
    }
    {
        // The graph output keeps its name; the new layer writes it.
        auto built = buildOnnxFixture("fusion", "ra_unsqueeze_output", true, 1);
        auto& blobs = built.graph->getBlobManager();
        ASSERT_EQ(blobs.getOutputs().size(), 1u);
        EXPECT_EQ(blobs.getOutput(0)->getName(), "u");
        EXPECT_EQ(blobs.getOutput(0)->getFlags().writer, "reduceany_fused_r");
    }
}

// The fused layer runs on the fake accelerator and gives what the unfused layers give
// on the CPU.
TEST(ReduceAnyFuser, FusedLayerRunsOnTheAccelerator) {
    for (const char* model : {"ra_sum", "ra_both_inputs", "ra_argmax"}) {
        SCOPED_TRACE(model);
        auto module = FakeAcceleratorModule::create();
        const std::vector<std::string> layers =
            expectFusedOnAcceleratorMatchesCpu("fusion", model, kTolerance, module);
        EXPECT_GT(module->calls(FakeOp::RunReduce), 0);
        EXPECT_TRUE(std::any_of(layers.begin(), layers.end(), [](const std::string& l) {
            return l.rfind("reduceany_fused_r:", 0) == 0;
        }));
    }
}

}  // namespace
