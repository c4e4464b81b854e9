// nodra:isa-test
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/build/graph_builder.h"
#include "core/graph/cpu_weight_buffer.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer/activation_layers.h"
#include "core/graph/layer/matmul_layer.h"
#include "core/graph/layer/relu_layer.h"
#include "core/tensor_op/matmul.h"
#include "support/blas_plugin.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/model_format/model_reader.h"

namespace matmul_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::DimXYZW;
using nodra::core::Graph;
using nodra::core::MatmulLayer;
using nodra::core::Shape;
using nodra::core::activation::GeluLayer;
using nodra::core::activation::HardSwishLayer;
using nodra::core::activation::ReluLayer;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessPath;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::makeTensor;
using nodra::test::randomTensor;
using nodra::test::TestGraphBuilder;
using nodra::util::exceptions::NodraDnnError;
using nodra::util::exceptions::NodraException;

// Offset of an output index (right-aligned) in a tensor of `dims` under numpy
// broadcasting.
size_t broadcastOffset(const std::vector<int64_t>& dims, const std::vector<int64_t>& index) {
    // Row-major offset built up axis by axis. With dims {4, 1} and index {2, 3, 5} the leading 2
    // is skipped, the axis of 4 gives 3, and the axis of 1 gives 3 * 1 + 0, so the offset is 3.
    size_t offset = 0;
    // The index needs at least as many entries as dims; with fewer the unsigned difference would
    // wrap and the reads below would leave the vector.
    const size_t skip = index.size() - dims.size();
    for (size_t i = 0; i < dims.size(); ++i) {
        const int64_t d = dims[i];
        // An axis of length 1 adds nothing whatever the index says, which is what repeats its
        // single entry along the output axis.
        offset = offset * static_cast<size_t>(d) + static_cast<size_t>(d == 1 ? 0 : index[skip + i]);
    }
    // Empty dims skip the loop and give 0, so an operand without batch axes has the same matrix
    // used for each batch entry.
    return offset;
}

// scale * A x B + bias in double precision under the MatMul rules.
HarnessOutput matmulReference(const HarnessTensor& a, const HarnessTensor& b, double scale = 1.0,
                              const HarnessTensor* bias = nullptr) {
    // Work on copies of the shapes: a 1-D A becomes a row and a 1-D B a column here, while the
    // untouched a.dims and b.dims decide further down which axes the result drops.
    std::vector<int64_t> ad = a.dims, bd = b.dims;
    if (ad.size() == 1) ad.insert(ad.begin(), 1);
    if (bd.size() == 1) bd.push_back(1);
    // After the promotion both ranks are at least 2, provided that no scalar was passed in; a
    // scalar A would end up as rank 0 or 1 and break the indexing of the last two axes.
    const size_t r = std::max(ad.size(), bd.size());
    const int64_t M = ad[ad.size() - 2], K = ad.back(), N = bd.back();
    std::vector<int64_t> batch(r - 2);
    for (size_t i = 0; i + 2 < r; ++i) {
        // When an operand has fewer axes than r these unsigned positions wrap around; the two
        // comparisons below keep a wrapped position from being used and put a length of 1 in its
        // place.
        const size_t ia = i + ad.size() - r, ib = i + bd.size() - r;
        const int64_t x = i + ad.size() >= r ? ad[ia] : 1;
        const int64_t y = i + bd.size() >= r ? bd[ib] : 1;
        // A length of 1 yields to the other operand, also when the other is 0. Two different
        // lengths above 1 are not detected here, so callers must pass shapes that broadcast.
        batch[i] = x == 1 ? y : x;
    }
    const std::vector<int64_t> aBatch(ad.begin(), ad.end() - 2), bBatch(bd.begin(), bd.end() - 2);
    // Starting at 1 makes two plain matrices a single batch entry. One batch axis of length 0
    // makes the product 0, so the loop is not entered and its divisions by batch[i] do not meet a
    // zero.
    int64_t batches = 1;
    for (int64_t d : batch) batches *= d;
    std::vector<double> values;
    std::vector<int64_t> index(batch.size(), 0);
    for (int64_t e = 0; e < batches; ++e) {
        int64_t rest = e;
        // Splits the running number into one index per batch axis, last axis fastest. For batch
        // {2, 5} and e = 7: 7 % 5 = 2 with 1 left over, then 1 % 2 = 1, so the index is {1, 2}.
        for (size_t i = batch.size(); i-- > 0;) {
            index[i] = rest % batch[i];
            rest /= batch[i];
        }
        // Position of the first element of A's matrix for this batch entry. For {2, 1, 3, 4} x {5,
        // 4, 6} at index {1, 2}, A's batch offset is 1 and the base 1 * 3 * 4 = 12; B's is 2 and
        // its base 2 * 4 * 6 = 48.
        const size_t aBase = broadcastOffset(aBatch, index) * M * K;
        const size_t bBase = broadcastOffset(bBatch, index) * K * N;
        for (int64_t i = 0; i < M; ++i) {
            for (int64_t j = 0; j < N; ++j) {
                // With K = 0 the inner loop does nothing and the sum stays 0, so {4, 0} x {0, 5}
                // gives twenty zeros and not an empty result.
                double sum = 0.0;
                for (int64_t k = 0; k < K; ++k) {
                    sum += a.values[aBase + i * K + k] * b.values[bBase + k * N + j];
                }
                // The scale applies to the finished sum and before the bias, so the bias is not
                // scaled. Appending in loop order leaves the values row-major in the output shape.
                values.push_back(scale * sum);
            }
        }
    }
    HarnessOutput out;
    out.dims = batch;
    // The axes added to 1-D operands are dropped again by looking at the original ranks. {3} x {3}
    // drops both and leaves empty dims with one value, a scalar.
    if (a.dims.size() > 1) out.dims.push_back(M);
    if (b.dims.size() > 1) out.dims.push_back(N);
    out.datatype = a.datatype;
    if (bias) {
        // The bias is broadcast over the final output shape, after the added axes are gone, so a
        // bias for a vector result must be shaped for that vector.
        std::vector<int64_t> at(out.dims.size(), 0);
        for (size_t n = 0; n < values.size(); ++n) {
            size_t rest = n;
            // The same split as for the batch index. In an output of {2, 3, 5}, n = 22 becomes {1,
            // 1, 2}: a bias of {5} is then read at 2 and one of {3, 5} at 1 * 5 + 2 = 7.
            for (size_t i = at.size(); i-- > 0;) {
                at[i] = static_cast<int64_t>(rest % out.dims[i]);
                rest /= out.dims[i];
            }
            values[n] += bias->values[broadcastOffset(bias->dims, at)];
        }
    }
    out.values = values;
    return out;
}

HarnessOutputs plainReference(const std::vector<HarnessTensor>& inputs) {
    // The unscaled product without bias, in the form harness.check() takes as its reference.
    // Inputs past the second are not looked at, and fewer than two make at() throw.
    return {matmulReference(inputs.at(0), inputs.at(1))};
}

