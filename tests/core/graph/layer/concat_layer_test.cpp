// ConcatLayer: builders, concatenation against a reference on every harness path
// (the accelerator configuration falls back to the CPU), the zero padding that
// empty inputs add at the end of the axis, the first input taken over in place, and
// the checks.
#include "core/graph/layer/concat_layer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/layer_dispatch.h"
#include "core/graph/graph.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "support/node_tree.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/exceptions.h"

namespace concat_layer_test {
namespace {

using nodra::core::ConcatLayer;
using nodra::core::Shape;
using nodra::test::expectNodraError;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::NodeTree;
using nodra::test::randomTensor;
using nodra::test::TestGraphBuilder;
using nodra::test::DnnAddLayer;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::AddConstantLayer;
using nodra::test::readFloats;

// Concatenation of the non-empty inputs along axis, zeros for the empty inputs'
// extents at the end of the axis.
nodra::test::Reference concatReference(int32_t axis) {
    // axis is captured by value because the function runs long after concatReference has returned.
    return [axis](const std::vector<HarnessTensor>& in) {
        // The first input with elements fixes the rank, the extents off the axis and the datatype.
        // If all inputs are empty, the first one serves instead, so the pointer is never null for
        // a non-empty list.
        const HarnessTensor* reference = &in[0];
        for (const HarnessTensor& t : in) {
            if (t.shape().elementCount() != 0) {
                reference = &t;
                break;
            }
        }
        const int64_t rank = static_cast<int64_t>(reference->dims.size());
        // A negative axis counts back from the rank: -1 with rank 2 becomes 1.
        const int64_t index = axis < 0 ? axis + rank : axis;
        // Empty inputs count towards the total too: [2, 3] and [0, 4] on axis 1 give 3 + 4 = 7. An
        // input whose rank is too low to have this axis adds nothing, and the test keeps the index
        // inside its dims.
        int64_t total = 0;
        for (const HarnessTensor& t : in) {
            if (index < static_cast<int64_t>(t.dims.size())) total += t.dims[index];
        }
        std::vector<int64_t> dims = reference->dims;
        dims[index] = total;
        // The output is written as outer rows, each holding total * inner values. For [2, 3] + [2,
        // 5] on axis 1 that is 2 rows of 8.
        int64_t outer = 1, inner = 1;
        for (int64_t d = 0; d < index; ++d) outer *= dims[d];
        for (int64_t d = index + 1; d < rank; ++d) inner *= dims[d];
        std::vector<double> y;
        for (int64_t o = 0; o < outer; ++o) {
            int64_t written = 0;
            for (const HarnessTensor& t : in) {
                // An empty input has an extent but no data, so it must be passed over before its
                // values are indexed. What it leaves open is filled after the loop.
                if (t.values.empty()) continue;
                const int64_t block = t.dims[index] * inner;
                y.insert(y.end(), t.values.begin() + o * block, t.values.begin() + (o + 1) * block);
                written += block;
            }
            // Fills the rest of the row with zeros. With [2, 3] and [0, 4], each of the 2 rows
            // gets 3 values and then 7 - 3 = 4 zeros. The zeros come last even when the empty
            // input comes first.
            y.insert(y.end(), total * inner - written, 0.0);
        }
        return HarnessOutputs{{dims, y, reference->datatype}};
    };
}

std::string axisAttribute(int32_t axis) {
    return "attribute { name: \"axis\" i: " + std::to_string(axis) + " }";
}

// Covers the defaults, the explicit axis and the refusals of both builders, then checks that the
// dispatch functions lead to these same builders.
TEST(ConcatBuilders, OnnxAndCaffe) {
    NodeTree plain(R"(input: "a" input: "b" output: "y")");
    ConcatLayer::OnnxBuilder defaults(*plain, 13);
    EXPECT_EQ(defaults.axis, 0);
    auto layer = std::dynamic_pointer_cast<ConcatLayer>(defaults.build(nullptr));
    ASSERT_TRUE(layer);
    // A freshly built layer reports the accelerator name. It changes to "Concat" only after a run
    // has fallen back to the CPU, as the accelerator tests below show.
    EXPECT_EQ(layer->getDisplayType(), "Concat_DNN");
    NodeTree axis(R"(input: "a" output: "y" attribute { name: "axis" i: -2 })");
    // 4 is the lowest accepted opset; the two refusals that follow sit just outside either end of
    // the range.
    EXPECT_EQ(ConcatLayer::OnnxBuilder(*axis, 4).axis, -2);
    expectNodraError([&] { ConcatLayer::OnnxBuilder(*plain, 3); }, -10, "Supported opset is 4-24");
    expectNodraError([&] { ConcatLayer::OnnxBuilder(*plain, 25); }, -10, "Supported opset is 4-24");
    NodeTree unknown(R"(input: "a" output: "y" attribute { name: "axes" i: 1 })");
    expectNodraError([&] { ConcatLayer::OnnxBuilder(*unknown, 13); }, -10,
                     "Unknown attribute 'axes' is found.");
    EXPECT_TRUE(std::dynamic_pointer_cast<ConcatLayer::OnnxBuilder>(
        nodra::core::createOnnxLayerBuilder(*plain, "Concat", 13)));

    // Without concat_param the Caffe axis is 1, whereas the ONNX builder above starts from 0.
    NodeTree caffe(R"(name: "c" type: "Concat" bottom: "a" bottom: "b" top: "y")");
    EXPECT_EQ(ConcatLayer::CaffeBuilder(*caffe).axis, 1);
    NodeTree caffeAxis(R"(name: "c" type: "Concat" bottom: "a" top: "y" concat_param { axis: 3 })");
    EXPECT_EQ(ConcatLayer::CaffeBuilder(*caffeAxis).axis, 3);
    NodeTree legacy(
        R"(name: "c" type: "Concat" bottom: "a" top: "y" concat_param { concat_dim: 1 })");
    // The builder needs its name b. Without it, the statement would be parsed as the declaration
    // of a pointer called legacy, no builder would be constructed and nothing would be thrown.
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
    // axis repeats what the operator says or defaults to, because the reference cannot read the
    // operator; change both together. Rows without an attribute rely on the default, 0 for ONNX
    // and 1 for Caffe. The int64 values survive float32 because whole numbers up to 16777216 are
    // exact there, and 123456 is well below.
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
    options.paths = {nodra::test::HarnessPath::CpuOneThread,
                     nodra::test::HarnessPath::CpuThreads};
    // The result is written out by hand: the axis extents still add up to 3 + 4 = 7, but a batch
    // of 0 leaves no values.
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
    // Each row breaks one rule only. The type mismatch uses equal shapes, and the other rows keep
    // both inputs on datatype 1, so no other check can fire first. Rank 2 allows axes -2..1, and 2
    // and -3 are the nearest values outside.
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
        // Only the second input's type is changed. at() throws if x1 does not exist, so every row
        // needs at least two inputs.
        b.blobs.at("x1")->setDatatype(c.secondType);
        auto layer = std::make_shared<ConcatLayer>(c.axis);
        b.add("concat", layer, names, {"y"});
        layer->setup("concat", 1, b.instance);
        b.output("y");
        // The checks are expected while the graph is being built; no data is set and nothing is
        // run.
        expectNodraError([&] { b.build(); }, -10, c.message);
    }
}

// Axis 1 may differ between inputs, but here axis 0 does, 2 against 3. The message gives the first
// input's shape, then the offending one and its blob name. toString() builds the expected text, so
// it follows the way shapes are printed.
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

// ---- accelerator

TEST(ConcatAccelerator, AxisCodes) {
    struct Case {
        int32_t axis;
        uint32_t rank;
        uint8_t code;
    };
    // Up to rank 4 the code is one bit, counted from the last axis: 1 << (rank - 1 - index). Rank
    // 4 gives 8, 4, 2, 1 for axes 0 to 3, and axis -2 is index 2, so 2. Above rank 4 the shape is
    // treated as [outer, extent, inner], where the joined axis is always the middle one, so the
    // code is 2 even for axis 0 of rank 6.
    const Case cases[] = {{1, 2, 1}, {0, 2, 2}, {-1, 3, 1}, {0, 3, 4}, {0, 4, 8},
                          {1, 4, 4}, {-2, 4, 2}, {3, 4, 1}, {0, 1, 1}, {2, 5, 2}, {0, 6, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.axis) + " rank " + std::to_string(c.rank));
        EXPECT_EQ(ConcatLayer::axisCode(c.axis, c.rank), c.code);
    }
}

