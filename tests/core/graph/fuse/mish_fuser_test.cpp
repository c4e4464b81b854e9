// nodra:isa-test
// The Mish fusion on small ONNX files (tools/make_reduce_act_fusion_fixtures.py) built
// with fusion on and off: same outputs on one and four threads and on the fake
// accelerator (the fused layer runs its own activation kernel, hence the ISA runs),
// and the layers left.
#include "core/graph/fuse/mish_fuser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "support/fusion_fixture.h"

namespace mish_fuser_test {
namespace {

using nodra::test::expectFusionKeepsOutputs;
using nodra::test::sortedStrings;
using nodra::test::unfusedLayerTypes;
using nodra::test::FakeOp;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using Types = std::vector<std::string>;

constexpr double kTolerance = 1e-5;

std::string fixture(const std::string& name) { return "reduce_act_fusion/" + name + ".onnx"; }

TEST(MishFuser, FusesTheProduct) {
    struct Case {
        const char* model;
        Types types;
    };
    const Case cases[] = {
        {"mi_x_times_tanh", {"Add", "Mish", "Mul"}},
        {"mi_tanh_times_x", {"Add", "Mish", "Mul"}},
        {"mi_x_third_reader", {"Add", "Mish", "Mul", "Relu"}},  // Relu keeps reading x
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(sortedStrings(expectFusionKeepsOutputs(fixture(c.model), kTolerance).layerTypes()), c.types);
        FusionFixture fused(fixture(c.model), FusionPath::CpuOneThread, true);
        ASSERT_TRUE(fused.layer("mish_fused_m"));
        EXPECT_EQ(fused.inputNames("mish_fused_m"), (Types{"x"}));
        EXPECT_EQ(fused.layer("mish_fused_m")->getOutputs()[0]->getName(), "m");
        EXPECT_FALSE(fused.blob("sp"));
        EXPECT_FALSE(fused.blob("t"));
    }
}

TEST(MishFuser, LeavesOtherModelsAlone) {
    const char* cases[] = {
        "mi_softplus_two_readers",  // the softplus is read elsewhere
        "mi_tanh_two_readers",      // the tanh is read elsewhere
        "mi_softplus_output",       // graph outputs
        "mi_tanh_output",
        "mi_other_input",           // x * tanh(softplus(Relu(x)))
        "mi_onnx_mish",             // already one Mish layer
    };
    for (const char* model : cases) {
        EXPECT_EQ(expectFusionKeepsOutputs(fixture(model), kTolerance).layerTypes(), unfusedLayerTypes(fixture(model)))
            << model;
    }
}

// On the fake accelerator the Mish runs as a module activation.
TEST(MishFuser, FusedLayerRunsOnTheAccelerator) {
    FusionFixture fused(fixture("mi_x_times_tanh"), FusionPath::Accelerator, true);
    fused.run();
    EXPECT_GT(fused.module->calls(FakeOp::runActivation), 0);
}

}  // namespace
}  // namespace mish_fuser_test
