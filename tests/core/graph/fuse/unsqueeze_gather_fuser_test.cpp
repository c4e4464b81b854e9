// The Unsqueeze-Gather removal on small ONNX files
// (tools/make_reduce_act_fusion_fixtures.py) built with fusion on and off: same outputs
// on one and four threads and on the fake accelerator, and the layers left.
#include "core/graph/fuse/unsqueeze_gather_fuser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "support/fusion_fixture.h"
#include "util/exceptions.h"

namespace unsqueeze_gather_fuser_test {
namespace {

using nodra::core::Shape;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::sortedStrings;
using nodra::test::unfusedLayerTypes;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using Types = std::vector<std::string>;

std::string fixture(const std::string& name) { return "reduce_act_fusion/" + name + ".onnx"; }

TEST(UnsqueezeGatherFuser, RemovesThePair) {
    struct Case {
        const char* model;
        Types types;
    };
    const Case cases[] = {
        {"ug_axis1_index0", {"Add", "Mul"}},
        {"ug_index_neg1", {"Add", "Mul"}},
        {"ug_neg_axes", {"Add", "Mul"}},
        {"ug_x_output", {"Add", "Mul"}},
        {"ug_gather_output", {"Add"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sortedStrings(expectFusionKeepsOutputs(fixture(c.model), 0.0).layerTypes()), c.types) << c.model;
    }
}

TEST(UnsqueezeGatherFuser, LeavesOtherModelsAlone) {
    const char* cases[] = {
        "ug_index_shape1",              // indices of shape [1] keep the axis
        "ug_gather_axis2",              // another axis
        "ug_two_axes",                  // the Unsqueeze inserts two axes
        "ug_axis_written_differently",  // -1 against 3: compared as written
        "ug_x_and_gather_outputs",      // joining would lose an output name
        "ug_unsqueeze_two_readers",     // the Unsqueeze output is read elsewhere
        "ug_index_from_shape",          // index 0 only for this input shape
        "ug_unsqueeze_axes_input",      // axes from an input
    };
    for (const char* model : cases) {
        EXPECT_EQ(expectFusionKeepsOutputs(fixture(model), 0.0).layerTypes(), unfusedLayerTypes(fixture(model))) << model;
    }
}

TEST(UnsqueezeGatherFuser, ReadersAndOutputsAreRewired) {
    {
        FusionFixture fused(fixture("ug_axis1_index0"), FusionPath::CpuOneThread, true);
        EXPECT_FALSE(fused.blob("u"));
        EXPECT_FALSE(fused.blob("g"));
        EXPECT_FALSE(fused.blob("idx"));
        EXPECT_EQ(fused.inputNames("y"), (Types{"x", "two"}));
    }
    {
        // The Gather's output is a graph output: the layer before the pair writes it.
        FusionFixture fused(fixture("ug_gather_output"), FusionPath::CpuOneThread, true);
        auto& blobs = fused.graph->getBlobManager();
        ASSERT_EQ(blobs.getOutputs().size(), 1u);
        EXPECT_EQ(blobs.getOutput(0)->getName(), "g");
        EXPECT_EQ(blobs.getOutput(0)->getFlags().writer, "x");
        EXPECT_FALSE(fused.blob("x"));
    }
}

// The index comes from the input shape (dim 0 minus 2): 0 now, 1 once the batch is
// 3, when the Gather must fail as the unfused model does.
TEST(UnsqueezeGatherFuser, IndexFromTheInputShapeIsNotBakedIn) {
    for (bool fusion : {false, true}) {
        SCOPED_TRACE(fusion);
        FusionFixture built(fixture("ug_index_from_shape"), FusionPath::CpuOneThread, fusion);
        EXPECT_TRUE(built.layer("g"));
        built.graph->setInputShape(0, Shape(3, 3, 4));
        EXPECT_THROW(built.run(), nodra::util::exceptions::NodraException);
    }
}

}  // namespace
}  // namespace unsqueeze_gather_fuser_test
