// UselessCastFuser through the graph builder: head = Neg(x), Cast "c", readers.
#include "core/graph/fuse/useless_cast_fuser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "support/fusion_fixture.h"

namespace useless_cast_fuser_test {
namespace {

using nodra::core::fuse::makeFuser;
using nodra::core::fuse::UselessCastFuser;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::FusionPath;
using nodra::test::fuseWithPasses;
using Names = std::vector<std::string>;

// A model of tools/make_eltwise_fusion_fixtures.py.
std::string model(const std::string& name) { return "eltwise_fusion/" + name + ".onnx"; }

struct Case {
    const char* fixture;
    Names layers;  // after fusion, sorted
};

TEST(UselessCastFuser, LayersAfterFusionAndSameResults) {
    const Case cases[] = {
        {"uc_same", {"head", "tail"}},        // float32 to float32
        {"uc_self_mul", {"head", "square"}},  // the reader takes it twice
        // Left alone:
        {"uc_other_type", {"c", "head", "tail"}},            // float32 to float16
        {"uc_output", {"c", "head"}},                        // the Cast writes a graph output
        {"uc_two_readers", {"c", "head", "tail", "tail2"}},  // two readers
        {"uc_graph_input", {"c", "tail"}},                   // no producing layer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto fused = expectFusionKeepsOutputs(model(c.fixture));
        EXPECT_EQ(fused.layerNames(), c.layers);
    }
}

TEST(UselessCastFuser, EveryReaderSlotTakesTheCastInput) {
    auto fused = fuseWithPasses(model("uc_self_mul"), FusionPath::CpuOneThread,
                                {makeFuser<UselessCastFuser>});
    auto square = fused.layer("square");
    ASSERT_TRUE(square);
    ASSERT_EQ(square->getInputs().size(), 2u);
    EXPECT_EQ(square->getInputs()[0]->getName(), "head");
    EXPECT_EQ(square->getInputs()[1]->getName(), "head");
    EXPECT_FALSE(fused.graph->getBlobManager().hasBlob("c"));
}

TEST(UselessCastFuser, ReaderHoldingASubgraphKeepsTheCast) {
    // The sub-graph holds the Cast's output blob itself, not the reader's slot.
    auto rows = nodra::test::fusionTestHolderRows();
    auto fused = expectFusionKeepsOutputs(model("uc_holder_reader"));
    EXPECT_EQ(fused.layerNames(), (Names{"c", "head", "holder"}));
    nodra::test::expectHolderReadsAreWritten(fused);
}

}  // namespace
}  // namespace useless_cast_fuser_test
