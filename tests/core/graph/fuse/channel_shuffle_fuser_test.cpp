// The channel-shuffle fusion on small ONNX files
// (tools/make_channel_shuffle_fusion_fixtures.py) built with fusion on and off: the
// same outputs on every path (one and four threads, and the accelerator, where the
// fused layer falls back to the CPU), the layers left, and the inputs the fused
// layer reads (a Concat read by nothing else goes into it).
#include "core/graph/fuse/channel_shuffle_fuser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/channel_shuffle_layer.h"
#include "support/fusion_fixture.h"

namespace channel_shuffle_fuser_test {
namespace {

using nodra::core::ChannelShuffleLayer;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::FusionFixture;
using nodra::test::sortedStrings;
using nodra::test::unfusedLayerTypes;
using Types = std::vector<std::string>;

std::string fixture(const std::string& name) { return "channel_shuffle_fusion/" + name + ".onnx"; }

TEST(ChannelShuffleFuser, FusesTheChainAndAConcatReadByItAlone) {
    struct Case {
        const char* model;
        Types types;   // sorted
        Types inputs;  // of the fused layer
        uint32_t groups;
        bool concatGone;
    };
    const Types relu2 = {"ChannelShuffle", "Relu", "Relu"};
    const std::vector<Case> cases = {
        {"concat_halves", relu2, {"a", "b"}, 2, true},
        {"concat_negative_axis", relu2, {"a", "b"}, 2, true},
        {"concat_unequal", {"ChannelShuffle", "Relu", "Relu", "Relu"}, {"a", "b", "c"}, 4, true},
        {"shuffle_alone", {"ChannelShuffle", "Relu"}, {"x"}, 3, true},
        {"concat_read_elsewhere",
         {"ChannelShuffle", "Concat", "Relu", "Relu", "Relu"},
         {"cat"},
         2,
         false},
        {"concat_output", {"ChannelShuffle", "Concat", "Relu", "Relu"}, {"cat"}, 2, false},
        {"concat_other_axis", {"ChannelShuffle", "Concat", "Relu", "Relu"}, {"cat"}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        FusionFixture fused = expectFusionKeepsOutputs(fixture(c.model));
        EXPECT_EQ(sortedStrings(fused.layerTypes()), c.types);
        auto layer =
            std::dynamic_pointer_cast<ChannelShuffleLayer>(fused.layer("channelshuffle_fused_y"));
        ASSERT_TRUE(layer);
        EXPECT_EQ(layer->getGroups(), c.groups);
        EXPECT_EQ(fused.inputNames("channelshuffle_fused_y"), c.inputs);
        EXPECT_EQ(fused.writerOf("y"), "channelshuffle_fused_y");
        // The intermediates and the shape constants left with the chain.
        EXPECT_FALSE(fused.blob("grouped"));
        EXPECT_FALSE(fused.blob("moved"));
        EXPECT_FALSE(fused.blob("s1"));
        EXPECT_FALSE(fused.blob("s2"));
        EXPECT_EQ(!fused.blob("cat"), c.concatGone);
    }
}

// Only the group count is taken from the chain: written with markers elsewhere, the
// chain shuffles any batch and channel count, and so does the fused layer.
TEST(ChannelShuffleFuser, ShapesLeftToMarkersFollowTheInput) {
    EXPECT_EQ(sortedStrings(expectFusionKeepsOutputs(fixture("markers")).layerTypes()),
              (Types{"ChannelShuffle", "Relu"}));
    const nodra::core::Shape other(3, 10);
    expectFusionKeepsOutputs(fixture("markers"), 0.0, nodra::test::allFusionPaths(), &other);
}

// Channels that the groups do not divide are refused by the fused layer as by the
// Reshape it replaced, not read past the input.
TEST(ChannelShuffleFuser, ChannelsTheGroupsDoNotDivideAreRefused) {
    for (const bool fusion : {false, true}) {
        SCOPED_TRACE(fusion);
        FusionFixture built(fixture("markers"), nodra::test::FusionPath::CpuThreads, fusion);
        built.graph->setInputShape(0, nodra::core::Shape(3, 9));
        EXPECT_ANY_THROW(built.run());
    }
}

TEST(ChannelShuffleFuser, LeavesOtherChainsAlone) {
    const char* cases[] = {
        "other_perm",       // the last two axes swapped
        "other_out_shape",  // back to [1, 12, 12]
        "infer_marker",     // groups written as -1
        "zero_marker",      // groups written as the copy marker 0
        "one_group",        // nothing moves
        "batch_split",      // the batch axis split too
        "grouped_output",   // intermediates that are graph outputs
        "moved_output",
    };
    for (const char* model : cases) {
        SCOPED_TRACE(model);
        EXPECT_EQ(expectFusionKeepsOutputs(fixture(model)).layerTypes(),
                  unfusedLayerTypes(fixture(model)));
    }
}

}  // namespace
}  // namespace channel_shuffle_fuser_test
