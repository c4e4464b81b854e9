// ConcatLayer: builders, concatenation against a reference on every harness path
// (the accelerator configuration falls back to the CPU), the zero padding that
// empty inputs add at the end of the axis, and the checks.
#include "core/graph/layer/concat_layer.h"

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

using nodra::core::ConcatLayer;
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

// Concatenation of the non-empty inputs along axis, zeros for the empty inputs'
// extents at the end of the axis.
nodra::testing::Reference concatReference(int32_t axis) {
    return [axis](const std::vector<HarnessTensor>& in) {
        const HarnessTensor* reference = &in[0];
        for (const HarnessTensor& t : in) {
            if (t.shape().elementCount() != 0) {
                reference = &t;
                break;
            }
        }
        const int64_t rank = static_cast<int64_t>(reference->dims.size());
        const int64_t index = axis < 0 ? axis + rank : axis;
        int64_t total = 0;
        for (const HarnessTensor& t : in) {
            if (index < static_cast<int64_t>(t.dims.size())) total += t.dims[index];
        }
        std::vector<int64_t> dims = reference->dims;
        dims[index] = total;
        int64_t outer = 1, inner = 1;
        for (int64_t d = 0; d < index; ++d) outer *= dims[d];
        for (int64_t d = index + 1; d < rank; ++d) inner *= dims[d];
        std::vector<double> y;
        for (int64_t o = 0; o < outer; ++o) {
            int64_t written = 0;
            for (const HarnessTensor& t : in) {
                if (t.values.empty()) continue;
                const int64_t block = t.dims[index] * inner;
                y.insert(y.end(), t.values.begin() + o * block, t.values.begin() + (o + 1) * block);
                written += block;
            }
            y.insert(y.end(), total * inner - written, 0.0);
        }
        return HarnessOutputs{{dims, y, reference->datatype}};
    };
}

std::string axisAttribute(int32_t axis) {
    return "attribute { name: \"axis\" i: " + std::to_string(axis) + " }";
}

TEST(ConcatBuilders, OnnxAndCaffe) {
    NodeTree plain(R"(input: "a" input: "b" output: "y")");
    ConcatLayer::OnnxBuilder defaults(*plain, 13);
    EXPECT_EQ(defaults.axis, 0);
    auto layer = std::dynamic_pointer_cast<ConcatLayer>(defaults.build(nullptr));
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->getDisplayType(), "Concat_DNN");
    NodeTree axis(R"(input: "a" output: "y" attribute { name: "axis" i: -2 })");
    EXPECT_EQ(ConcatLayer::OnnxBuilder(*axis, 4).axis, -2);
    expectNodraError([&] { ConcatLayer::OnnxBuilder(*plain, 3); }, -10, "Supported opset is 4-24");
    expectNodraError([&] { ConcatLayer::OnnxBuilder(*plain, 25); }, -10, "Supported opset is 4-24");
    NodeTree unknown(R"(input: "a" output: "y" attribute { name: "axes" i: 1 })");
    expectNodraError([&] { ConcatLayer::OnnxBuilder(*unknown, 13); }, -10,
                     "Unknown attribute 'axes' is found.");
    EXPECT_TRUE(std::dynamic_pointer_cast<ConcatLayer::OnnxBuilder>(
        nodra::core::createOnnxLayerBuilder(*plain, "Concat", 13)));

    NodeTree caffe(R"(name: "c" type: "Concat" bottom: "a" bottom: "b" top: "y")");
    EXPECT_EQ(ConcatLayer::CaffeBuilder(*caffe).axis, 1);
    NodeTree caffeAxis(R"(name: "c" type: "Concat" bottom: "a" top: "y" concat_param { axis: 3 })");
    EXPECT_EQ(ConcatLayer::CaffeBuilder(*caffeAxis).axis, 3);
    NodeTree legacy(
        R"(name: "c" type: "Concat" bottom: "a" top: "y" concat_param { concat_dim: 1 })");
    expectNodraError([&] { ConcatLayer::CaffeBuilder b(*legacy); }, -4,
                     "An unsupported keyword is present in the subtree: concat_dim");
    EXPECT_TRUE(std::dynamic_pointer_cast<ConcatLayer::CaffeBuilder>(
        nodra::core::createCaffeLayerBuilder(*caffe).layer));
}