// Inputs x<i> -> add 1 on the module -> a<i>, then concat(a...) -> y; the inputs
// listed as empty are graph inputs that go straight into the concat.
struct DnnConcatGraph {
    DnnConcatGraph(int32_t axis, const std::vector<std::vector<int64_t>>& shapes,
                   const std::vector<bool>& empty = {})
        : module(FakeAcceleratorModule::create({})),
          b(makeInstanceWithAccelerator(module)),
          layer(std::make_shared<ConcatLayer>(axis)) {
        std::vector<std::string> names;
        for (size_t i = 0; i < shapes.size(); ++i) {
            const std::string x = "x" + std::to_string(i);
            b.input(x, Shape(shapes[i]));
            // empty may be shorter than shapes, and a missing entry means the input goes through
            // an add. The size test has to come first to keep the index in range.
            if (i < empty.size() && empty[i]) {
                names.push_back(x);
                continue;
            }
            names.push_back("a" + std::to_string(i));
            // The add leaves its result in accelerator memory, which the concat needs to run on
            // the module. A graph input wired straight in has no such data.
            b.add("add" + std::to_string(i), std::make_shared<DnnAddLayer>(1.0f), {x},
                  {names.back()});
        }
        b.add("concat", layer, names, {"y"});
        layer->setup("concat", 1, b.instance);
        b.output("y");
        graph = b.build();
    }
    // Random inputs; returns the reference of concat(x + 1 ...).
    HarnessOutputs run(const std::vector<std::vector<int64_t>>& shapes, int32_t axis,
                       HarnessOutputs* actual) {
        // The reference is computed from the same tensors the graph receives, with the add applied
        // by hand where the graph has one.
        std::vector<HarnessTensor> tensors;
        for (size_t i = 0; i < shapes.size(); ++i) {
            // The seed depends only on the index, so repeated runs feed identical data.
            HarnessTensor t = randomTensor("x" + std::to_string(i), shapes[i], -1, 1,
                                           static_cast<uint32_t>(i + 3));
            // The graph takes float32 while the harness tensors hold doubles, so the values are
            // narrowed before their bytes are passed on. Index i matches the order of the b.input
            // calls in the constructor.
            std::vector<float> values(t.values.begin(), t.values.end());
            graph->setInputBlobData(i, values.data(), values.size() * sizeof(float));
            // A blob a<i> exists only for inputs that pass through an add. The others must enter
            // the reference unchanged.
            if (b.blobs.count("a" + std::to_string(i)) > 0) {
                // The sum is done in single precision to round the way float32 data does; adding 1
                // in double would leave small differences.
                for (double& v : t.values) v = static_cast<float>(static_cast<float>(v) + 1.0f);
            }
            tensors.push_back(t);
        }
        graph->predict();
        *actual = LayerHarness::readOutputs(*graph);
        return concatReference(axis)(tensors);
    }
    // The order of these members matters. They are initialized as declared, and b is built from
    // module, so module must come first. The graph comes last and is therefore destroyed before
    // the things it was built from.
    std::shared_ptr<FakeAcceleratorModule> module;
    TestGraphBuilder b;
    std::shared_ptr<ConcatLayer> layer;
    std::unique_ptr<nodra::core::Graph> graph;
};

