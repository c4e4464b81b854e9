// nodra:isa-test
// nodra:any-level BatchNormLayer
// BatchNormLayer: builders, normalisation against a double reference on every
// harness path for ranks 2-5 (constant and graph-computed parameters), the Caffe
// forms (moving-average factor, measured statistics, in place), the checks, and the
// accelerator path on the fake module: rank flags, handle reuse and recreation, in
// place, and the CPU fallbacks.
#include "core/graph/layer/batch_norm_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/build/layer_dispatch.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "support/node_tree.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/exceptions.h"

namespace batch_norm_layer_test {
namespace {

using nodra::core::BatchNormLayer;
using nodra::core::Shape;
using nodra::test::expectNodraError;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::NodeTree;
using nodra::test::randomTensor;
using nodra::test::TestGraphBuilder;

// A tensor is seen as n * c rows of s contiguous values, so the same pair of loops serves every
// rank. The defaults of 1 stand in for dimensions that a tensor does not have.
struct Geometry {
    int64_t n = 1, c = 1, s = 1;
};

// {2, 3, 7} gives n = 2, c = 3, s = 7, and {2, 3, 4, 5, 6} gives s = 4 * 5 * 6 = 120. For rank 2
// the loop does not run and s stays 1, so {4, 3} becomes 12 rows of one value.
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
    // Row r belongs to batch r / c and channel r % c: with n = 2 and c = 3, row 4 is batch 1,
    // channel 1. The parameter arrays therefore need at least c entries each.
    for (int64_t r = 0; r < g.n * g.c; ++r) {
        const int64_t c = r % g.c;
        for (int64_t i = 0; i < g.s; ++i) {
            const double v = x.values[r * g.s + i];
            // Epsilon is added inside the square root, so a variance of 0 still gives a finite
            // result: with epsilon 1e-5 the divisor is about 0.00316.
            y[r * g.s + i] = scale[c] * (v - mean[c]) / std::sqrt(var[c] + epsilon) + bias[c];
        }
    }
    return y;
}

nodra::test::Reference onnxReference(double epsilon) {
    // Epsilon is captured by value because the returned function is called after onnxReference has
    // returned. The inputs are read by position: x, scale, bias, mean, var.
    return [epsilon](const std::vector<HarnessTensor>& in) {
        return HarnessOutputs{{in[0].dims,
                               normalise(in[0], in[1].values, in[2].values, in[3].values,
                                         in[4].values, epsilon),
                               1}};
    };
}

// Caffe: mean and variance divided by the factor (0 gives zero statistics).
nodra::test::Reference caffeReference(double epsilon) {
    return [epsilon](const std::vector<HarnessTensor>& in) {
        // The fourth input is the one-element moving-average factor. Both statistics are divided
        // by it before epsilon is added, so a factor of 2 halves mean and variance but leaves
        // epsilon as it is.
        const double f = in[3].values[0];
        // The test for 0 avoids a division by zero. With zero statistics the output becomes x /
        // sqrt(epsilon).
        const double k = f == 0.0 ? 0.0 : 1.0 / f;
        // These are copies, since the inputs are const and the harness feeds the same tensors to
        // the layer.
        std::vector<double> mean = in[1].values, var = in[2].values;
        for (double& m : mean) m *= k;
        for (double& v : var) v *= k;
        // The Caffe inputs hold no scale or bias, so ones and zeros reduce the shared formula to
        // (x - mean) / sqrt(var + epsilon).
        const std::vector<double> ones(mean.size(), 1.0), zeros(mean.size(), 0.0);
        return HarnessOutputs{{in[0].dims, normalise(in[0], ones, zeros, mean, var, epsilon), 1}};
    };
}

// Caffe with use_global_stats false: mean and population variance measured per
// channel over the batch and spatial positions of X.
nodra::test::Reference measuredReference(double epsilon) {
    // The supplied mean, variance and factor are not read here, so a layer that used them in this
    // mode would differ from the reference.
    return [epsilon](const std::vector<HarnessTensor>& in) {
        const Geometry g = geometryOf(in[0].dims);
        std::vector<double> mean(g.c, 0.0), var(g.c, 0.0);
        // Values per channel: for {3, 4, 5, 6} that is 3 batches of 5 * 6 positions, 90 in all.
        const double count = static_cast<double>(g.n * g.s);
        for (int64_t r = 0; r < g.n * g.c; ++r) {
            for (int64_t i = 0; i < g.s; ++i) mean[r % g.c] += in[0].values[r * g.s + i];
        }
        for (double& m : mean) m /= count;
        // The second pass needs the finished means, so it cannot be merged with the loop that sums
        // them.
        for (int64_t r = 0; r < g.n * g.c; ++r) {
            for (int64_t i = 0; i < g.s; ++i) {
                const double d = in[0].values[r * g.s + i] - mean[r % g.c];
                var[r % g.c] += d * d;
            }
        }
        // Dividing by the count and not by count - 1 is what makes this the population variance.
        for (double& v : var) v /= count;
        const std::vector<double> ones(g.c, 1.0), zeros(g.c, 0.0);
        return HarnessOutputs{{in[0].dims, normalise(in[0], ones, zeros, mean, var, epsilon), 1}};
    };
}

// Needs rank 2 or more, as the channel count is read from dims[1]. The variance range starts at
// 0.2, which keeps the divisor well away from zero: no factor exceeds 2 / sqrt(0.2), about 4.47.
std::vector<HarnessTensor> onnxInputs(const std::vector<int64_t>& dims, bool constant) {
    const int64_t c = dims[1];
    std::vector<HarnessTensor> in{randomTensor("x", dims, -3, 3, 1),
                                  randomTensor("scale", {c}, 0.5, 2, 2),
                                  randomTensor("bias", {c}, -1, 1, 3),
                                  randomTensor("mean", {c}, -1, 1, 4),
                                  randomTensor("var", {c}, 0.2, 3, 5)};
    // The loop starts at 1 because x stays an ordinary graph input; the flag switches just the
    // four parameters between constants and values computed by the graph.
    for (size_t i = 1; i < in.size(); ++i) in[i].constant = constant;
    return in;
}

// Checks the defaults, the dispatch by operator name, and which attributes each opset accepts. The
// last argument of the builder is the opset.
TEST(BatchNormBuilders, Onnx) {
    NodeTree plain(R"(input: "x" output: "y")");
    BatchNormLayer::OnnxBuilder defaults(*plain, 15);
    EXPECT_FLOAT_EQ(defaults.epsilon, 1e-5f);
    EXPECT_TRUE(defaults.useGlobalStats);
    // The cast gives null if the dispatcher made a builder of another class, so this checks the
    // link from the operator name to this layer.
    EXPECT_TRUE(std::dynamic_pointer_cast<BatchNormLayer::OnnxBuilder>(
        nodra::core::createOnnxLayerBuilder(*plain, "BatchNormalization", 15)));
    // Momentum, spatial 1 and is_test 1 have to be accepted at opset 7; of the four attributes,
    // epsilon is the one whose value is checked.
    NodeTree attributes(R"(input: "x" output: "y"
        attribute { name: "epsilon" f: 0.25 } attribute { name: "momentum" f: 0.9 }
        attribute { name: "spatial" i: 1 } attribute { name: "is_test" i: 1 })");
    EXPECT_FLOAT_EQ(BatchNormLayer::OnnxBuilder(*attributes, 7).epsilon, 0.25f);
    NodeTree trainingOff(R"(input: "x" output: "y" attribute { name: "training_mode" i: 0 })");
    // The same tree is accepted at opset 14 and refused at 13 further down, which pins the opset
    // where training_mode becomes known.
    EXPECT_NO_THROW(BatchNormLayer::OnnxBuilder(*trainingOff, 14));
    NodeTree trainingOn(R"(input: "x" output: "y" attribute { name: "training_mode" i: 1 })");
    NodeTree spatial(R"(input: "x" output: "y" attribute { name: "spatial" i: 0 })");
    // The attribute is known at this opset, so the refusal concerns its value. That is why the
    // message differs from the one for the unknown attribute below.
    expectNodraError([&] { BatchNormLayer::OnnxBuilder(*trainingOn, 15); }, -10,
                     "training_mode=true is not supported.");
    expectNodraError([&] { BatchNormLayer::OnnxBuilder(*trainingOff, 13); }, -10,
                     "Unknown attribute 'training_mode' is found.");
    expectNodraError([&] { BatchNormLayer::OnnxBuilder(*spatial, 7); }, -10,
                     "Spatial is not supported.");
    // 25 is the first opset above the supported range.
    expectNodraError([&] { BatchNormLayer::OnnxBuilder(*plain, 25); }, -10,
                     "Supported opset is 1-24");
}

// The Caffe builder takes no opset. Its defaults must match those of the ONNX builder: global
// statistics and an epsilon of 1e-5.
TEST(BatchNormBuilders, Caffe) {
    NodeTree plain(R"(name: "bn" type: "BatchNorm" bottom: "x" top: "y")");
    BatchNormLayer::CaffeBuilder defaults(*plain);
    EXPECT_TRUE(defaults.useGlobalStats);
    EXPECT_FLOAT_EQ(defaults.epsilon, 1e-5f);
    EXPECT_TRUE(std::dynamic_pointer_cast<BatchNormLayer::CaffeBuilder>(
        nodra::core::createCaffeLayerBuilder(*plain).layer));
    NodeTree param(R"(name: "bn" type: "BatchNorm" bottom: "x" top: "y"
        batch_norm_param { use_global_stats: false moving_average_fraction: 0.9 eps: 0.001 })");
    // moving_average_fraction has to be accepted along with the two keywords whose values are
    // checked.
    BatchNormLayer::CaffeBuilder read(*param);
    EXPECT_FALSE(read.useGlobalStats);
    EXPECT_FLOAT_EQ(read.epsilon, 0.001f);
    NodeTree bad(R"(name: "bn" type: "BatchNorm" bottom: "x" top: "y"
        batch_norm_param { scale_bias: true })");
    // The variable name b is needed: without it, CaffeBuilder(*bad); would declare a pointer
    // called bad and construct nothing. The ONNX calls pass two arguments, so they need no name.
    // Note the status of -4 here, against -10 for the refused ONNX attributes.
    expectNodraError([&] { BatchNormLayer::CaffeBuilder b(*bad); }, -4,
                     "An unsupported keyword is present in the subtree: scale_bias");
}

TEST(BatchNormLayer, OnnxRanksTwoToFive) {
    const std::vector<std::vector<int64_t>> shapes = {
        {4, 3},
        {2, 3, 7},
        {2, 5, 6, 7},
        {2, 3, 4, 5, 6},
        {2, 4, 96, 200},
        // 7 rows in shares of at least 2 on 4 threads: 3 shares, the first longer
        // (3, 2, 2 rows).
        {1, 7, 64, 80}};
    for (const std::vector<int64_t>& dims : shapes) {
        // Each shape runs twice, as parameters known in advance and parameters that appear during
        // the run are separate cases for the layer.
        for (bool constant : {true, false}) {
            SCOPED_TRACE(std::to_string(dims.size()) + (constant ? " constant" : " computed"));
            LayerHarness harness(
                LayerOp::onnx("BatchNormalization", 15, "attribute { name: \"epsilon\" f: 0.01 }"),
                onnxInputs(dims, constant));
            HarnessOptions options;
            options.tolerance = {2e-5, 2e-5};
            options.onAccelerator = true;
            // The reference gets the float 0.01f widened to double, which is the value a float
            // epsilon holds. The double 0.01 would differ slightly from it.
            harness.check(onnxReference(0.01f), options);
        }
    }
}

TEST(BatchNormLayer, ParametersComputedByTheGraphAreReadEachRun) {
    LayerHarness harness(LayerOp::onnx("BatchNormalization", 15), onnxInputs({2, 3, 4}, false));
    auto instance = std::make_shared<nodra::NodraInstance>(2);
    // The graph is built once and reused for all runs, so factors kept from an earlier run would
    // show up as wrong output in the next.
    std::unique_ptr<nodra::core::Graph> graph = harness.build(instance);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        // Scale and variance both enter the per-channel factor scale / sqrt(var + epsilon). New
        // values for them in each run change that factor while mean and bias stay the same.
        harness.inputs[1] = randomTensor("scale", {3}, 0.5, 2, 10 + run);
        harness.inputs[4] = randomTensor("var", {3}, 0.2, 3, 20 + run);
        // The inputs are replaced before this line because the reference and the run both read
        // harness.inputs and have to see the same values.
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
    // Each case has 3 channels, which is why mean and variance can have a fixed shape of {3}. A
    // case with another channel count would need them derived from dims[1].
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(LayerOp::caffe("BatchNorm", "batch_norm_param { eps: 0.001 }"),
                             {randomTensor("x", c.dims, -3, 3, 1),
                              randomTensor("mean", {3}, -1, 1, 2),
                              randomTensor("var", {3}, 0.2, 3, 3),
                              makeTensor("factor", {1}, {c.factor})});
        HarnessOptions options;
        options.tolerance = {5e-5, 5e-5};
        harness.check(caffeReference(0.001f), options);
    }
}

