// AffineLayer (Caffe InnerProduct): builder, the product against a double reference
// on every harness path (the accelerator configuration falls back to the CPU), the
// weight shapes accepted and refused, and the rank checks.
#include "core/graph/layer/affine_layer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer_dispatch.h"
#include "support/layer_harness.h"
#include "support/node_tree.h"
#include "support/test_graph_builder.h"

namespace {

using nodra::core::AffineLayer;
using nodra::core::Shape;
using nodra::testing::expectNodraError;
using nodra::testing::HarnessOptions;
using nodra::testing::HarnessOutputs;
using nodra::testing::HarnessTensor;
using nodra::testing::LayerHarness;
using nodra::testing::LayerOp;
using nodra::testing::NodeTree;
using nodra::testing::randomTensor;
using nodra::testing::TestGraphBuilder;

// Y[i][j] = sum_k X[i][k] W[j][k] (+ B[j]).
nodra::testing::Reference affineReference(int64_t numOutput, bool bias) {
    return [numOutput, bias](const std::vector<HarnessTensor>& in) {
        const int64_t n = in[0].dims[0];
        const int64_t k = static_cast<int64_t>(in[0].values.size()) / n;
        std::vector<double> y(n * numOutput);
        for (int64_t i = 0; i < n; ++i) {
            for (int64_t j = 0; j < numOutput; ++j) {
                double sum = bias ? in[2].values[j] : 0.0;
                for (int64_t p = 0; p < k; ++p) sum += in[0].values[i * k + p] * in[1].values[j * k + p];
                y[i * numOutput + j] = sum;
            }
        }
        return HarnessOutputs{{{n, numOutput}, y, 1}};
    };
}

TEST(AffineBuilder, ReadsTheBlock) {
    NodeTree plain(R"(name: "fc" type: "InnerProduct" bottom: "x" top: "y")");
    AffineLayer::CaffeBuilder defaults(*plain);
    EXPECT_EQ(defaults.numOutput, 0u);
    EXPECT_TRUE(defaults.biasTerm);
    EXPECT_TRUE(std::dynamic_pointer_cast<AffineLayer::CaffeBuilder>(
        nodra::core::createCaffeLayerBuilder(*plain).layer));
    NodeTree full(R"(name: "fc" type: "InnerProduct" bottom: "x" top: "y"
        inner_product_param { num_output: 10 bias_term: false
            weight_filler { type: "xavier" } bias_filler { type: "constant" } })");
    AffineLayer::CaffeBuilder read(*full);
    EXPECT_EQ(read.numOutput, 10u);
    EXPECT_FALSE(read.biasTerm);
    auto layer = std::dynamic_pointer_cast<AffineLayer>(read.build(nullptr));
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->getDisplayType(), "InnerProduct_DNN");
    for (const char* key : {"axis: 1", "transpose: true"}) {
        NodeTree bad(std::string(R"(name: "fc" type: "InnerProduct" bottom: "x" top: "y"
            inner_product_param { num_output: 10 )") + key + " }");
        const std::string name = std::string(key).substr(0, std::string(key).find(':'));
        expectNodraError([&] { AffineLayer::CaffeBuilder b(*bad); }, -4,
                         "An unsupported keyword is present in the subtree: " + name);
    }
}

TEST(AffineLayer, MatchesReferenceOnEveryPath) {
    struct Case {
        const char* what;
        std::string params;
        std::vector<HarnessTensor> inputs;
        int64_t numOutput;
        bool bias;
    };
    const Case cases[] = {
        {"[2,3,4,5] to 10 with bias", "num_output: 10",
         {randomTensor("x", {2, 3, 4, 5}, -1, 1, 1), randomTensor("w", {10, 60}, -1, 1, 2),
          randomTensor("b", {10}, -1, 1, 3)},
         10, true},
        {"flat [8,256] without bias", "num_output: 7 bias_term: false",
         {randomTensor("x", {8, 256}, -1, 1, 4), randomTensor("w", {7, 256}, -1, 1, 5)}, 7,
         false},
        {"rank 3, weight with leading unit dims", "num_output: 10",
         {randomTensor("x", {3, 4, 15}, -1, 1, 6), randomTensor("w", {1, 1, 10, 60}, -1, 1, 7),
          randomTensor("b", {1, 10}, -1, 1, 8)},
         10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(LayerOp::caffe("InnerProduct", "inner_product_param { " + c.params + " }"),
                             c.inputs);
        HarnessOptions options;
        options.tolerance = {1e-5, 1e-5};
        options.onAccelerator = false;
        harness.check(affineReference(c.numOutput, c.bias), options);
    }
}

TEST(AffineChecks, Refusals) {
    struct Case {
        const char* what;
        uint32_t numOutput;
        bool bias;
        std::vector<std::vector<int64_t>> inputs;
        std::string message;
    };
    const Case cases[] = {
        {"rank 1", 10, false, {{60}, {10, 60}}, "Unexpected dim."},
        {"rank 5", 10, false, {{1, 2, 3, 2, 5}, {10, 60}},
         "Input blob with 5 or more dimensions is not supported currently. blob name:x0"},
        {"transposed weight", 10, false, {{2, 60}, {60, 10}}, "Invalid weight shape."},
        {"default num_output 0", 0, false, {{2, 60}, {10, 60}}, "Invalid weight shape."},
        {"bias length", 10, true, {{2, 60}, {10, 60}, {9}}, "Invalid bias shape."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestGraphBuilder b(nullptr);
        std::vector<std::string> names;
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            names.push_back("x" + std::to_string(i));
            b.input(names.back(), Shape(c.inputs[i]));
        }
        auto layer = std::make_shared<AffineLayer>(c.numOutput, c.bias);
        b.add("fc", layer, names, {"y"});
        layer->setup("fc", 0, b.instance);
        b.output("y");
        expectNodraError([&] { b.build(); }, -10, c.message);
    }
}

}  // namespace