TEST(ConcatAccelerator, RunsOnTheModuleWithTheAxisCode) {
    struct Case {
        const char* what;
        int32_t axis;
        std::vector<std::vector<int64_t>> shapes;
        std::vector<bool> empty;
        uint8_t code;
        size_t sources;  // memories the handle joins (padding included)
    };
    // In the last row the empty [0, 4] brings no memory of its own. The handle joins a1 and a
    // block of zeros, so sources is still 2, while the query is expected to list both inputs.
    const Case cases[] = {
        {"rank 2 axis 1", 1, {{2, 3}, {2, 5}}, {}, 1, 2},
        {"rank 4 axis 1", 1, {{2, 3, 4, 5}, {2, 2, 4, 5}}, {}, 4, 2},
        {"rank 4 axis 0", 0, {{1, 3, 4, 5}, {2, 3, 4, 5}}, {}, 8, 2},
        {"rank 3 axis -1, three inputs", -1, {{2, 3, 4}, {2, 3, 1}, {2, 3, 2}}, {}, 1, 3},
        {"empty input padded at the end", 1, {{0, 4}, {2, 3}}, {true, false}, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DnnConcatGraph g(c.axis, c.shapes, c.empty);
        // The first run has to create the handle and the second to update it, which gives the one
        // creation, one update and two executions counted below.
        for (int run = 0; run < 2; ++run) {
            HarnessOutputs actual;
            const HarnessOutputs expected = g.run(c.shapes, c.axis, &actual);
            LayerHarness::expectNear(expected, actual, {1e-6, 1e-6});
        }
        EXPECT_EQ(g.layer->getDisplayType(), "Concat_DNN");
        // This must stop the test on failure, because back() on an empty vector is undefined.
        ASSERT_FALSE(g.module->concatQueries.empty());
        EXPECT_EQ(g.module->concatQueries.back().axisCode, c.code);
        EXPECT_EQ(g.module->concatQueries.back().inputs.size(), c.shapes.size());
        ASSERT_EQ(g.module->concatCreations.size(), 1u);  // the second run updates
        EXPECT_EQ(g.module->concatCreations[0].axisCode, c.code);
        EXPECT_EQ(g.module->concatCreations[0].inputs.size(), c.sources);
        EXPECT_EQ(g.module->calls(FakeOp::updateConcatHandle), 1);
        EXPECT_EQ(g.module->calls(FakeOp::runConcat), 2);
    }
}

// Compares count as well as the four extents, so records that agree in their extents but differ in
// count are not the same.
bool sameRecord(const nodra::core::DimXYZW& a, const nodra::core::DimXYZW& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w && a.count == b.count;
}

// Rank 5: the memories are re-described as [outer, extent, inner] for the run and
// get their own records back afterwards, also when the run throws.
TEST(ConcatAccelerator, RankFiveFlattensAndRestores) {
    // Around axis 2 the outer part is 2 * 3 = 6 and the inner part 2 * 3 = 6. The inputs become
    // [6, 2, 6] and [6, 4, 6], and the output [6, 2 + 4, 6].
    const std::vector<std::vector<int64_t>> shapes = {{2, 3, 2, 2, 3}, {2, 3, 4, 2, 3}};
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "run throws" : "run succeeds");
        DnnConcatGraph g(2, shapes);
        if (throws) {
            // Only the next runConcat throws. The handle has been created by then, so the creation
            // record checked below exists in both passes.
            g.module->failNext(FakeOp::runConcat,
                               [] { throw nodra::util::exceptions::NodraDnnError("lost"); });
        }
        HarnessOutputs actual;
        const HarnessOutputs expected = g.run(shapes, 2, &actual);
        // The values must be right in the throwing pass too: the layer then computes them on the
        // CPU, and its display type loses the _DNN ending.
        LayerHarness::expectNear(expected, actual, {1e-6, 1e-6});
        ASSERT_EQ(g.module->concatCreations.size(), 1u);
        const auto& created = g.module->concatCreations[0];
        EXPECT_EQ(created.axisCode, 2);
        EXPECT_TRUE(sameRecord(created.output, Shape(6, 6, 6).toDimXYZW()));
        ASSERT_EQ(created.inputs.size(), 2u);
        EXPECT_TRUE(sameRecord(created.inputs[0], Shape(6, 2, 6).toDimXYZW()));
        EXPECT_TRUE(sameRecord(created.inputs[1], Shape(6, 4, 6).toDimXYZW()));
        // Every re-described memory has its own record again.
        const std::string names[] = {"a0", "a1"};
        // Compares each memory's record in the module with the blob's own rank 5 shape. An input
        // left as [outer, extent, inner] would be misread by whatever uses it next.
        for (size_t i = 0; i < 2; ++i) {
            auto blob = g.b.blobs.at(names[i]);
            EXPECT_TRUE(sameRecord(g.module->getMemoryShape(blob->getDnnMemoryForRead()),
                                   blob->getShape().toDimXYZW()))
                << names[i];
        }
        EXPECT_EQ(g.layer->getDisplayType(), throws ? "Concat" : "Concat_DNN");
        // y is checked only after a successful run, since in the other pass the CPU wrote it.
        if (!throws) {
            auto y = g.b.blobs.at("y");
            EXPECT_TRUE(sameRecord(g.module->getMemoryShape(y->getDnnMemoryForRead()),
                                   y->getShape().toDimXYZW()));
        }
    }
}

