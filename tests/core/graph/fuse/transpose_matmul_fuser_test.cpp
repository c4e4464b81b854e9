#include "core/graph/fuse/transpose_matmul_fuser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/fusion_driver.h"
#include "core/graph/fuse/matmul_add_fuser.h"
#include "core/graph/fuse/matmul_mul_fuser.h"
#include "core/graph/graph.h"
#include "core/graph/layer/transpose_matmul_layer.h"
#include "support/fake_accelerator_module.h"
#include "support/fusion_fixture.h"

namespace {

using nodra::NodraInstance;
using nodra::core::TransposeMatmulLayer;
using nodra::testing::buildOnnxFile;
using nodra::testing::compareFusedToPlain;
using nodra::testing::FusionComparison;
using nodra::testing::LayerTypes;

std::string fixture(const std::string& name) {
    return std::string(NODRA_TEST_DATA_DIR) + "/onnx/matmul_fusion/" + name + ".onnx";
}

// Models from tools/make_matmul_fusion_fixtures.py: built with and without fusion on
// 1 and 4 threads, the same outputs, and the layers the pass leaves. Layers are named
// after their first output: the MatMul writing "y" is layer "y".
TEST(TransposeMatmulFuser, FusesTransposesIntoTheProduct) {
    struct Case {
        const char* model;
        bool transA, transB;
        std::vector<int32_t> permA, permB;
        LayerTypes others;  // the layers besides the fused one
    };
    const LayerTypes relus{{"x", "Relu"}, {"w", "Relu"}};
    const Case cases[] = {
        {"tm_b", false, true, {}, {1, 0}, relus},
        {"tm_default_perm", false, true, {}, {1, 0}, relus},  // no perm: reversed axes
        {"tm_a", true, false, {0, 2, 1}, {}, relus},
        {"tm_both", true, true, {1, 0, 2}, {0, 2, 1}, relus},
        {"tm_perm120", true, false, {1, 2, 0}, {}, relus},
        {"tm_same", true, false, {1, 0}, {}, {{"x", "Relu"}}},
        // The Transpose of the constant was folded at build time (its input released):
        // its result is B.
        {"tm_const_b", true, false, {1, 0}, {}, {{"x", "Relu"}, {"wt", "Transpose"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const FusionComparison result = compareFusedToPlain(fixture(c.model), {1e-5, 1e-5});
        LayerTypes expected = c.others;
        expected["TransposeMatmul_fused_y"] = "TransposeMatmul";
        EXPECT_EQ(result.fused, expected);

        auto instance = std::make_shared<NodraInstance>(1);
        auto graph = buildOnnxFile(fixture(c.model), instance, true);
        auto layer = std::dynamic_pointer_cast<TransposeMatmulLayer>(
            graph->getLayerManager().getLayer("TransposeMatmul_fused_y"));
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->getTransposeA(), c.transA);
        EXPECT_EQ(layer->getTransposeB(), c.transB);
        if (c.transA) EXPECT_EQ(layer->getPermA(), c.permA);
        if (c.transB) EXPECT_EQ(layer->getPermB(), c.permB);
        EXPECT_FLOAT_EQ(layer->getScale(), 1.0f);
        // The product writes the MatMul's output blob, which stays the graph output.
        ASSERT_EQ(layer->getOutputs().size(), 1u);
        EXPECT_EQ(layer->getOutputs()[0]->getName(), "y");
        EXPECT_EQ(graph->getBlobManager().getOutputs()[0], layer->getOutputs()[0]);
        EXPECT_FALSE(graph->getBlobManager().hasBlob("xt"));
        EXPECT_EQ(graph->getBlobManager().hasBlob("wt"), c.others.count("wt") == 1);
    }
}

TEST(TransposeMatmulFuser, FactorAndBiasFollowIntoTheFusedLayer) {
    const FusionComparison result = compareFusedToPlain(fixture("tm_mul_add"), {1e-5, 1e-5});
    EXPECT_EQ(result.fused, (LayerTypes{{"x", "Relu"},
                                        {"TransposeMatmul_fused_p",
                                         "TransposeMatmul/Mul[FUSED]/Add[FUSED]"}}));
    auto instance = std::make_shared<NodraInstance>(1);
    auto graph = buildOnnxFile(fixture("tm_mul_add"), instance, true);
    auto layer = std::dynamic_pointer_cast<TransposeMatmulLayer>(
        graph->getLayerManager().getLayer("TransposeMatmul_fused_p"));
    ASSERT_NE(layer, nullptr);
    EXPECT_FLOAT_EQ(layer->getScale(), 0.5f);
    ASSERT_EQ(layer->getInputs().size(), 3u);
    EXPECT_EQ(layer->getInputs()[0]->getName(), "x");
    EXPECT_EQ(layer->getInputs()[1]->getName(), "w");
    EXPECT_EQ(layer->getInputs()[2]->getName(), "bias");
    EXPECT_EQ(layer->getOutputs()[0]->getName(), "y");
}

// A MatMul that took a factor and a bias before its Transpose qualified hands both
// to the new layer.
TEST(TransposeMatmulFuser, CarriesAnEarlierFactorAndBias) {
    using namespace nodra::core::fuse;
    auto instance = std::make_shared<NodraInstance>(1);
    auto plain = buildOnnxFile(fixture("tm_mul_add"), instance, false);
    const nodra::testing::HarnessOutputs expected = nodra::testing::runOnRandomInputs(*plain);

    auto graph = buildOnnxFile(fixture("tm_mul_add"), instance, false);
    runFusionPasses(*graph, instance, nullptr,
                    {makeFuser<MatmulMulFuser>, makeFuser<MatmulAddFuser>});
    ASSERT_EQ(graph->getLayerManager().getLayer("p")->getInputs().size(), 3u);
    runFusionPasses(*graph, instance, nullptr, {makeFuser<TransposeMatmulFuser>});
    auto layer = std::dynamic_pointer_cast<TransposeMatmulLayer>(
        graph->getLayerManager().getLayer("TransposeMatmul_fused_p"));
    ASSERT_NE(layer, nullptr);
    EXPECT_FLOAT_EQ(layer->getScale(), 0.5f);
    ASSERT_EQ(layer->getInputs().size(), 3u);
    EXPECT_EQ(layer->getInputs()[2]->getName(), "bias");
    EXPECT_FALSE(graph->getLayerManager().hasLayer("p"));
    // What the graph builder does after fusion, then a run.
    graph->rebuildBlobIndex();
    graph->getLayerManager().rebuildList();
    nodra::core::Graph::sortLayers(graph->getLayerManager(), graph->getBlobManager().getOutputs(),
                                   false, false);
    graph->reshapeAll(true);
    nodra::testing::LayerHarness::expectNear(expected, nodra::testing::runOnRandomInputs(*graph),
                                             {1e-5, 1e-5});
}

// Models where the pass must leave the graph as it is.
TEST(TransposeMatmulFuser, LeavesOtherGraphsAlone) {
    for (const char* model : {"tm_perm201", "tm_shared", "tm_output", "tm_name_taken"}) {
        SCOPED_TRACE(model);
        const FusionComparison result = compareFusedToPlain(fixture(model), {1e-5, 1e-5});
        EXPECT_EQ(result.fused, result.plain);
    }
}

// The fused layer runs on the CPU only: an accelerator instance keeps the Transpose
// and the MatMul, which the module may run.
TEST(TransposeMatmulFuser, AcceleratorInstancesKeepTheirLayers) {
    auto module = nodra::testing::FakeAcceleratorModule::create();
    const FusionComparison result = compareFusedToPlain(
        fixture("tm_b"), {1e-5, 1e-5}, {nodra::testing::makeInstanceWithAccelerator(module)});
    EXPECT_EQ(result.fused.count("TransposeMatmul_fused_y"), 0u);
    EXPECT_EQ(result.fused.at("y"), "MatMul_DNN");
    EXPECT_EQ(result.fused.at("wt"), "Transpose_DNN");
}

}  // namespace