// Output 0 takes over input 0's buffer (in-place reuse): the same result.
TEST(BatchNormLayer, InPlaceEqualsOutOfPlace) {
    LayerHarness harness(LayerOp::onnx("BatchNormalization", 15), onnxInputs({2, 3, 50, 40}, true));
    HarnessOptions options;
    options.tolerance = {5e-5, 5e-5};
    // Writing over the input is possible because each output value depends on the input value at
    // the same position and on its channel's parameters, and on no other input value.
    options.reuseInPlace = true;
    harness.check(onnxReference(1e-5f), options);
}

// The mean, variance and factor inputs are supplied although the reference ignores them. Their
// random values would spoil the result if the layer applied them.
TEST(BatchNormLayer, MeasuredStatistics) {
    LayerHarness harness(
        LayerOp::caffe("BatchNorm", "batch_norm_param { use_global_stats: false eps: 0.001 }"),
        {randomTensor("x", {3, 4, 5, 6}, -3, 3, 1), randomTensor("mean", {4}, -1, 1, 2),
         randomTensor("var", {4}, 0.2, 3, 3), makeTensor("factor", {1}, {1.0})});
    HarnessOptions options;
    options.tolerance = {1e-4, 1e-4};
    // This form has no run on the module to check; CpuFallbacks expects the layer to refuse it
    // before the support query.
    options.onAccelerator = false;
    harness.check(measuredReference(0.001f), options);
}