// The second constructor argument merely routes inputs around the add. Both inputs here have
// elements, in spite of the flags being called empty.
TEST(ConcatAccelerator, CpuInputsFallBack) {
    // Graph inputs straight into the concat hold no accelerator data.
    DnnConcatGraph g(1, {{2, 3}, {2, 4}}, {true, true});
    HarnessOutputs actual;
    const HarnessOutputs expected = g.run({{2, 3}, {2, 4}}, 1, &actual);
    LayerHarness::expectNear(expected, actual, {1e-6, 1e-6});
    EXPECT_EQ(g.layer->getDisplayType(), "Concat");
    // The module must not be tried at all, unlike in the throwing pass above, where a run was
    // started and lost.
    EXPECT_EQ(g.module->calls(FakeOp::runConcat), 0);
}

// a = x + 1 and b = x2 + 2 produced in the graph, e an empty constant of extent 2
// along the axis: y = Concat(a, e, b) over axis 1 of [1, 3, 2] and [1, 2, 2], or over
// axis 2 of [1, 2, 3] and [1, 2, 2]; z = y + 0 the output. With the blob optimizer,
// y takes over a's buffer where the axes before `axis` are 1 and writes only b and
// the zeros of e.
struct PrefixGraph {
    PrefixGraph(int32_t axis, uint8_t reuseInterstage) {
        // Must be set before b.build() at the end, which turns these parameters into a graph.
        b.parameter->reuseInterstage = reuseInterstage;
        const bool channels = axis == 1;
        b.input("x", channels ? Shape(1, 3, 2) : Shape(1, 2, 3));
        b.input("x2", Shape(1, 2, 2));
        // e has no elements because an extent off the joining axis is 0, yet its extent of 2 along
        // the axis still makes room for zeros. Which position holds the 0 therefore depends on
        // axis.
        b.weight("e", channels ? Shape(1, 2, 0) : Shape(1, 0, 2), {});
        b.add("A", std::make_shared<AddConstantLayer>("Add", 1.0f), {"x"}, {"a"});
        auto produceB = b.add("B", std::make_shared<AddConstantLayer>("Add", 2.0f), {"x2"}, {"b"});
        b.add("C", std::make_shared<ConcatLayer>(axis), {"a", "e", "b"}, {"y"});
        // Adding 0 keeps the values and makes y an intermediate blob with a reader, instead of the
        // graph's output. It also gives a moment at which y's address can be read.
        auto last = b.add("Z", std::make_shared<AddConstantLayer>("Add", 0.0f), {"y"}, {"z"});
        b.output("z");
        // a and y live at once when the Concat copies: one address means one buffer.
        produceB->onCompute = [this] { aData = b.blobs.at("a")->getTensorForRead(1)->getData(); };
        // y is Z's input, so its buffer is in use while Z computes. Both hooks capture this, so a
        // PrefixGraph must not be copied or moved once it is constructed.
        last->onCompute = [this] { yData = b.blobs.at("y")->getTensorForRead(1)->getData(); };
        graph = b.build();
    }
    // Indices 0 and 1 follow the order of the two b.input calls; the constant e is not among the
    // inputs.
    std::vector<float> run(const std::vector<float>& x, const std::vector<float>& x2) {
        graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
        graph->setInputBlobData(1, x2.data(), x2.size() * sizeof(float));
        graph->predict();
        return readFloats(*graph->getBlobManager().getOutput(0));
    }

