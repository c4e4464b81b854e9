#include "core/graph/fuse/layer_norm_fuser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/fusion_driver.h"
#include "core/graph/graph.h"
#include "core/graph/layer/layer_normalization_layer.h"
#include "core/graph/layer_fusion.h"
#include "support/fake_accelerator_module.h"
#include "support/fusion_fixture.h"

namespace {

using nodra::NodraInstance;
using nodra::core::Graph;
using nodra::core::LayerNormalizationLayer;
using nodra::core::Shape;
using nodra::testing::buildOnnxFile;
using nodra::testing::compareFusedToPlain;
using nodra::testing::FakeAcceleratorModule;
using nodra::testing::FakeOp;
using nodra::testing::FusionComparison;
using nodra::testing::HarnessOutputs;
using nodra::testing::LayerHarness;
using nodra::testing::LayerTypes;
using nodra::testing::runOnRandomInputs;

std::string fixture(const std::string& name) {
    return std::string(NODRA_TEST_DATA_DIR) + "/onnx/matmul_fusion/" + name + ".onnx";
}

const char* const kFused = "layer_normalization_fused_y";

// Models from tools/make_matmul_fusion_fixtures.py: x = xi + 0.25, then the nine
// layers of a layer normalization over the last axis writing y. Layers are named
// after their first output.
TEST(LayerNormFuser, ReplacesTheChainByOneLayer) {
    struct Case {
        const char* model;
        int32_t axis;
        LayerTypes others;  // layers besides "x" and the fused one
    };
    const Case cases[] = {
        {"ln_basic", 2, {}},
        {"ln_opset18", 2, {}},  // axes from a constant input
        {"ln_rank2", 1, {}},
        {"ln_c1", 2, {}},
        {"ln_scale_11c", 2, {}},       // scale [1, 1, C], bias [1, C]
        {"ln_operands_first", 2, {}},  // Mul(scale, n), Add(bias, ns)
        {"ln_eps_shared", 2, {{"z", "Add"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const FusionComparison result = compareFusedToPlain(fixture(c.model), {2e-5, 1e-4});
        LayerTypes expected = c.others;
        expected["x"] = "Add";
        expected[kFused] = "LayerNormalization";
        EXPECT_EQ(result.fused, expected);

        auto instance = std::make_shared<NodraInstance>(1);
        auto graph = buildOnnxFile(fixture(c.model), instance, true);
        auto layer = std::dynamic_pointer_cast<LayerNormalizationLayer>(
            graph->getLayerManager().getLayer(kFused));
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->getAxis(), c.axis);
        EXPECT_FLOAT_EQ(layer->getEpsilon(), 1e-5f);
        EXPECT_EQ(layer->getStashType(), 1);
        ASSERT_EQ(layer->getInputs().size(), 3u);
        EXPECT_EQ(layer->getInputs()[0]->getName(), "x");
        EXPECT_EQ(layer->getInputs()[1]->getName(), "scale");
        EXPECT_EQ(layer->getInputs()[2]->getName(), "bias");
        EXPECT_EQ(layer->getOutputs()[0], graph->getBlobManager().getOutputs()[0]);
        // The chain's blobs leave; eps stays only while another layer reads it.
        for (const char* blob : {"mean", "d", "sq", "var", "ve", "sd", "n", "ns", "axes"}) {
            EXPECT_FALSE(graph->getBlobManager().hasBlob(blob)) << blob;
        }
        EXPECT_EQ(graph->getBlobManager().hasBlob("eps"), c.others.count("z") == 1);
    }
}

// Models where the pass must leave the graph as it is.
TEST(LayerNormFuser, LeavesOtherGraphsAlone) {
    const char* const models[] = {
        "ln_scale_c1",       // scale [C, 1]
        "ln_scale_rank4",    // scale [1, 1, 1, C] would widen a rank-3 result
        "ln_axis_positive",  // axes [2]
        "ln_axes_two",       // axes [-1, -2]
        "ln_keepdims0",      // the means drop the axis: a different broadcast
        "ln_sub_swapped",    // mean - x
        "ln_div_swapped",    // sqrt / d
        "ln_eps_vector",     // eps of C values
        "ln_mean_shared",    // the mean is also read elsewhere
        "ln_inner_output",   // the product with the scale is a graph output
        "ln_x_output",       // x is a graph output
    };
    for (const char* model : models) {
        SCOPED_TRACE(model);
        const FusionComparison result = compareFusedToPlain(fixture(model), {1e-6, 1e-6});
        EXPECT_EQ(result.fused, result.plain);
    }
}

TEST(LayerNormFuser, FusedLayerRunsOnTheAccelerator) {
    auto module = FakeAcceleratorModule::create();
    const FusionComparison result =
        compareFusedToPlain(fixture("ln_basic"), {2e-5, 1e-4},
                            {nodra::testing::makeInstanceWithAccelerator(module)});
    EXPECT_EQ(result.fused.at(kFused), "LayerNormalization_DNN");
    EXPECT_EQ(module->calls(FakeOp::RunLayerNormalization), 2);
    EXPECT_EQ(module->calls(FakeOp::RunReduce), 0);
}

// While the shape of x is not known the new layer normalizes axis -1, and only a
// scale and bias of more than one value are taken as per-element weights.
TEST(LayerNormFuser, UnsettledInputShape) {
    struct Case {
        const char* model;
        bool fused;
    };
    for (const Case& c : {Case{"ln_basic", true}, Case{"ln_c1", false}}) {
        SCOPED_TRACE(c.model);
        auto instance = std::make_shared<NodraInstance>(1);
        auto plain = buildOnnxFile(fixture(c.model), instance, false);
        const HarnessOutputs expected = runOnRandomInputs(*plain);

        auto graph = buildOnnxFile(fixture(c.model), instance, false);
        auto x = graph->getBlobManager().getBlob("x");
        const Shape settled = x->getShape();
        x->setShape(Shape(std::vector<uint32_t>{0, 3, settled.dim(-1)}));
        ASSERT_TRUE(x->getShape().isUnsettled());
        nodra::core::fuse::runFusionPasses(*graph, instance, nullptr,
                                           {nodra::core::fuse::makeFuser<nodra::core::fuse::LayerNormFuser>});
        ASSERT_EQ(graph->getLayerManager().hasLayer(kFused), c.fused);
        if (!c.fused) continue;
        auto layer = std::dynamic_pointer_cast<LayerNormalizationLayer>(
            graph->getLayerManager().getLayer(kFused));
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->getAxis(), -1);
        // What the graph builder does after fusion, then a run.
        x->setShape(settled);
        graph->rebuildBlobIndex();
        graph->getLayerManager().rebuildList();
        Graph::sortLayers(graph->getLayerManager(), graph->getBlobManager().getOutputs(), false,
                          false);
        graph->reshapeAll(true);
        LayerHarness::expectNear(expected, runOnRandomInputs(*graph), {2e-5, 1e-4});
    }
}

}  // namespace
