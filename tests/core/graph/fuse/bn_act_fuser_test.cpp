// BnActFuser: an activation after a batch normalization moves into it, the graph
// giving the unfused graph's bits on 1 and N threads; the graphs it must leave as
// they are stay so.
#include "core/graph/fuse/bn_act_fuser.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/batch_norm_layer.h"
#include "support/fusion_fixture.h"
#include "util/shape.h"

namespace bn_act_fuser_test {
namespace {

using nodra::core::BatchNormLayer;
using nodra::core::Shape;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using LayerTypes = std::map<std::string, std::string>;

std::string fixture(const std::string& name) { return "activation_fusion/" + name + ".onnx"; }

const std::vector<FusionPath> kCpuPaths = {FusionPath::CpuOneThread, FusionPath::CpuThreads};

// Models from tools/make_activation_fusion_fixtures.py: x = a + b, n =
// BatchNormalization(x), y = the activation (a clamp taken in the element loop, or
// applied to each row after it). The normalization writes y; n is gone.
TEST(BnActFuser, MovesTheActivationIntoTheNormalization) {
    struct Case {
        const char* model;
        const char* fusedType;
    };
    const Case cases[] = {
        {"bn_relu", "BatchNorm/Relu[FUSED]"},
        {"bn_leaky_relu", "BatchNorm/LeakyRelu[FUSED]"},
        {"bn_sigmoid", "BatchNorm/Sigmoid[FUSED]"},
        {"bn_clip_attrs", "BatchNorm/Clip[FUSED]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const FusionFixture fused = expectFusionKeepsOutputs(fixture(c.model), 0.0, kCpuPaths);
        EXPECT_EQ(fused.layerTypesByName(), (LayerTypes{{"x", "Add"}, {"n", c.fusedType}}));
        EXPECT_EQ(fused.writerOf("y"), "n");
        EXPECT_EQ(fused.blob("n"), nullptr);
        auto bn = std::dynamic_pointer_cast<BatchNormLayer>(fused.layer("n"));
        ASSERT_TRUE(bn);
        ASSERT_TRUE(bn->getFusedActivation());
        EXPECT_EQ(bn->getFusedActivation()->getName(), "y");
    }
}

// Rows split over the threads (2 x 3 channel rows of 128 x 128), and a smaller input
// after that on the same graph: each row is activated once, bit for bit as the
// separate pass does.
TEST(BnActFuser, ActivatesEveryRowOfAThreadedRun) {
    for (const std::vector<int64_t>& dims :
         {std::vector<int64_t>{2, 3, 128, 128}, std::vector<int64_t>{1, 3, 7, 9}}) {
        const Shape shape(dims);
        const FusionFixture fused =
            expectFusionKeepsOutputs(fixture("bn_relu_graph_input"), 0.0, kCpuPaths, &shape);
        EXPECT_EQ(fused.layerTypesByName(), (LayerTypes{{"n", "BatchNorm/Relu[FUSED]"}}));
    }
}

// Models where the pass must leave the graph as it is: an activation with inputs of
// its own (Clip's bounds, PRelu's slope), the normalization read by another layer
// too or a graph output, a second activation after the fused one, and a
// normalization that folds into the convolution before it (the activation then
// goes into the convolution; the folded weights round differently).
TEST(BnActFuser, LeavesOtherGraphsAlone) {
    struct Case {
        const char* model;
        LayerTypes layers;
        double tolerance = 0.0;
    };
    const Case cases[] = {
        {"bn_clip", {{"x", "Add"}, {"n", "BatchNorm"}, {"y", "Clip"}}},
        {"bn_prelu", {{"x", "Add"}, {"n", "BatchNorm"}, {"y", "PRelu"}}},
        {"bn_relu_shared", {{"x", "Add"}, {"n", "BatchNorm"}, {"y", "Relu"}, {"s", "Sigmoid"}}},
        {"bn_relu_output", {{"x", "Add"}, {"n", "BatchNorm"}, {"y", "Relu"}}},
        {"bn_relu_sigmoid", {{"x", "Add"}, {"n", "BatchNorm/Relu[FUSED]"}, {"y", "Sigmoid"}}},
        {"bn_relu_after_conv", {{"x", "Conv2d/Relu[FUSED]"}}, 1e-5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const FusionFixture fused =
            expectFusionKeepsOutputs(fixture(c.model), c.tolerance, kCpuPaths);
        EXPECT_EQ(fused.layerTypesByName(), c.layers);
    }
}

// With an accelerator both layers stay, and the normalization runs there.
TEST(BnActFuser, KeepsBothLayersOnTheAccelerator) {
    const FusionFixture fused =
        expectFusionKeepsOutputs(fixture("bn_relu"), 1e-5, {FusionPath::Accelerator});
    FusionFixture plain(fixture("bn_relu"), FusionPath::Accelerator, false);
    EXPECT_EQ(fused.layerTypesByName(), plain.layerTypesByName());
}

}  // namespace
}  // namespace bn_act_fuser_test