    TestGraphBuilder b;
    std::unique_ptr<nodra::core::Graph> graph;
    // Refreshed by the hooks on every run. The addresses are only compared, never read through, so
    // it does not matter that the buffers may be reused later.
    const void* aData = nullptr;
    const void* yData = nullptr;
};

TEST(ConcatLayer, FirstInputTakenOverInPlaceCopiesOnlyTheRest) {
    const std::vector<float> x = {1, 2, 3, 4, 5, 6};
    const std::vector<float> x2 = {-1, -2, -3, -4};
    struct Case {
        int32_t axis;
        std::vector<float> z;
        bool inPlace;
    };
    // x + 1 gives 2 to 7 and x2 + 2 gives 1, 0, -1, -2. On axis 1 everything before the axis has
    // extent 1, so a's six values are already the start of y, followed by b's four and 2 * 2
    // zeros. On axis 2 each of the two rows has 3 + 2 + 2 = 7 values, so a's second row would have
    // to move.
    const Case cases[] = {
        // Channels: a's 3, b's 2, then e's 2 of zeros.
        {1, {2, 3, 4, 5, 6, 7, 1, 0, -1, -2, 0, 0, 0, 0}, true},
        // The last axis: per row a's 3, b's 2, e's 2; the rows interleave, so it copies.
        {2, {2, 3, 4, 1, 0, 0, 0, 5, 6, 7, -1, -2, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("axis " + std::to_string(c.axis));
        // The same graph is built without and with buffer reuse. The first acts as a control:
        // there a and y must have different addresses on either axis.
        PrefixGraph copying(c.axis, 0);
        PrefixGraph graph(c.axis, 1);
        // Later runs write a into a buffer that already held the whole of y. Repeating shows that
        // the leftovers do not leak into b's part or the zeros.
        for (int run = 0; run < 3; ++run) {
            EXPECT_EQ(copying.run(x, x2), c.z) << "run " << run;
            EXPECT_EQ(graph.run(x, x2), c.z) << "run " << run;
            EXPECT_NE(copying.aData, copying.yData);
            EXPECT_EQ(graph.aData == graph.yData, c.inPlace) << "run " << run;
        }
    }
}

}  // namespace
}  // namespace concat_layer_test