TEST(MatmulLayer, ShapesAndValuesOnEveryPath) {
    struct Case {
        // Input shapes, then the expected output shape written out by hand. An empty list is a
        // scalar, as for the product of two vectors.
        std::vector<int64_t> a, b;
        std::vector<int64_t> out;
        // Whether the module is expected to take the product; false marks the shapes that have to
        // be computed on the CPU even with a module present.
        bool onAccelerator;
    };
    const Case cases[] = {
        {{3}, {3}, {}, true},
        {{4}, {2, 4, 5}, {2, 5}, true},
        {{2, 3, 4}, {4}, {2, 3}, true},
        {{2, 1, 3, 4}, {5, 4, 6}, {2, 5, 3, 6}, true},
        {{7, 1, 3, 4}, {5, 4, 6}, {7, 5, 3, 6}, true},
        {{2, 3, 4}, {4, 5}, {2, 3, 5}, true},
        {{2, 3, 4}, {2, 4, 5}, {2, 3, 5}, true},
        {{3, 1, 2, 4}, {4, 2}, {3, 1, 2, 2}, true},
        {{37, 53}, {53, 29}, {37, 29}, true},
        {{4}, {4, 5}, {5}, true},
        {{3, 4}, {4}, {3}, true},
        {{4}, {3, 2, 4, 5}, {3, 2, 5}, true},
        // The module's GEMM has two batch axes: these stay on the CPU.
        {{2, 1, 3, 4, 5}, {1, 3, 3, 5, 6}, {2, 3, 3, 4, 6}, false},
        {{4}, {7, 3, 2, 4, 5}, {7, 3, 2, 5}, false},
        // Axes of length 0 are computed on the CPU: no rows, no columns, no batch, and
        // an inner size of 0 (a result of zeros).
        {{0, 3}, {3, 2}, {0, 2}, false},
        {{2, 3}, {3, 0}, {2, 0}, false},
        {{0, 2, 3}, {3, 2}, {0, 2, 2}, false},
        {{4, 0}, {0, 5}, {4, 5}, false},
    };
    for (const Case& c : cases) {
        LayerHarness harness(LayerOp::onnx("MatMul", 13),
                             {randomTensor("a", c.a, -1.0, 1.0, 3), randomTensor("b", c.b, -1.0, 1.0, 4)});
        SCOPED_TRACE(Shape(c.a).toString() + " x " + Shape(c.b).toString());
        // Checks the reference itself against the shape written by hand, so that a wrong broadcast
        // in matmulReference() cannot agree unnoticed with the same mistake in the layer.
        EXPECT_EQ(plainReference(harness.inputs)[0].dims, c.out);
        HarnessOptions options{{1e-5, 1e-5}};
        options.onAccelerator = c.onAccelerator;
        harness.check(&plainReference, options);
    }
}

// The status text of building and running the model on the CPU ("" when both work).
std::string failureOf(const LayerHarness& harness) {
    // Building and running share one try block because a refusal may surface in either step. An
    // exception of another type is not caught here, so it fails the test instead of passing for a
    // status text.
    try {
        auto instance = std::make_shared<NodraInstance>(1);
        auto graph = harness.build(instance);
        harness.run(*graph);
    } catch (const NodraException& error) {
        return error.message();
    }
    return "";
}

