#include "core/graph/fuse/layer_norm_fuser.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/fusion_driver.h"
#include "core/graph/graph.h"
#include "core/graph/layer/layer_normalization_layer.h"
#include "support/fusion_fixture.h"

namespace layer_norm_fuser_test {
namespace {

using nodra::core::Graph;
using nodra::core::LayerNormalizationLayer;
using nodra::core::Shape;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::expectSameOutputs;
using nodra::test::FakeOp;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using LayerTypes = std::map<std::string, std::string>;

std::string fixture(const std::string& name) { return "matmul_fusion/" + name + ".onnx"; }

const char* const kFused = "layer_normalization_fused_y";

// Models from tools/make_matmul_fusion_fixtures.py: x = xi + 0.25, then the nine
// layers of a layer normalization over the last axis writing y; built with and
// without fusion on 1 and 4 threads and on the fake accelerator. Layers are named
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
        const FusionFixture fused = expectFusionKeepsOutputs(fixture(c.model), 1e-4);
        LayerTypes expected = c.others;
        expected["x"] = "Add";
        expected[kFused] = "LayerNormalization";
        EXPECT_EQ(fused.layerTypesByName(), expected);

        auto layer = std::dynamic_pointer_cast<LayerNormalizationLayer>(fused.layer(kFused));
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->getAxis(), c.axis);
        EXPECT_FLOAT_EQ(layer->getEpsilon(), 1e-5f);
        EXPECT_EQ(layer->getStashType(), 1);
        EXPECT_EQ(fused.inputNames(kFused), (std::vector<std::string>{"x", "scale", "bias"}));
        EXPECT_EQ(layer->getOutputs()[0], fused.graph->getBlobManager().getOutputs()[0]);
        // The chain's blobs leave; eps stays only while another layer reads it.
        for (const char* blob : {"mean", "d", "sq", "var", "ve", "sd", "n", "ns", "axes"}) {
            EXPECT_EQ(fused.blob(blob), nullptr) << blob;
        }
        EXPECT_EQ(fused.blob("eps") != nullptr, c.others.count("z") == 1);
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
        const FusionFixture fused = expectFusionKeepsOutputs(fixture(model), 1e-6);
        FusionFixture plain(fixture(model), FusionPath::CpuOneThread, false);
        EXPECT_EQ(fused.layerTypesByName(), plain.layerTypesByName());
    }
}

TEST(LayerNormFuser, FusedLayerRunsOnTheAccelerator) {
    const FusionFixture fused =
        expectFusionKeepsOutputs(fixture("ln_basic"), 1e-4, {FusionPath::Accelerator});
    EXPECT_EQ(fused.layer(kFused)->getDisplayType(), "LayerNormalization_DNN");
    EXPECT_EQ(fused.module->calls(FakeOp::runLayerNormalization), 2);
    EXPECT_EQ(fused.module->calls(FakeOp::runReduce), 0);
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
        FusionFixture plain(fixture(c.model), FusionPath::CpuOneThread, false);
        FusionFixture f(fixture(c.model), FusionPath::CpuOneThread, false);
        Graph& graph = *f.graph;
        auto x = f.blob("x");
        const Shape settled = x->getShape();
        x->setShape(Shape(std::vector<uint32_t>{0, 3, settled.dim(-1)}));
        ASSERT_TRUE(x->getShape().isUnsettled());
        using namespace nodra::core::fuse;
        runFusionPasses(graph, f.instance, nullptr, {makeFuser<LayerNormFuser>});
        auto layer = std::dynamic_pointer_cast<LayerNormalizationLayer>(f.layer(kFused));
        ASSERT_EQ(layer != nullptr, c.fused);
        if (!layer) continue;
        EXPECT_EQ(layer->getAxis(), -1);
        // What the graph builder does after fusion, then a run.
        x->setShape(settled);
        graph.rebuildBlobIndex();
        graph.getLayerManager().rebuildList();
        Graph::sortLayers(graph.getLayerManager(), graph.getBlobManager().getOutputs(), false,
                          false);
        graph.reshapeAll(true);
        expectSameOutputs(plain.run(), f.run(), 1e-4);
    }
}

}  // namespace
}  // namespace layer_norm_fuser_test
