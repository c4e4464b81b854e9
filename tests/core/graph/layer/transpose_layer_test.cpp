// nodra:isa-test
// TransposeLayer: builders, default permutations, checks, random permutations up
// to rank 6 against a naive transpose on every path of the layer harness, the
// aliasing of permutations that move nothing, and the accelerator path through the
// fake module (axis masks, merged shapes for ranks above 4, small constants).
#include "core/graph/layer/transpose_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/layer_dispatch.h"
#include "runtime/nodra_instance.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "support/node_tree.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "support/transpose_cases.h"

namespace transpose_layer_test {
namespace {

using nodra::core::Blob;
using nodra::core::Shape;
using nodra::core::TransposeLayer;
using nodra::test::DnnAddLayer;
using nodra::test::expectNodraError;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessPath;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::makeTensor;
using nodra::test::mergesToFour;
using nodra::test::naiveTranspose;
using nodra::test::permAttribute;
using nodra::test::RandomTranspose;
using nodra::test::randomTransposes;
using nodra::test::transposeHarness;
using nodra::test::transposeReference;
using nodra::test::describe;
using nodra::test::NodeTree;
using nodra::test::randomTensor;
using nodra::test::readFloats;
using nodra::test::TestGraphBuilder;

using Ints = std::vector<int32_t>;
using Dims = std::vector<uint32_t>;
using Floats = std::vector<float>;

// Goes through int64 extents so that tables of unsigned extents, zero extents included, reach the
// Shape constructor that takes a whole vector and thus any rank.
Shape dims(const Dims& extents) {
    return Shape(std::vector<int64_t>(extents.begin(), extents.end()));
}

// The values 0, 1, 2 and so on are all different, so one misplaced element is enough to make a
// comparison fail. The largest input here has 5040 elements, far below 2^24, where float32 stops
// holding every integer exactly.
Floats iota(size_t n) {
    Floats values(n);
    std::iota(values.begin(), values.end(), 0.0f);
    return values;
}

// ---- builders

TEST(TransposeBuilders, PermAndOrder) {
    // This tree is a valid node and is used again below for the opset refusal and for the dispatch
    // check, so that neither can fail because of its attributes.
    NodeTree onnx(R"(input: "x" output: "y" attribute { name: "perm" ints: 0 ints: 2 ints: 1 })");
    TransposeLayer::OnnxBuilder builder(*onnx, 13);
    EXPECT_EQ(builder.perm, (Ints{0, 2, 1}));
    // The cast proves that the builder makes this layer class and not just some layer, and the
    // ASSERT keeps the lines below from using a null pointer.
    auto layer = std::dynamic_pointer_cast<TransposeLayer>(builder.build(nullptr));
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->getPerm(), (Ints{0, 2, 1}));
    EXPECT_EQ(layer->getDisplayType(), "Transpose_DNN");

    // A negative axis passes through the builder unchanged; it is refused only when the graph is
    // shaped, as the "negative model value" case of TransposeChecks shows.
    NodeTree negative(R"(input: "x" output: "y" attribute { name: "perm" ints: -1 ints: 0 })");
    EXPECT_EQ(TransposeLayer::OnnxBuilder(*negative, 13).perm, (Ints{-1, 0}));

    NodeTree other(R"(input: "x" output: "y" attribute { name: "axes" ints: 0 })");
    expectNodraError([&] { TransposeLayer::OnnxBuilder(*other, 13); }, -10,
                     "Unknown attribute 'axes' is found.");
    expectNodraError([&] { TransposeLayer::OnnxBuilder(*onnx, 0); }, -10,
                     "Supported opset is 1-24");

