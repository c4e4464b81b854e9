#include "core/graph/fuse/gemm_act_fuser.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/layer/gemm_layer.h"
#include "core/graph/layer/matmul_layer.h"
#include "support/fusion_fixture.h"

namespace gemm_act_fuser_test {
namespace {

using nodra::core::GemmLayer;
using nodra::core::MatmulLayer;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::FakeOp;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using LayerTypes = std::map<std::string, std::string>;

std::string fixture(const std::string& name) { return "matmul_fusion/" + name + ".onnx"; }

const std::vector<FusionPath> kCpuPaths = {FusionPath::CpuOneThread, FusionPath::CpuThreads};

// Models from tools/make_matmul_fusion_fixtures.py: x = Relu(xi) [8, 64], p = Gemm(x,
// w, b), then the activation. The fused graph gives the unfused graph's bits on 1
// and 4 threads, twice in a row (the second run reuses the packed B), whether the
// activation is applied by the product's epilogue or in a pass after it.
TEST(GemmActFuser, MovesTheActivationIntoTheGemm) {
    struct Case {
        const char* model;
        const char* fusedType;
    };
    const Case cases[] = {
        {"gemm_relu", "Gemm/Relu[FUSED]"},
        {"gemm_leaky_relu", "Gemm/LeakyRelu[FUSED]"},
        {"gemm_clip_attrs", "Gemm/Clip[FUSED]"},
        {"gemm_relu_no_bias", "Gemm/Relu[FUSED]"},
        {"gemm_sigmoid", "Gemm/Sigmoid[FUSED]"},
        {"gemm_relu_beta", "Gemm/Relu[FUSED]"},
        {"gemm_relu_bias_matrix", "Gemm/Relu[FUSED]"},
        {"gemm_relu_b_plain", "Gemm/Relu[FUSED]"},
        {"gemm_relu_b_variable", "Gemm/Relu[FUSED]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const FusionFixture fused = expectFusionKeepsOutputs(fixture(c.model), 0.0, kCpuPaths);
        LayerTypes expected = {{"x", "Relu"}, {"p", c.fusedType}};
        if (fused.layer("wv")) expected["wv"] = "Relu";
        EXPECT_EQ(fused.layerTypesByName(), expected);
        // The Gemm writes the activation's output; its own is gone.
        EXPECT_EQ(fused.writerOf("y"), "p");
        EXPECT_EQ(fused.blob("p"), nullptr);
        auto gemm = std::dynamic_pointer_cast<GemmLayer>(fused.layer("p"));
        ASSERT_TRUE(gemm);
        ASSERT_TRUE(gemm->getFusedActivation());
        EXPECT_EQ(gemm->getFusedActivation()->getName(), "y");
    }
}

// The same for MatMul (w a constant [64, 48] unless computed by a layer), whose
// folded factor and bias come before the activation: the fused graph gives the
// unfused graph's bits through the epilogue (bias and activation as each element
// is stored) and through the passes after the product (batched or not packed, no
// inline form). Once the activation is in, a bias or factor after it and a
// Transpose of B in front stay layers of their own.
TEST(GemmActFuser, MovesTheActivationIntoTheMatMul) {
    struct Case {
        const char* model;
        LayerTypes layers;
    };
    const Case cases[] = {
        {"matmul_relu", {{"x", "Relu"}, {"p", "MatMul/Relu[FUSED]"}}},
        {"matmul_relu_bias", {{"x", "Relu"}, {"p", "MatMul/Add[FUSED]/Relu[FUSED]"}}},
        {"matmul_leaky_relu_bias", {{"x", "Relu"}, {"p", "MatMul/Add[FUSED]/LeakyRelu[FUSED]"}}},
        {"matmul_mul_relu_bias",
         {{"x", "Relu"}, {"p", "MatMul/Mul[FUSED]/Add[FUSED]/Relu[FUSED]"}}},
        {"matmul_relu_batched", {{"x", "Relu"}, {"p", "MatMul/Add[FUSED]/Relu[FUSED]"}}},
        {"matmul_sigmoid_bias", {{"x", "Relu"}, {"p", "MatMul/Add[FUSED]/Sigmoid[FUSED]"}}},
        {"matmul_relu_b_variable", {{"x", "Relu"}, {"wv", "Relu"}, {"p", "MatMul/Relu[FUSED]"}}},
        {"matmul_relu_then_add", {{"x", "Relu"}, {"p", "MatMul/Relu[FUSED]"}, {"y", "Add"}}},
        {"matmul_relu_then_mul", {{"x", "Relu"}, {"p", "MatMul/Relu[FUSED]"}, {"y", "Mul"}}},
        {"matmul_relu_transposed_b",
         {{"x", "Relu"}, {"wr", "Relu"}, {"wt", "Transpose"}, {"p", "MatMul/Relu[FUSED]"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const FusionFixture fused = expectFusionKeepsOutputs(fixture(c.model), 0.0, kCpuPaths);
        EXPECT_EQ(fused.layerTypesByName(), c.layers);
        auto matmul = std::dynamic_pointer_cast<MatmulLayer>(fused.layer("p"));
        ASSERT_TRUE(matmul);
        ASSERT_TRUE(matmul->getFusedActivation());
    }
}

// Models where the pass must leave the graph as it is: the product read by another
// layer too, the product a graph output, an activation with a second input.
TEST(GemmActFuser, LeavesOtherGraphsAlone) {
    for (const char* model : {"gemm_relu_shared", "gemm_relu_output", "gemm_prelu"}) {
        SCOPED_TRACE(model);
        const FusionFixture fused = expectFusionKeepsOutputs(fixture(model), 0.0, kCpuPaths);
        FusionFixture plain(fixture(model), FusionPath::CpuOneThread, false);
        EXPECT_EQ(fused.layerTypesByName(), plain.layerTypesByName());
    }
}

// The accelerator's products take no activation: with an accelerator both layers
// stay and the product still runs there.
TEST(GemmActFuser, KeepsBothLayersOnTheAccelerator) {
    for (const char* model : {"gemm_relu", "matmul_relu"}) {
        SCOPED_TRACE(model);
        const FusionFixture fused =
            expectFusionKeepsOutputs(fixture(model), 1e-5, {FusionPath::Accelerator});
        FusionFixture plain(fixture(model), FusionPath::Accelerator, false);
        EXPECT_EQ(fused.layerTypesByName(), plain.layerTypesByName());
        EXPECT_EQ(fused.module->calls(FakeOp::runGemm), 2);
    }
}

}  // namespace
}  // namespace gemm_act_fuser_test
