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

}  // namespace
}  // namespace matmul_add_fuser_test