// Each case breaks one thing, either the number of inputs or the shape of one parameter, so the
// message can be tied to a single check.
TEST(BatchNormChecks, Refusals) {
    struct Case {
        const char* what;
        // Value handed to setup: 1 for the ONNX input order (x, scale, bias, mean, var), 0 for the
        // Caffe order (x, mean, var, factor).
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
            // Shapes are enough here, as the refusal comes while the graph is built and no data is
            // ever set.
            b.input(names.back(), Shape(c.inputs[i]));
        }
        // Both formats use the same constructor arguments, so the format passed to setup decides
        // which inputs are expected.
        auto layer = std::make_shared<BatchNormLayer>(true, 1e-5f);
        b.add("bn", layer, names, {"y"});
        layer->setup("bn", c.format, b.instance);
        b.output("y");
        // Only the build is inside the lambda. An exception from the constructor, add or setup
        // would escape and fail the test.
        expectNodraError([&] { b.build(); }, -10, c.message);
    }
}

TEST(BatchNormLayer, EmptyInputGivesEmptyOutput) {
    std::vector<HarnessTensor> inputs = onnxInputs({2, 3}, true);
    // The batch dimension is 0 but the channel dimension stays 3, so the parameters of length 3
    // still match and the shape checks pass.
    inputs[0] = makeTensor("x", {0, 3}, {});
    LayerHarness harness(LayerOp::onnx("BatchNormalization", 15), inputs);
    // The empty input never changes, so the second run computes the layer while folding,
    // on the CPU.
    harness.check(
        [](const std::vector<HarnessTensor>&) {
            // The expected output keeps the shape {0, 3} and holds no values.
            return HarnessOutputs{{{0, 3}, {}, 1}};
        },
        nodra::test::cpuOnlyOptions());
}

