#include "core/graph/fuse/transpose_matmul_fuser.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/fusion_driver.h"
#include "core/graph/fuse/matmul_add_fuser.h"
#include "core/graph/fuse/matmul_mul_fuser.h"
#include "core/graph/graph.h"
#include "core/graph/layer/transpose_matmul_layer.h"
#include "support/fusion_fixture.h"

namespace transpose_matmul_fuser_test {
namespace {

using nodra::core::TransposeMatmulLayer;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::expectSameOutputs;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using LayerTypes = std::map<std::string, std::string>;

std::string fixture(const std::string& name) { return "matmul_fusion/" + name + ".onnx"; }

// Models from tools/make_matmul_fusion_fixtures.py: built with and without fusion on
// 1 and 4 threads and on the fake accelerator, the same outputs, and the layers the
// pass leaves on the CPU. Layers are named after their first output: the MatMul
// writing "y" is layer "y".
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
        const FusionFixture fused = expectFusionKeepsOutputs(fixture(c.model), 1e-5);
        LayerTypes expected = c.others;
        expected["TransposeMatmul_fused_y"] = "TransposeMatmul";
        EXPECT_EQ(fused.layerTypesByName(), expected);

        auto layer = std::dynamic_pointer_cast<TransposeMatmulLayer>(
            fused.layer("TransposeMatmul_fused_y"));
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->getTransposeA(), c.transA);
        EXPECT_EQ(layer->getTransposeB(), c.transB);
        if (c.transA) {
            EXPECT_EQ(layer->getPermA(), c.permA);
        }
        if (c.transB) {
            EXPECT_EQ(layer->getPermB(), c.permB);
        }
        EXPECT_FLOAT_EQ(layer->getScale(), 1.0f);
        // The product writes the MatMul's output blob, which stays the graph output.
        ASSERT_EQ(layer->getOutputs().size(), 1u);
        EXPECT_EQ(layer->getOutputs()[0]->getName(), "y");
        EXPECT_EQ(fused.graph->getBlobManager().getOutputs()[0], layer->getOutputs()[0]);
        EXPECT_EQ(fused.blob("xt"), nullptr);
        EXPECT_EQ(fused.blob("wt") != nullptr, c.others.count("wt") == 1);
    }
}

TEST(TransposeMatmulFuser, FactorAndBiasFollowIntoTheFusedLayer) {
    const FusionFixture fused = expectFusionKeepsOutputs(fixture("tm_mul_add"), 1e-5);
    EXPECT_EQ(fused.layerTypesByName(),
              (LayerTypes{{"x", "Relu"},
                          {"TransposeMatmul_fused_p", "TransposeMatmul/Mul[FUSED]/Add[FUSED]"}}));
    auto layer =
        std::dynamic_pointer_cast<TransposeMatmulLayer>(fused.layer("TransposeMatmul_fused_p"));
    ASSERT_NE(layer, nullptr);
    EXPECT_FLOAT_EQ(layer->getScale(), 0.5f);
    EXPECT_EQ(fused.inputNames("TransposeMatmul_fused_p"),
              (std::vector<std::string>{"x", "w", "bias"}));
    EXPECT_EQ(layer->getOutputs()[0]->getName(), "y");
}

// A MatMul that took a factor and a bias before its Transpose qualified hands both
// to the new layer.
TEST(TransposeMatmulFuser, CarriesAnEarlierFactorAndBias) {
    using namespace nodra::core::fuse;
    FusionFixture plain(fixture("tm_mul_add"), FusionPath::CpuOneThread, false);
    FusionFixture f(fixture("tm_mul_add"), FusionPath::CpuOneThread, false);
    nodra::core::Graph& graph = *f.graph;
    runFusionPasses(graph, f.instance, nullptr,
                    {makeFuser<MatmulMulFuser>, makeFuser<MatmulAddFuser>});
    ASSERT_EQ(f.inputNames("p").size(), 3u);
    runFusionPasses(graph, f.instance, nullptr, {makeFuser<TransposeMatmulFuser>});
    auto layer =
        std::dynamic_pointer_cast<TransposeMatmulLayer>(f.layer("TransposeMatmul_fused_p"));
    ASSERT_NE(layer, nullptr);
    EXPECT_FLOAT_EQ(layer->getScale(), 0.5f);
    EXPECT_EQ(f.inputNames("TransposeMatmul_fused_p"),
              (std::vector<std::string>{"x", "w", "bias"}));
    EXPECT_EQ(f.layer("p"), nullptr);
    // What the graph builder does after fusion, then a run.
    graph.rebuildBlobIndex();
    graph.getLayerManager().rebuildList();
    nodra::core::Graph::sortLayers(graph.getLayerManager(), graph.getBlobManager().getOutputs(),
                                   false, false);
    graph.reshapeAll(true);
    expectSameOutputs(plain.run(), f.run(), 1e-5);
}

// Models where the pass must leave the graph as it is.
TEST(TransposeMatmulFuser, LeavesOtherGraphsAlone) {
    for (const char* model : {"tm_perm201", "tm_shared", "tm_output", "tm_name_taken"}) {
        SCOPED_TRACE(model);
        const FusionFixture fused = expectFusionKeepsOutputs(fixture(model), 1e-5);
        FusionFixture plain(fixture(model), FusionPath::CpuOneThread, false);
        EXPECT_EQ(fused.layerTypesByName(), plain.layerTypesByName());
    }
}

// The fused layer runs on the CPU only: an accelerator instance keeps the Transpose
// and the MatMul, which the module runs.
TEST(TransposeMatmulFuser, AcceleratorInstancesKeepTheirLayers) {
    const FusionFixture fused =
        expectFusionKeepsOutputs(fixture("tm_b"), 1e-5, {FusionPath::Accelerator});
    EXPECT_EQ(fused.layer("TransposeMatmul_fused_y"), nullptr);
    EXPECT_EQ(fused.layer("y")->getDisplayType(), "MatMul_DNN");
    EXPECT_EQ(fused.layer("wt")->getDisplayType(), "Transpose_DNN");
}

}  // namespace
}  // namespace transpose_matmul_fuser_test
