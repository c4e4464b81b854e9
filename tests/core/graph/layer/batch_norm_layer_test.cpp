// nodra:isa-test
// BatchNormLayer: builders, normalisation against a double reference on every
// harness path for ranks 2-5 (constant and graph-computed parameters), the Caffe
// forms (moving-average factor, measured statistics, in place), and the checks.
#include "core/graph/layer/batch_norm_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "api/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer_dispatch.h"
#include "support/layer_harness.h"
#include "support/node_tree.h"
#include "support/test_graph_builder.h"

namespace {

using nodra::core::BatchNormLayer;
using nodra::core::Shape;
using nodra::testing::expectNodraError;
using nodra::testing::HarnessOptions;
using nodra::testing::HarnessOutputs;
using nodra::testing::HarnessTensor;
using nodra::testing::LayerHarness;
using nodra::testing::LayerOp;
using nodra::testing::makeTensor;
using nodra::testing::NodeTree;
using nodra::testing::randomTensor;
using nodra::testing::TestGraphBuilder;

struct Geometry {
    int64_t n = 1, c = 1, s = 1;
};

Geometry geometryOf(const std::vector<int64_t>& dims) {
    Geometry g;
    if (!dims.empty()) g.n = dims[0];
    if (dims.size() >= 2) g.c = dims[1];
    for (size_t i = 2; i < dims.size(); ++i) g.s *= dims[i];
    return g;
}

// y = scale*(x-mean)/sqrt(var+eps) + bias per channel, from per-channel arrays.
std::vector<double> normalise(const HarnessTensor& x, const std::vector<double>& scale,
                              const std::vector<double>& bias, const std::vector<double>& mean,
                              const std::vector<double>& var, double epsilon) {
    const Geometry g = geometryOf(x.dims);
    std::vector<double> y(x.values.size());
    for (int64_t r = 0; r < g.n * g.c; ++r) {
        const int64_t c = r % g.c;
        for (int64_t i = 0; i < g.s; ++i) {
            const double v = x.values[r * g.s + i];
            y[r * g.s + i] = scale[c] * (v - mean[c]) / std::sqrt(var[c] + epsilon) + bias[c];
        }
    }
    return y;
}

nodra::testing::Reference onnxReference(double epsilon) {
    return [epsilon](const std::vector<HarnessTensor>& in) {
        return HarnessOutputs{{in[0].dims,
                               normalise(in[0], in[1].values, in[2].values, in[3].values,
                                         in[4].values, epsilon),
                               1}};
    };
}

// Caffe: mean and variance divided by the factor (0 gives zero statistics).
nodra::testing::Reference caffeReference(double epsilon) {
    return [epsilon](const std::vector<HarnessTensor>& in) {
        const double f = in[3].values[0];
        const double k = f == 0.0 ? 0.0 : 1.0 / f;
        std::vector<double> mean = in[1].values, var = in[2].values;
        for (double& m : mean) m *= k;
        for (double& v : var) v *= k;
        const std::vector<double> ones(mean.size(), 1.0), zeros(mean.size(), 0.0);
        return HarnessOutputs{{in[0].dims, normalise(in[0], ones, zeros, mean, var, epsilon), 1}};
    };
}

std::vector<HarnessTensor> onnxInputs(const std::vector<int64_t>& dims, bool constant) {
    const int64_t c = dims[1];
    std::vector<HarnessTensor> in{randomTensor("x", dims, -3, 3, 1),
                                  randomTensor("scale", {c}, 0.5, 2, 2),
                                  randomTensor("bias", {c}, -1, 1, 3),
                                  randomTensor("mean", {c}, -1, 1, 4),
                                  randomTensor("var", {c}, 0.2, 3, 5)};
    for (size_t i = 1; i < in.size(); ++i) in[i].constant = constant;
    return in;
}

TEST(BatchNormBuilders, Onnx) {
    NodeTree plain(R"(input: "x" output: "y")");
    BatchNormLayer::OnnxBuilder defaults(*plain, 15);
    EXPECT_FLOAT_EQ(defaults.epsilon, 1e-5f);
    EXPECT_TRUE(defaults.useGlobalStats);
    EXPECT_TRUE(std::dynamic_pointer_cast<BatchNormLayer::OnnxBuilder>(
        nodra::core::createOnnxLayerBuilder(*plain, "BatchNormalization", 15)));
    NodeTree attributes(R"(input: "x" output: "y"
        attribute { name: "epsilon" f: 0.25 } attribute { name: "momentum" f: 0.9 }
        attribute { name: "spatial" i: 1 } attribute { name: "is_test" i: 1 })");
    EXPECT_FLOAT_EQ(BatchNormLayer::OnnxBuilder(*attributes, 7).epsilon, 0.25f);
    NodeTree trainingOff(R"(input: "x" output: "y" attribute { name: "training_mode" i: 0 })");
    EXPECT_NO_THROW(BatchNormLayer::OnnxBuilder(*trainingOff, 14));
    NodeTree trainingOn(R"(input: "x" output: "y" attribute { name: "training_mode" i: 1 })");
    NodeTree spatial(R"(input: "x" output: "y" attribute { name: "spatial" i: 0 })");
    expectNodraError([&] { BatchNormLayer::OnnxBuilder(*trainingOn, 15); }, -10,
                     "training_mode=true is not supported.");
    expectNodraError([&] { BatchNormLayer::OnnxBuilder(*trainingOff, 13); }, -10,
                     "Unknown attribute 'training_mode' is found.");
    expectNodraError([&] { BatchNormLayer::OnnxBuilder(*spatial, 7); }, -10,
                     "Spatial is not supported.");
    expectNodraError([&] { BatchNormLayer::OnnxBuilder(*plain, 25); }, -10,
                     "Supported opset is 1-24");
}

TEST(BatchNormBuilders, Caffe) {
    NodeTree plain(R"(name: "bn" type: "BatchNorm" bottom: "x" top: "y")");
    BatchNormLayer::CaffeBuilder defaults(*plain);
    EXPECT_TRUE(defaults.useGlobalStats);
    EXPECT_FLOAT_EQ(defaults.epsilon, 1e-5f);
    EXPECT_TRUE(std::dynamic_pointer_cast<BatchNormLayer::CaffeBuilder>(
        nodra::core::createCaffeLayerBuilder(*plain).layer));
    NodeTree param(R"(name: "bn" type: "BatchNorm" bottom: "x" top: "y"
        batch_norm_param { use_global_stats: false moving_average_fraction: 0.9 eps: 0.001 })");
    BatchNormLayer::CaffeBuilder read(*param);
    EXPECT_FALSE(read.useGlobalStats);
    EXPECT_FLOAT_EQ(read.epsilon, 0.001f);
    NodeTree bad(R"(name: "bn" type: "BatchNorm" bottom: "x" top: "y"
        batch_norm_param { scale_bias: true })");
    expectNodraError([&] { BatchNormLayer::CaffeBuilder b(*bad); }, -4,
                     "An unsupported keyword is present in the subtree: scale_bias");
}

TEST(BatchNormLayer, OnnxRanksTwoToFive) {
    const std::vector<std::vector<int64_t>> shapes = {
        {4, 3}, {2, 3, 7}, {2, 5, 6, 7}, {2, 3, 4, 5, 6}, {2, 4, 96, 200}};
    for (const std::vector<int64_t>& dims : shapes) {
        for (bool constant : {true, false}) {
            SCOPED_TRACE(std::to_string(dims.size()) + (constant ? " constant" : " computed"));
            LayerHarness harness(
                LayerOp::onnx("BatchNormalization", 15, "attribute { name: \"epsilon\" f: 0.01 }"),
                onnxInputs(dims, constant));
            HarnessOptions options;
            options.tolerance = {2e-5, 2e-5};
            options.onAccelerator = false;
            harness.check(onnxReference(0.01f), options);
        }
    }
}

TEST(BatchNormLayer, ParametersComputedByTheGraphAreReadEachRun) {
    LayerHarness harness(LayerOp::onnx("BatchNormalization", 15), onnxInputs({2, 3, 4}, false));
    auto instance = std::make_shared<nodra::NodraInstance>(2);
    std::unique_ptr<nodra::core::Graph> graph = harness.build(instance);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        harness.inputs[1] = randomTensor("scale", {3}, 0.5, 2, 10 + run);
        harness.inputs[4] = randomTensor("var", {3}, 0.2, 3, 20 + run);
        LayerHarness::expectNear(onnxReference(1e-5f)(harness.inputs), harness.run(*graph),
                                 {2e-5, 2e-5});
    }
}