    NodeTree permute(R"(name: "p" type: "Permute" bottom: "x" top: "y"
        permute_param { order: 0 order: 2 order: 3 order: 1 })");
    EXPECT_EQ(TransposeLayer::CaffeBuilder(*permute).perm, (Ints{0, 2, 3, 1}));
    NodeTree badPermute(R"(name: "p" type: "Permute" bottom: "x" top: "y"
        permute_param { axis: 1 })");
    // The builder needs the name b. With a single argument, CaffeBuilder(*badPermute); as a
    // statement would declare a pointer called badPermute instead of constructing a builder, and
    // nothing would be thrown.
    expectNodraError([&] { TransposeLayer::CaffeBuilder b(*badPermute); }, -4,
                     "An unsupported keyword is present in the subtree: axis");

    // Parsing alone does not prove that a model reaches these builders, so the type names
    // "Transpose" and "Permute" are also looked up through the common dispatch functions.
    EXPECT_TRUE(std::dynamic_pointer_cast<TransposeLayer::OnnxBuilder>(
        nodra::core::createOnnxLayerBuilder(*onnx, "Transpose", 13)));
    EXPECT_TRUE(std::dynamic_pointer_cast<TransposeLayer::CaffeBuilder>(
        nodra::core::createCaffeLayerBuilder(*permute).layer));
}

// ---- every path against a naive transpose (harness: 1 and 4 threads, fake module)

TEST(TransposeLayer, RandomPermutationsUpToRankSixMatchANaiveTranspose) {
    for (const RandomTranspose& c : randomTransposes(1234, 6)) {
        SCOPED_TRACE(describe(c));
        const LayerHarness harness = transposeHarness(c);
        HarnessOptions options;
        // A transpose only moves values and computes nothing, so the results must match exactly.
        options.tolerance = {0.0, 0.0};
        // Inputs below 16 elements that hold host data stay on the CPU.
        int64_t count = 1;
        for (int64_t d : c.extents) count *= d;
        // Both conditions must hold: enough elements, and at most four axes left once neighbours
        // that stay together are merged. An input of (2,3,4,5,6,7) with perm (0,1,3,2,5,4) has
        // plenty of elements but keeps five merged axes, so it is expected on the CPU.
        options.onAccelerator =
            count >= 16 && mergesToFour(Dims(c.extents.begin(), c.extents.end()), c.perm);
        harness.check(transposeReference(c.perm), options);
    }
}

// The two formats differ when no order is given: ONNX reverses the axes, here to (2,1,0), while
// Caffe keeps them in place. The middle harness gives an explicit order as a contrast to the Caffe
// default.
TEST(TransposeLayer, DefaultsOfBothFormats) {
    LayerHarness onnx(LayerOp::onnx("Transpose", 1), {randomTensor("x", {2, 3, 4}, -1.0, 1.0)});
    HarnessOptions exact;
    exact.tolerance = {0.0, 0.0};
    onnx.check(transposeReference({2, 1, 0}), exact);
    LayerHarness caffe(LayerOp::caffe("Permute", "permute_param { order: 0 order: 2 order: 1 }"),
                       {randomTensor("data", {2, 3, 4}, -1.0, 1.0)}, {"out"});
    caffe.check(transposeReference({0, 2, 1}), exact);
    LayerHarness identity(LayerOp::caffe("Permute"), {randomTensor("data", {2, 3, 4}, -1.0, 1.0)},
                          {"out"});
    identity.check(transposeReference({0, 1, 2}), exact);
}

TEST(TransposeLayer, EmptyInputGivesEmptyOutput) {
    // Output axis i takes the extent of input axis perm[i], so (2,0,3) with perm (1,2,0) becomes
    // (0,3,2): the zero extent moves but the output stays empty.
    LayerHarness harness(LayerOp::onnx("Transpose", 13, permAttribute({1, 2, 0})),
                         {randomTensor("x", {2, 0, 3}, 0.0, 1.0)});
    // The empty input never changes, so the second run computes the layer while folding,
    // on the CPU.
    harness.check(
        [](const std::vector<HarnessTensor>&) {
            return HarnessOutputs{{{0, 3, 2}, {}, 1}};
        },
        nodra::test::cpuOnlyOptions());
}

// A graph of one transpose, x -> t -> y. The constructor only wires it up; the graph is built on
// the first run, or by a test calling b.build() itself. In between a test can still change the
// layer or the blobs, or expect the build to be refused.
struct TransposeGraph {
    TransposeGraph(std::shared_ptr<TransposeLayer> made, const Shape& input,
                   std::shared_ptr<nodra::NodraInstance> instance, int32_t format = 1)
        : b(std::move(instance)), layer(std::move(made)) {
        b.input("x", input);
        b.add("t", layer, {"x"}, {"y"});
        // Uses b.instance because the instance parameter has already been moved from in the
        // initializer list.
        layer->setup("t", format, b.instance);
        b.output("y");
    }
    Floats run(const Floats& x) {
        // Built once and kept, so later runs meet whatever state the layer holds from earlier
        // ones. After a change of the input shape, x must have the element count of the new shape.
        if (!graph) graph = b.build();
        graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
        graph->predict();
        return readFloats(*b.blobs.at("y"));
    }
    std::shared_ptr<Blob> y() { return b.blobs.at("y"); }
    TestGraphBuilder b;
    std::shared_ptr<TransposeLayer> layer;
    std::unique_ptr<nodra::core::Graph> graph;
};

// The layer keeps its CPU kernel between runs: a new input shape (other simple
// shapes, another simplified permutation) makes a new one, and coming back to the
// first shape does too; each run matches the naive transpose.
TEST(TransposeLayer, KeptKernelFollowsTheInputShapeAcrossRuns) {
    const Ints perm{0, 2, 1};
    // The first two shapes are equal, so the second run can use what the first one kept. In
    // (4,1,6) the swapped axes include one of extent 1, so nothing moves; (3,7,2) moves data
    // again, and the last shape returns to the first.
    const Dims shapes[] = {{2, 3, 5}, {2, 3, 5}, {4, 1, 6}, {3, 7, 2}, {2, 3, 5}};
    TransposeGraph g(std::make_shared<TransposeLayer>(perm), dims(shapes[0]), nullptr);
    for (const Dims& shape : shapes) {
        SCOPED_TRACE(::testing::PrintToString(shape));
        const Floats x = iota(dims(shape).elementCount());
        // On the first pass there is no graph yet, and the shape given to the constructor already
        // applies.
        if (g.graph) g.graph->setInputShape(0, dims(shape));
        EXPECT_EQ(g.run(x), naiveTranspose(x, shape, perm));
    }
}

TEST(TransposeLayer, MovesThatChangeNothingAlias) {
    // The format is handed to the layer's setup; 0 marks the Caffe case, which also needs its own
    // default order.
    struct Case {
        Ints perm;
        Dims input;
        int32_t format;
    };
    const Case cases[] = {
        {{1, 0, 2}, {1, 5, 7}, 1},
        {{0, 1, 2}, {2, 3, 4}, 1},
        {{}, {2, 3, 4}, 0},  // Caffe default: the identity
        {{2, 0, 1}, {1, 1, 9}, 1},
    };
    for (const Case& c : cases) {
        TransposeGraph g(std::make_shared<TransposeLayer>(c.perm), dims(c.input), nullptr,
                         c.format);
        // An empty perm means reversed axes unless this flag is cleared. It has to happen before
        // run(), which builds the graph and thereby settles the order.
        if (c.format == 0) g.layer->setReverseByDefault(false);
        const Floats x = iota(dims(c.input).elementCount());
        // With an alias the values come out in their input order, whatever shape y has: (1,1,9)
        // with perm (2,0,1) gives (9,1,1) over the same nine values.
        EXPECT_EQ(g.run(x), x);
        EXPECT_EQ(g.y()->getAliasSource(), "x");
        // At most one axis is left after simplification, so there is nothing to swap. For (1,5,7)
        // with perm (1,0,2) the extent 1 drops out, and 5 and 7 merge into 35.
        EXPECT_LE(g.layer->getSimplePerm().size(), 1u);
    }
}

TEST(TransposeLayerShapes, DefaultsSimplificationAndEmptyInputs) {
    TransposeGraph reversed(std::make_shared<TransposeLayer>(Ints{}), Shape(2, 3, 4), nullptr);
    const Floats x = iota(24);
    EXPECT_EQ(reversed.run(x), naiveTranspose(x, {2, 3, 4}, {2, 1, 0}));
    // The reversed order is worked out from the first input shape and stored in the layer. That is
    // why the rank 4 shape set next no longer fits it.
    EXPECT_EQ(reversed.layer->getPerm(), (Ints{2, 1, 0}));
    // The default stays rank 3.
    reversed.graph->setInputShape(0, Shape(2, 3, 4, 5));
    expectNodraError([&] { reversed.run(iota(120)); }, -10,
                     "Mismatch dimension of input and perm.");

    // Input axes 2 and 3 stay next to each other in the output, so they are handled as one axis of
    // 4 * 5 = 20, and the four axes come down to a swap of the last two of three.
    TransposeGraph merged(std::make_shared<TransposeLayer>(Ints{0, 2, 3, 1}), Shape(2, 3, 4, 5),
                          nullptr);
    merged.run(iota(120));
    EXPECT_EQ(merged.layer->getSimpleInputShape().dims(), (Dims{2, 3, 20}));
    EXPECT_EQ(merged.layer->getSimpleOutputShape().dims(), (Dims{2, 20, 3}));
    EXPECT_EQ(merged.layer->getSimplePerm(), (Ints{0, 2, 1}));

    // Both axes of extent 1 drop out, leaving 3 and 5. The output order (2,0,3,1) visits the 5
    // before the 3, hence the simplified perm (1,0).
    TransposeGraph ones(std::make_shared<TransposeLayer>(Ints{2, 0, 3, 1}), Shape(1, 3, 1, 5),
                        nullptr);
    ones.run(iota(15));
    EXPECT_EQ(ones.layer->getSimplePerm(), (Ints{1, 0}));
    EXPECT_EQ(ones.layer->getSimpleInputShape().dims(), (Dims{3, 5}));

    // An empty input of any rank is transposed in shape only.
    TransposeGraph empty(std::make_shared<TransposeLayer>(Ints{1, 2, 0}), dims({2, 0, 3}), nullptr);
    // Building is enough here, because the output shape is set while the graph is shaped; no data
    // is fed.
    auto graph = empty.b.build();
    EXPECT_EQ(empty.y()->getShape().dims(), (Dims{0, 3, 2}));

    // Integer inputs pass through float32 values.
    TransposeGraph ints(std::make_shared<TransposeLayer>(Ints{1, 0}), Shape(2, 3), nullptr);
    // Has to come before run(), which builds the graph. The rows 1 2 3 and 4 5 6 are then read
    // back by columns.
    ints.b.blobs.at("x")->setDatatype(7);
    EXPECT_EQ(ints.run({1, 2, 3, 4, 5, 6}), (Floats{1, 4, 2, 5, 3, 6}));
}

TEST(TransposeChecks, Refusals) {
    struct Case {
        const char* what;
        Ints perm;
        Dims input;
        std::string message;
    };
    const Case cases[] = {
        {"rank 1", {0}, {5}, "Dimension of input must be 2 or more."},
        {"perm too short", {1, 0}, {2, 3, 4}, "Mismatch dimension of input and perm."},
        {"repeated axis", {0, 0, 1}, {2, 3, 4}, "perm must hold every input axis exactly once."},
        {"axis past the rank",
         {0, 1, 3},
         {2, 3, 4},
         "perm must hold every input axis exactly once."},
        {"negative model value", {-1, 0}, {2, 3}, "perm must hold every input axis exactly once."},
    };
    // The refusal comes from building, while the layer is being shaped, so no case needs input
    // data.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransposeGraph g(std::make_shared<TransposeLayer>(c.perm), dims(c.input), nullptr);
        expectNodraError([&] { g.b.build(); }, -10, c.message);
    }
    // The shape and perm are valid, which leaves the second output name as the reason for the
    // refusal.
    TestGraphBuilder two;
    two.input("x", Shape(2, 3));
    two.add("t", std::make_shared<TransposeLayer>(Ints{1, 0}), {"x"}, {"y", "z"});
    expectNodraError([&] { two.build(); }, -10, "Expected 1 output blob, but 2 blobs specified.");
}

