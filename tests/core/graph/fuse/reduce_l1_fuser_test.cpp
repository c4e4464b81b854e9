// nodra:isa-test
// nodra:any-level ReduceL1Fuser.NewReductionTakesOverTheSettings
// The Abs-ReduceSum to ReduceL1 fusion on small ONNX files
// (tools/make_reduce_act_fusion_fixtures.py) built with fusion on and off: same outputs
// on one and four threads and on the fake accelerator (the ReduceL1 kernel replaces
// the Abs and ReduceSum kernels, hence the ISA runs), the layers left, and the new
// reduction's settings.
#include "core/graph/fuse/reduce_l1_fuser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/reduce_layer.h"
#include "support/fusion_fixture.h"

namespace reduce_l1_fuser_test {
namespace {

using nodra::core::ReduceLayer;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::unfusedLayerTypes;
using nodra::test::FakeOp;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using Types = std::vector<std::string>;

constexpr double kTolerance = 1e-5;
const char* const kFusedName = "reducel1fuser_fused_s";

std::string fixture(const std::string& name) { return "reduce_act_fusion/" + name + ".onnx"; }

TEST(ReduceL1Fuser, FusesIntoReduceL1) {
    struct Case {
        const char* model;
        Types types;  // in execution order
    };
    const Case cases[] = {
        {"l1_opset11", {"Add", "ReduceL1", "Mul"}},             // axes attribute
        {"l1_keepdims0", {"Add", "ReduceL1", "Mul"}},           // keepdims 0 goes over
        {"l1_opset13_const_axes", {"Add", "ReduceL1", "Mul"}},  // blob read into the list
        {"l1_opset13_no_axes", {"Add", "ReduceL1", "Mul"}},     // every axis, as the ReduceSum
        // noop_with_empty_axes set, but the axes are not empty.
        {"l1_opset13_noop_const_axes", {"Add", "ReduceL1", "Mul"}},
        {"l1_opset18_const_axes", {"Add", "ReduceL1", "Mul"}},  // reads the axes blob
        {"l1_opset18_noop_const_axes", {"Add", "ReduceL1", "Mul"}},
        {"l1_sum_output", {"Add", "ReduceL1"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expectFusionKeepsOutputs(fixture(c.model), kTolerance).layerTypes(), c.types) << c.model;
        FusionFixture fused(fixture(c.model), FusionPath::CpuOneThread, true);
        EXPECT_TRUE(fused.layer(kFusedName)) << c.model;
    }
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
        EXPECT_EQ(expectFusionKeepsOutputs(fixture(model), kTolerance).layerTypes(), unfusedLayerTypes(fixture(model)))
            << model;
    }
}

// The ReduceSum's axes follow the batch size ([dim0 - 1]): [2] once the batch is 3.
TEST(ReduceL1Fuser, AxesFromTheInputShapeAreNotBakedIn) {
    const nodra::core::Shape batch3(3, 3, 4);
    expectFusionKeepsOutputs(fixture("l1_opset13_axes_from_shape"), kTolerance, nodra::test::allFusionPaths(), &batch3);
}

TEST(ReduceL1Fuser, NewReductionTakesOverTheSettings) {
    struct Case {
        const char* model;
        int32_t opset;
        bool keepdims;
        std::vector<int32_t> axes;
        Types inputs;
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
        FusionFixture fused(fixture(c.model), FusionPath::CpuOneThread, true);
        auto reduce = std::dynamic_pointer_cast<ReduceLayer>(fused.layer(kFusedName));
        ASSERT_TRUE(reduce);
        EXPECT_EQ(reduce->getMode(), ReduceLayer::kReduceL1);
        EXPECT_EQ(reduce->getTypeName(), "ReduceL1");
        EXPECT_EQ(reduce->getOpset(), c.opset);
        EXPECT_EQ(reduce->getKeepdims(), c.keepdims);
        EXPECT_EQ(reduce->getAxes(), c.axes);
        EXPECT_EQ(fused.inputNames(kFusedName), c.inputs);
        EXPECT_EQ(reduce->getOutputs()[0]->getName(), "s");
        EXPECT_FALSE(fused.blob(c.goneBlob));
    }
    FusionFixture fused(fixture("l1_sum_output"), FusionPath::CpuOneThread, true);
    EXPECT_EQ(fused.graph->getBlobManager().getOutput(0)->getFlags().writer, kFusedName);
}

// On the fake accelerator the ReduceL1 runs as a module operation.
TEST(ReduceL1Fuser, FusedReductionRunsOnTheAccelerator) {
    for (const char* model : {"l1_opset11", "l1_opset18_const_axes"}) {
        FusionFixture fused(fixture(model), FusionPath::Accelerator, true);
        fused.run();
        EXPECT_GT(fused.module->calls(FakeOp::runReduce), 0) << model;
    }
}

}  // namespace
}  // namespace reduce_l1_fuser_test