TEST(MatmulLayer, RefusesWhatDoesNotFit) {
    struct Case {
        // Label for the failure trace; it plays no part in the comparison.
        const char* what;
        LayerOp op;
        std::vector<HarnessTensor> inputs;
        std::vector<std::string> outputs;
        // The whole status text, compared for equality and not as a fragment; empty where the
        // model has to work.
        std::string message;
    };
    // The last argument is the ONNX element type: 1 is float32, the default, and 7 is the int64
    // used in the datatype case.
    const auto t = [](const char* name, std::vector<int64_t> dims, int32_t type = 1) {
        return randomTensor(name, dims, -1.0, 1.0, 1, type);
    };
    // The dim in the broadcast messages counts axes of the right-aligned output. In {6, 2, 3, 4} x
    // {3, 4, 5}, B's batch axis 0 lines up with A's axis 1, so the text says dim=1 although the 3
    // is B's first axis.
    const Case cases[] = {
        {"batch sizes 2 and 3",
         LayerOp::onnx("MatMul", 13),
         {t("a", {2, 3, 4}), t("b", {3, 4, 5})},
         {"y"},
         "Input size (2 vs 3 at dim=0) cannot be broadcasts."},
        {"batch sizes at dim 1",
         LayerOp::onnx("MatMul", 13),
         {t("a", {6, 2, 3, 4}), t("b", {3, 4, 5})},
         {"y"},
         "Input size (2 vs 3 at dim=1) cannot be broadcasts."},
        {"K differs",
         LayerOp::onnx("MatMul", 13),
         {t("a", {2, 3}), t("b", {4, 5})},
         {"y"},
         "Number of columns of first matrix and number of rows of second matrix are not same."},
        {"vectors of other lengths",
         LayerOp::onnx("MatMul", 13),
         {t("a", {3}), t("b", {4})},
         {"y"},
         "Number of columns of first matrix and number of rows of second matrix are not same."},
        {"float32 with int64",
         LayerOp::onnx("MatMul", 13),
         {t("a", {2, 3}), t("b", {3, 2}, 7)},
         {"y"},
         "Unexpected input[1] datatype. Expected is float32 but actual is int64 ."},
        {"scalar A",
         LayerOp::onnx("MatMul", 13),
         {t("a", {}), t("b", {3, 2})},
         {"y"},
         "Input 0 of MatMul must not be a scalar."},
        {"scalar B",
         LayerOp::onnx("MatMul", 13),
         {t("a", {2}), t("b", {})},
         {"y"},
         "Input 1 of MatMul must not be a scalar."},
        {"two outputs",
         LayerOp::onnx("MatMul", 13),
         {t("a", {2, 3}), t("b", {3, 2})},
         {"y", "z"},
         "Expected 1 output blob, but 2 blobs specified."},
        {"one input",
         LayerOp::onnx("MatMul", 13),
         {t("a", {2, 3})},
         {"y"},
         "Expected 2-4 input blobs, but 1 blobs specified."},
        // A fourth input is the addend, of the output's shape.
        {"addend of another shape",
         LayerOp::onnx("MatMul", 13),
         {t("a", {2, 3}), t("b", {3, 2}), t("c", {2}), t("d", {2})},
         {"y"},
         "addend shape is invalid."},
        {"five inputs",
         LayerOp::onnx("MatMul", 13),
         {t("a", {2, 3}), t("b", {3, 2}), t("c", {2}), t("d", {2, 2}), t("e", {2, 2})},
         {"y"},
         "Expected 2-4 input blobs, but 5 blobs specified."},
        {"opset 0",
         LayerOp::onnx("MatMul", 0),
         {t("a", {2, 3}), t("b", {3, 2})},
         {"y"},
         "Supported opset is 1-24"},
        {"opset 25",
         LayerOp::onnx("MatMul", 25),
         {t("a", {2, 3}), t("b", {3, 2})},
         {"y"},
         "Supported opset is 1-24"},
        {"attributes are ignored",
         LayerOp::onnx("MatMul", 13, R"(attribute { name: "whatever" i: 3 type: INT })"),
         {t("a", {2, 3}), t("b", {3, 2})},
         {"y"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a harness and an instance of its own, so a refused model leaves nothing
        // behind for the next one.
        EXPECT_EQ(failureOf(LayerHarness(c.op, c.inputs, c.outputs)), c.message);
    }
}

// ---- the fused forms, as the fusion passes leave them

struct FusedGraph {
    // The same object the graph runs, kept with its concrete type so that a test can ask it for
    // names, records and the transposed copy after a run.
    std::shared_ptr<MatmulLayer> layer;
    std::unique_ptr<Graph> graph;
};

// mm = scale * a x b (+ bias): a is a graph input, b and the bias model weights
// when `constantB`, else b is a second graph input.
FusedGraph buildFused(const std::shared_ptr<NodraInstance>& instance, const HarnessTensor& a,
                      const HarnessTensor& b, float scale, const HarnessTensor* bias,
                      bool constantB = false) {
    // Sets the scale and the extra input on the layer by hand; no fusion pass runs, so the tests
    // check the layer's handling of the fused form and not the detection of it. The order of the
    // input() calls gives the graph input numbers that runFused() relies on: a is 0, and b is 1
    // when it is not a weight.
    TestGraphBuilder builder(instance);
    builder.input("a", a.shape());
    const std::vector<float> bValues(b.values.begin(), b.values.end());
    if (constantB) {
        builder.weight("b", b.shape(), bValues);
    } else {
        builder.input("b", b.shape());
    }
    std::vector<std::string> inputs{"a", "b"};
    if (bias) {
        builder.weight("bias", bias->shape(),
                       std::vector<float>(bias->values.begin(), bias->values.end()));
        // The bias has to be the third layer input, after a and b; a fourth would be taken as the
        // addend.
        inputs.push_back("bias");
    }
    auto layer = std::make_shared<MatmulLayer>();
    layer->setScale(scale);
    builder.add("mm", layer, inputs, {"y"});
    builder.output("y");
    FusedGraph fused{layer, builder.build()};
    return fused;
}

HarnessOutputs runFused(Graph& graph, const HarnessTensor& a, const HarnessTensor& b,
                        bool constantB = false) {
    // Both float vectors are declared at function scope because the tensors below are built on raw
    // pointers into them; the storage has to stay alive until predict() has returned.
    const std::vector<float> av(a.values.begin(), a.values.end());
    graph.setInputTensor(0, nodra::core::ConstTensor(av.data(), a.shape(), 1, {}));
    const std::vector<float> bv(b.values.begin(), b.values.end());
    // A constant b was handed over as a weight at build time, so the graph has no input 1 then.
    // The flag must be the one given to buildFused().
    if (!constantB) {
        graph.setInputTensor(1, nodra::core::ConstTensor(bv.data(), b.shape(), 1, {}));
    }
    graph.predict();
    return LayerHarness::readOutputs(graph);
}

// Constant weights large enough for the tiled product, which reads them packed
// once: tails of the register tiles in every size, a batch of A folded into one
// product, and B of one batch entry ahead of its matrix.
TEST(MatmulLayer, ConstantWeightsPackedOnce) {
    struct Case {
        std::vector<int64_t> a;
        std::vector<int64_t> b;
    };
    // The first case folds the batch of 2 into 80 rows, an 80 x 96 matrix times 96 x 80. The odd
    // sizes such as 37, 17 and 129 are there to leave partial tiles at the edges.
    const Case cases[] = {
        {{2, 40, 96}, {96, 80}},
        {{37, 17}, {17, 33}},
        {{1, 13, 70}, {1, 70, 129}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Shape(c.a).toString() + " x " + Shape(c.b).toString());
        std::vector<HarnessTensor> inputs{randomTensor("a", c.a, -1.0, 1.0, 11),
                                          randomTensor("b", c.b, -1.0, 1.0, 12)};
        // Turns b from a graph input into a weight of the model, the condition for keeping a
        // packed copy of it between runs. It has to be set before the harness is made from the
        // inputs.
        inputs[1].constant = true;
        LayerHarness harness(LayerOp::onnx("MatMul", 13), inputs);
        harness.check(plainReference, HarnessOptions{{1e-5, 1e-5}});
    }
}

TEST(MatmulLayer, FusedScaleAndBias) {
    const HarnessTensor a = randomTensor("a", {2, 3, 4}, -1.0, 1.0, 5);
    const HarnessTensor b = randomTensor("b", {4, 5}, -1.0, 1.0, 6);
    const HarnessTensor bias = randomTensor("bias", {5}, -1.0, 1.0, 7);
    const HarnessTensor bias2d = randomTensor("bias", {3, 5}, -1.0, 1.0, 8);
    struct Case {
        float scale;
        const HarnessTensor* bias;
        // Type name the layer must report: one [FUSED] part for a scale other than 1 and one for a
        // bias, in the order in which they are applied.
        const char* type;
        bool onAccelerator;
    };
    // A scale of 1 without a bias has to read as plain MatMul. The last case folds {2, 3, 4} to 6
    // rows, so the module would see a 6 x 5 output, while a bias of {3, 5} has 3 rows that repeat;
    // hence it is expected on the CPU.
    const Case cases[] = {
        {0.5f, &bias, "MatMul/Mul[FUSED]/Add[FUSED]", true},
        {1.0f, &bias, "MatMul/Add[FUSED]", true},
        {-3.0f, nullptr, "MatMul/Mul[FUSED]", true},
        {1.0f, nullptr, "MatMul", true},
        // Rows of A's batch folded into one matrix: a bias that differs from row to
        // row no longer lines up with the module's output record.
        {0.25f, &bias2d, "MatMul/Mul[FUSED]/Add[FUSED]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Computed once and used for both passes below, so the CPU and the module are held to the
        // same numbers. The scales used here are exact in binary, so widening them to double
        // changes nothing.
        const HarnessOutputs expected{matmulReference(a, b, c.scale, c.bias)};
        for (bool accelerator : {false, true}) {
            SCOPED_TRACE(accelerator ? "fake accelerator" : "cpu");
            auto module = FakeAcceleratorModule::create();
            auto instance = accelerator ? makeInstanceWithAccelerator(module)
                                        : std::make_shared<NodraInstance>(3);
            FusedGraph fused = buildFused(instance, a, b, c.scale, c.bias);
            LayerHarness::expectNear(expected, runFused(*fused.graph, a, b), {1e-6, 1e-6});
            EXPECT_EQ(fused.layer->getTypeName(), c.type);
            const bool onModule = accelerator && c.onAccelerator;
            // The type name is the same wherever the product runs; the display type gains its _DNN
            // suffix when the module did the work, which also tells a silent fallback from a real
            // module run.
            EXPECT_EQ(fused.layer->getDisplayType(), std::string(c.type) + (onModule ? "_DNN" : ""));
            // The recorded queries and runs are examined just for the cases the module takes.
            if (!onModule) continue;
            // An ASSERT and not an EXPECT, because back() on an empty list is undefined.
            ASSERT_FALSE(module->gemmQueries.empty());
            const FakeAcceleratorModule::GemmQuery& q = module->gemmQueries.back();
            EXPECT_EQ(q.alpha, 1.0f) << "the query always asks with alpha 1";
            EXPECT_EQ(q.beta, c.bias ? 1.0f : 0.0f);
            EXPECT_EQ(q.c.absent, c.bias ? 0 : 1);
            ASSERT_FALSE(module->gemmRuns.empty());
            // The real scale is passed with the run, although the support query asked with 1. A
            // module therefore answers for the shapes and types, and the factor follows later.
            EXPECT_EQ(module->gemmRuns.back().alpha, c.scale);
            EXPECT_EQ(module->gemmRuns.back().beta, c.bias ? 1.0f : 0.0f);
        }
    }
}

// The addend of the residual fusion: y = f(scale * a x b + bias + r). In the packed
// product's epilogue after a column bias (B constant, A's batch folded; with
// an inline activation and with one that runs as a pass), and added after the
// product where the bias is not a column (a bias of the output's rows) or B is
// batched (the batched product). 1 and 3 threads, against the double reference.
TEST(MatmulLayer, FusedAddendAfterTheBias) {
    struct Case {
        const char* what;
        // All three shapes are given per case since the kind of bias decides the path: a bias of
        // length N is the column form, {40, 80} differs from row to row.
        std::vector<int64_t> a, b, bias;
        bool constantB;
        const char* activation;  // "" for none
    };
    // In the batched case b is a graph input and not a weight, so no packed copy of it can be
    // prepared ahead; the layer has to add the residual after the product.
    const Case cases[] = {
        {"packed, column bias", {2, 40, 96}, {96, 80}, {80}, true, ""},
        {"packed, two K blocks", {37, 300}, {300, 33}, {33}, true, ""},
        {"packed, Relu inline", {2, 40, 96}, {96, 80}, {80}, true, "Relu"},
        {"packed, HardSwish after", {13, 70}, {70, 129}, {129}, true, "HardSwish"},
        {"bias of rows", {3, 40, 96}, {96, 80}, {40, 80}, true, ""},
        {"batched B", {2, 13, 17}, {2, 17, 20}, {20}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HarnessTensor a = randomTensor("a", c.a, -1.0, 1.0, 21);
        const HarnessTensor b = randomTensor("b", c.b, -1.0, 1.0, 22);
        const HarnessTensor bias = randomTensor("bias", c.bias, -1.0, 1.0, 23);
        const float scale = 0.5f;
        // The reference covers scale and bias. The residual and the activation are applied to it
        // below, in the order the layer must follow.
        HarnessOutput expected = matmulReference(a, b, scale, &bias);
        // The addend takes its shape from the reference's output, as the layer demands an addend
        // of exactly the output's shape and does not broadcast it.
        const HarnessTensor r = randomTensor("r", expected.dims, -1.0, 1.0, 24);
        for (size_t i = 0; i < expected.values.size(); ++i) {
            // The residual goes in before the activation. Adding it afterwards would differ
            // wherever the activation is not the identity, for example for Relu with -1 in the
            // product and 0.5 in r: 0 here, 0.5 the other way.
            double v = expected.values[i] + r.values[i];
            if (std::string(c.activation) == "Relu") v = std::max(v, 0.0);
            if (std::string(c.activation) == "HardSwish") {
                // HardSwish as v times a ramp clamped to 0..1. For v = 1.5 the ramp is 0.25 + 0.5
                // = 0.75 and the result 1.125; at -3 and below it is 0, at 3 and above v is
                // unchanged.
                v *= std::max(0.0, std::min(1.0, v / 6.0 + 0.5));
            }
            expected.values[i] = v;
        }
        for (uint32_t threads : {1u, 3u}) {
            SCOPED_TRACE(threads);
            TestGraphBuilder builder(std::make_shared<NodraInstance>(threads));
            builder.input("a", a.shape());
            const std::vector<float> bValues(b.values.begin(), b.values.end());
            if (c.constantB) {
                builder.weight("b", b.shape(), bValues);
            } else {
                builder.input("b", b.shape());
            }
            // Declared after b, so r is graph input 1 when b is a weight and 2 when b is an input
            // as well. The counter used for setting the tensors below follows the same order.
            builder.input("r", r.shape());
            builder.weight("bias", bias.shape(),
                           std::vector<float>(bias.values.begin(), bias.values.end()));
            auto layer = std::make_shared<MatmulLayer>();
            layer->setScale(scale);
            if (std::string(c.activation) == "Relu") {
                layer->setFusedActivation(std::make_shared<ReluLayer>(0.0f));
            } else if (std::string(c.activation) == "HardSwish") {
                layer->setFusedActivation(std::make_shared<HardSwishLayer>());
            }
            // The layer tells bias and addend apart by position: the third input is the bias, the
            // fourth the residual.
            builder.add("mm", layer, {"a", "b", "bias", "r"}, {"y"});
            builder.output("y");
            std::unique_ptr<Graph> graph = builder.build();
            // rfind with position 0 tests for a prefix, which leaves room for whatever a fused
            // activation adds at the end of the name. The second Add[FUSED] stands for the addend.
            EXPECT_EQ(layer->getTypeName().rfind("MatMul/Mul[FUSED]/Add[FUSED]/Add[FUSED]", 0), 0u);
            // These vectors live outside the loop below because the input tensors refer to them by
            // pointer and are set once for both runs.
            const std::vector<float> av(a.values.begin(), a.values.end());
            const std::vector<float> rv(r.values.begin(), r.values.end());
            int32_t input = 0;
            graph->setInputTensor(input++, nodra::core::ConstTensor(av.data(), a.shape(), 1, {}));
            if (!c.constantB) {
                graph->setInputTensor(input++,
                                      nodra::core::ConstTensor(bValues.data(), b.shape(), 1, {}));
            }
            graph->setInputTensor(input, nodra::core::ConstTensor(rv.data(), r.shape(), 1, {}));
            // The second run uses the same graph and the same inputs, so anything the layer kept
            // from the first, such as packed weights, must lead to the same result.
            for (int run = 0; run < 2; ++run) {
                graph->predict();
                LayerHarness::expectNear({expected}, LayerHarness::readOutputs(*graph),
                                         {1e-5, 1e-5});
            }
        }
    }
}

// A fused Gelu (the erf form) runs in the packed product's epilogue: the bits of
// the same product followed by a GeluLayer of its own, with a column bias, with the
// residual's addend after it and with neither; N on whole vectors and with tails
// of every kind, M past whole register tiles, NaN and infinities in the addend.
// 1 and 3 threads.
TEST(MatmulLayer, FusedGeluGivesTheBitsOfItsOwnLayer) {
    struct Case {
        const char* what;
        std::vector<int64_t> a, b;
        // An addend needs a bias in front of it, so the graph is built with a bias if either flag
        // is set.
        bool bias, addend;
    };
    const Case cases[] = {
        {"column bias", {37, 96}, {96, 128}, true, false},
        {"column bias, N tail", {2, 13, 70}, {70, 129}, true, false},
        {"no bias", {25, 300}, {300, 33}, false, false},
        {"column bias and addend", {13, 70}, {70, 47}, true, true},
        {"column bias, narrow", {7, 40}, {40, 5}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HarnessTensor a = randomTensor("a", c.a, -3.0, 3.0, 31);
        const HarnessTensor b = randomTensor("b", c.b, -1.0, 1.0, 32);
        const HarnessTensor bias = randomTensor("bias", {c.b.back()}, -2.0, 2.0, 33);
        // Valid since every B here is a plain matrix: the output keeps A's leading axes and swaps
        // the last for N, so {2, 13, 70} x {70, 129} gives {2, 13, 129}.
        std::vector<int64_t> outDims = c.a;
        outDims.back() = c.b.back();
        HarnessTensor r = randomTensor("r", outDims, -4.0, 4.0, 34);
        // The special values go into the float copy, which is what the graph is fed. No double
        // reference is involved in this test, as the two graphs are compared with each other.
        std::vector<float> rv(r.values.begin(), r.values.end());
        rv[0] = std::numeric_limits<float>::quiet_NaN();
        // First, middle and last element, so that the values fall into different parts of the
        // output. For the addend case of 13 x 47 = 611 elements these are 0, 305 and 610.
        rv[rv.size() / 2] = std::numeric_limits<float>::infinity();
        rv[rv.size() - 1] = -std::numeric_limits<float>::infinity();
        for (uint32_t threads : {1u, 3u}) {
            SCOPED_TRACE(threads);
            // Filled in the order of the loop below: entry 0 is the fused graph, entry 1 the
            // product with a Gelu layer behind it.
            std::vector<std::vector<float>> outputs;
            for (const bool fused : {true, false}) {
                TestGraphBuilder builder(std::make_shared<NodraInstance>(threads));
                builder.input("a", a.shape());
                builder.weight("b", b.shape(),
                               std::vector<float>(b.values.begin(), b.values.end()));
                std::vector<std::string> inputs = {"a", "b"};
                // The bias goes in for the addend's sake too: without it r would land in third
                // place and be read as the bias.
                if (c.bias || c.addend) {
                    builder.weight("bias", bias.shape(),
                                   std::vector<float>(bias.values.begin(), bias.values.end()));
                    inputs.push_back("bias");
                }
                if (c.addend) {
                    builder.input("r", r.shape());
                    inputs.push_back("r");
                }
                auto layer = std::make_shared<MatmulLayer>();
                if (fused) {
                    layer->setFusedActivation(std::make_shared<GeluLayer>());
                    builder.add("mm", layer, inputs, {"y"});
                } else {
                    // The product writes an intermediate blob p and the Gelu layer turns it into
                    // y, so both graphs end in an output of the same name and shape.
                    builder.add("mm", layer, inputs, {"p"});
                    builder.add("gelu", std::make_shared<GeluLayer>(), {"p"}, {"y"});
                }
                builder.output("y");
                std::unique_ptr<Graph> graph = builder.build();
                const std::vector<float> av(a.values.begin(), a.values.end());
                graph->setInputTensor(0, nodra::core::ConstTensor(av.data(), a.shape(), 1, {}));
                if (c.addend) {
                    // b is a weight in both graphs, which makes r graph input 1.
                    graph->setInputTensor(1, nodra::core::ConstTensor(rv.data(), r.shape(), 1, {}));
                }
                graph->predict();
                std::vector<HarnessOutput> out = LayerHarness::readOutputs(*graph);
                ASSERT_EQ(out.size(), 1u);
                // A float value widened to double and narrowed again keeps its bits, so going
                // through the harness output does not weaken the bitwise comparison. NaN payloads
                // are the exception and are not compared.
                outputs.emplace_back(out[0].values.begin(), out[0].values.end());
            }
            // Both vectors are indexed by one loop, so a difference in size has to stop the test
            // here.
            ASSERT_EQ(outputs[0].size(), outputs[1].size());
            for (size_t i = 0; i < outputs[0].size(); ++i) {
                const float x = outputs[0][i];
                const float y = outputs[1][i];
                // For a NaN it is enough that both sides are NaN, as sign and payload may depend
                // on the order of operations. If just the fused side is NaN, the bit comparison in
                // the other branch catches it.
                if (std::isnan(y)) {
                    ASSERT_TRUE(std::isnan(x)) << "element " << i;
                } else {
                    uint32_t bx = 0;
                    uint32_t by = 0;
                    // Comparing the bits also tells -0.0 from 0.0, which operator== takes as
                    // equal. memcpy is the way to read a float's bits without breaking the
                    // aliasing rules.
                    std::memcpy(&bx, &x, sizeof bx);
                    std::memcpy(&by, &y, sizeof by);
                    ASSERT_EQ(bx, by) << "element " << i << ": " << x << " against " << y;
                }
            }
        }
    }
}

TEST(MatmulLayer, NanScaleCountsAsFused) {
    // A NaN compares unequal to 1, so the name must show a fused multiplication; treating it as no
    // scale would lose the NaN in the result. The name is available from a bare layer, without a
    // graph.
    MatmulLayer layer;
    layer.setScale(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(layer.getTypeName(), "MatMul/Mul[FUSED]");
}

TEST(MatmulLayer, RefusesABiasThatDoesNotFit) {
    struct Case {
        const char* what;
        std::vector<int64_t> b, bias;
    };
    // A is {3, 4} throughout. With B {4, 5} the output is {3, 5}, so a last axis of 4 fails, and
    // {2, 1, 5} would broadcast it to {2, 3, 5}. With B {4} the output is {3}, yet a bias of {3}
    // is refused because N is 1, not 3.
    const Case cases[] = {
        {"last dimension is not N", {4, 5}, {4}},
        {"B a vector: N is 1", {4}, {3}},
        {"scalar bias", {4, 5}, {}},
        {"bias would widen the output", {4, 5}, {2, 1, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HarnessTensor a = randomTensor("a", {3, 4}, -1.0, 1.0);
        const HarnessTensor b = randomTensor("b", c.b, -1.0, 1.0);
        const HarnessTensor bias = randomTensor("bias", c.bias, -1.0, 1.0);
        // Stays empty if nothing is thrown, so a bias that is wrongly accepted fails the
        // comparison below.
        std::string message;
        auto instance = std::make_shared<NodraInstance>(1);
        try {
            // Running is part of the attempt, so the refusal counts whether it comes from the
            // build or from the run.
            FusedGraph fused = buildFused(instance, a, b, 1.0f, &bias);
            runFused(*fused.graph, a, b);
        } catch (const NodraException& error) {
            message = error.message();
        }
        EXPECT_EQ(message, "bias shape is invalid.") << c.what;
    }
    // A bias of N = 1 on a column product is accepted.
    const HarnessTensor a = randomTensor("a", {3, 4}, -1.0, 1.0);
    // B as a vector is a 4 x 1 matrix, so N is 1 and the single bias value is added to all three
    // results.
    const HarnessTensor b = randomTensor("b", {4}, -1.0, 1.0);
    const HarnessTensor bias = randomTensor("bias", {1}, -1.0, 1.0);
    auto instance = std::make_shared<NodraInstance>(1);
    FusedGraph fused = buildFused(instance, a, b, 2.0f, &bias);
    LayerHarness::expectNear({matmulReference(a, b, 2.0, &bias)}, runFused(*fused.graph, a, b),
                             {1e-6, 1e-6});
}

// ---- the accelerator path

std::vector<int32_t> words(const DimXYZW& d) { return {d.x, d.y, d.z, d.w, d.count, d.rank}; }

// The records the GEMM is given, the memories re-described around the run and
// restored afterwards, in the order: A, B, output, handle, run, A, B, output.
TEST(MatmulLayer, AcceleratorRecordsAndMemoryRedescription) {
    struct Case {
        std::vector<int64_t> a, b;
        // Records are written innermost axis first: columns, rows, two batch axes, then element
        // count and rank. {2, 3, 4} folded to 6 rows of 4 is {4, 6, 1, 1, 24, 2}.
        std::vector<int32_t> aRecord, bRecord, outRecord;
        // Whether the records differ from the blobs' own descriptions, in which case the memories
        // have to be re-described for the run.
        bool reshape;
    };
    // In the second case B has a batch of its own, so A cannot be folded: the records keep rank 3
    // and match the blobs, and no reshape is needed. The vector cases need one even where the
    // count is unchanged, since a rank 1 blob is shown to the GEMM as a rank 2 matrix.
    const Case cases[] = {
        {{2, 3, 4}, {4, 5}, {4, 6, 1, 1, 24, 2}, {5, 4, 1, 1, 20, 2}, {5, 6, 1, 1, 30, 2}, true},
        {{2, 3, 4}, {2, 4, 5}, {4, 3, 2, 1, 24, 3}, {5, 4, 2, 1, 40, 3}, {5, 3, 2, 1, 30, 3}, false},
        {{4}, {4, 5}, {4, 1, 1, 1, 4, 2}, {5, 4, 1, 1, 20, 2}, {5, 1, 1, 1, 5, 2}, true},
        {{3, 4}, {4}, {4, 3, 1, 1, 12, 2}, {1, 4, 1, 1, 4, 2}, {1, 3, 1, 1, 3, 2}, true},
        {{5}, {5}, {5, 1, 1, 1, 5, 2}, {1, 5, 1, 1, 5, 2}, {1, 1, 1, 1, 1, 2}, true},
        {{2, 3, 4}, {4}, {4, 6, 1, 1, 24, 2}, {1, 4, 1, 1, 4, 2}, {1, 6, 1, 1, 6, 2}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Shape(c.a).toString() + " x " + Shape(c.b).toString());
        auto module = FakeAcceleratorModule::create();
        auto instance = makeInstanceWithAccelerator(module);
        LayerHarness harness(LayerOp::onnx("MatMul", 13), {randomTensor("a", c.a, -1.0, 1.0, 1),
                                                           randomTensor("b", c.b, -1.0, 1.0, 2)});
        auto graph = harness.build(instance);
        // The layer is looked up under "y", the name of its output.
        auto layer = std::dynamic_pointer_cast<MatmulLayer>(graph->getLayerManager().getLayer("y"));
        ASSERT_NE(layer, nullptr);
        // Drops what building the graph may have recorded, so that the sequence checked below is
        // that of one run.
        module->gemmEvents.clear();
        LayerHarness::expectNear(plainReference(harness.inputs), harness.run(*graph), {1e-6, 1e-6});
        EXPECT_EQ(layer->getDisplayType(), "MatMul_DNN");
        EXPECT_EQ(words(layer->getARecord()), c.aRecord);
        EXPECT_EQ(words(layer->getBRecord()), c.bRecord);
        EXPECT_EQ(words(layer->getOutRecord()), c.outRecord);
        EXPECT_EQ(layer->reshapesMemories(), c.reshape);
        EXPECT_FALSE(layer->usesTransposedB());

        ASSERT_EQ(module->gemmRuns.size(), 1u);
        // The getters tell what the layer computed, the recorded run what the module was really
        // given; the two have to agree.
        EXPECT_EQ(words(module->gemmRuns[0].a), c.aRecord);
        EXPECT_EQ(words(module->gemmRuns[0].b), c.bRecord);
        EXPECT_EQ(words(module->gemmRuns[0].output), c.outRecord);
        EXPECT_FALSE(module->gemmRuns[0].transB);

        std::vector<std::string> names;
        std::vector<std::vector<int32_t>> reshapes;
        for (const auto& e : module->gemmEvents) {
            // Support queries are left out of the sequence, as it is the order of the calls that
            // touch memories and the handle that matters here.
            if (e.first == "supported") continue;
            names.push_back(e.first);
            if (e.first == "reshape") reshapes.push_back(words(e.second));
        }
        // The descriptions the blobs have outside the run. Other layers and the readback see the
        // memories in this form, so it has to be back in place once the GEMM is done.
        const std::vector<int32_t> aOwn = words(Shape(c.a).toDimXYZW());
        const std::vector<int32_t> bOwn = words(Shape(c.b).toDimXYZW());
        const std::vector<int32_t> outOwn =
            words(Shape(plainReference(harness.inputs)[0].dims).toDimXYZW());
        if (c.reshape) {
            EXPECT_EQ(names, (std::vector<std::string>{"reshape", "reshape", "reshape", "update",
                                                       "create", "run", "reshape", "reshape",
                                                       "reshape"}));
            // The first three are the matrix records, the last three the blobs' own shapes, both
            // in the order A, B, output. The values matter as well as the names: restoring in
            // another order would give A's memory the shape of B.
            EXPECT_EQ(reshapes, (std::vector<std::vector<int32_t>>{
                                    c.aRecord, c.bRecord, c.outRecord, aOwn, bOwn, outOwn}));
        } else {
            EXPECT_EQ(names, (std::vector<std::string>{"update", "create", "run"}));
        }
        // The second run brings the handle up to date.
        module->gemmEvents.clear();
        LayerHarness::expectNear(plainReference(harness.inputs), harness.run(*graph), {1e-6, 1e-6});
        // The call counters were not cleared with the events, so they cover both runs: one create
        // and two runs mean that the handle of the first was used again.
        EXPECT_EQ(module->calls(FakeOp::createGemmHandle), 1);
        EXPECT_EQ(module->calls(FakeOp::runGemm), 2);
        EXPECT_EQ(module->liveHandles(), 1u);
    }
}

TEST(MatmulLayer, RecordsFollowNewInputShapes) {
    // One graph is run with three sets of shapes, so records computed for one set and kept by
    // mistake would show up as wrong values or wrong records for the next.
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    LayerHarness harness(LayerOp::onnx("MatMul", 13), {randomTensor("a", {2, 3, 4}, -1.0, 1.0, 1),
                                                       randomTensor("b", {4, 5}, -1.0, 1.0, 2)});
    auto graph = harness.build(instance);
    auto layer = std::dynamic_pointer_cast<MatmulLayer>(graph->getLayerManager().getLayer("y"));
    LayerHarness::expectNear(plainReference(harness.inputs), harness.run(*graph), {1e-6, 1e-6});
    EXPECT_EQ(words(layer->getARecord()), (std::vector<int32_t>{4, 6, 1, 1, 24, 2}));

    // The batch {3, 1} folds with the 3 rows into 9, so A's record becomes 9 rows of 4 with 36
    // elements and the output's 9 rows of 5 with 45.
    harness.inputs[0] = randomTensor("a", {3, 1, 3, 4}, -1.0, 1.0, 3);
    // The graph has to be told the new shape before the run, as the harness now feeds it the
    // larger tensor.
    graph->setInputShape(0, harness.inputs[0].shape());
    LayerHarness::expectNear(plainReference(harness.inputs), harness.run(*graph), {1e-6, 1e-6});
    EXPECT_EQ(words(layer->getARecord()), (std::vector<int32_t>{4, 9, 1, 1, 36, 2}));
    EXPECT_EQ(words(layer->getOutRecord()), (std::vector<int32_t>{5, 9, 1, 1, 45, 2}));
    EXPECT_EQ(layer->getDisplayType(), "MatMul_DNN");

    layer->clearCache();
    // B now brings a batch of 3 against A's {3, 1}, which broadcasts to {3, 3}. Folding is no
    // longer possible: A's record goes to rank 4 with a batch axis of 1 between its rows and its
    // 3, the same as the blob's own shape, so the memories stay as they are.
    harness.inputs[1] = randomTensor("b", {3, 4, 2}, -1.0, 1.0, 4);
    graph->setInputShape(1, harness.inputs[1].shape());
    LayerHarness::expectNear(plainReference(harness.inputs), harness.run(*graph), {1e-6, 1e-6});
    EXPECT_EQ(words(layer->getARecord()), (std::vector<int32_t>{4, 3, 1, 3, 36, 4}));
    EXPECT_FALSE(layer->reshapesMemories());
}

TEST(MatmulLayer, ModuleErrorFallsBackAndRestoresTheMemories) {
    // Both calls come after the memories were re-described, so a failure in either must still go
    // through the restoring step; otherwise the CPU product would meet a 6 x 4 matrix where it
    // expects {2, 3, 4}.
    for (FakeOp op : {FakeOp::runGemm, FakeOp::createGemmHandle}) {
        SCOPED_TRACE(op == FakeOp::runGemm ? "run fails" : "create fails");
        auto module = FakeAcceleratorModule::create();
        auto instance = makeInstanceWithAccelerator(module);
        LayerHarness harness(LayerOp::onnx("MatMul", 13),
                             {randomTensor("a", {2, 3, 4}, -1.0, 1.0, 1),
                              randomTensor("b", {4, 5}, -1.0, 1.0, 2)});
        auto graph = harness.build(instance);
        auto layer = graph->getLayerManager().getLayer("y");
        // Armed after the build, so that the error strikes during the run and not while the graph
        // is put together.
        module->failNext(op, [] { throw NodraDnnError("device lost"); });
        module->gemmEvents.clear();
        LayerHarness::expectNear(plainReference(harness.inputs), harness.run(*graph), {1e-6, 1e-6});
        // The log must begin with this text; what follows it is not checked, but is printed if the
        // check fails.
        EXPECT_EQ(layer->getLogText().rfind("cpu fallback:", 0), 0u) << layer->getLogText();
        EXPECT_EQ(layer->getDisplayType(), "MatMul");
        // Three re-described memories, three restored.
        std::vector<std::vector<int32_t>> reshapes;
        for (const auto& e : module->gemmEvents) {
            if (e.first == "reshape") reshapes.push_back(words(e.second));
        }
        // Needed before the indexing below. Entries 0 to 2 are the re-descriptions, 3 to 5 the
        // restored shapes of A, B and output.
        ASSERT_EQ(reshapes.size(), 6u);
        EXPECT_EQ(reshapes[3], words(Shape(2, 3, 4).toDimXYZW()));
        EXPECT_EQ(reshapes[5], words(Shape(2, 3, 5).toDimXYZW()));
        // A further run after the error has to give correct values as well, with no handle left
        // over from the failed attempt.
        LayerHarness::expectNear(plainReference(harness.inputs), harness.run(*graph), {1e-6, 1e-6});
        EXPECT_EQ(module->liveHandles(), 0u);
    }
}

// A module that asks for it receives a constant B of a one-row product as a
// transposed float32 copy, made once; other modules never get one.
TEST(MatmulLayer, TransposedConstantBForOneRowProducts) {
    struct Case {
        std::vector<int64_t> a, b;
        // Whether the fake module asks for the transposed form.
        bool flatten;
        bool transposed;
        // Shape of the copy, empty where none is expected.
        std::vector<int64_t> copyDims;
        std::vector<int32_t> bRecord;  // as the GEMM is given it
    };
    // What counts is M, not the batch: {2, 1, 4} has one row per batch entry and gets the copy.
    // {3, 4} x {4} gets it as well although A has three rows; there B is a 4 x 1 column and the
    // copy is 1 x 4.
    const Case cases[] = {
        {{1, 4}, {4, 5}, true, true, {5, 4}, {4, 5, 1, 1, 20, 2}},
        {{2, 1, 4}, {4, 5}, true, true, {5, 4}, {4, 5, 1, 1, 20, 2}},
        {{3, 4}, {4}, true, true, {1, 4}, {4, 1, 1, 1, 4, 2}},
        {{4}, {4, 5}, true, true, {5, 4}, {4, 5, 1, 1, 20, 2}},
        {{3, 4}, {4, 5}, true, false, {}, {5, 4, 1, 1, 20, 2}},   // M = 3
        {{1, 4}, {4, 5}, false, false, {}, {5, 4, 1, 1, 20, 2}},  // the module does not ask
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Shape(c.a).toString() + " x " + Shape(c.b).toString() +
                     (c.flatten ? " flatten" : ""));
        auto module = FakeAcceleratorModule::create();
        // Set before the instance and the graph exist, so that the whole build already sees the
        // option.
        module->options().matMulFlatten = c.flatten;
        auto instance = makeInstanceWithAccelerator(module);
        const HarnessTensor a = randomTensor("a", c.a, -1.0, 1.0, 7);
        const HarnessTensor b = randomTensor("b", c.b, -1.0, 1.0, 8);
        // The last argument makes b a weight. The copy is made once and kept, which is possible
        // only for data that does not change between runs.
        FusedGraph fused = buildFused(instance, a, b, 1.0f, nullptr, true);
        const HarnessOutputs expected{matmulReference(a, b)};
        LayerHarness::expectNear(expected, runFused(*fused.graph, a, b, true), {1e-6, 1e-6});
        EXPECT_EQ(fused.layer->getDisplayType(), "MatMul_DNN");
        EXPECT_EQ(fused.layer->usesTransposedB(), c.transposed);
        ASSERT_FALSE(module->gemmQueries.empty());
        // The query already describes B as it will be passed: for a 4 x 5 matrix the record is 4
        // columns by 5 rows, the transposed form, while its transB flag stays off. The run below
        // has the same record with the flag on.
        EXPECT_EQ(words(module->gemmQueries.back().b.dims), c.bRecord);
        EXPECT_FALSE(module->gemmQueries.back().transB) << "the query never asks for transB";
        ASSERT_EQ(module->gemmRuns.size(), 1u);
        EXPECT_EQ(module->gemmRuns[0].transB, c.transposed);
        EXPECT_EQ(words(module->gemmRuns[0].b), c.bRecord);

        const std::shared_ptr<nodra::core::Blob> copy = fused.layer->getTransposedB();
        if (!c.transposed) {
            EXPECT_EQ(copy, nullptr);
            continue;
        }
        ASSERT_NE(copy, nullptr);
        // The name is made from the layer's name in the graph, here "mm".
        EXPECT_EQ(copy->getName(), "mm_internal_transposedB");
        EXPECT_EQ(copy->getDatatype(), 1);
        EXPECT_EQ(copy->getShape(), Shape(c.copyDims));
        // Runs again and then compares pointers: equal values alone would not show whether a
        // second copy had been made.
        LayerHarness::expectNear(expected, runFused(*fused.graph, a, b, true), {1e-6, 1e-6});
        EXPECT_EQ(fused.layer->getTransposedB(), copy) << "made once";
        // The layer must let go of its copy here. The local pointer still holds the blob, so the
        // check is on what the layer hands out, not on whether the memory is gone.
        fused.layer->releaseDnn();
        EXPECT_EQ(fused.layer->getTransposedB(), nullptr);
    }
}

TEST(MatmulLayer, SameResultWithTheBlasPlugin) {
    std::shared_ptr<nodra::blas::BlasModule> plugin = nodra::test::loadBlasPluginModule();
    if (!plugin) GTEST_SKIP() << "the BLAS plug-in is not built";
    // Pairs of shapes for A and B: plain matrices, batches that broadcast on both sides, a batch
    // of A against one matrix, and a vector against batched matrices.
    const std::vector<std::vector<int64_t>> shapes[] = {
        {{37, 53}, {53, 29}}, {{2, 1, 3, 40}, {5, 40, 6}}, {{3, 7, 33}, {33, 17}}, {{33}, {2, 33, 9}}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(Shape(s[0]).toString() + " x " + Shape(s[1]).toString());
        LayerHarness harness(LayerOp::onnx("MatMul", 13), {randomTensor("a", s[0], -1.0, 1.0, 1),
                                                           randomTensor("b", s[1], -1.0, 1.0, 2)});
        auto cpu = std::make_shared<NodraInstance>(2);
        auto blas = nodra::test::makeInstanceWithBlas(plugin, 2);
        auto cpuGraph = harness.build(cpu);
        auto blasGraph = harness.build(blas);
        // The built-in product is checked against the reference first and then serves as the
        // expected value for the plug-in, so a failure shows which of the two is off.
        const HarnessOutputs onCpu = harness.run(*cpuGraph);
        LayerHarness::expectNear(plainReference(harness.inputs), onCpu, {1e-5, 1e-5});
        LayerHarness::expectNear(onCpu, harness.run(*blasGraph), {1e-5, 1e-5});
    }
}

// A constant B from a mapped model (MatMul's B, Gemm's transposed B): once a packed
// product has run, the blob's converted copy goes and the packed copy stands for it;
// products of other row counts reuse it without B, a product the packed form refuses
// reads B again, and every result is bit for bit a fresh graph's. At levels whose
// sgemm has no packed form B is read by every product and kept.
TEST(PackedProductWeights, ModelCopyOfBGoesOncePacked) {
    namespace pm = nodra::util::protobuf_model;
    // Reads the model from disk anew on each call, so every graph has its own weight buffer and
    // what one graph packs or releases does not show in another.
    const auto load = [](const std::string& name, const std::shared_ptr<NodraInstance>& instance) {
        const std::string path = std::string(NODRA_TEST_DATA_DIR) + "/onnx/layers/" + name;
        std::ifstream stream(path, std::ios::binary);
        nodra::core::GraphBuilder builder(
            pm::readOnnxModel(stream, pm::makeMappedDataSource(path, true)));
        return builder.build(instance, {}, nodra::core::makeGraphParameter());
    };
    const auto run = [](Graph& graph, uint32_t rows) {
        std::vector<float> x(rows * 16);
        for (size_t i = 0; i < x.size(); ++i) {
            // A fixed pattern in place of random data, so that two graphs given the same row count
            // get identical input. For i = 1 it is 14 / 7 - 1.5 = 0.5, and the values stay between
            // -1.5 and about 1.64.
            x[i] = static_cast<float>((i * 37) % 23) / 7.0f - 1.5f;
        }
        // The shape goes first, as the data that follows is sized for it: 3 rows are 48 floats or
        // 192 bytes.
        graph.setInputShape(0, Shape(rows, 16));
        graph.setInputBlobData(0, x.data(), x.size() * sizeof(float));
        graph.predict();
        return nodra::test::readFloats(*graph.getBlobManager().getOutput(0));
    };
    // Gives null if the blob's buffer is of another type, hence the ASSERT before the first use.
    // The pointer does not own the buffer, so it is fetched anew for each question and not kept
    // across runs.
    const auto weights = [](Graph& graph) {
        return dynamic_cast<nodra::core::blob::CpuWeightBuffer*>(
            graph.getBlobManager().getBlob("w")->getCpuView().getReadonlyBuffer().get());
    };
    for (const char* model : {"matmul_dynamic_rows.onnx", "gemm_dynamic_rows.onnx"}) {
        for (uint32_t threads : {1u, 4u}) {
            SCOPED_TRACE(std::string(model) + ", threads " + std::to_string(threads));
            auto instance = std::make_shared<NodraInstance>(threads);
            // Asks packGemmB itself whether a packed form exists on this machine, so the
            // expectation follows the CPU in use. The contents do not matter here, just whether
            // the result is null.
            const std::vector<float> probe(12 * 16, 1.0f);
            const bool packs = nodra::core::tensor_op::packGemmB(
                                   nodra::core::ConstTensor(probe.data(), Shape(12, 16), 1,
                                                            std::weak_ptr<NodraInstance>(instance)),
                                   12, 16, 16) != nullptr;
            std::unique_ptr<Graph> graph = load(model, instance);
            ASSERT_NE(weights(*graph), nullptr);
            // Before the first run the weights must be held as a converted copy; otherwise finding
            // none later would prove nothing about a release.
            EXPECT_TRUE(weights(*graph)->isConverted());
            bool released = false;
            // The order matters: 3 rows come first so that B can be packed, 1 row then has to do
            // without the packed form, 9 uses it with another row count, and the last two repeat
            // both kinds after all that.
            for (uint32_t rows : {3u, 1u, 9u, 3u, 1u}) {
                SCOPED_TRACE(rows);
                const std::vector<float> got = run(*graph, rows);
                std::unique_ptr<Graph> fresh = load(model, instance);
                // The fresh graph has seen no other row count, so any influence of the earlier
                // products on this result shows up as a difference. There is no tolerance.
                EXPECT_EQ(got, run(*fresh, rows));
                // Remembers a release seen after any of the runs. The state at the end would not
                // do, as a one-row product reads B again and may bring the converted copy back.
                released = released || !weights(*graph)->hasConvertedData();
            }
            // Products of more than one row take the packed form where there is one.
            EXPECT_EQ(released, packs);
        }
    }
}

}  // namespace
}  // namespace matmul_layer_test
