// ReshapeLayer: the builders (ONNX Reshape, Flatten, Squeeze, Unsqueeze; Caffe
// Reshape and Flatten), the shape rules, the checks with their exact texts, and the
// two compute paths: an alias of the input's data on the CPU and on the accelerator.
#include "core/graph/layer/reshape_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/graph_builder.h"
#include "core/graph/build/layer_dispatch.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer/depth_to_space_layer.h"
#include "runtime/nodra_instance.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "support/node_tree.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/exceptions.h"
#include "util/model_format/model_reader.h"

namespace reshape_layer_test {
namespace {

using nodra::core::Blob;
using nodra::core::Graph;
using nodra::core::ReshapeLayer;
using nodra::core::Shape;
using nodra::test::expectNodraError;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::NodeTree;
using nodra::test::randomTensor;
using nodra::test::readFloats;
using nodra::test::TestGraphBuilder;

using Ints = std::vector<int32_t>;
using Dims = std::vector<uint32_t>;

// A settled shape of these extents (0 is an extent, not "unknown").
Shape dims(const Dims& extents) {
    // The extents are widened to int64 because the list constructor of Shape takes signed values.
    return Shape(std::vector<int64_t>(extents.begin(), extents.end()));
}

// ---- builders

TEST(ReshapeOnnxBuilder, ReadsWhatEachKindAndOpsetAllows) {
    // The first three fields describe the node and the others what the builder must have read from
    // it, including the defaults of attributes that are not given.
    struct Case {
        const char* op;
        int32_t opset;
        std::string attributes;
        int32_t kind;
        Ints shape;
        int32_t axis;
        Ints axes;
        bool allowZero;
    };
    // The rows sit on both sides of the opsets where ONNX changed an operator. Reshape has its
    // shape as an attribute up to opset 4 and as an input from 5, so the builder's list is then
    // empty; allowzero exists from 14. Squeeze and Unsqueeze take axes as an attribute up to 12
    // and as an input from 13. The kinds are 0 Reshape, 1 Flatten, 2 Squeeze and 3 Unsqueeze.
    const Case cases[] = {
        {"Reshape", 1, R"(attribute { name: "shape" ints: 2 ints: -1 })", 0, {2, -1}, 0, {}, false},
        {"Reshape", 4, R"(attribute { name: "shape" ints: 0 })", 0, {0}, 0, {}, false},
        {"Reshape", 5, "", 0, {}, 0, {}, false},
        {"Reshape", 14, R"(attribute { name: "allowzero" i: 1 })", 0, {}, 0, {}, true},
        {"Reshape", 24, R"(attribute { name: "allowzero" i: 0 })", 0, {}, 0, {}, false},
        {"Flatten", 1, "", 1, {}, 1, {}, false},
        {"Flatten", 13, R"(attribute { name: "axis" i: -2 })", 1, {}, -2, {}, false},
        {"Squeeze", 11, R"(attribute { name: "axes" ints: 0 ints: -1 })", 2, {}, 0, {0, -1}, false},
        {"Squeeze", 13, "", 2, {}, 0, {}, false},
        {"Unsqueeze", 12, R"(attribute { name: "axes" ints: 3 })", 3, {}, 0, {3}, false},
        {"Unsqueeze", 21, "", 3, {}, 0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " opset " + std::to_string(c.opset));
        NodeTree node(std::string(R"(input: "x" output: "y" op_type: ")") + c.op + "\" " +
                      c.attributes);
        ReshapeLayer::OnnxBuilder builder(*node, c.op, c.opset);
        EXPECT_EQ(builder.kind, c.kind);
        EXPECT_EQ(builder.typeName, c.op);
        EXPECT_EQ(builder.shape, c.shape);
        EXPECT_EQ(builder.axis, c.axis);
        EXPECT_EQ(builder.axes, c.axes);
        EXPECT_EQ(builder.allowZero, c.allowZero);
        // The layer is built without an instance, which is enough to check that the values are
        // handed over from builder to layer.
        auto layer = std::dynamic_pointer_cast<ReshapeLayer>(builder.build(nullptr));
        ASSERT_TRUE(layer);
        EXPECT_EQ(layer->getKind(), c.kind);
        // The builder holds 32-bit shape values while the layer returns them as 64-bit ones, hence
        // the conversion.
        EXPECT_EQ(layer->getShapeValues(), std::vector<int64_t>(c.shape.begin(), c.shape.end()));
        EXPECT_EQ(layer->getAxes(), c.axes);
        // ONNX has no counterpart to Caffe's num_axes, so the layer gets -1.
        EXPECT_EQ(layer->getNumAxes(), -1);
        EXPECT_EQ(layer->getOpset(), c.opset);
        EXPECT_EQ(layer->getOnnxFlag(), 1);
        // The node carries no name, and the layer is named after its output instead.
        EXPECT_EQ(layer->getName(), "y");
    }
}

TEST(ReshapeOnnxBuilder, Refusals) {
    struct Case {
        const char* op;
        int32_t opset;
        std::string attributes;
        std::string message;
    };
    // An attribute is refused outside the opsets that define it: shape from 5, allowzero before
    // 14, axes on Squeeze from 13. Opsets 0 and 25 lie just beyond the two ends of the supported
    // range.
    const Case cases[] = {
        {"Reshape", 5, R"(attribute { name: "shape" ints: 1 })",
         "Unknown attribute 'shape' is found."},
        {"Reshape", 13, R"(attribute { name: "allowzero" i: 1 })",
         "Unknown attribute 'allowzero' is found."},
        {"Squeeze", 13, R"(attribute { name: "axes" ints: 0 })",
         "Unknown attribute 'axes' is found."},
        {"Flatten", 9, R"(attribute { name: "axes" ints: 0 })",
         "Unknown attribute 'axes' is found."},
        {"Reshape", 0, "", "Supported opset is 1-24"},
        {"Unsqueeze", 25, "", "Supported opset is 1-24"},
        {"Expand", 13, "", "Unexpected op_name=Expand"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        NodeTree node(std::string(R"(input: "x" output: "y" )") + c.attributes);
        // The operator name comes from the argument, as the node has no op_type here. The
        // constructor alone must refuse; no layer is built.
        expectNodraError([&] { ReshapeLayer::OnnxBuilder(*node, c.op, c.opset); }, -10, c.message);
    }
}

TEST(ReshapeCaffeBuilder, ReadsParameterBlocks) {
    // All three settings differ from their defaults, so a key that was not read would show.
    NodeTree reshape(R"(name: "r" type: "Reshape" bottom: "x" top: "y"
        reshape_param { shape { dim: 0 dim: -1 } axis: 1 num_axes: 2 })");
    ReshapeLayer::CaffeBuilder r(*reshape, "Reshape");
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.shape, (Ints{0, -1}));
    EXPECT_EQ(r.axis, 1);
    EXPECT_EQ(r.numAxes, 2);
    EXPECT_FALSE(r.isPixelShuffler);
    auto layer = std::dynamic_pointer_cast<ReshapeLayer>(r.build(nullptr));
    ASSERT_TRUE(layer);
    // A flag of 0 and an opset of 0 mark a layer that came from a Caffe description. The shape
    // tests below create their Caffe layers with opset 0 as well.
    EXPECT_EQ(layer->getOnnxFlag(), 0);
    EXPECT_EQ(layer->getOpset(), 0);
    EXPECT_EQ(layer->getNumAxes(), 2);
    EXPECT_EQ(layer->getName(), "r");

    NodeTree flatten(R"(name: "f" type: "Flatten" bottom: "x" top: "y")");
    ReshapeLayer::CaffeBuilder f(*flatten, "Flatten");
    // The Flatten layer has no parameter block, so the axis must come from the default, 1, and not
    // from a zero-initialised field.
    EXPECT_EQ(f.kind, 1);
    EXPECT_EQ(f.axis, 1);

    NodeTree flattenAxis(R"(name: "f" type: "Flatten" bottom: "x" top: "y"
        flatten_param { axis: 2 })");
    EXPECT_EQ(ReshapeLayer::CaffeBuilder(*flattenAxis, "Flatten").axis, 2);

    // A factor of 1 would rearrange nothing, so the layer stays an ordinary Reshape; from the
    // factor 2 below, the builder switches to pixel shuffling.
    NodeTree shuffleOne(R"(name: "r" type: "Reshape" bottom: "x" top: "y"
        reshape_param { pixelshuffler: 1 })");
    EXPECT_FALSE(ReshapeLayer::CaffeBuilder(*shuffleOne, "Reshape").isPixelShuffler);
    NodeTree shuffleTwo(R"(name: "r" type: "Reshape" bottom: "x" top: "y"
        reshape_param { pixelshuffler: 2 })");
    ReshapeLayer::CaffeBuilder shuffler(*shuffleTwo, "Reshape");
    EXPECT_TRUE(shuffler.isPixelShuffler);
    EXPECT_EQ(shuffler.pixelShuffler, 2);
    // The pixel shuffler builds a DepthToSpace layer in the CRD order.
    auto pixelShuffle =
        std::dynamic_pointer_cast<nodra::core::DepthToSpaceLayer>(shuffler.build(nullptr));
    // The cast shows that the Reshape builder can return a layer of another class, so callers may
    // not assume a ReshapeLayer.
    ASSERT_TRUE(pixelShuffle);
    EXPECT_FALSE(pixelShuffle->isDcr());
    EXPECT_EQ(pixelShuffle->getBlocksize(), 2);
    EXPECT_EQ(pixelShuffle->getOnnxFlag(), 0);
    EXPECT_EQ(pixelShuffle->getName(), "r");

    // Keys inside a parameter block are checked too, each block against its own list, and the
    // error names the offending key.
    NodeTree badKey(R"(name: "r" type: "Reshape" bottom: "x" top: "y"
        reshape_param { dims: 3 })");
    expectNodraError([&] { ReshapeLayer::CaffeBuilder(*badKey, "Reshape"); }, -4,
                     "An unsupported keyword is present in the subtree: dims");
    NodeTree badFlatten(R"(name: "f" type: "Flatten" bottom: "x" top: "y"
        flatten_param { end_axis: 3 })");
    expectNodraError([&] { ReshapeLayer::CaffeBuilder(*badFlatten, "Flatten"); }, -4,
                     "An unsupported keyword is present in the subtree: end_axis");
}

TEST(ReshapeDispatch, ClaimsItsNames) {
    for (const char* op : {"Reshape", "Flatten", "Squeeze", "Unsqueeze"}) {
        NodeTree node(R"(input: "x" input: "s" output: "y")");
        // Opset 13 is valid for all four names. The second input stands for the shape or axes
        // tensor.
        auto builder = nodra::core::createOnnxLayerBuilder(*node, op, 13);
        EXPECT_TRUE(std::dynamic_pointer_cast<ReshapeLayer::OnnxBuilder>(builder)) << op;
    }
    // Operator names are compared with regard to case.
    EXPECT_FALSE(ReshapeLayer::handlesOnnxOp("reshape"));
    for (const char* type : {"Reshape", "Flatten"}) {
        NodeTree layer(std::string(R"(name: "r" bottom: "x" top: "y" type: ")") + type + "\"");
        auto made = nodra::core::createCaffeLayerBuilder(*layer);
        EXPECT_TRUE(std::dynamic_pointer_cast<ReshapeLayer::CaffeBuilder>(made.layer)) << type;
    }
    // Squeeze exists only on the ONNX side, so the Caffe lookup must not claim it.
    EXPECT_FALSE(ReshapeLayer::handlesCaffeType("Squeeze"));
}

// ---- shapes

// A graph x -> layer -> y where the layer may read a constant second input "s"
// (int64 values). Builds it (which infers shapes) and returns y's shape.
struct OneLayer {
    // A null second pointer means a layer with one input. The list is copied during construction
    // and need not live longer. Format 1 stands for ONNX and 0 for Caffe, and has to agree with
    // the way the layer was made.
    OneLayer(std::shared_ptr<ReshapeLayer> made, const Shape& input, const Ints* second = nullptr,
             int32_t format = 1, std::shared_ptr<nodra::NodraInstance> instance = nullptr)
        : b(std::move(instance)), layer(std::move(made)) {
        b.input("x", input);
        std::vector<std::string> inputs = {"x"};
        if (second != nullptr) {
            std::vector<float> values(second->begin(), second->end());
            // The weight helper is given floats, so the type is set to int64 afterwards. This must
            // happen before the graph is built, because the layer refuses a shape input of another
            // type.
            b.weight("s", Shape(static_cast<uint32_t>(values.size())), values)->setDatatype(7);
            inputs.push_back("s");
        }
        // The member is used from here on, since the constructor argument has already been moved
        // from.
        b.add("layer", layer, inputs, {"y"});
        layer->setup("layer", format, b.instance);
        b.output("y");
    }
    TestGraphBuilder b;
    std::shared_ptr<ReshapeLayer> layer;
};

// Makes an ONNX layer directly, without a node or a builder. The kind doubles as the index into
// the name table, so it must be 0 to 3 and the order of the names must not change. The value -1
// fills num_axes, which ONNX does not have.
std::shared_ptr<ReshapeLayer> onnx(int32_t kind, int32_t opset, Ints shape = {}, Ints axes = {},
                                   int32_t axis = 0, bool allowZero = false) {
    static const char* names[] = {"Reshape", "Flatten", "Squeeze", "Unsqueeze"};
    return std::make_shared<ReshapeLayer>(kind, names[kind], shape, axis, axes, -1, allowZero,
                                          opset);
}

// Shapes are inferred while the graph is built, so none of these cases sets input data or runs the
// graph.
TEST(ReshapeShapes, OnnxRules) {
    struct Case {
        const char* what;
        std::shared_ptr<ReshapeLayer> layer;
        Dims input;
        Ints second;  // the shape or axes input; empty: none
        Dims expected;
        bool scalar;
    };
    // With input (2,3,4), target (0,-1) copies 2 and infers 24/2 = 12. A negative Flatten axis
    // counts from the rank, so -3 means 0 and gives (1,24), while an axis equal to the rank gives
    // (24,1). Unsqueeze counts its axes in the output: two new axes on (3,4) make rank 4, where -1
    // is position 3, hence (1,3,4,1). With allowzero, 0 is taken literally instead of being
    // copied.
    const Case cases[] = {
        {"0 copies, -1 infers", onnx(0, 14), {2, 3, 4}, {0, -1}, {2, 12}, false},
        {"-2 infers too", onnx(0, 14), {3, 4}, {-2, 6}, {2, 6}, false},
        {"allowzero keeps 0", onnx(0, 14, {}, {}, 0, true), {0, 4}, {0, 4}, {0, 4}, false},
        {"0 copied from a 0 extent", onnx(0, 14), {0, 4}, {0, 4}, {0, 4}, false},
        {"attribute shape (opset 4)", onnx(0, 4, {4, -1}), {2, 3, 4}, {}, {4, 6}, false},
        {"flatten axis 0", onnx(1, 13, {}, {}, 0), {2, 3, 4}, {}, {1, 24}, false},
        {"flatten axis -3", onnx(1, 13, {}, {}, -3), {2, 3, 4}, {}, {1, 24}, false},
        {"flatten axis 3 = rank", onnx(1, 13, {}, {}, 3), {2, 3, 4}, {}, {24, 1}, false},
        {"flatten default 1", onnx(1, 13, {}, {}, 1), {2, 3, 4}, {}, {2, 12}, false},
        {"squeeze all ones", onnx(2, 11), {1, 3, 1, 2}, {}, {3, 2}, false},
        {"squeeze axes drop any extent", onnx(2, 11, {}, {0}), {2, 3}, {}, {3}, false},
        {"squeeze to scalar", onnx(2, 13), {1, 1}, {}, {}, true},
        {"squeeze axes input", onnx(2, 13), {1, 3, 1}, {-1}, {1, 3}, false},
        {"unsqueeze both ends", onnx(3, 11, {}, {0, -1}), {3, 4}, {}, {1, 3, 4, 1}, false},
        {"unsqueeze axes input", onnx(3, 13), {3, 4}, {1}, {3, 1, 4}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty list means that the layer has no second input, not an empty second tensor.
        OneLayer g(c.layer, dims(c.input), c.second.empty() ? nullptr : &c.second);
        auto graph = g.b.build();
        const Shape shape = graph->getOutputShape(0);
        EXPECT_EQ(shape.dims(), c.expected);
        // The scalar flag is checked separately, because a scalar and the empty rank-0 shape both
        // have an empty list of extents.
        EXPECT_EQ(shape.isScalar(), c.scalar);
    }
}

TEST(ReshapeShapes, CaffeRules) {
    struct Case {
        Ints dims;
        int32_t axis;
        int32_t numAxes;
        Dims input;
        Dims expected;
    };
    // Only the axes from axis on, num_axes of them, are replaced. Axis 1 with 2 axes turns 3*4 of
    // (2,3,4,5) into 12, giving (2,12,5). With num_axes 0 nothing is replaced and the values are
    // inserted; axis -1 then means the position after the last axis, giving (2,3,4,5,1). A
    // num_axes of -1 reaches to the end of the shape.
    const Case cases[] = {
        {{-1}, 1, 2, {2, 3, 4, 5}, {2, 12, 5}},
        {{1}, -1, 0, {2, 3, 4, 5}, {2, 3, 4, 5, 1}},
        {{0, -1}, 0, -1, {2, 3, 4}, {2, 12}},
        {{-1, 2}, 0, -1, {3, 4}, {6, 2}},
    };
    for (const Case& c : cases) {
        auto layer = std::make_shared<ReshapeLayer>(0, "Reshape", c.dims, c.axis, Ints{}, c.numAxes,
                                                    false, 0);
        // The final 0 sets the layer up in the Caffe format, matching the opset 0 above.
        OneLayer g(layer, dims(c.input), nullptr, 0);
        auto graph = g.b.build();
        EXPECT_EQ(graph->getOutputShape(0).dims(), c.expected);
    }
    // Caffe Flatten without a parameter block: axis 1.
    auto flatten = std::make_shared<ReshapeLayer>(1, "Flatten", Ints{}, 1, Ints{}, -1, false, 0);
    OneLayer g(flatten, Shape(2, 3, 4), nullptr, 0);
    EXPECT_EQ(g.b.build()->getOutputShape(0).dims(), (Dims{2, 12}));
}

TEST(ReshapeShapes, EmptyShapeInput) {
    // An empty shape tensor: a scalar for one element, the empty rank-0 shape (which
    // then fails the size check) for more.
    auto scalar = onnx(0, 4, {});
    // The empty list is given as an opset 4 attribute, so no second input is needed. Shape (1,1)
    // holds one element, which is just what a scalar holds.
    OneLayer one(scalar, Shape(1, 1));
    EXPECT_TRUE(one.b.build()->getOutputShape(0).isScalar());

    OneLayer two(onnx(0, 4, {}), Shape(2u));
    // The object is made before the checked call, so the error has to come from building the graph
    // and not from wiring it up.
    expectNodraError([&] { two.b.build(); }, -10,
                     "The input size doesn't match the output size (input_shape=(2) (stride:(1)), "
                     "output_shape=() (stride:())).");
}

TEST(ReshapeShapes, Refusals) {
    struct Case {
        const char* what;
        std::shared_ptr<ReshapeLayer> layer;
        Dims input;
        Ints second;
        int32_t status;
        std::string message;
        int32_t format;
    };
    // The axis ranges differ by operator: Flatten accepts the rank itself (-3..3 for rank 3),
    // Squeeze does not (-2..1 for rank 2), and Unsqueeze uses the output rank (2 + 1 new axis
    // gives -3..2). Unusable shape elements fail with -4, misfitting sizes and axes with -10. ONNX
    // infers for -2 as well, but Caffe accepts only -1 as the value to infer. For input (0,3),
    // Caffe target (0,-1) would divide by zero extents and is refused.
    const Case cases[] = {
        {"two negatives", onnx(0, 14), {12}, {-1, -1}, -4, "Multiple negative shape element.", 1},
        {"0 past the rank",
         onnx(0, 14),
         {2, 3},
         {0, 0, 0},
         -4,
         "Index of 0 is equal to or greater than rank of input shape.",
         1},
        {"size mismatch",
         onnx(0, 14),
         {2, 3},
         {4, 2},
         -10,
         "The input size doesn't match the output size (input_shape=(2,3) (stride:(3,1)), "
         "output_shape=(4,2) (stride:(2,1))).",
         1},
        {"flatten axis past rank",
         onnx(1, 13, {}, {}, 4),
         {2, 3, 4},
         {},
         -10,
         "axis 4 is not in range(-3..3).",
         1},
        {"squeeze axis past rank",
         onnx(2, 11, {}, {2}),
         {1, 3},
         {},
         -10,
         "axis 2 is not in range(-2..1).",
         1},
        {"unsqueeze axis past width",
         onnx(3, 11, {}, {-4}),
         {3, 4},
         {},
         -10,
         "axis -4 is not in range(-3..2).",
         1},
        {"unsqueeze repeated axis",
         onnx(3, 11, {}, {0, 0}),
         {3, 4},
         {},
         -10,
         "axis 0 is repeated in axes.",
         1},
        {"caffe two -1",
         std::make_shared<ReshapeLayer>(0, "Reshape", Ints{-1, -1}, 0, Ints{}, -1, false, 0),
         {4, 3},
         {},
         -4,
         "Multiple negative shape element.",
         0},
        {"caffe value below -1",
         std::make_shared<ReshapeLayer>(0, "Reshape", Ints{-3, 4}, 0, Ints{}, -1, false, 0),
         {4, 3},
         {},
         -4,
         "Invalid output shape element -3.",
         0},
        {"caffe inferred with a zero extent",
         std::make_shared<ReshapeLayer>(0, "Reshape", Ints{0, -1}, 0, Ints{}, -1, false, 0),
         {0, 3},
         {},
         -4,
         "The inferred shape element cannot be computed with a zero extent.",
         0},
        {"caffe num_axes past the rank",
         std::make_shared<ReshapeLayer>(0, "Reshape", Ints{-1}, 1, Ints{}, 5, false, 0),
         {4, 3},
         {},
         -10,
         "Reshape axis 1 and num_axes 5 do not fit an input of rank 2.",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The wiring stays outside the checked call, as a refusal is expected from the build
        // alone.
        OneLayer g(c.layer, dims(c.input), c.second.empty() ? nullptr : &c.second, c.format);
        expectNodraError([&] { g.b.build(); }, c.status, c.message);
    }
}

TEST(ReshapeChecks, BlobCountsAndShapeType) {
    // Reshape opset 14 with one input.
    {
        TestGraphBuilder b;
        b.input("x", Shape(2, 3));
        // From opset 5 the shape must arrive as a second input. Its absence shows up as a failed
        // access to that blob, with -7, and not as a wrong count of blobs.
        b.add("r", onnx(0, 14), {"x"}, {"y"});
        b.output("y");
        expectNodraError([&] { b.build(); }, -7, "Blob lock failed/out of index.");
    }
    // A float32 shape input.
    {
        TestGraphBuilder b;
        b.input("x", Shape(2, 3));
        // The datatype is deliberately left as it is here, unlike in OneLayer. A value of 6 would
        // fit the six elements, so only the type can cause the refusal.
        b.weight("s", Shape(1u), {6.0f});
        b.add("r", onnx(0, 14), {"x", "s"}, {"y"});
        b.output("y");
        expectNodraError([&] { b.build(); }, -10,
                         "Unexpected input[1] datatype. Expected is int64 but actual is float32 .");
    }
    // Unsqueeze opset 13 without its axes input never infers (it waits for them);
    // with a third input it is refused.
    {
        TestGraphBuilder b;
        b.input("x", Shape(2, 3));
        b.weight("a", Shape(1u), {0.0f})->setDatatype(7);
        b.weight("c", Shape(1u), {0.0f})->setDatatype(7);
        // The axes in the second input are valid, which leaves the third input as the only reason
        // to refuse.
        b.add("u", onnx(3, 13), {"x", "a", "c"}, {"y"});
        b.output("y");
        expectNodraError([&] { b.build(); }, -10,
                         "Expected 2 input and 1output blobs, but 3 input and 1 output blobs "
                         "specified.");
    }
    // Flatten with two outputs.
    {
        TestGraphBuilder b;
        b.input("x", Shape(2, 3));
        // Only "y" is declared as a graph output; the surplus "z" is still counted by the layer's
        // check.
        b.add("f", onnx(1, 13, {}, {}, 1), {"x"}, {"y", "z"});
        b.output("y");
        expectNodraError([&] { b.build(); }, -10,
                         "Expected 1 input and 1 output blobs, but 1 input and 2 output blobs "
                         "specified.");
    }
}

// ---- every path through the real builder (harness: 1 and 4 threads, fake module)

TEST(ReshapeLayer, ValuesKeepTheirOrderOnEveryPath) {
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<int64_t> input;
        std::vector<int64_t> output;
    };
    // These cases go through the real builders, starting from operator text, whereas the shape
    // tests above create the layers directly. Each output has the same number of elements as its
    // input, and -1 is resolved from the rest: 24/6 = 4 for (6,-1).
    const Case cases[] = {
        {"Reshape opset 1 attribute",
         LayerOp::onnx("Reshape", 1, R"(attribute { name: "shape" ints: 6 ints: -1 })"),
         {2, 3, 4},
         {6, 4}},
        {"Reshape opset 4 zero copies",
         LayerOp::onnx("Reshape", 4, R"(attribute { name: "shape" ints: 0 ints: 12 })"),
         {2, 3, 4},
         {2, 12}},
        {"Flatten",
         LayerOp::onnx("Flatten", 13, R"(attribute { name: "axis" i: 2 })"),
         {2, 3, 4},
         {6, 4}},
        {"Flatten default", LayerOp::onnx("Flatten", 9), {2, 3, 4}, {2, 12}},
        {"Squeeze opset 11", LayerOp::onnx("Squeeze", 11), {1, 3, 1, 4}, {3, 4}},
        {"Squeeze opset 13 without axes", LayerOp::onnx("Squeeze", 13), {1, 3, 1, 4}, {3, 4}},
        {"Unsqueeze opset 11",
         LayerOp::onnx("Unsqueeze", 11, R"(attribute { name: "axes" ints: 0 ints: -1 })"),
         {3, 4},
         {1, 3, 4, 1}},
        {"Caffe Reshape",
         LayerOp::caffe("Reshape", "reshape_param { shape { dim: -1 dim: 2 } }"),
         {2, 3, 4},
         {12, 2}},
        {"Caffe Flatten", LayerOp::caffe("Flatten"), {2, 3, 4}, {2, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // (Shape and axes inputs: the tests above; the harness feeds float inputs only.)
        LayerHarness harness(c.op, {randomTensor("data", c.input, -5.0, 5.0, 3)}, {"out"});
        const std::vector<int64_t> output = c.output;
        HarnessOptions options;
        // A reshape must hand on each value unchanged, so no deviation is allowed.
        options.tolerance = {0.0, 0.0};
        options.onAccelerator = false;  // the input lives in host memory only
        // Inputs set on the CUDA module's memories: the layer re-describes them there.
        options = nodra::test::withCudaHost(options, true);
        harness.check(
            [output](const std::vector<HarnessTensor>& in) {
                // The expected values are the input's own, in the same order; only the extents
                // differ. The final 1 is the float32 type code.
                return HarnessOutputs{{output, in[0].values, 1}};
            },
            options);
    }
}

TEST(ReshapeLayer, EmptyInputGivesEmptyOutput) {
    // Flatten at its default axis 1 keeps the 2 and multiplies 0*3 = 0, so the result is (2,0)
    // with no values. An empty tensor must pass without an error and keep its extents.
    LayerHarness harness(LayerOp::onnx("Flatten", 13), {randomTensor("data", {2, 0, 3}, 0.0, 1.0)},
                         {"out"});
    // The empty input never changes, so the second run computes the layer while folding,
    // on the CPU.
    harness.check(
        [](const std::vector<HarnessTensor>&) {
            return HarnessOutputs{{{2, 0}, {}, 1}};
        },
        nodra::test::cpuOnlyOptions());
}

// ---- compute

TEST(ReshapeCompute, CpuOutputAliasesTheInput) {
    // The -1 resolves to 6/3 = 2, so the rank stays the same while the extents change places.
    Ints shape = {3, -1};
    OneLayer g(onnx(0, 14), Shape(2, 3), &shape);
    auto graph = g.b.build();
    const std::vector<float> values = {1, 2, 3, 4, 5, 6};
    graph->setInputBlobData(0, values.data(), values.size() * sizeof(float));
    graph->predict();
    std::shared_ptr<Blob> x = g.b.blobs.at("x");
    std::shared_ptr<Blob> y = g.b.blobs.at("y");
    EXPECT_EQ(y->getShape().dims(), (Dims{3, 2}));
    EXPECT_EQ(readFloats(*y), values);
    // The output records the name of the blob whose data it borrows. Comparing the data pointers
    // then proves that there is one buffer and no copy, which means that writing to one blob also
    // changes the other.
    EXPECT_EQ(y->getAliasSource(), "x");
    EXPECT_EQ(y->getTensorForRead(1)->getDataAs<float>(),
              x->getTensorForRead(1)->getDataAs<float>());
    // A constant shape input is read once.
    EXPECT_TRUE(g.layer->isShapeFixed());
}

// A target fixed by attributes or a constant input lets run() skip inferring the
// output shape while the input's shape stays; an input of another shape between two
// runs (no graph reshape in between) gives the output the new shape, and the first
// shape back gives the first output shape back.
TEST(ReshapeCompute, OutputShapeFollowsTheInputBetweenRuns) {
    struct Case {
        const char* what;
        std::shared_ptr<ReshapeLayer> layer;
        Ints second;  // the constant shape or axes input; empty: none
        Dims first, firstOut, other, otherOut;
    };
    // In the first row the same target (0,-1) has to be worked out again for each input: (2,3,4)
    // gives (2,12), but (3,2,2) gives (3,4). Several rows also change the rank of the input, so a
    // result kept from the first run would be wrong in length as well as in its extents.
    const Case cases[] = {
        {"Reshape, constant shape", onnx(0, 14), {0, -1}, {2, 3, 4}, {2, 12}, {3, 2, 2}, {3, 4}},
        {"Reshape, attribute", onnx(0, 4, {-1, 2}), {}, {2, 3, 4}, {12, 2}, {4, 1}, {2, 2}},
        {"Flatten", onnx(1, 13, {}, {}, 1), {}, {2, 3, 4}, {2, 12}, {5, 2}, {5, 2}},
        {"Squeeze, attribute", onnx(2, 11, {}, {0}), {}, {1, 3, 4}, {3, 4}, {1, 6}, {6}},
        {"Squeeze, constant axes", onnx(2, 13), {2}, {2, 3, 1}, {2, 3}, {4, 1, 1}, {4, 1}},
        {"Unsqueeze, constant axes", onnx(3, 13), {0}, {2, 3}, {1, 2, 3}, {4}, {1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OneLayer g(c.layer, dims(c.first), c.second.empty() ? nullptr : &c.second);
        auto graph = g.b.build();
        std::vector<float> values(dims(c.first).elementCount());
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
        graph->setInputBlobData(0, values.data(), values.size() * sizeof(float));
        // The first run goes through the graph and leaves the layer with a settled output shape,
        // which the later runs must not reuse blindly.
        graph->predict();
        std::shared_ptr<Blob> x = g.b.blobs.at("x");
        std::shared_ptr<Blob> y = g.b.blobs.at("y");
        ASSERT_EQ(y->getShape().dims(), c.firstOut);
        // The second pass returns to the first shape. It would fail if the layer compared new
        // inputs with the first shape it saw and not with the latest one.
        for (const auto& [in, out] :
             {std::make_pair(c.other, c.otherOut), std::make_pair(c.first, c.firstOut)}) {
            std::vector<float> next(dims(in).elementCount());
            // Values start at 100, above anything written for the first run, so leftover data
            // cannot pass for the new data.
            for (size_t i = 0; i < next.size(); ++i) next[i] = 100.0f + static_cast<float>(i);
            // The order matters: the shape is set first so that the blob has room for the values,
            // and the update is finished before the layer reads them.
            x->setShape(dims(in));
            nodra::test::writeFloats(*x, next);
            x->finishUpdate();
            // The layer is run directly and not through predict(), so the graph has no chance to
            // reshape it first.
            ASSERT_TRUE(g.layer->run());
            EXPECT_EQ(y->getShape().dims(), out);
            EXPECT_EQ(readFloats(*y), next);
        }
    }
}

// A single element takes another path than larger inputs: the value is copied into the output's
// own memory. The empty alias source and the differing data pointers both confirm it.
TEST(ReshapeCompute, OneElementInputIsCopied) {
    OneLayer g(onnx(3, 11, {}, {0}), Shape(1u));
    auto graph = g.b.build();
    const float value = 7.5f;
    graph->setInputBlobData(0, &value, sizeof value);
    graph->predict();
    std::shared_ptr<Blob> y = g.b.blobs.at("y");
    EXPECT_EQ(y->getShape().dims(), (Dims{1, 1}));
    EXPECT_EQ(readFloats(*y), std::vector<float>{7.5f});
    EXPECT_TRUE(y->getAliasSource().empty());
    EXPECT_NE(y->getTensorForRead(1)->getDataAs<float>(),
              g.b.blobs.at("x")->getTensorForRead(1)->getDataAs<float>());
}

TEST(ReshapeCompute, AcceleratorAliasesWithoutOperators) {
    FakeAcceleratorModule::Options options;
    // Memory sharing has to be allowed on the fake module, since the test expects the output to be
    // made by sharing and not by a transfer.
    options.canShareMemory = true;
    auto module = FakeAcceleratorModule::create(options);
    auto instance = makeInstanceWithAccelerator(module);
    // x -> add 1 (on the accelerator) -> a -> reshape -> y
    TestGraphBuilder b(instance);
    b.input("x", Shape(2, 3));
    // This layer runs on the accelerator and leaves "a" there. If the reshape read the graph input
    // directly, its data would be in host memory only and the layer would fall back to the CPU.
    b.add("add", std::make_shared<nodra::test::DnnAddLayer>(1.0f), {"x"}, {"a"});
    Ints shape = {6};
    b.weight("s", Shape(1u), {6.0f})->setDatatype(7);
    auto layer = b.add("r", onnx(0, 14), {"a", "s"}, {"y"});
    b.output("y");
    auto graph = b.build();
    const std::vector<float> values = {1, 2, 3, 4, 5, 6};
    graph->setInputBlobData(0, values.data(), values.size() * sizeof(float));
    graph->predict();
    // The suffix in the display type shows that the accelerator path was taken, and the empty log
    // that no fallback was noted.
    EXPECT_EQ(layer->getDisplayType(), "Reshape_DNN");
    EXPECT_TRUE(layer->getLogText().empty()) << layer->getLogText();
    std::shared_ptr<Blob> a = b.blobs.at("a");
    std::shared_ptr<Blob> y = b.blobs.at("y");
    EXPECT_EQ(y->getAliasSource(), "a");
    EXPECT_TRUE(y->hasDnnData());
    // Both blobs must refer to one piece of device memory. The counters back this up: one call to
    // share memory and none to transfer it.
    EXPECT_TRUE(module->sameStorage(y->getDnnMemoryForRead(), a->getDnnMemoryForRead()));
    EXPECT_EQ(module->calls(FakeOp::transferMemory), 0);
    EXPECT_EQ(module->calls(FakeOp::shareMemory), 1);
    // The values are those of the add layer, input plus 1, so the alias shows the computed data
    // and not the original input.
    EXPECT_EQ(readFloats(*y), (std::vector<float>{2, 3, 4, 5, 6, 7}));
}

TEST(ReshapeCompute, AcceleratorFallsBackForHostOnlyInput) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    Ints shape = {6};
    // The reshape is the only layer and reads the graph input, which is set from host memory.
    // Moving the data to the device just to rename its extents is therefore avoided.
    OneLayer g(onnx(0, 14), Shape(2, 3), &shape, 1, instance);
    auto graph = g.b.build();
    const std::vector<float> values = {1, 2, 3, 4, 5, 6};
    graph->setInputBlobData(0, values.data(), values.size() * sizeof(float));
    graph->predict();
    // The log names the reason for the fallback, and the display type has lost its suffix. The
    // result must be correct all the same.
    EXPECT_EQ(g.layer->getLogText(),
              "cpu fallback:Force execution on cpu due to all input blob is cpu memory. DNN "
              "Layer:Reshape");
    EXPECT_EQ(g.layer->getDisplayType(), "Reshape");
    EXPECT_EQ(readFloats(*g.b.blobs.at("y")), values);
}

TEST(ReshapeCompute, HalfPrecisionAcceleratorKeepsIntegersOnTheCpu) {
    FakeAcceleratorModule::Options options;
    options.fp16 = true;
    auto module = FakeAcceleratorModule::create(options);
    auto instance = makeInstanceWithAccelerator(module);
    Ints shape = {6};
    OneLayer g(onnx(0, 14), Shape(2, 3), &shape, 1, instance);
    // The type is changed before the build, because the choice between accelerator and CPU depends
    // on it.
    g.b.blobs.at("x")->setDatatype(7);
    auto graph = g.b.build();
    const std::vector<float> values = {1, 2, 3, 4, 5, 6};
    graph->setInputBlobData(0, values.data(), values.size() * sizeof(float));
    graph->predict();
    // Here the layer is ruled out for the accelerator altogether. The log text differs from the
    // one for host-only input, so the two reasons can be told apart.
    EXPECT_FALSE(g.layer->isDnnEnabled());
    EXPECT_EQ(g.layer->getLogText(),
              "cpu fallback:current dnn module is not supported this layer.");
}

// ---- a Caffe description through the graph builder

TEST(ReshapeCaffeNet, ReshapePermuteSoftmaxFlattenSilence) {
    // Reshape copies 2 for its 0 and infers 12/(2*2) = 3. Permute swaps the last two axes, which
    // brings x[i] and x[i + 3] of a sample next to each other. Flatten has no parameter block and
    // joins all but the first axis. Blob "r" has two readers, Permute and Silence, and the latter
    // has no output of its own.
    const std::string prototxt = R"(name: "net"
layer { name: "in" type: "Input" top: "data" input_param { shape { dim: 2 dim: 6 } } }
layer { name: "r" type: "Reshape" bottom: "data" top: "r"
        reshape_param { shape { dim: 0 dim: 2 dim: -1 } } }
layer { name: "p" type: "Permute" bottom: "r" top: "p" permute_param { order: 0 order: 2 order: 1 } }
layer { name: "s" type: "Softmax" bottom: "p" top: "s" softmax_param { axis: 2 } }
layer { name: "f" type: "Flatten" bottom: "s" top: "f" }
layer { name: "q" type: "Silence" bottom: "r" }
)";
    // The description is handed over as a stream, so the builder reads the text just as it would
    // read a file.
    nodra::core::GraphBuilder builder(nodra::util::protobuf_model::openModelStream(
        std::make_shared<std::istringstream>(prototxt)));
    auto instance = std::make_shared<nodra::NodraInstance>(1);
    auto parameter = nodra::core::makeGraphParameter();
    parameter->fusion = 0;
    auto graph = builder.build(instance, {}, parameter);
    // data (2,6) -> r (2,2,3) -> p (2,3,2) -> softmax over the pairs -> f (2,6)
    const std::vector<float> x = {0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 14, 16};
    graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
    graph->predict();
    // The builder made this graph, so there is no TestGraphBuilder map and the blob is looked up
    // by name in the graph itself.
    std::shared_ptr<Blob> f = graph->getBlobManager().getBlob("f");
    EXPECT_EQ(f->getShape().dims(), (Dims{2, 6}));
    const std::vector<float> y = readFloats(*f);
    // Each pair (x[i], x[i + 3]) of a sample: softmax of (a, a + 3) and (a, a + 6).
    const float low3 = 1.0f / (1.0f + std::exp(3.0f));
    // A softmax over two values depends only on their difference: the smaller one gets 1/(1 +
    // e^d). The first sample pairs (0,3), (1,4) and (2,5) with d = 3, the second (6,12), (8,14)
    // and (10,16) with d = 6.
    const float low6 = 1.0f / (1.0f + std::exp(6.0f));
    // The smaller value comes first in each pair, so low and high alternate. A wrong permutation
    // would pair neighbours with other differences and fail here.
    const std::vector<float> expected = {low3, 1 - low3, low3, 1 - low3, low3, 1 - low3,
                                         low6, 1 - low6, low6, 1 - low6, low6, 1 - low6};
    for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], expected[i], 1e-6) << i;
}

}  // namespace
}  // namespace reshape_layer_test
