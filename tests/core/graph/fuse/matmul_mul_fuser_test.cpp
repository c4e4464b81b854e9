#include "core/graph/fuse/matmul_mul_fuser.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/layer/einsum_layer.h"
#include "core/graph/layer/matmul_layer.h"
#include "support/fusion_fixture.h"

namespace matmul_mul_fuser_test {
namespace {

using nodra::core::EinsumLayer;
using nodra::core::MatmulLayer;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::FakeOp;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using LayerTypes = std::map<std::string, std::string>;

std::string fixture(const std::string& name) { return "matmul_fusion/" + name + ".onnx"; }

// Models from tools/make_matmul_fusion_fixtures.py: x = Relu(xi), p = MatMul(x, w),
// then the factor; built with and without fusion on 1 and 4 threads and on the fake
// accelerator. Layers are named after their first output (the MatMul is "p").
TEST(MatmulMulFuser, FoldsTheFactorIntoTheProduct) {
    struct Case {
        const char* model;
        float scale;
    };
    for (const Case& c : {Case{"mul_scalar", 0.125f}, Case{"mul_scalar_first", -3.0f},
                          Case{"mul_div_one", 0.125f}, Case{"mul_then_div", 0.5f}}) {
        SCOPED_TRACE(c.model);
        const FusionFixture fused = expectFusionKeepsOutputs(fixture(c.model), 1e-5);
        EXPECT_EQ(fused.layerTypesByName(),
                  (LayerTypes{{"x", "Relu"}, {"p", "MatMul/Mul[FUSED]"}}));
        auto layer = std::dynamic_pointer_cast<MatmulLayer>(fused.layer("p"));
        ASSERT_NE(layer, nullptr);
        EXPECT_FLOAT_EQ(layer->getScale(), c.scale);
        // The product writes the factor's output, the graph output; its own output
        // blob and the constants are gone.
        EXPECT_EQ(layer->getOutputs()[0], fused.graph->getBlobManager().getOutputs()[0]);
        EXPECT_EQ(layer->getOutputs()[0]->getName(), "y");
        EXPECT_EQ(fused.blob("p"), nullptr);
        EXPECT_EQ(fused.blob("c"), nullptr);
    }
}

// Models where the pass must leave the graph as it is.
TEST(MatmulMulFuser, LeavesOtherGraphsAlone) {
    for (const char* model :
         {"mul_vector", "mul_widens", "mul_divisor", "mul_shared", "mul_output"}) {
        SCOPED_TRACE(model);
        const FusionFixture fused = expectFusionKeepsOutputs(fixture(model), 1e-5);
        FusionFixture plain(fixture(model), FusionPath::CpuOneThread, false);
        EXPECT_EQ(fused.layerTypesByName(), plain.layerTypesByName());
    }
}

// The fused product runs on the accelerator with the factor handed to the module.
TEST(MatmulMulFuser, FusedProductRunsOnTheAccelerator) {
    const FusionFixture fused =
        expectFusionKeepsOutputs(fixture("mul_scalar"), 1e-5, {FusionPath::Accelerator});
    EXPECT_EQ(fused.layer("p")->getDisplayType(), "MatMul/Mul[FUSED]_DNN");
    EXPECT_EQ(fused.module->calls(FakeOp::runEltwise), 0);
    EXPECT_EQ(fused.module->calls(FakeOp::runGemm), 2);
}

// An Einsum takes the factors too, a recognised product (on the accelerator with
// the factor handed to the module) and a contraction of the CPU kernel alike.
TEST(MatmulMulFuser, FoldsTheFactorIntoAnEinsum) {
    struct Case {
        const char* model;
        float scale;
    };
    for (const Case& c : {Case{"mul_einsum", 0.25f}, Case{"mul_einsum_diagonal", -3.0f}}) {
        SCOPED_TRACE(c.model);
        const FusionFixture fused = expectFusionKeepsOutputs(fixture(c.model), 1e-5);
        EXPECT_EQ(fused.layerTypesByName(),
                  (LayerTypes{{"x", "Relu"}, {"p", "Einsum/Mul[FUSED]"}}));
        auto layer = std::dynamic_pointer_cast<EinsumLayer>(fused.layer("p"));
        ASSERT_NE(layer, nullptr);
        EXPECT_FLOAT_EQ(layer->scale, c.scale);
        EXPECT_EQ(layer->getOutputs()[0]->getName(), "y");
    }
    const FusionFixture fused =
        expectFusionKeepsOutputs(fixture("mul_einsum"), 1e-5, {FusionPath::Accelerator});
    EXPECT_EQ(fused.layer("p")->getDisplayType(), "Einsum/Mul[FUSED]_DNN");
    EXPECT_EQ(fused.module->calls(FakeOp::runEltwise), 0);
    EXPECT_FLOAT_EQ(fused.module->gemmRuns.back().alpha, 0.25f);
}

}  // namespace
}  // namespace matmul_mul_fuser_test