TEST(BatchNormLayer, CaffeForms) {
    struct Case {
        const char* what;
        std::vector<int64_t> dims;
        double factor;
    };
    const Case cases[] = {
        {"factor 1, rank 4", {2, 3, 4, 5}, 1.0},
        {"factor 999.982, rank 2", {5, 3}, 999.982},
        {"factor 0: zero statistics", {2, 3, 4}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(LayerOp::caffe("BatchNorm", "batch_norm_param { eps: 0.001 }"),
                             {randomTensor("x", c.dims, -3, 3, 1),
                              randomTensor("mean", {3}, -1, 1, 2),
                              randomTensor("var", {3}, 0.2, 3, 3),
                              makeTensor("factor", {1}, {c.factor})});
        HarnessOptions options;
        options.tolerance = {5e-5, 5e-5};
        options.onAccelerator = false;
        harness.check(caffeReference(0.001f), options);
    }
}

// Output 0 takes over input 0's buffer (in-place reuse): the same result.
TEST(BatchNormLayer, InPlaceEqualsOutOfPlace) {
    LayerHarness harness(LayerOp::onnx("BatchNormalization", 15), onnxInputs({2, 3, 50, 40}, true));
    HarnessOptions options;
    options.tolerance = {5e-5, 5e-5};
    options.reuseInPlace = true;
    options.onAccelerator = false;
    harness.check(onnxReference(1e-5f), options);
}

TEST(BatchNormLayer, MeasuredStatistics) {
    LayerHarness harness(
        LayerOp::caffe("BatchNorm", "batch_norm_param { use_global_stats: false eps: 0.001 }"),
        {randomTensor("x", {3, 4, 5, 6}, -3, 3, 1), randomTensor("mean", {4}, -1, 1, 2),
         randomTensor("var", {4}, 0.2, 3, 3), makeTensor("factor", {1}, {1.0})});
    HarnessOptions options;
    options.tolerance = {1e-4, 1e-4};
    options.onAccelerator = false;
    harness.check(
        [](const std::vector<HarnessTensor>& in) {
            const Geometry g = geometryOf(in[0].dims);
            std::vector<double> mean(g.c, 0.0), var(g.c, 0.0);
            const double count = static_cast<double>(g.n * g.s);
            for (int64_t r = 0; r < g.n * g.c; ++r) {
                for (int64_t i = 0; i < g.s; ++i) mean[r % g.c] += in[0].values[r * g.s + i];
            }
            for (double& m : mean) m /= count;
            for (int64_t r = 0; r < g.n * g.c; ++r) {
                for (int64_t i = 0; i < g.s; ++i) {
                    const double d = in[0].values[r * g.s + i] - mean[r % g.c];
                    var[r % g.c] += d * d;
                }
            }
            for (double& v : var) v /= count;
            const std::vector<double> ones(g.c, 1.0), zeros(g.c, 0.0);
            return HarnessOutputs{
                {in[0].dims, normalise(in[0], ones, zeros, mean, var, 0.001f), 1}};
        },
        options);
}

TEST(BatchNormChecks, Refusals) {
    struct Case {
        const char* what;
        int32_t format;
        std::vector<std::vector<int64_t>> inputs;
        std::string message;
    };
    const Case cases[] = {
        {"onnx four inputs", 1, {{2, 3}, {3}, {3}, {3}},
         "Expected 5 input blobs, but 4 blobs specified."},
        {"caffe five inputs", 0, {{2, 3}, {3}, {3}, {1}, {1}},
         "Expected 1-4 input blobs, but 5 blobs specified."},
        {"onnx scale", 1, {{2, 3}, {2}, {3}, {3}, {3}}, "Invalid weight(scale) shape."},
        {"onnx mean", 1, {{2, 3}, {3}, {3}, {4}, {3}}, "Invalid weight(mean) shape."},
        {"onnx var", 1, {{2, 3}, {3}, {3}, {3}, {1}}, "Invalid weight(var) shape."},
        {"onnx bias", 1, {{2, 3}, {3}, {2}, {3}, {3}}, "Invalid bias shape."},
        {"caffe mean", 0, {{2, 3, 4}, {4}, {3}, {1}}, "Invalid weight(mean) shape."},
        {"caffe var", 0, {{2, 3, 4}, {3}, {4}, {1}}, "Invalid weight(var) shape."},
        {"caffe factor", 0, {{2, 3, 4}, {3}, {3}, {2}}, "Invalid weight(scale) shape."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestGraphBuilder b(nullptr);
        std::vector<std::string> names;
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            names.push_back("x" + std::to_string(i));
            b.input(names.back(), Shape(c.inputs[i]));
        }
        auto layer = std::make_shared<BatchNormLayer>(true, 1e-5f);
        b.add("bn", layer, names, {"y"});
        layer->setup("bn", c.format, b.instance);
        b.output("y");
        expectNodraError([&] { b.build(); }, -10, c.message);
    }
}

TEST(BatchNormLayer, EmptyInputGivesEmptyOutput) {
    std::vector<HarnessTensor> inputs = onnxInputs({2, 3}, true);
    inputs[0] = makeTensor("x", {0, 3}, {});
    LayerHarness harness(LayerOp::onnx("BatchNormalization", 15), inputs);
    HarnessOptions options;
    options.paths = {nodra::testing::HarnessPath::CpuOneThread};
    harness.check([](const std::vector<HarnessTensor>&) { return HarnessOutputs{{{0, 3}, {}, 1}}; },
                  options);
}

}  // namespace
