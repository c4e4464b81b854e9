// NestedCastFuser through the graph builder on the cast-chain models of
// tools/make_eltwise_fusion_fixtures.py: head = Neg(x), then Casts c1 and c2 and a
// reader "tail" (each layer writes a blob of its own name).
#include "core/graph/fuse/nested_cast_fuser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/useless_cast_fuser.h"
#include "core/graph/layer/convert_value_layer.h"
#include "support/fusion_fixture.h"
#include "util/datatype.h"

namespace nested_cast_fuser_test {
namespace {

using nodra::core::ConvertValueLayer;
using nodra::core::fuse::makeFuser;
using nodra::core::fuse::NestedCastFuser;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::FusionPath;
using nodra::test::fuseWithPasses;
using Names = std::vector<std::string>;

// A model of tools/make_eltwise_fusion_fixtures.py.
std::string model(const std::string& name) { return "eltwise_fusion/" + name + ".onnx"; }

struct Case {
    const char* fixture;
    Names layers;  // after fusion with the default passes, sorted
};

TEST(NestedCastFuser, LayersAfterFusionAndSameResults) {
    const Case cases[] = {
        // float32 -> float32 -> float16: c2 reads the float32 tensor.
        {"nc_f32", {"c2", "head", "tail"}},
        // float16 -> float32 -> float16: c2 becomes float16 -> float16, then goes too.
        {"nc_f16", {"half", "head", "tail"}},
        // Left alone:
        {"nc_reverse", {"c1", "c2", "head", "tail"}},                       // to f16, then f32
        {"nc_shared_first", {"c1", "c2", "half", "head", "side", "tail"}},  // c1 read twice
        {"nc_first_output", {"c1", "c2", "half", "head", "tail"}},          // c1 writes an output
        {"nc_second_output", {"c1", "c2", "half", "head"}},                 // c2 writes an output
        {"nc_second_two_readers", {"c1", "c2", "half", "head", "tail", "tail2"}},
        {"nc_castlike", {"c1", "c2", "half", "head", "tail"}},  // CastLike is no Cast
        {"nc_int", {"c1", "c2", "head", "int", "tail"}},        // int32 does not round-trip
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto fused = expectFusionKeepsOutputs(model(c.fixture));
        EXPECT_EQ(fused.layerNames(), c.layers);
    }
}

TEST(NestedCastFuser, SecondCastReadsTheFirstCastsInput) {
    auto fused =
        fuseWithPasses(model("nc_f32"), FusionPath::CpuOneThread, {makeFuser<NestedCastFuser>});
    auto c2 = std::dynamic_pointer_cast<ConvertValueLayer>(fused.layer("c2"));
    ASSERT_TRUE(c2);
    EXPECT_EQ(c2->getInputs()[0]->getName(), "head");
    EXPECT_EQ(c2->getTargetDatatype(), nodra::util::kDatatypeFloat16);
    EXPECT_FALSE(fused.graph->getBlobManager().hasBlob("c1"));  // between the casts
}

TEST(NestedCastFuser, LeavesAHalfToHalfCastForTheNextPass) {
    auto alone =
        fuseWithPasses(model("nc_f16"), FusionPath::CpuOneThread, {makeFuser<NestedCastFuser>});
    EXPECT_EQ(alone.layerNames(), (Names{"c2", "half", "head", "tail"}));
    EXPECT_EQ(alone.layer("c2")->getInputs()[0]->getName(), "half");
    EXPECT_EQ(alone.layer("c2")->getInputs()[0]->getDatatype(), nodra::util::kDatatypeFloat16);

    auto both = fuseWithPasses(
        model("nc_f16"), FusionPath::CpuOneThread,
        {makeFuser<NestedCastFuser>, makeFuser<nodra::core::fuse::UselessCastFuser>});
    EXPECT_EQ(both.layerNames(), (Names{"half", "head", "tail"}));
    EXPECT_EQ(both.layer("tail")->getInputs()[0]->getName(), "half");
}

}  // namespace
}  // namespace nested_cast_fuser_test
