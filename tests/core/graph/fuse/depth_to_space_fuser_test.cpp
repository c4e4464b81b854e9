// nodra:isa-test
// The depth-to-space fusion on small ONNX files
// (tools/make_depth_to_space_fusion_fixtures.py) built with fusion on and off: the same
// outputs on one and four threads and on the fake accelerator (the fused layer runs
// the transpose kernels, hence the ISA runs), the layers left, and the records the
// accelerator module receives from the fused layer.
#include "core/graph/fuse/depth_to_space_fuser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/depth_to_space_layer.h"
#include "support/fusion_fixture.h"

namespace depth_to_space_fuser_test {
namespace {

using nodra::core::DepthToSpaceLayer;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::FakeOp;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using nodra::test::sortedStrings;
using nodra::test::unfusedLayerTypes;
using Types = std::vector<std::string>;

std::string fixture(const std::string& name) { return "depth_to_space_fusion/" + name + ".onnx"; }

std::shared_ptr<DepthToSpaceLayer> fusedLayer(const FusionFixture& fused, const std::string& y) {
    return std::dynamic_pointer_cast<DepthToSpaceLayer>(fused.layer("depthtospace_fused_" + y));
}

TEST(DepthToSpaceFuser, FusesBothOrders) {
    struct Case {
        const char* model;
        bool dcr;
        int32_t blocksize;
    };
    const Case cases[] = {
        {"d2s_crd", false, 2},
        {"d2s_dcr", true, 2},
        {"d2s_crd_batch3", false, 3},
        {"d2s_dcr_batch3", true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        FusionFixture fused = expectFusionKeepsOutputs(fixture(c.model));
        EXPECT_EQ(sortedStrings(fused.layerTypes()), (Types{"DepthToSpace", "Relu"}));
        auto layer = fusedLayer(fused, "y");
        ASSERT_TRUE(layer);
        EXPECT_EQ(layer->isDcr(), c.dcr);
        EXPECT_EQ(layer->getBlocksize(), c.blocksize);
        EXPECT_EQ(fused.inputNames("depthtospace_fused_y"), (Types{"x"}));
        EXPECT_EQ(fused.writerOf("y"), "depthtospace_fused_y");
        // The intermediates and the shape constants left with the chain.
        EXPECT_FALSE(fused.blob("six"));
        EXPECT_FALSE(fused.blob("moved"));
        EXPECT_FALSE(fused.blob("s1"));
        EXPECT_FALSE(fused.blob("s2"));
    }
}

// Each match takes its own order: a DCR chain then a CRD chain give one of each.
TEST(DepthToSpaceFuser, OrderOfOneMatchDoesNotCarryOver) {
    FusionFixture fused = expectFusionKeepsOutputs(fixture("d2s_dcr_then_crd"));
    EXPECT_EQ(sortedStrings(fused.layerTypes()), (Types{"DepthToSpace", "DepthToSpace", "Relu"}));
    auto first = fusedLayer(fused, "mid");
    auto second = fusedLayer(fused, "y");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_TRUE(first->isDcr());
    EXPECT_FALSE(second->isDcr());
}

TEST(DepthToSpaceFuser, LeavesOtherChainsAlone) {
    const char* cases[] = {
        "d2s_mismatch",        // second reshape [1, 4, 8, 32]: same count, other layout
        "d2s_three_entries",   // second reshape to three axes
        "d2s_other_perm",      // not one of the two permutations
        "d2s_zero_marker",     // block size written as the copy marker 0
        "d2s_block_one",       // block size 1: nothing moves
        "d2s_order_mismatch",  // DCR's first shape with CRD's permutation
        "d2s_six_output",      // intermediates that are graph outputs
        "d2s_moved_output",
    };
    for (const char* model : cases) {
        SCOPED_TRACE(model);
        EXPECT_EQ(expectFusionKeepsOutputs(fixture(model)).layerTypes(),
                  unfusedLayerTypes(fixture(model)));
    }
}

// The fused layer runs on the module with its block size and order.
TEST(DepthToSpaceFuser, FusedLayerRunsOnTheAccelerator) {
    for (const bool dcr : {true, false}) {
        FusionFixture fused(fixture(dcr ? "d2s_dcr" : "d2s_crd"), FusionPath::Accelerator, true);
        fused.run();
        auto layer = fusedLayer(fused, "y");
        ASSERT_TRUE(layer);
        EXPECT_TRUE(layer->isDnnEnabled()) << layer->getLogText();
        EXPECT_EQ(fused.module->calls(FakeOp::runDepthToSpace), 1);
        ASSERT_EQ(fused.module->depthSpaceCreations.size(), 1u);
        const auto& created = fused.module->depthSpaceCreations[0];
        EXPECT_EQ(created.blocksize, 2);
        EXPECT_EQ(created.dcr, dcr ? 1 : 0);
        EXPECT_EQ(created.input.z, 16);
        EXPECT_EQ(created.output.x, 16);
        EXPECT_EQ(created.output.z, 4);
    }
}

}  // namespace
}  // namespace depth_to_space_fuser_test
