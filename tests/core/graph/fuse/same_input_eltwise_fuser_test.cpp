// SameInputEltwiseFuser through the graph builder: head = Neg(x) read by the element-
// wise layers a1 and a2 (constant c), whose outputs are read by the Negs n1 and n2 or
// are graph outputs.
#include "core/graph/fuse/same_input_eltwise_fuser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "support/fusion_fixture.h"

namespace same_input_eltwise_fuser_test {
namespace {

using nodra::core::fuse::makeFuser;
using nodra::core::fuse::SameInputEltwiseFuser;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using nodra::test::fuseWithPasses;
using Names = std::vector<std::string>;

// A model of tools/make_eltwise_fusion_fixtures.py.
std::string model(const std::string& name) { return "eltwise_fusion/" + name + ".onnx"; }

struct Case {
    const char* fixture;
    Names layers;  // after fusion, sorted
};

TEST(SameInputEltwiseFuser, LayersAfterFusionAndSameResults) {
    const Case cases[] = {
        {"si_add", {"a1", "head", "n1", "n2"}},
        {"si_add_swapped", {"a1", "head", "n1", "n2"}},
        {"si_sub", {"a1", "head", "n1", "n2"}},
        // a2 writes a graph output, so a2 stays and a1 goes.
        {"si_output", {"a2", "head", "n1"}},
        {"si_double_reader", {"a1", "head", "n1", "square"}},
        // Three alike: one left.
        {"si_three", {"A", "head", "sum"}},
        // Left alone:
        {"si_sub_swapped", {"a1", "a2", "head", "n1", "n2"}},
        // The kernels answer the second operand of Max when either one is NaN.
        {"si_max_swapped", {"a1", "a2", "head", "n1", "n2"}},
        {"si_distinct_constants", {"a1", "a2", "head", "n1", "n2"}},  // equal, not same
        {"si_add_mul", {"a1", "a2", "head", "n1", "n2"}},
        {"si_both_outputs", {"a1", "a2", "head"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto fused = expectFusionKeepsOutputs(model(c.fixture));
        EXPECT_EQ(fused.layerNames(), c.layers);
    }
}

TEST(SameInputEltwiseFuser, ReadersOfTheDuplicateReadTheKeptOutput) {
    auto fused = fuseWithPasses(model("si_double_reader"), FusionPath::CpuOneThread,
                                {makeFuser<SameInputEltwiseFuser>});
    auto square = fused.layer("square");
    ASSERT_TRUE(square);
    EXPECT_EQ(square->getInputs()[0]->getName(), "a1");
    EXPECT_EQ(square->getInputs()[1]->getName(), "a1");
    EXPECT_FALSE(fused.graph->getBlobManager().hasBlob("a2"));
    EXPECT_TRUE(fused.graph->getBlobManager().hasBlob("c"));

    auto output = fuseWithPasses(model("si_output"), FusionPath::CpuOneThread,
                                 {makeFuser<SameInputEltwiseFuser>});
    EXPECT_EQ(output.writerOf("a2"), "a2");
    EXPECT_EQ(output.layer("n1")->getInputs()[0]->getName(), "a2");
}

TEST(SameInputEltwiseFuser, OutputReadByASubgraphStays) {
    // A sub-graph reads a2's output blob itself: a2 stays, a1 goes.
    auto rows = nodra::test::fusionTestHolderRows();
    auto fused = expectFusionKeepsOutputs(model("si_holder_reader"));
    EXPECT_EQ(fused.layerNames(), (Names{"a2", "head", "holder", "n1"}));
    EXPECT_EQ(fused.layer("n1")->getInputs()[0]->getName(), "a2");
    nodra::test::expectHolderReadsAreWritten(fused);
}

TEST(SameInputEltwiseFuser, ThreeAlikeMergeOnePairPerCall) {
    // Readers A, B, C in name order: the first call keeps B and drops C, the second
    // keeps A and drops B, the third finds nothing.
    auto fixture = FusionFixture(model("si_three"), FusionPath::CpuOneThread, false);
    nodra::core::Graph& graph = *fixture.graph;
    SameInputEltwiseFuser fuser(graph, fixture.instance);
    auto head = fixture.layer("head");
    const Names expected[] = {{"A", "B", "head", "sum"}, {"A", "head", "sum"}};
    for (const Names& names : expected) {
        ASSERT_TRUE(fuser.fuse(head));
        Names left;
        for (const auto& entry : graph.getLayerManager().layersByName())
            left.push_back(entry.first);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, names);
    }
    EXPECT_FALSE(fuser.fuse(head));
    auto sum = fixture.layer("sum");
    for (const auto& input : sum->getInputs()) EXPECT_EQ(input->getName(), "A");
}

}  // namespace
}  // namespace same_input_eltwise_fuser_test
