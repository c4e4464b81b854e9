// MinMaxFuser through the graph builder: head = Neg(x), min = Min(head, hi),
// max = Max(min, lo), with variations of order, shape, type and wiring.
#include "core/graph/fuse/min_max_fuser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/clip_layer.h"
#include "support/fusion_fixture.h"

namespace min_max_fuser_test {
namespace {

using nodra::core::activation::ClipLayer;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::FusionPath;
using Names = std::vector<std::string>;

// A model of tools/make_eltwise_fusion_fixtures.py.
std::string model(const std::string& name) { return "eltwise_fusion/" + name + ".onnx"; }

// One row of the table below. The layer names are listed in sorted order because they are compared
// as a whole with layerNames(), so a leftover or missing layer fails the case too.
struct Fused {
    const char* fixture;
    Names layers;  // after fusion, sorted
    float lo, hi;  // the Clip's bounds
};

TEST(MinMaxFuser, BecomesOneClip) {
    const Fused cases[] = {
        {"mm_relu6", {"head", "max.fuser"}, 0.0f, 6.0f},
        {"mm_constants_first", {"head", "max.fuser"}, 0.0f, 6.0f},
        {"mm_one_element_shapes", {"head", "max.fuser"}, 0.0f, 6.0f},  // [1] and [1, 1]
        {"mm_narrow_bounds", {"head", "max.fuser"}, -0.5f, 0.25f},
        {"mm_f16", {"half", "head", "max.fuser", "tail"}, 0.0f, 6.0f},
    };
    for (const Fused& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto fused = expectFusionKeepsOutputs(model(c.fixture));
        EXPECT_EQ(fused.layerNames(), c.layers);
        // The cast gives null both when no layer has this name and when it is not a Clip, so the
        // assertion has to come before the bounds are read.
        auto clip = std::dynamic_pointer_cast<ClipLayer>(fused.layer("max.fuser"));
        ASSERT_TRUE(clip);
        // Exact comparison works here because 0, 6, -0.5 and 0.25 all have exact float values.
        EXPECT_EQ(clip->minValue, c.lo);
        EXPECT_EQ(clip->maxValue, c.hi);
        // The bounds live in the layer's fields, which leaves the data as its single input.
        ASSERT_EQ(clip->getInputs().size(), 1u);
        const bool half = std::string(c.fixture) == "mm_f16";
        EXPECT_EQ(clip->getInputs()[0]->getName(), half ? "half" : "head");
        // The blob keeps the name "max" although its writer is now called "max.fuser".
        EXPECT_EQ(fused.writerOf("max"), "max.fuser");
        for (const char* gone : {"min", "hi", "lo"}) {
            EXPECT_FALSE(fused.graph->getBlobManager().hasBlob(gone)) << gone;
        }
    }
}

TEST(MinMaxFuser, LeftAlone) {
    // Inverted bounds show why order matters: with hi 1 and lo 2, Max(Min(0, 1), 2) gives 2, while
    // Min(Max(0, 2), 1) would give 1.
    const std::pair<const char*, Names> cases[] = {
        {"mm_max_first", {"head", "max", "min"}},
        {"mm_vector_bound", {"head", "max", "min"}},    // hi of shape [4]
        {"mm_widening_bound", {"head", "max", "min"}},  // lo of rank 5 widens the result
        {"mm_inverted", {"head", "max", "min"}},        // lo 2 above hi 1
        {"mm_min_read_twice", {"head", "max", "min", "side"}},
        {"mm_min_output", {"head", "max", "min"}},
        {"mm_graph_input", {"max", "min"}},  // no producing layer
        {"mm_name_taken", {"head", "max", "max.fuser", "min"}},
    };
    for (const auto& [fixture, layers] : cases) {
        SCOPED_TRACE(fixture);
        auto fused = expectFusionKeepsOutputs(model(fixture));
        EXPECT_EQ(fused.layerNames(), layers);
        // The expected names already contain "max.fuser" here, so only the type shows that this
        // layer is not a fused Clip.
        if (std::string(fixture) == "mm_name_taken") {
            EXPECT_FALSE(std::dynamic_pointer_cast<ClipLayer>(fused.layer("max.fuser")));
        }
    }
}

}  // namespace
}  // namespace min_max_fuser_test