// The code depends on how far the input axis lies from the last one: 1 for the last, then 2, 4 and
// 8. For perm (0,2,3,1) of rank 4 that gives 8, 2, 1, 4. Axis 0 of rank 5 lies four places from
// the last, beyond those codes, and gets 0.
TEST(TransposeAxisMasks, OneCodePerOutputAxis) {
    EXPECT_EQ(TransposeLayer::axisMasks({0, 2, 3, 1}, 4), (Ints{8, 2, 1, 4}));
    EXPECT_EQ(TransposeLayer::axisMasks({1, 0}, 2), (Ints{1, 2}));
    EXPECT_EQ(TransposeLayer::axisMasks({4, 0}, 5), (Ints{1, 0}));
}

// ---- accelerator

// x -> add 1 (accelerator) -> a -> transpose -> y
struct DnnTransposeGraph {
    DnnTransposeGraph(Ints perm, const Dims& input, FakeAcceleratorModule::Options options = {})
        : module(FakeAcceleratorModule::create(options)),
          b(makeInstanceWithAccelerator(module)),
          layer(std::make_shared<TransposeLayer>(std::move(perm))) {
        b.input("x", dims(input));
        // Puts the transpose's input on the accelerator. The tests compare y with the transpose of
        // x itself, so this layer has to hand the values on unchanged.
        b.add("add", std::make_shared<DnnAddLayer>(0.0f), {"x"}, {"a"});
        b.add("t", layer, {"a"}, {"y"});
        b.output("y");
        // Built right here, unlike in TransposeGraph, so options and perm must be final when the
        // constructor is called.
        graph = b.build();
    }
    Floats run(const Floats& x) {
        graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
        graph->predict();
        return readFloats(*b.blobs.at("y"));
    }
    // Members are initialised in declaration order, so module must stay ahead of b, whose instance
    // is made from it.
    std::shared_ptr<FakeAcceleratorModule> module;
    TestGraphBuilder b;
    std::shared_ptr<TransposeLayer> layer;
    std::unique_ptr<nodra::core::Graph> graph;
};

