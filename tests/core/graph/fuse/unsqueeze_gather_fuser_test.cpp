// The Unsqueeze-Gather removal on small ONNX files (tools/make_reduce_act_fusion_fixtures.py)
// built with fusion on and off: same outputs on one and four threads, and the layers
// left after fusion.
#include "core/graph/fuse/unsqueeze_gather_fuser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "support/onnx_fusion_check.h"
#include "util/exceptions.h"

namespace {

using nodra::core::Shape;
using nodra::testing::buildOnnxFixture;
using nodra::testing::expectFusionKeepsResults;
using nodra::testing::findLayer;
using nodra::testing::layerSummary;

std::vector<std::string> summaryWithoutFusion(const std::string& name) {
    return layerSummary(*buildOnnxFixture("fusion", name, false, 1).graph);
}

TEST(UnsqueezeGatherFuser, RemovesThePair) {
    struct Case {
        const char* model;
        std::vector<std::string> layers;
    };
    const Case cases[] = {
        {"ug_axis1_index0", {"x:Add", "y:Mul"}},
        {"ug_index_neg1", {"x:Add", "y:Mul"}},
        {"ug_neg_axes", {"x:Add", "y:Mul"}},
        {"ug_x_output", {"x:Add", "y:Mul"}},
        {"ug_gather_output", {"x:Add"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(expectFusionKeepsResults("fusion", c.model, 0.0f), c.layers);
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
        SCOPED_TRACE(model);
        EXPECT_EQ(expectFusionKeepsResults("fusion", model, 0.0f), summaryWithoutFusion(model));
    }
}

TEST(UnsqueezeGatherFuser, ReadersAndOutputsAreRewired) {
    {
        auto built = buildOnnxFixture("fusion", "ug_axis1_index0", true, 1);
        auto& blobs = built.graph->getBlobManager();
        EXPECT_FALSE(blobs.hasBlob("u"));
        EXPECT_FALSE(blobs.hasBlob("g"));
        EXPECT_FALSE(blobs.hasBlob("idx"));
        auto post = findLayer(*built.graph, "y");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->getInputs()[0]->getName(), "x");
    }
    {
        // The Gather's output is a graph output: the layer before the pair writes it.
        auto built = buildOnnxFixture("fusion", "ug_gather_output", true, 1);
        auto& blobs = built.graph->getBlobManager();
        ASSERT_EQ(blobs.getOutputs().size(), 1u);
        EXPECT_EQ(blobs.getOutput(0)->getName(), "g");
        EXPECT_EQ(blobs.getOutput(0)->getFlags().writer, "x");
        EXPECT_FALSE(blobs.hasBlob("x"));
    }
}

// The index comes from the input shape (dim 0 minus 2): 0 now, 1 once the batch is
// 3, when the Gather must fail as the unfused model does.
TEST(UnsqueezeGatherFuser, IndexFromTheInputShapeIsNotBakedIn) {
    for (bool fusion : {false, true}) {
        SCOPED_TRACE(fusion);
        auto built = buildOnnxFixture("fusion", "ug_index_from_shape", fusion, 1);
        EXPECT_TRUE(built.graph->getLayerManager().hasLayer("g"));
        built.graph->setInputShape(0, Shape(3, 3, 4));
        std::vector<float> x(36, 1.0f);
        built.graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
        EXPECT_THROW(built.graph->predict(), nodra::Util::Exceptions::NodraException);
    }
}

}  // namespace
