#include "core/graph/fuse/matmul_mul_fuser.h"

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

// Models from tools/make_matmul_fusion_fixtures.py: x = Relu(xi), p = MatMul(x, w),
// then the factor. Layers are named after their first output (the MatMul is "p").
TEST(MatmulMulFuser, FoldsTheFactorIntoTheProduct) {
    struct Case {
        const char* model;
        float scale;
    };
    for (const Case& c : {Case{"mul_scalar", 0.125f}, Case{"mul_scalar_first", -3.0f},
                          Case{"mul_div_one", 0.125f}, Case{"mul_then_div", 0.5f}}) {
        SCOPED_TRACE(c.model);
        const FusionComparison result = compareFusedToPlain(fixture(c.model), {1e-5, 1e-5});
        EXPECT_EQ(result.fused, (LayerTypes{{"x", "Relu"}, {"p", "MatMul/Mul[FUSED]"}}));

        auto instance = std::make_shared<NodraInstance>(1);
        auto graph = buildOnnxFile(fixture(c.model), instance, true);
        auto layer = std::dynamic_pointer_cast<MatmulLayer>(graph->getLayerManager().getLayer("p"));
        ASSERT_NE(layer, nullptr);
        EXPECT_FLOAT_EQ(layer->getScale(), c.scale);
        // The product writes the factor's output, the graph output; its own output
        // blob and the constants are gone.
        EXPECT_EQ(layer->getOutputs()[0], graph->getBlobManager().getOutputs()[0]);
        EXPECT_EQ(layer->getOutputs()[0]->getName(), "y");
        EXPECT_FALSE(graph->getBlobManager().hasBlob("p"));
        EXPECT_FALSE(graph->getBlobManager().hasBlob("c"));
    }
}

// Models where the pass must leave the graph as it is.
TEST(MatmulMulFuser, LeavesOtherGraphsAlone) {
    for (const char* model :
         {"mul_vector", "mul_widens", "mul_divisor", "mul_shared", "mul_output"}) {
        SCOPED_TRACE(model);
        const FusionComparison result = compareFusedToPlain(fixture(model), {1e-5, 1e-5});
        EXPECT_EQ(result.fused, result.plain);
    }
}

// The fused product runs on the accelerator with the factor handed to the module.
TEST(MatmulMulFuser, FusedProductRunsOnTheAccelerator) {
    auto module = FakeAcceleratorModule::create();
    const FusionComparison result =
        compareFusedToPlain(fixture("mul_scalar"), {1e-5, 1e-5},
                            {nodra::testing::makeInstanceWithAccelerator(module)});
    EXPECT_EQ(result.fused.at("p"), "MatMul/Mul[FUSED]_DNN");
    EXPECT_EQ(module->calls(FakeOp::RunEltwise), 0);
    EXPECT_EQ(module->calls(FakeOp::RunGemm), 2);
}

}  // namespace