TEST(ConcatLayer, MatchesReferenceOnEveryPath) {
    struct Case {
        const char* what;
        LayerOp op;
        int32_t axis;
        std::vector<HarnessTensor> inputs;
    };
    const Case cases[] = {
        {"axis -1 [2,3]+[2,5]",
         LayerOp::onnx("Concat", 13, axisAttribute(-1)),
         -1,
         {randomTensor("a", {2, 3}, -1, 1, 1), randomTensor("b", {2, 5}, -1, 1, 2)}},
        {"axis 0 three inputs",
         LayerOp::onnx("Concat", 11),
         0,
         {randomTensor("a", {1, 4, 2}, -1, 1, 1), randomTensor("b", {3, 4, 2}, -1, 1, 2),
          randomTensor("c", {2, 4, 2}, -1, 1, 3)}},
        {"single input copied", LayerOp::onnx("Concat", 13, axisAttribute(1)), 1,
         {randomTensor("a", {3, 7}, -1, 1, 4)}},
        {"rank 5 middle axis", LayerOp::onnx("Concat", 13, axisAttribute(2)), 2,
         {randomTensor("a", {2, 3, 2, 2, 3}, -1, 1, 5),
          randomTensor("b", {2, 3, 4, 2, 3}, -1, 1, 6)}},
        {"large rows split over threads", LayerOp::onnx("Concat", 13, axisAttribute(1)), 1,
         {randomTensor("a", {64, 300}, -1, 1, 7), randomTensor("b", {64, 200}, -1, 1, 8)}},
        {"empty [0,4] after [2,3] pads at the end", LayerOp::onnx("Concat", 13, axisAttribute(1)),
         1, {randomTensor("a", {2, 3}, -1, 1, 9), makeTensor("b", {0, 4}, {})}},
        {"empty [0,4] before [2,3] pads at the end", LayerOp::onnx("Concat", 13, axisAttribute(1)),
         1, {makeTensor("b", {0, 4}, {}), randomTensor("a", {2, 3}, -1, 1, 9)}},
        {"caffe default axis 1", LayerOp::caffe("Concat"), 1,
         {randomTensor("a", {2, 3, 4}, -1, 1, 10), randomTensor("b", {2, 1, 4}, -1, 1, 11)}},
        {"int64 through float32", LayerOp::onnx("Concat", 13), 0,
         {makeTensor("a", {2}, {5, -7}, 7), makeTensor("b", {1}, {123456}, 7)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, c.inputs);
        HarnessOptions options;
        options.onAccelerator = false;
        harness.check(concatReference(c.axis), options);
    }
}

TEST(ConcatLayer, EmptyBatchGivesEmptyOutput) {
    LayerHarness harness(LayerOp::onnx("Concat", 13, axisAttribute(1)),
                         {makeTensor("a", {0, 3}, {}), makeTensor("b", {0, 4}, {})});
    // Nothing is computed, so no path decision is made: CPU instances only.
    HarnessOptions options;
    options.paths = {nodra::testing::HarnessPath::CpuOneThread,
                     nodra::testing::HarnessPath::CpuThreads};
    harness.check(
        [](const std::vector<HarnessTensor>&) {
            return HarnessOutputs{{{0, 7}, {}, 1}};
        },
        options);
}

TEST(ConcatChecks, Refusals) {
    struct Case {
        const char* what;
        int32_t axis;
        std::vector<std::vector<int64_t>> inputs;
        int32_t secondType;
        std::string message;
    };
    const Case cases[] = {
        {"axis = rank", 2, {{2, 3}, {2, 3}}, 1, "axis 2 is not in range(-2..1)."},
        {"axis below -rank", -3, {{2, 3}, {2, 3}}, 1, "axis -3 is not in range(-2..1)."},
        {"rank differs", 0, {{2, 3}, {2, 3, 1}}, 1, "Invalid input dim."},
        {"type mismatch", 1, {{2, 3}, {2, 3}}, 7,
         "Unexpected input[1] datatype. Expected is float32 but actual is int64 ."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestGraphBuilder b(nullptr);
        std::vector<std::string> names;
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            names.push_back("x" + std::to_string(i));
            b.input(names.back(), Shape(c.inputs[i]));
        }
        b.blobs.at("x1")->setDatatype(c.secondType);
        auto layer = std::make_shared<ConcatLayer>(c.axis);
        b.add("concat", layer, names, {"y"});
        layer->setup("concat", 1, b.instance);
        b.output("y");
        expectNodraError([&] { b.build(); }, -10, c.message);
    }
}

TEST(ConcatChecks, MismatchedShapeNamesTheBlob) {
    TestGraphBuilder b(nullptr);
    b.input("a", Shape(std::vector<int64_t>{2, 3}));
    b.input("b", Shape(std::vector<int64_t>{3, 3}));
    auto layer = std::make_shared<ConcatLayer>(1);
    b.add("concat", layer, {"a", "b"}, {"y"});
    layer->setup("concat", 1, b.instance);
    b.output("y");
    const std::string expected = "Invalid input shape [" +
                                 Shape(std::vector<int64_t>{2, 3}).toString() + " v.s. " +
                                 Shape(std::vector<int64_t>{3, 3}).toString() + " - blob=b].";
    expectNodraError([&] { b.build(); }, -10, expected);
}

}  // namespace
