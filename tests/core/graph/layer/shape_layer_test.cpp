// ShapeLayer, SizeLayer and SilenceLayer: builders, the start/end clamping of Shape,
// folding from the input shape alone, and the blob checks.
#include "core/graph/layer/shape_layer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/layer_dispatch.h"
#include "support/node_tree.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"

namespace shape_layer_test {
namespace {

using nodra::core::Blob;
using nodra::core::Shape;
using nodra::core::ShapeLayer;
using nodra::core::SilenceLayer;
using nodra::core::SizeLayer;
using nodra::test::expectNodraError;
using nodra::test::NodeTree;
using nodra::test::readFloats;
using nodra::test::TestGraphBuilder;

using Dims = std::vector<uint32_t>;
using Floats = std::vector<float>;

// The iterator pair widens each uint32_t extent to int64_t, because the vector handed to Shape
// here holds int64_t. A zero extent passes through unchanged, which the {2, 0, 3} cases depend on.
Shape dims(const Dims& extents) {
    return Shape(std::vector<int64_t>(extents.begin(), extents.end()));
}

// The builder stores start and end exactly as written: -1 stays -1 and 5 stays 5. No input rank is
// known here, so clamping has to wait until the layer sees a shape.
TEST(ShapeOnnxBuilder, StartAndEnd) {
    NodeTree node(R"(input: "x" output: "y" op_type: "Shape"
        attribute { name: "start" i: -1 } attribute { name: "end" i: 5 })");
    ShapeLayer::OnnxBuilder builder(*node, 15);
    EXPECT_TRUE(builder.hasStart);
    EXPECT_TRUE(builder.hasEnd);
    EXPECT_EQ(builder.start, -1);
    EXPECT_EQ(builder.end, 5);
    EXPECT_TRUE(std::dynamic_pointer_cast<ShapeLayer>(builder.build(nullptr)));

    // The two flags are what tell an absent attribute from one that is written as 0.
    NodeTree plain(R"(input: "x" output: "y" op_type: "Shape")");
    ShapeLayer::OnnxBuilder none(*plain, 1);
    EXPECT_FALSE(none.hasStart);
    EXPECT_FALSE(none.hasEnd);

    NodeTree other(R"(input: "x" output: "y" attribute { name: "axis" i: 0 })");
    // The lambda only constructs the builder, so the refusal has to come from the constructor and
    // not from build().
    expectNodraError([&] { ShapeLayer::OnnxBuilder(*other, 15); }, -10,
                     "Unknown attribute 'axis' is found.");
    // This node carries no attribute, which leaves the opset as the only thing to refuse. 25 is
    // just above the accepted range; 0, used for Size below, is just under it.
    expectNodraError([&] { ShapeLayer::OnnxBuilder(*plain, 25); }, -10, "Supported opset is 1-24");
    // Size reads no attribute at all.
    EXPECT_TRUE(
        std::dynamic_pointer_cast<SizeLayer>(SizeLayer::OnnxBuilder(*other, 13).build(nullptr)));
    expectNodraError([&] { SizeLayer::OnnxBuilder(*plain, 0); }, -10, "Supported opset is 1-24");

    NodeTree silence(R"(name: "s" type: "Silence" bottom: "a" bottom: "b")");
    // The member called layer holds a builder at this point, not a finished layer, hence the cast
    // to CaffeBuilder. Its two inputs come from the two bottom entries.
    auto made = nodra::core::createCaffeLayerBuilder(*silence);
    ASSERT_TRUE(std::dynamic_pointer_cast<SilenceLayer::CaffeBuilder>(made.layer));
    EXPECT_EQ(made.layer->getInputs().size(), 2u);
    // The node text says Shape in both rounds and only the op argument changes. The check goes no
    // further than a builder being returned.
    for (const char* op : {"Shape", "Size"}) {
        EXPECT_TRUE(nodra::core::createOnnxLayerBuilder(*plain, op, 13)) << op;
    }
}

// x (graph input) -> Shape/Size -> y. The graph folds the layer at build time.
struct ShapeGraph {
    ShapeGraph(std::shared_ptr<nodra::core::LayerBase> layer, const Shape& input) {
        b.input("x", input);
        b.add("s", layer, {"x"}, {"y"});
        b.output("y");
        graph = b.build();
    }
    // Looks the blob up by name on each call, so a test that changes the input shape reads the
    // current output and not a pointer it kept.
    std::shared_ptr<Blob> y() { return b.blobs.at("y"); }
    // Declared before graph, so it is destroyed after it; y() also needs the builder's blob table
    // once the graph is built.
    TestGraphBuilder b;
    std::unique_ptr<nodra::core::Graph> graph;
};

TEST(ShapeLayerValues, ClampedSlices) {
    struct Case {
        const char* what;
        Dims input;
        // A false flag makes the matching number irrelevant. The "whole" case passes end 0 with
        // hasEnd false and still expects all three extents.
        bool hasStart, hasEnd;
        int32_t start, end;
        Floats expected;  // empty: the empty shape
    };
    // For rank 3, a negative bound first gains 3 and is then clamped to 0..3. Start 1 with end -1
    // becomes [1, 2) and leaves {3}; end -10 becomes -7, then 0, and leaves nothing; start 5
    // becomes 3, also nothing.
    const Case cases[] = {
        {"whole", {2, 3, 4}, false, false, 0, 0, {2, 3, 4}},
        {"start -1", {2, 3, 4}, true, false, -1, 0, {4}},
        {"start 1 end -1", {2, 3, 4}, true, true, 1, -1, {3}},
        {"start past rank", {2, 3, 4}, true, false, 5, 0, {}},
        {"end far negative", {2, 3, 4}, false, true, 0, -10, {}},
        {"start far negative", {2, 3, 4}, true, false, -10, 0, {2, 3, 4}},
        {"zero extent kept", {2, 0, 3}, false, false, 0, 0, {2, 0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShapeGraph g(std::make_shared<ShapeLayer>(c.hasStart, c.hasEnd, c.start, c.end),
                     dims(c.input));
        std::shared_ptr<Blob> y = g.y();
        EXPECT_TRUE(y->isConstant());
        if (c.expected.empty()) {
            EXPECT_TRUE(y->getShape().isEmpty());
            EXPECT_EQ(y->getShape().rank(), 0u);
        } else {
            // The output has one axis whose length is the number of selected extents. The braces
            // make a list holding that one number; parentheses would make a vector of that many
            // zeros.
            EXPECT_EQ(y->getShape().dims(), Dims{static_cast<uint32_t>(c.expected.size())});
            EXPECT_EQ(readFloats(*y), c.expected);
        }
    }
    // A scalar input has no extents: an empty output.
    ShapeGraph scalar(std::make_shared<ShapeLayer>(false, false, 0, 0), Shape::makeScalar());
    EXPECT_TRUE(scalar.y()->getShape().isEmpty());
    EXPECT_EQ(ShapeLayer(false, false, 0, 0).inferOutputDatatypes(), nodra::core::DatatypeList{7});
    EXPECT_EQ(SizeLayer().inferOutputDatatypes(), nodra::core::DatatypeList{7});
}

TEST(ShapeLayerValues, FollowsNewInputShapes) {
    ShapeGraph g(std::make_shared<ShapeLayer>(false, false, 0, 0), Shape(2, 3));
    EXPECT_EQ(readFloats(*g.y()), (Floats{2, 3}));
    g.graph->setInputShape(0, Shape(5, 6, 7));
    // Shape reads no elements, so the zeros are arbitrary, but the buffer must match the new
    // shape: 5 * 6 * 7 = 210 floats, with the size passed in bytes.
    const Floats data(5 * 6 * 7, 0.0f);
    g.graph->setInputBlobData(0, data.data(), data.size() * sizeof(float));
    g.graph->predict();
    // The values folded at build time, {2, 3}, must not survive the new input shape.
    EXPECT_EQ(readFloats(*g.y()), (Floats{5, 6, 7}));
}

TEST(SizeLayerValues, CountsAsScalar) {
    ShapeGraph g(std::make_shared<SizeLayer>(), Shape(2, 3, 4));
    EXPECT_TRUE(g.y()->getShape().isScalar());
    EXPECT_EQ(readFloats(*g.y()), Floats{24});
    EXPECT_TRUE(g.y()->isConstant());
    ShapeGraph scalar(std::make_shared<SizeLayer>(), Shape::makeScalar());
    // A scalar has no extents to multiply, and the empty product is 1.
    EXPECT_EQ(readFloats(*scalar.y()), Floats{1});
}

// One zero extent makes the product 0, yet the output is still a scalar holding that 0. Contrast
// this with Shape, whose output can itself be empty.
TEST(SizeLayerValues, EmptyInputCountsZero) {
    ShapeGraph g(std::make_shared<SizeLayer>(), dims({2, 0, 3}));
    EXPECT_TRUE(g.y()->getShape().isScalar());
    EXPECT_EQ(readFloats(*g.y()), Floats{0});
}

TEST(ShapeSizeSilenceChecks, BlobCounts) {
    for (bool size : {false, true}) {
        TestGraphBuilder b;
        b.input("x", Shape(2u));
        b.input("z", Shape(2u));
        // The two shared_ptr types are unrelated to each other, so one branch is converted to the
        // base type to give the conditional a common type.
        std::shared_ptr<nodra::core::LayerBase> layer =
            size ? std::shared_ptr<nodra::core::LayerBase>(std::make_shared<SizeLayer>())
                 : std::make_shared<ShapeLayer>(false, false, 0, 0);
        b.add("s", layer, {"x", "z"}, {"y"});
        b.output("y");
        // The add() call above sits outside the lambda and must succeed; the blob count is refused
        // only when the graph is built.
        expectNodraError([&] { b.build(); }, -10,
                         "Expected 1 input and 1 output blobs, but 2 input and 1 output blobs "
                         "specified.");
    }
    {
        TestGraphBuilder b;
        b.input("a", Shape(2u));
        b.input("c", Shape(2u));
        b.input("d", Shape(2u));
        // Three inputs and no output are accepted. The layer returned by add() is kept so that
        // reshape() can be called on it directly after the build.
        auto silence = b.add("s", std::make_shared<SilenceLayer>(), {"a", "c", "d"}, {});
        auto graph = b.build();
        EXPECT_TRUE(silence->reshape());
    }
    {
        TestGraphBuilder b;
        b.input("a", Shape(2u));
        b.add("s", std::make_shared<SilenceLayer>(), {"a"}, {"y"});
        expectNodraError([&] { b.build(); }, -10, "Expect no output blob.");
    }
}

}  // namespace
}  // namespace shape_layer_test
