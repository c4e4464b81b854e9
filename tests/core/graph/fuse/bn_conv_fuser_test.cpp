// nodra:isa-test
// BnConvFuser: a batch normalization with its clamp moves into the 1x1 convolution
// that alone reads it, the graph giving the unfused graph's bits on 1 and N threads
// at every level (the forms that normalize the input as they pack it, and the
// layer's own pass where the level's form cannot); the graphs it must leave as they
// are stay so (fixtures: tools/make_bn_conv_fusion_fixtures.py).
#include "core/graph/fuse/bn_conv_fuser.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/convolution_layer.h"
#include "support/fusion_fixture.h"
#include "util/shape.h"

namespace bn_conv_fuser_test {
namespace {

using nodra::core::ConvolutionLayer;
using nodra::core::Shape;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using LayerTypes = std::map<std::string, std::string>;

std::string fixture(const std::string& name) { return "bn_conv_fusion/" + name + ".onnx"; }

const std::vector<FusionPath> kCpuPaths = {FusionPath::CpuOneThread, FusionPath::CpuThreads};

// Relu and Clip, with and without a bias, with the convolution's own Relu, a pool
// after it, three spatial axes, two layers of a dense block (the second on the
// concatenation), and shapes that the small-K tiles, the transposed products and
// the sgemm's tiled path take where the level has them: the convolution reads the
// normalization's input, and the normalization's layers are gone.
TEST(BnConvFuser, MovesTheNormalizationIntoThePointwiseConvolution) {
    struct Case {
        const char* model;
        LayerTypes layers;
        std::vector<std::pair<std::string, std::string>> reads;  // layer, its data input
    };
    const std::string relu = "BatchNorm/Relu[FUSED]+";
    const Case cases[] = {
        {"relu_conv", {{"x", "Add"}, {"y", relu + "Conv2d"}}, {{"y", "x"}}},
        {"clip_conv_relu",
         {{"x", "Add"}, {"c", "BatchNorm/Clip[FUSED]+Conv2d/Relu[FUSED]"}},
         {{"c", "x"}}},
        {"relu_conv_pool", {{"x", "Add"}, {"c", relu + "Conv2d"}, {"y", "AvgPool"}}, {{"c", "x"}}},
        {"relu_conv3d", {{"x", "Add"}, {"y", relu + "Conv3d"}}, {{"y", "x"}}},
        {"dense_block",
         {{"x", "Add"},
          {"c1", relu + "Conv2d/Relu[FUSED]"},
          {"g1", "Conv2d"},
          {"cat", "Concat"},
          {"y", relu + "Conv2d"}},
         {{"c1", "x"}, {"y", "cat"}}},
        {"relu_conv_wide", {{"x", "Add"}, {"y", relu + "Conv2d"}}, {{"y", "x"}}},
        {"relu_conv_deep", {{"x", "Add"}, {"y", relu + "Conv2d"}}, {{"y", "x"}}},
        {"relu_conv_mid", {{"x", "Add"}, {"y", relu + "Conv2d"}}, {{"y", "x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const FusionFixture fused = expectFusionKeepsOutputs(fixture(c.model), 0.0, kCpuPaths);
        EXPECT_EQ(fused.layerTypesByName(), c.layers);
        for (const auto& [layer, input] : c.reads) {
            ASSERT_FALSE(fused.inputNames(layer).empty()) << layer;
            EXPECT_EQ(fused.inputNames(layer)[0], input) << layer;
            auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(fused.layer(layer));
            ASSERT_TRUE(conv) << layer;
            EXPECT_TRUE(conv->hasInputNormalization()) << layer;
        }
        EXPECT_EQ(fused.blob("n"), nullptr);
        EXPECT_EQ(fused.blob("r"), nullptr);
    }
}

// The rows split over the threads (2 x 16 channel rows of 40 x 41) and a smaller
// input after that on the same graph: each run's input is normalized as it is read.
TEST(BnConvFuser, NormalizesEveryRunsInput) {
    for (const std::vector<int64_t>& dims :
         {std::vector<int64_t>{2, 16, 40, 41}, std::vector<int64_t>{1, 16, 3, 5}}) {
        const Shape shape(dims);
        const FusionFixture fused =
            expectFusionKeepsOutputs(fixture("relu_conv_graph_input"), 0.0, kCpuPaths, &shape);
        EXPECT_EQ(fused.layerTypesByName(), (LayerTypes{{"y", "BatchNorm/Relu[FUSED]+Conv2d"}}));
    }
}

// Models where the pass must leave the graph as it is: a 3x3 kernel, stride 2, two
// groups, an activation that is no clamp, no activation, the normalized map read by
// another layer too, by two convolutions or as a graph output, a convolution whose
// fused Add reads the normalized map as its addend as well (where the level's cores
// start the sums at the addend, the fused Add rounds differently from the layer of
// its own), and a scale that is a graph input.
TEST(BnConvFuser, LeavesOtherGraphsAlone) {
    struct Case {
        const char* model;
        LayerTypes layers;
        double tolerance = 0.0;
    };
    const std::string bnRelu = "BatchNorm/Relu[FUSED]";
    const Case cases[] = {
        {"relu_conv3x3", {{"x", "Add"}, {"n", bnRelu}, {"y", "Conv2d"}}},
        {"relu_conv_stride2", {{"x", "Add"}, {"n", bnRelu}, {"y", "Conv2d"}}},
        {"relu_conv_group2", {{"x", "Add"}, {"n", bnRelu}, {"y", "Conv2d"}}},
        {"sigmoid_conv", {{"x", "Add"}, {"n", "BatchNorm/Sigmoid[FUSED]"}, {"y", "Conv2d"}}},
        {"bn_conv", {{"x", "Add"}, {"n", "BatchNorm"}, {"y", "Conv2d"}}},
        {"relu_conv_shared", {{"x", "Add"}, {"n", bnRelu}, {"y", "Conv2d"}, {"s", "Sigmoid"}}},
        {"relu_two_convs", {{"x", "Add"}, {"n", bnRelu}, {"y", "Conv2d"}, {"z", "Conv2d"}}},
        {"relu_output", {{"x", "Add"}, {"n", bnRelu}, {"y", "Conv2d"}}},
        {"relu_conv_add_self", {{"x", "Add"}, {"n", bnRelu}, {"c", "Conv2d/Add[FUSED]"}}, 1e-5},
        {"variable_scale", {{"x", "Add"}, {"n", bnRelu}, {"y", "Conv2d"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const FusionFixture fused =
            expectFusionKeepsOutputs(fixture(c.model), c.tolerance, kCpuPaths);
        EXPECT_EQ(fused.layerTypesByName(), c.layers);
    }
}

// With an accelerator both layers stay as the other passes leave them.
TEST(BnConvFuser, KeepsTheLayersOnTheAccelerator) {
    const FusionFixture fused =
        expectFusionKeepsOutputs(fixture("relu_conv"), 1e-5, {FusionPath::Accelerator});
    FusionFixture plain(fixture("relu_conv"), FusionPath::Accelerator, false);
    EXPECT_EQ(fused.layerTypesByName(), plain.layerTypesByName());
}

}  // namespace
}  // namespace bn_conv_fuser_test