// ---- accelerator

// The graph of a harness built on a fake module of its own.
struct OnModule {
    OnModule(const LayerHarness& harness, FakeAcceleratorModule::Options moduleOptions = {},
             const HarnessOptions& options = {})
        : module(FakeAcceleratorModule::create(moduleOptions)),
          instance(makeInstanceWithAccelerator(module, 1)),
          graph(harness.build(instance, options)) {
        // The graph may hold other layers besides the one under test, so it is found by type. If
        // there were none, layer would stay null, and the tests dereference it without a check.
        for (const auto& candidate : graph->getLayerManager().layers()) {
            if (auto bn = std::dynamic_pointer_cast<BatchNormLayer>(candidate)) layer = bn;
        }
    }
    // Members are initialised in the order declared here: the instance needs the module, and the
    // graph needs the instance. Destruction runs the other way round, so the graph goes before the
    // instance. Keep this order when adding fields.
    std::shared_ptr<FakeAcceleratorModule> module;
    std::shared_ptr<nodra::NodraInstance> instance;
    std::unique_ptr<nodra::core::Graph> graph;
    std::shared_ptr<BatchNormLayer> layer;
};

// The factor is 2, not 1, so that a layer which skipped the division would give visibly different
// results with global statistics. As in onnxInputs, dims needs at least two entries.
LayerHarness caffeHarness(const std::vector<int64_t>& dims, const std::string& params = "") {
    const int64_t c = dims[1];
    return LayerHarness(LayerOp::caffe("BatchNorm", params),
                        {randomTensor("x", dims, -3, 3, 1), randomTensor("mean", {c}, -1, 1, 2),
                         randomTensor("var", {c}, 0.2, 3, 3), makeTensor("factor", {1}, {2.0})});
}

