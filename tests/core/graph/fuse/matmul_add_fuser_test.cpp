#include "core/graph/fuse/matmul_add_fuser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/layer/matmul_layer.h"
#include "support/fake_accelerator_module.h"
#include "support/fusion_fixture.h"

namespace {

using nodra::NodraInstance;
using nodra::core::MatmulLayer;
using nodra::testing::buildOnnxFile;
using nodra::testing::compareFusedToPlain;
using nodra::testing::FakeAcceleratorModule;
using nodra::testing::FakeOp;
using nodra::testing::FusionComparison;
using nodra::testing::LayerTypes;

std::string fixture(const std::string& name) {
    return std::string(NODRA_TEST_DATA_DIR) + "/onnx/matmul_fusion/" + name + ".onnx";
}

// Models from tools/make_matmul_fusion_fixtures.py: x = Relu(xi), p = MatMul(x, w)
// with w a constant [64, 32], then the bias. Layers are named after their first output.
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
        const FusionComparison result = compareFusedToPlain(fixture(c.model), {1e-5, 1e-5});
        EXPECT_EQ(result.fused, c.layers);

        auto instance = std::make_shared<NodraInstance>(1);
        auto graph = buildOnnxFile(fixture(c.model), instance, true);
        auto layer = std::dynamic_pointer_cast<MatmulLayer>(graph->getLayerManager().getLayer("p"));
        ASSERT_NE(layer, nullptr);
        ASSERT_EQ(layer->getInputs().size(), 3u);
        EXPECT_EQ(layer->getInputs()[0]->getName(), "x");
        EXPECT_EQ(layer->getInputs()[1]->getName(), "w");
        EXPECT_EQ(layer->getInputs()[2]->getName(), "b");
        EXPECT_FALSE(graph->getBlobManager().hasBlob("p"));
    }
}

// Models where the pass must leave the graph as it is.
TEST(MatmulAddFuser, LeavesOtherGraphsAlone) {
    for (const char* model : {"add_rank2", "add_one_value", "add_b_variable", "add_b_vector",
                              "add_shared", "add_sum3"}) {
        SCOPED_TRACE(model);
        const FusionComparison result = compareFusedToPlain(fixture(model), {1e-5, 1e-5});
        EXPECT_EQ(result.fused, result.plain);
    }
}

// The fused product runs on the accelerator with the bias as the GEMM's third operand.
TEST(MatmulAddFuser, FusedProductRunsOnTheAccelerator) {
    for (const char* model : {"add_bias", "add_batched", "add_after_mul"}) {
        SCOPED_TRACE(model);
        auto module = FakeAcceleratorModule::create();
        const FusionComparison result = compareFusedToPlain(
            fixture(model), {1e-5, 1e-5}, {nodra::testing::makeInstanceWithAccelerator(module)});
        EXPECT_EQ(result.fused.at("p").substr(result.fused.at("p").size() - 4), "_DNN");
        EXPECT_EQ(module->calls(FakeOp::RunEltwise), 0);
        EXPECT_EQ(module->calls(FakeOp::RunGemm), 2);
    }
}

}  // namespace
