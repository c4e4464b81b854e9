// nodra:isa-test
// The Abs-ReduceSum to ReduceL1 fusion on small ONNX files
// (tools/make_reduce_act_fusion_fixtures.py) built with fusion on and off: same outputs
// on one and four threads (the ReduceL1 kernel replaces the Abs and ReduceSum kernels,
// hence the ISA runs), the layers left, and the new reduction's settings.
#include "core/graph/fuse/reduce_l1_fuser.h"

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
const char* const kFused = "reducel1fuser_fused_s:ReduceL1_DNN";

std::vector<std::string> summaryWithoutFusion(const std::string& name) {
    return layerSummary(*buildOnnxFixture("fusion", name, false, 1).graph);
}

TEST(ReduceL1Fuser, FusesIntoReduceL1) {
    const char* cases[] = {
        "l1_opset11",                  // axes attribute
        "l1_keepdims0",                // keepdims 0 goes over
        "l1_opset13_const_axes",       // axes blob read into the attribute list
        "l1_opset13_no_axes",          // every axis, as the ReduceSum
        "l1_opset13_noop_const_axes",  // noop set but the axes are not empty
        "l1_opset18_const_axes",       // the new layer reads the axes blob
        "l1_opset18_noop_const_axes",
    };
    for (const char* model : cases) {
        SCOPED_TRACE(model);
        EXPECT_EQ(expectFusionKeepsResults("fusion", model, kTolerance),
                  (std::vector<std::string>{kFused, "x:Add", "y:Mul"}));
    }
    SCOPED_TRACE("l1_sum_output");
    EXPECT_EQ(expectFusionKeepsResults("fusion", "l1_sum_output", kTolerance),
              (std::vector<std::string>{kFused, "x:Add"}));
}

TEST(ReduceL1Fuser, LeavesOtherModelsAlone) {
    const char* cases[] = {
        "l1_opset13_noop_no_axes",     // the ReduceSum passes |x| through
        "l1_opset13_axes_from_shape",  // axes follow the input shape
        "l1_abs_two_readers",          // |x| is read elsewhere
        "l1_abs_output",               // |x| is a graph output
        "l1_neg",
        "l1_mean",
    };
    for (const char* model : cases) {
        SCOPED_TRACE(model);
        EXPECT_EQ(expectFusionKeepsResults("fusion", model, kTolerance),
                  summaryWithoutFusion(model));
    }
}

// The ReduceSum's axes follow the batch size ([dim0 - 1]): [2] once the batch is 3.
TEST(ReduceL1Fuser, AxesFromTheInputShapeAreNotBakedIn) {
    const nodra::core::Shape batch3(3, 3, 4);
    expectFusionKeepsResults("fusion", "l1_opset13_axes_from_shape", kTolerance, &batch3);
}

TEST(ReduceL1Fuser, NewReductionTakesOverTheSettings) {
    struct Case {
        const char* model;
        int32_t opset;
        bool keepdims;
        std::vector<int32_t> axes;
        std::vector<std::string> inputs;
        const char* goneBlob;  // left the graph with the two layers
    };
    const Case cases[] = {
        {"l1_opset11", 11, true, {1}, {"x"}, "a"},
        {"l1_keepdims0", 11, false, {0, 2}, {"x"}, "a"},
        {"l1_opset13_const_axes", 13, true, {1}, {"x"}, "ax"},
        {"l1_opset13_no_axes", 13, false, {}, {"x"}, "a"},
        {"l1_opset18_const_axes", 18, true, {2}, {"x", "ax"}, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        auto built = buildOnnxFixture("fusion", c.model, true, 1);
        auto reduce = std::dynamic_pointer_cast<ReduceLayer>(
            findLayer(*built.graph, "reducel1fuser_fused_s"));
        ASSERT_TRUE(reduce);
        EXPECT_EQ(reduce->getMode(), ReduceLayer::kReduceL1);
        EXPECT_EQ(reduce->getTypeName(), "ReduceL1");
        EXPECT_EQ(reduce->getOpset(), c.opset);
        EXPECT_EQ(reduce->getKeepdims(), c.keepdims);
        EXPECT_EQ(reduce->getAxes(), c.axes);
        std::vector<std::string> inputs;
        for (const auto& input : reduce->getInputs()) inputs.push_back(input->getName());
        EXPECT_EQ(inputs, c.inputs);
        EXPECT_EQ(reduce->getOutputs()[0]->getName(), "s");
        EXPECT_FALSE(built.graph->getBlobManager().hasBlob(c.goneBlob));
    }
    auto built = buildOnnxFixture("fusion", "l1_sum_output", true, 1);
    EXPECT_EQ(built.graph->getBlobManager().getOutput(0)->getFlags().writer,
              "reducel1fuser_fused_s");
}

// The fused layer runs on the fake accelerator and gives what the unfused layers give
// on the CPU.
TEST(ReduceL1Fuser, FusedLayerRunsOnTheAccelerator) {
    for (const char* model : {"l1_opset11", "l1_opset18_const_axes"}) {
        SCOPED_TRACE(model);
        auto module = FakeAcceleratorModule::create();
        const std::vector<std::string> layers =
            expectFusedOnAcceleratorMatchesCpu("fusion", model, kTolerance, module);
        EXPECT_GT(module->calls(FakeOp::RunReduce), 0);
        EXPECT_TRUE(std::any_of(layers.begin(), layers.end(), [](const std::string& l) {
            return l.rfind("reducel1fuser_fused_s:", 0) == 0;
        }));
    }
}

}  // namespace