// Ranks 2 to 5 run on the module with rank flags 1, 2, 4, 8 (rank 5's channels the
// inner factor of w = N * C); rank 6 is offered with flag 0 (which the module refuses).
TEST(BatchNormAccelerator, RankFlags) {
    struct Case {
        std::vector<int64_t> dims;
        // For ranks 2 to 5 the flag is 1 << (rank - 2): rank 4 gives 1 << 2 = 4.
        int32_t flag;
        bool onModule;
    };
    const Case cases[] = {{{4, 3}, 1, true},
                          {{2, 3, 7}, 2, true},
                          {{2, 3, 4, 5}, 4, true},
                          {{2, 3, 2, 3, 4}, 8, true},
                          {{1, 3, 2, 2, 2, 2}, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("rank " + std::to_string(c.dims.size()));
        LayerHarness harness(LayerOp::onnx("BatchNormalization", 15), onnxInputs(c.dims, true));
        OnModule m(harness);
        // Two runs separate creating the handle from using it: the checks below expect one
        // creation but two module runs.
        for (int run = 0; run < 2; ++run) {
            LayerHarness::expectNear(onnxReference(1e-5f)(harness.inputs), harness.run(*m.graph),
                                     {2e-5, 2e-5});
        }
        ASSERT_FALSE(m.module->batchNormalizationQueries.empty());
        // The reference points into the module's own list, so it is used before anything else can
        // run and add to that list.
        const auto& query = m.module->batchNormalizationQueries.back();
        EXPECT_EQ(query.rankCode, c.flag);
        // All the shapes in the table have 3 channels, so mean and factor hold 3 values whatever
        // the rank.
        EXPECT_EQ(query.mean.dims.count, 3);
        EXPECT_EQ(query.factor.dims.count, 3);
        EXPECT_EQ(query.bias.absent, 0);
        // The display type tells which path the layer ended on: the _DNN suffix stands for the
        // module, the bare name for the CPU.
        EXPECT_EQ(m.layer->getDisplayType(), c.onModule ? "BatchNorm_DNN" : "BatchNorm");
        if (c.onModule) {
            ASSERT_EQ(m.module->batchNormalizationCreations.size(), 1u);
            EXPECT_EQ(m.module->batchNormalizationCreations[0].rankCode, c.flag);
            EXPECT_EQ(m.module->batchNormalizationCreations[0].input.absent, 0);
            EXPECT_EQ(m.module->calls(FakeOp::runBatchNormalization), 2);
        } else {
            // The refusal comes at the support query, so no attempt to create a handle may follow
            // it.
            EXPECT_EQ(m.module->calls(FakeOp::createBatchNormalizationHandle), 0);
            EXPECT_EQ(m.module->calls(FakeOp::runBatchNormalization), 0);
        }
    }
}

// The Caffe form hands the module its internal mean and factor (and no bias).
TEST(BatchNormAccelerator, CaffeFormHasNoBias) {
    LayerHarness harness = caffeHarness({2, 3, 4, 5}, "batch_norm_param { eps: 0.001 }");
    OnModule m(harness);
    // The reference divides the statistics by the factor of 2 that caffeHarness supplies, so
    // matching results show that the division also happens on the module path.
    for (int run = 0; run < 2; ++run) {
        LayerHarness::expectNear(caffeReference(0.001f)(harness.inputs), harness.run(*m.graph),
                                 {5e-5, 5e-5});
    }
    EXPECT_EQ(m.layer->getDisplayType(), "BatchNorm_DNN");
    ASSERT_FALSE(m.module->batchNormalizationQueries.empty());
    EXPECT_EQ(m.module->batchNormalizationQueries.back().bias.absent, 1);
    EXPECT_EQ(m.module->batchNormalizationQueries.back().rankCode, 4);
    ASSERT_FALSE(m.module->batchNormalizationCreations.empty());
    const auto& created = m.module->batchNormalizationCreations.back();
    EXPECT_EQ(created.bias.absent, 1);
    EXPECT_EQ(created.mean.dims.count, 3);
    // Three values, one per channel: this is the internal factor array and not the one-element
    // moving-average factor among the layer's inputs.
    EXPECT_EQ(created.factor.dims.count, 3);
}

// Everything that sends the layer back to the CPU, with the same result there.
TEST(BatchNormAccelerator, CpuFallbacks) {
    struct Case {
        const char* what;
        LayerHarness harness;
        nodra::test::Reference reference;
        FakeAcceleratorModule::Options options;
        // May be null. When set, it is called once the graph exists, because the module it changes
        // is created inside OnModule.
        std::function<void(FakeAcceleratorModule&)> arrange;
        std::string log;  // part of the layer's fallback text
        bool queried;     // the support query is reached
    };
    FakeAcceleratorModule::Options plain;
    FakeAcceleratorModule::Options refusing;
    refusing.batchNormalization = false;
    FakeAcceleratorModule::Options half;
    half.fp16 = true;
    // scale 1000 over sqrt(0 + 1e-5): a factor of about 316228, beyond half precision.
    std::vector<HarnessTensor> overflow = onnxInputs({2, 3, 4}, true);
    // Channel 0 alone exceeds the largest finite half-precision value, 65504. The other two have a
    // factor near 1, so a single channel out of range is enough to send the whole layer to the
    // CPU.
    overflow[1] = makeTensor("scale", {3}, {1000.0, 1.0, 1.0});
    // makeTensor has replaced the tensor that onnxInputs marked, so the constant flag has to be
    // set again, here and for the variance.
    overflow[1].constant = true;
    overflow[4] = makeTensor("var", {3}, {0.0, 1.0, 1.0});
    overflow[4].constant = true;
    // Thrown from inside the module call to imitate a failing library. Its text must reappear in
    // the layer's log.
    const auto lost = [] { throw nodra::util::exceptions::NodraDnnError("lost"); };
    Case cases[] = {
        {"measured statistics",
         caffeHarness({3, 4, 5, 6}, "batch_norm_param { use_global_stats: false eps: 0.001 }"),
         measuredReference(0.001f), plain, nullptr, "not supported this layer", false},
        {"module refuses",
         LayerHarness(LayerOp::onnx("BatchNormalization", 15), onnxInputs({2, 3, 4}, true)),
         onnxReference(1e-5f), refusing, nullptr, "not supported this layer", true},
        {"half-precision factor overflow",
         LayerHarness(LayerOp::onnx("BatchNormalization", 15), overflow), onnxReference(1e-5f),
         half, nullptr, "FP16 range overflow(scale).", true},
        {"handle creation fails",
         LayerHarness(LayerOp::onnx("BatchNormalization", 15), onnxInputs({2, 3, 4}, true)),
         onnxReference(1e-5f), plain,
         [&](FakeAcceleratorModule& module) {
             module.failNext(FakeOp::createBatchNormalizationHandle, lost);
         },
         "lost", true},
        {"run fails",
         LayerHarness(LayerOp::onnx("BatchNormalization", 15), onnxInputs({2, 3, 4}, true)),
         onnxReference(1e-5f), plain,
         [&](FakeAcceleratorModule& module) {
             module.failNext(FakeOp::runBatchNormalization, lost);
         },
         "lost", true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        OnModule m(c.harness, c.options);
        // The failure is armed after the graph is built and before the first run, so that it
        // strikes while the layer is being run.
        if (c.arrange) c.arrange(*m.module);
        // The first run has to give the right values in spite of the failure. After the second the
        // layer must still report the CPU path, so one failure keeps it there even though just one
        // call was made to fail.
        for (int run = 0; run < 2; ++run) {
            LayerHarness::expectNear(c.reference(c.harness.inputs), c.harness.run(*m.graph),
                                     {1e-4, 1e-4});
        }
        EXPECT_EQ(m.layer->getDisplayType(), "BatchNorm");
        EXPECT_NE(m.layer->getLogText().find(c.log), std::string::npos) << m.layer->getLogText();
        // Measured statistics are turned down by the layer itself, so the module must not even be
        // asked. In the other cases the query list must not be empty.
        EXPECT_EQ(m.module->batchNormalizationQueries.empty(), !c.queried);
    }
}

// Factors within the half-precision range run on a half-precision module.
TEST(BatchNormAccelerator, HalfPrecisionModule) {
    // With scale at most 2 and variance at least 0.2 the factors stay below about 4.5, far under
    // the half-precision limit that the overflow case exceeds.
    LayerHarness harness(LayerOp::onnx("BatchNormalization", 15), onnxInputs({2, 3, 4, 5}, true));
    FakeAcceleratorModule::Options half;
    half.fp16 = true;
    OnModule m(harness, half);
    for (int run = 0; run < 2; ++run) {
        // The tolerance is much wider than elsewhere because half precision keeps 11 significant
        // bits, a relative rounding error of up to about 0.0005 for each rounding.
        LayerHarness::expectNear(onnxReference(1e-5f)(harness.inputs), harness.run(*m.graph),
                                 {5e-2, 1e-2});
    }
    EXPECT_EQ(m.layer->getDisplayType(), "BatchNorm_DNN");
}

// With constant parameters the handle is updated while the input shape stays and
// recreated when it changes, when the module refuses the update, or after the
// internal factors were dropped.
TEST(BatchNormAccelerator, HandleUpdatedOrRecreated) {
    LayerHarness harness(LayerOp::onnx("BatchNormalization", 15), onnxInputs({2, 3, 4, 5}, true));
    OnModule m(harness);
    // These are references to the module's growing lists and not copies, so each check below sees
    // the counts as they are at that moment. The steps build on one another and cannot be
    // reordered.
    const auto& creations = m.module->batchNormalizationCreations;
    const auto& updates = m.module->batchNormalizationUpdates;
    const auto runAndCheck = [&] {
        LayerHarness::expectNear(onnxReference(1e-5f)(harness.inputs), harness.run(*m.graph),
                                 {2e-5, 2e-5});
    };
    // The first run creates the handle and the second updates it, hence one creation and one
    // update.
    runAndCheck();
    runAndCheck();
    ASSERT_EQ(creations.size(), 1u);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(updates[0].live);

    // The element count falls from 120 to 1 * 3 * 6 * 2 = 36, but the 3 channels stay, so the
    // constant parameters still fit.
    harness.inputs[0] = randomTensor("x", {1, 3, 6, 2}, -3, 3, 7);
    m.graph->setInputShape(0, harness.inputs[0].shape());
    runAndCheck();
    ASSERT_EQ(creations.size(), 2u);  // a new shape: no update is tried
    EXPECT_EQ(updates.size(), 1u);
    EXPECT_EQ(creations[1].input.dims.count, 36);
    // At an unchanged shape the layer goes back to updating, now on the second handle.
    runAndCheck();
    EXPECT_EQ(creations.size(), 2u);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_TRUE(updates[1].live);

    // A refused update must lead to a third handle in the same run, with correct output.
    m.module->options().updateAccepts = false;
    runAndCheck();
    EXPECT_EQ(creations.size(), 3u);
    // Accepting updates again makes sure that the next creation can be put down to clearCache
    // alone.
    m.module->options().updateAccepts = true;

    m.layer->clearCache();
    runAndCheck();
    EXPECT_EQ(creations.size(), 4u);
    EXPECT_FALSE(updates.back().live);  // the factors were rebuilt, the handle released
    EXPECT_EQ(m.layer->getDisplayType(), "BatchNorm_DNN");
    // Four handles were created during the test and one is left, so each replaced handle was
    // released.
    EXPECT_EQ(m.module->liveHandles(), 1u);
}

// Parameters computed by the graph: factors rebuilt and a new handle every run.
TEST(BatchNormAccelerator, ComputedParametersRecreateTheHandle) {
    LayerHarness harness(LayerOp::onnx("BatchNormalization", 15), onnxInputs({2, 3, 4}, false));
    OnModule m(harness);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        // Scale, mean and variance all change between runs, so a handle still working with the
        // previous run's values would fail the comparison.
        harness.inputs[1] = randomTensor("scale", {3}, 0.5, 2, 10 + run);
        harness.inputs[3] = randomTensor("mean", {3}, -1, 1, 30 + run);
        harness.inputs[4] = randomTensor("var", {3}, 0.2, 3, 20 + run);
        LayerHarness::expectNear(onnxReference(1e-5f)(harness.inputs), harness.run(*m.graph),
                                 {2e-5, 2e-5});
    }
    EXPECT_EQ(m.layer->getDisplayType(), "BatchNorm_DNN");
    EXPECT_EQ(m.module->batchNormalizationCreations.size(), 3u);
    // This also holds if no update was tried at all. What it rules out is an update of a handle
    // that is still live.
    for (const auto& update : m.module->batchNormalizationUpdates) EXPECT_FALSE(update.live);
    EXPECT_EQ(m.module->liveHandles(), 1u);
}

// x -> add 1 on the module -> a -> BatchNorm (ONNX, constant parameters) -> y. With
// in-place reuse y takes over a's buffer and the handle works on the output memory
// alone; either way the result is the same.
TEST(BatchNormAccelerator, InPlaceHasNoInputMemory) {
    const std::vector<int64_t> dims = {2, 3, 4, 5};
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "out of place");
        // Built afresh for each pass, because in[0] is overwritten further down with the values
        // after the addition.
        std::vector<HarnessTensor> in = onnxInputs(dims, true);
        auto module = FakeAcceleratorModule::create({});
        TestGraphBuilder b(makeInstanceWithAccelerator(module));
        // Both settings are switched together, so the first pass has neither and the second has
        // both.
        b.parameter->reuseInPlace = inPlace ? 1 : 0;
        b.parameter->inPlaceOrder = inPlace ? 1 : 0;
        b.input("x", Shape(dims));
        // The extra layer gives BatchNorm an intermediate blob as its input, whose buffer the
        // output can take over, and leaves that data on the module.
        b.add("add", std::make_shared<nodra::test::DnnAddLayer>(1.0f), {"x"}, {"a"});
        // Starts at 1 because x is fed at run time; the four parameters become constant weights,
        // converted from the harness's doubles to float.
        for (size_t i = 1; i < in.size(); ++i) {
            b.weight(in[i].name, in[i].shape(),
                     std::vector<float>(in[i].values.begin(), in[i].values.end()));
        }
        auto layer = std::make_shared<BatchNormLayer>(true, 1e-5f);
        b.add("bn", layer, {"a", "scale", "bias", "mean", "var"}, {"y"});
        layer->setup("bn", 1, b.instance);
        b.output("y");
        std::unique_ptr<nodra::core::Graph> graph = b.build();
        // The graph's input is copied out before the next line turns in[0] into the expected input
        // of BatchNorm. Swapping the two lines would add 1 twice.
        const std::vector<float> x(in[0].values.begin(), in[0].values.end());
        // The sum is rounded to float as in a float addition, so the reference starts from a and
        // not from a slightly more exact value.
        for (double& v : in[0].values) v = static_cast<float>(static_cast<float>(v) + 1.0f);
        // The first run creates the handle and the second updates it, which is why one creation
        // and one update are expected below.
        for (int run = 0; run < 2; ++run) {
            graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
            graph->predict();
            LayerHarness::expectNear(onnxReference(1e-5f)(in), LayerHarness::readOutputs(*graph),
                                     {2e-5, 2e-5});
        }
        EXPECT_EQ(layer->getDisplayType(), "BatchNorm_DNN");
        ASSERT_EQ(module->batchNormalizationCreations.size(), 1u);
        // In place the input is passed as absent in both the creation and the update. The output
        // always has 2 * 3 * 4 * 5 = 120 elements.
        EXPECT_EQ(module->batchNormalizationCreations[0].input.absent, inPlace ? 1 : 0);
        EXPECT_EQ(module->batchNormalizationCreations[0].output.dims.count, 120);
        ASSERT_EQ(module->batchNormalizationUpdates.size(), 1u);
        EXPECT_EQ(module->batchNormalizationUpdates[0].input.absent, inPlace ? 1 : 0);
    }
}

}  // namespace
}  // namespace batch_norm_layer_test
