// UselessEltwiseFuser through the graph builder: e = op(head, k) or op(k, head) with
// the constant k, tail = Neg(e) unless e is a graph output.
#include "core/graph/fuse/useless_eltwise_fuser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "support/fusion_fixture.h"

namespace useless_eltwise_fuser_test {
namespace {

using nodra::core::fuse::makeFuser;
using nodra::core::fuse::UselessEltwiseFuser;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::FusionPath;
using nodra::test::fuseWithPasses;
using Names = std::vector<std::string>;

// A model of tools/make_eltwise_fusion_fixtures.py.
std::string model(const std::string& name) { return "eltwise_fusion/" + name + ".onnx"; }

struct Case {
    const char* fixture;
    bool removed;
};

TEST(UselessEltwiseFuser, LayersAfterFusionAndSameResults) {
    const Case cases[] = {
        {"ue_add_zero", true},
        {"ue_zero_add", true},
        {"ue_sub_zero", true},
        {"ue_mul_one", true},
        {"ue_one_mul", true},
        {"ue_div_one", true},
        {"ue_pow_one", true},
        {"ue_add_channel_zeros", true},  // [1, 3, 1, 1] zeros on [1, 3, 4, 4]
        {"ue_add_negative_zero", true},
        {"ue_add_widening", false},      // [1, 3, 1, 1] on [3, 4, 4] widens the result
        {"ue_zero_sub", false},
        {"ue_one_div", false},
        {"ue_one_pow", false},
        {"ue_mul_near_one", false},
        {"ue_add_subnormal", false},     // changes values near 0
        {"ue_max_zero", false},
        {"ue_add_nan", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto fused = expectFusionKeepsOutputs(model(c.fixture));
        const Names layers = c.removed ? Names{"head", "tail"} : Names{"e", "head", "tail"};
        EXPECT_EQ(fused.layerNames(), layers);
        if (c.removed) {
            EXPECT_EQ(fused.layer("tail")->getInputs()[0]->getName(), "head");
            EXPECT_FALSE(fused.graph->getBlobManager().hasBlob("e"));
            EXPECT_FALSE(fused.graph->getBlobManager().hasBlob("k"));
        }
    }
}

TEST(UselessEltwiseFuser, GraphOutputsKeepTheirNames) {
    // e is a graph output: the head layer now writes it, and its own blob is gone.
    auto output = expectFusionKeepsOutputs(model("ue_output"));
    EXPECT_EQ(output.layerNames(), (Names{"head"}));
    EXPECT_EQ(output.writerOf("e"), "head");
    EXPECT_FALSE(output.graph->getBlobManager().hasBlob("head"));

    // head and e are both graph outputs: nothing changes.
    auto both = expectFusionKeepsOutputs(model("ue_both_outputs"));
    EXPECT_EQ(both.layerNames(), (Names{"e", "head"}));
    EXPECT_EQ(both.writerOf("head"), "head");
    EXPECT_EQ(both.writerOf("e"), "e");
}

TEST(UselessEltwiseFuser, BlobsThatSubgraphsReadStay) {
    // A sub-graph holds the blob itself, so it may not be merged into another one.
    auto rows = nodra::test::fusionTestHolderRows();
    for (const char* fixture : {"ue_holder_reads_result", "ue_holder_reads_operand"}) {
        SCOPED_TRACE(fixture);
        auto fused = expectFusionKeepsOutputs(model(fixture));
        EXPECT_TRUE(fused.layer("e"));
        nodra::test::expectHolderReadsAreWritten(fused);
    }
}

TEST(UselessEltwiseFuser, IntegerOperands) {
    for (const char* fixture : {"ue_int_zero", "ue_int64_constant_node"}) {
        SCOPED_TRACE(fixture);
        auto fused = expectFusionKeepsOutputs(model(fixture));
        EXPECT_EQ(fused.layerNames(), (Names{"head", "int", "tail"}));
    }
}

TEST(UselessEltwiseFuser, TwoVariableOperandsStay) {
    auto fused = expectFusionKeepsOutputs(model("ue_two_variables"));
    EXPECT_EQ(fused.layerNames(), (Names{"e", "head", "head2", "tail"}));
}

TEST(UselessEltwiseFuser, OnlyThisPassRemovesTheLayer) {
    auto alone = fuseWithPasses(model("ue_zero_add"), FusionPath::CpuOneThread,
                                {makeFuser<UselessEltwiseFuser>});
    EXPECT_EQ(alone.layerNames(), (Names{"head", "tail"}));
}

}  // namespace
}  // namespace useless_eltwise_fuser_test
