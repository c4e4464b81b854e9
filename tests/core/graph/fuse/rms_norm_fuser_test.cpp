// nodra:isa-test
// The root-mean-square normalization fusion on small ONNX files
// (tools/make_rms_norm_fusion_fixtures.py) built with fusion on and off: the same
// outputs on one and four threads and on the fake accelerator, the layers left, the
// fused layer's axes and epsilon, and the chains the pass must leave alone.
#include "core/graph/fuse/rms_norm_fuser.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/rms_normalization_layer.h"
#include "support/fusion_fixture.h"

namespace rms_norm_fuser_test {
namespace {

using nodra::core::RootMeanSquareNormalizationLayer;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::FakeOp;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using LayerTypes = std::map<std::string, std::string>;

std::string fixture(const std::string& name) { return "rms_fusion/" + name + ".onnx"; }

const char* const kFused = "root_mean_square_normalization_fused_normed";

TEST(RootMeanSquareNormalizationFuser, ReplacesTheChainByOneLayer) {
    struct Case {
        const char* model;
        std::vector<int32_t> axes;
    };
    const Case cases[] = {
        {"llama", {-1}},
        {"pow_square", {-1}},        // Pow(x, 2) becomes x * x first
        {"scalar_constants", {-1}},  // eps and 1 as rank-0 values
        {"two_axes", {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const FusionFixture fused = expectFusionKeepsOutputs(fixture(c.model), 1e-5);
        // The weight multiplication stays and reads the new layer's output.
        EXPECT_EQ(
            fused.layerTypesByName(),
            (LayerTypes{{"x", "Relu"}, {kFused, "RootMeanSquareNormalization"}, {"y", "Mul"}}));
        auto layer =
            std::dynamic_pointer_cast<RootMeanSquareNormalizationLayer>(fused.layer(kFused));
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->getAxes(), c.axes);
        EXPECT_FLOAT_EQ(layer->getEpsilon(), 1e-6f);
        EXPECT_EQ(fused.inputNames(kFused), (std::vector<std::string>{"x"}));
        EXPECT_EQ(fused.writerOf("normed"), kFused);
        for (const char* blob : {"squared", "mean", "sum", "root", "inverse", "eps", "one"}) {
            EXPECT_EQ(fused.blob(blob), nullptr) << blob;
        }
    }
}

// Chains the pass must leave as they are (the outputs still agree).
TEST(RootMeanSquareNormalizationFuser, LeavesOtherChainsAlone) {
    const char* const models[] = {
        "eps_two_values",         // epsilon held in two elements
        "one_two_values",         // the dividend held in two elements
        "eps_too_large",          // epsilon 0.002 is not near 0
        "mean_without_keepdims",  // the mean drops its axis: another broadcast
    };
    for (const char* model : models) {
        SCOPED_TRACE(model);
        const FusionFixture fused = expectFusionKeepsOutputs(fixture(model), 1e-6);
        EXPECT_EQ(fused.layer(kFused), nullptr);
        FusionFixture plain(fixture(model), FusionPath::CpuOneThread, false);
        EXPECT_EQ(fused.layerTypesByName(), plain.layerTypesByName());
    }
}

TEST(RootMeanSquareNormalizationFuser, FusedLayerRunsOnTheAccelerator) {
    const FusionFixture fused =
        expectFusionKeepsOutputs(fixture("llama"), 1e-5, {FusionPath::Accelerator});
    EXPECT_EQ(fused.layer(kFused)->getDisplayType(), "RootMeanSquareNormalization_DNN");
    EXPECT_EQ(fused.module->calls(FakeOp::runRootMeanSquareNormalization), 2);
    ASSERT_EQ(fused.module->rmsCreations.size(), 1u);
    EXPECT_EQ(fused.module->rmsCreations[0].bits, 1);
    EXPECT_FLOAT_EQ(fused.module->rmsCreations[0].epsilon, 1e-6f);
}

}  // namespace
}  // namespace rms_norm_fuser_test