TEST(TransposeAccelerator, RunsWithTheAxisMasksAndReusesItsHandle) {
    DnnTransposeGraph g({0, 2, 3, 1}, {2, 3, 4, 5});
    const Floats x = iota(120);
    EXPECT_EQ(g.run(x), naiveTranspose(x, {2, 3, 4, 5}, {0, 2, 3, 1}));
    EXPECT_TRUE(g.layer->isDnnEnabled()) << g.layer->getLogText();
    EXPECT_EQ(g.module->lastQuery().masks, (Ints{8, 2, 1, 4}));
    EXPECT_EQ(g.module->lastCreate().masks, (Ints{8, 2, 1, 4}));
    // The second run with the same shape must not create another handle: it updates the first one,
    // which gives one create, one update and two runs in total.
    g.run(x);
    EXPECT_EQ(g.module->calls(FakeOp::createTransposeHandle), 1);
    EXPECT_EQ(g.module->calls(FakeOp::updateTransposeHandle), 1);
    EXPECT_EQ(g.module->calls(FakeOp::runTranspose), 2);
}

TEST(TransposeAccelerator, RankSixMergedToFourRunsOnMergedShapes) {
    // (2,3,4,5,6,7) with perm (0,1,3,2,5,4): axes 0 and 1 merge; five merged axes.
    DnnTransposeGraph five({0, 1, 3, 2, 5, 4}, {2, 3, 4, 5, 6, 7});
    const Floats x = iota(5040);
    EXPECT_EQ(five.run(x), naiveTranspose(x, {2, 3, 4, 5, 6, 7}, {0, 1, 3, 2, 5, 4}));
    EXPECT_FALSE(five.layer->isDnnEnabled());
    EXPECT_EQ(five.module->calls(FakeOp::isTransposeSupported), 0);

    // (2,3,4,5,6,7) with perm (0,1,2,4,5,3): merged (24,5,42) -> (24,42,5).
    const Ints perm = {0, 1, 2, 4, 5, 3};
    DnnTransposeGraph g(perm, {2, 3, 4, 5, 6, 7});
    EXPECT_EQ(g.run(x), naiveTranspose(x, {2, 3, 4, 5, 6, 7}, perm));
    EXPECT_TRUE(g.layer->isDnnEnabled()) << g.layer->getLogText();
    // 2 * 3 * 4 = 24 and 6 * 7 = 42, with 5 between them. The simplified perm is (0,2,1), whose
    // axis codes at rank 3 are 4, 1, 2.
    EXPECT_EQ(g.layer->getSimpleInputShape().dims(), (Dims{24, 5, 42}));
    EXPECT_EQ(g.module->lastCreate().masks, (Ints{4, 1, 2}));
    // Both memories viewed merged, then given their own shapes back.
    EXPECT_EQ(g.module->calls(FakeOp::reshapeMemory), 4);
    // The merged view must not leak out: y still has all six axes for the layers that follow.
    EXPECT_EQ(g.b.blobs.at("y")->getShape().dims(), (Dims{2, 3, 4, 6, 7, 5}));
}

