// nodra:isa-test
// nodra:any-level ReduceAnyFuser.NewReductionTakesOverTheSettings
// The reduction-Unsqueeze fusion on small ONNX files
// (tools/make_reduce_act_fusion_fixtures.py) built with fusion on and off: same outputs
// on one and four threads and on the fake accelerator (the new reduction runs the
// reduce kernels with other shapes, hence the ISA runs), the layers left, and the new
// reduction's settings.
#include "core/graph/fuse/reduce_any_fuser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/reduce_layer.h"
#include "support/fusion_fixture.h"

namespace reduce_any_fuser_test {
namespace {

using nodra::core::ReduceLayer;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::sortedStrings;
using nodra::test::unfusedLayerTypes;
using nodra::test::FakeOp;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using Types = std::vector<std::string>;

constexpr double kTolerance = 1e-5;

std::string fixture(const std::string& name) { return "reduce_act_fusion/" + name + ".onnx"; }

TEST(ReduceAnyFuser, FusesIntoOneReductionKeepingDims) {
    struct Case {
        const char* model;
        Types types;
    };
    const Case cases[] = {
        {"ra_sum", {"Add", "Mul", "ReduceSum"}},
        {"ra_max_neg", {"Add", "Mul", "ReduceMax"}},
        {"ra_two_axes", {"Add", "Mul", "ReduceLogSumExp"}},
        {"ra_unsqueeze_output", {"Add", "Mul", "ReduceL2"}},
        {"ra_argmax", {"Add", "ArgMax"}},
        {"ra_attr_axes_and_const_input", {"Add", "Mul", "ReduceMean"}},
        {"ra_both_inputs", {"Add", "Mul", "ReduceMean"}},
        {"ra_both_inputs_shared", {"Add", "Mul", "ReduceSum"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sortedStrings(expectFusionKeepsOutputs(fixture(c.model), kTolerance).layerTypes()), c.types)
            << c.model;
        FusionFixture fused(fixture(c.model), FusionPath::CpuOneThread, true);
        EXPECT_TRUE(fused.layer("reduceany_fused_r")) << c.model;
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
        EXPECT_EQ(expectFusionKeepsOutputs(fixture(model), kTolerance).layerTypes(), unfusedLayerTypes(fixture(model)))
            << model;
    }
}

// The Unsqueeze's axes follow the batch size ([dim0 - 1]): [2] once the batch is 3.
TEST(ReduceAnyFuser, AxesFromTheInputShapeAreNotBakedIn) {
    const nodra::core::Shape batch3(3, 3, 4);
    expectFusionKeepsOutputs(fixture("ra_unsqueeze_axes_from_shape"), kTolerance, nodra::test::allFusionPaths(), &batch3);
}

std::shared_ptr<ReduceLayer> fusedReduction(const FusionFixture& fused) {
    return std::dynamic_pointer_cast<ReduceLayer>(fused.layer("reduceany_fused_r"));
}

TEST(ReduceAnyFuser, NewReductionTakesOverTheSettings) {
    {
        FusionFixture fused(fixture("ra_sum"), FusionPath::CpuOneThread, true);
        auto reduce = fusedReduction(fused);
        ASSERT_TRUE(reduce);
        EXPECT_TRUE(reduce->getKeepdims());
        EXPECT_EQ(reduce->getMode(), ReduceLayer::kReduceSum);
        EXPECT_EQ(reduce->getOpset(), 11);
        EXPECT_EQ(reduce->getAxes(), (std::vector<int32_t>{1}));
        EXPECT_EQ(fused.inputNames("reduceany_fused_r"), (Types{"x"}));
        EXPECT_EQ(reduce->getOutputs()[0]->getName(), "u");
        EXPECT_FALSE(fused.blob("r"));
    }
    {
        FusionFixture fused(fixture("ra_argmax"), FusionPath::CpuOneThread, true);
        auto reduce = fusedReduction(fused);
        ASSERT_TRUE(reduce);
        EXPECT_EQ(reduce->getMode(), ReduceLayer::kArgMax);
        EXPECT_TRUE(reduce->getKeepdims());
        EXPECT_TRUE(reduce->getSelectLastIndex());
        EXPECT_EQ(reduce->getOutputs()[0]->getName(), "y_arg");
    }
    {
        // The Unsqueeze's axes blob goes with it.
        FusionFixture fused(fixture("ra_attr_axes_and_const_input"), FusionPath::CpuOneThread,
                            true);
        EXPECT_EQ(fused.inputNames("reduceany_fused_r"), (Types{"x"}));
        EXPECT_FALSE(fused.blob("ax_u"));
    }
    {
        // The reduction keeps reading its axes blob.
        FusionFixture fused(fixture("ra_both_inputs"), FusionPath::CpuOneThread, true);
        EXPECT_EQ(fused.inputNames("reduceany_fused_r"), (Types{"x", "ax_r"}));
        EXPECT_FALSE(fused.blob("ax_u"));
    }
    {
        // One axes blob read by both layers stays for the new one.
        FusionFixture fused(fixture("ra_both_inputs_shared"), FusionPath::CpuOneThread, true);
        EXPECT_EQ(fused.inputNames("reduceany_fused_r"), (Types{"x", "ax"}));
    }
    {
        // The graph output keeps its name; the new layer writes it.
        FusionFixture fused(fixture("ra_unsqueeze_output"), FusionPath::CpuOneThread, true);
        auto& blobs = fused.graph->getBlobManager();
        ASSERT_EQ(blobs.getOutputs().size(), 1u);
        EXPECT_EQ(blobs.getOutput(0)->getName(), "u");
        EXPECT_EQ(blobs.getOutput(0)->getFlags().writer, "reduceany_fused_r");
    }
}

// On the fake accelerator the new reduction runs as a module operation.
TEST(ReduceAnyFuser, FusedReductionRunsOnTheAccelerator) {
    for (const char* model : {"ra_sum", "ra_both_inputs", "ra_argmax"}) {
        FusionFixture fused(fixture(model), FusionPath::Accelerator, true);
        fused.run();
        EXPECT_GT(fused.module->calls(FakeOp::runReduce), 0) << model;
    }
}

}  // namespace
}  // namespace reduce_any_fuser_test
