#include "core/graph/fuse/matmul_add_fuser.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "support/fusion_fixture.h"

namespace matmul_add_fuser_test {
namespace {

using nodra::test::expectFusionKeepsOutputs;
using nodra::test::FakeOp;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using LayerTypes = std::map<std::string, std::string>;

std::string fixture(const std::string& name) { return "matmul_fusion/" + name + ".onnx"; }

// Models from tools/make_matmul_fusion_fixtures.py: x = Relu(xi), p = MatMul(x, w)
// with w a constant [64, 32], then the bias; built with and without fusion on 1 and
// 4 threads and on the fake accelerator. Layers are named after their first output.
TEST(MatmulAddFuser, MovesTheBiasIntoTheProduct) {
    struct Case {
        const char* model;
        LayerTypes layers;
    };
    const Case cases[] = {
        {"add_bias", {{"x", "Relu"}, {"p", "MatMul/Add[FUSED]"}}},
        {"add_bias_first", {{"x", "Relu"}, {"p", "MatMul/Add[FUSED]"}}},
        {"add_batched", {{"x", "Relu"}, {"p", "MatMul/Add[FUSED]"}}},
        {"add_after_mul", {{"x", "Relu"}, {"p", "MatMul/Mul[FUSED]/Add[FUSED]"}}},
        // A product with a bias takes no factor: the Mul stays.
        {"add_then_mul", {{"x", "Relu"}, {"p", "MatMul/Add[FUSED]"}, {"y", "Mul"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const FusionFixture fused = expectFusionKeepsOutputs(fixture(c.model), 1e-5);
        EXPECT_EQ(fused.layerTypesByName(), c.layers);
        EXPECT_EQ(fused.inputNames("p"), (std::vector<std::string>{"x", "w", "b"}));
        EXPECT_EQ(fused.blob("p"), nullptr);
    }
}

// Models where the pass must leave the graph as it is.
TEST(MatmulAddFuser, LeavesOtherGraphsAlone) {
    for (const char* model : {"add_rank2", "add_one_value", "add_b_variable", "add_b_vector",
                              "add_shared", "add_sum3"}) {
        SCOPED_TRACE(model);
        const FusionFixture fused = expectFusionKeepsOutputs(fixture(model), 1e-5);
        FusionFixture plain(fixture(model), FusionPath::CpuOneThread, false);
        EXPECT_EQ(fused.layerTypesByName(), plain.layerTypesByName());
    }
}

// The fused product runs on the accelerator with the bias as the GEMM's third operand.
TEST(MatmulAddFuser, FusedProductRunsOnTheAccelerator) {
    for (const char* model : {"add_bias", "add_batched", "add_after_mul"}) {
        SCOPED_TRACE(model);
        const FusionFixture fused =
            expectFusionKeepsOutputs(fixture(model), 1e-5, {FusionPath::Accelerator});
        const std::string type = fused.layer("p")->getDisplayType();
        EXPECT_EQ(type.substr(type.size() - 4), "_DNN");
        EXPECT_EQ(fused.module->calls(FakeOp::runEltwise), 0);
        EXPECT_EQ(fused.module->calls(FakeOp::runGemm), 2);
    }
}

// Models from tools/make_matmul_fusion_fixtures.py (res_): x = Relu(xi), r = Relu(ri),
// p = MatMul(x, w) with w a constant matrix, the bias b, then the addition of r. The
// fused product adds b and then r in its epilogue (or after it), each a rounded
// addition as the separate layers make them: the outputs are the same bits.
TEST(MatmulResidualFuser, MovesTheResidualIntoTheProduct) {
    struct Case {
        const char* model;
        LayerTypes layers;
        std::vector<std::string> inputs;  // of the product "p"
    };
    const std::vector<std::string> biased{"x", "w", "b", "r"};
    const Case cases[] = {
        {"res_bias", {{"x", "Relu"}, {"r", "Relu"}, {"p", "MatMul/Add[FUSED]/Add[FUSED]"}}, biased},
        {"res_first",
         {{"x", "Relu"}, {"r", "Relu"}, {"p", "MatMul/Add[FUSED]/Add[FUSED]"}},
         biased},
        {"res_no_bias",
         {{"x", "Relu"}, {"r", "Relu"}, {"p", "MatMul/Add[FUSED]"}},
         {"x", "w", "", "r"}},
        {"res_batched",
         {{"x", "Relu"}, {"r", "Relu"}, {"p", "MatMul/Add[FUSED]/Add[FUSED]"}},
         biased},
        {"res_long_k",
         {{"x", "Relu"}, {"r", "Relu"}, {"p", "MatMul/Add[FUSED]/Add[FUSED]"}},
         {"x", "wk", "b", "r"}},
        {"res_own_input",
         {{"x", "Relu"}, {"p", "MatMul/Add[FUSED]/Add[FUSED]"}},
         {"x", "ws", "b", "x"}},
        {"res_then_relu",
         {{"x", "Relu"}, {"r", "Relu"}, {"p", "MatMul/Add[FUSED]/Add[FUSED]/Relu[FUSED]"}},
         biased},
        // A factor after the addition is not the product's factor: the Mul stays.
        {"res_then_mul",
         {{"x", "Relu"}, {"r", "Relu"}, {"p", "MatMul/Add[FUSED]/Add[FUSED]"}, {"y", "Mul"}},
         biased},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const FusionFixture fused = expectFusionKeepsOutputs(
            fixture(c.model), 0.0, {FusionPath::CpuOneThread, FusionPath::CpuThreads});
        EXPECT_EQ(fused.layerTypesByName(), c.layers);
        EXPECT_EQ(fused.inputNames("p"), c.inputs);
        EXPECT_EQ(fused.blob("q"), nullptr);
    }
}

// Models where the pass must leave the residual addition as it is: an addend that
// broadcasts, an activation before the addition, a computed B, a shared product;
// and every residual model on the accelerator, whose GEMM has no addend (there the
// bias fused into the GEMM rounds differently from the separate addition).
TEST(MatmulResidualFuser, LeavesOtherGraphsAlone) {
    for (const char* model : {"res_row", "res_after_relu", "res_b_variable", "res_shared"}) {
        SCOPED_TRACE(model);
        const FusionFixture fused = expectFusionKeepsOutputs(
            fixture(model), 0.0, {FusionPath::CpuOneThread, FusionPath::CpuThreads});
        EXPECT_EQ(fused.layerTypesByName().count("y"), 1u);
        EXPECT_EQ(fused.layerTypesByName().at("y"), "Add");
    }
    for (const char* model : {"res_bias", "res_no_bias", "res_batched"}) {
        SCOPED_TRACE(model);
        const FusionFixture fused =
            expectFusionKeepsOutputs(fixture(model), 1e-5, {FusionPath::Accelerator});
        EXPECT_EQ(fused.layerTypesByName().at("y"), "Add");
        EXPECT_EQ(fused.module->calls(FakeOp::runGemm), 2);
    }
}

}  // namespace
}  // namespace matmul_add_fuser_test