TEST(TransposeAccelerator, AliasesOrStaysOnTheCpu) {
    // Moving an axis of extent 1 aliases the accelerator data.
    DnnTransposeGraph ones({1, 0, 2}, {1, 5, 7}, [] {
        FakeAcceleratorModule::Options options;
        options.canShareMemory = true;
        return options;
    }());
    const Floats x = iota(35);
    EXPECT_EQ(ones.run(x), x);
    EXPECT_EQ(ones.module->calls(FakeOp::createTransposeHandle), 0);
    // The source is a, the output of the add layer, and not the graph input x.
    EXPECT_EQ(ones.b.blobs.at("y")->getAliasSource(), "a");

    // Small constants without accelerator data stay on the CPU; 16 elements may go.
    for (uint32_t n : {15u, 16u}) {
        // A new module for each size, so that the call count starts at zero.
        auto module = FakeAcceleratorModule::create();
        TestGraphBuilder b(makeInstanceWithAccelerator(module));
        Floats w = iota(n);
        b.weight("w", Shape(1u, n), w);
        auto layer = b.add("t", std::make_shared<TransposeLayer>(Ints{1, 0}), {"w"}, {"y"});
        b.output("y");
        auto graph = b.build();
        // The query already happens while the graph is built, so no run is needed to see which
        // side of the 16 element limit the constant falls on.
        EXPECT_EQ(module->calls(FakeOp::isTransposeSupported) > 0, n == 16u) << n;
    }

    // A half-precision accelerator keeps integer inputs on the CPU.
    FakeAcceleratorModule::Options fp16;
    fp16.fp16 = true;
    auto module = FakeAcceleratorModule::create(fp16);
    TestGraphBuilder b(makeInstanceWithAccelerator(module));
    b.input("x", Shape(2, 3))->setDatatype(6);
    auto layer = b.add("t", std::make_shared<TransposeLayer>(Ints{1, 0}), {"x"}, {"y"});
    b.output("y");
    auto graph = b.build();
    const Floats values = {1, 2, 3, 4, 5, 6};
    graph->setInputBlobData(0, values.data(), values.size() * sizeof(float));
    graph->predict();
    // Checked after a full run, so neither building nor running may have turned to the
    // accelerator.
    EXPECT_FALSE(layer->isDnnEnabled());
    EXPECT_EQ(module->calls(FakeOp::isTransposeSupported), 0);
}

}  // namespace
}  // namespace transpose_layer_test
