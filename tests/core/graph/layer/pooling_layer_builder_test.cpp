// Pooling layer: what the ONNX and Caffe builders accept and refuse, the attributes
// derived from the input shape, the output shapes and element types, and the blob
// checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/graph_builder.h"
#include "core/graph/build/layer_dispatch.h"
#include "core/graph/layer/pooling_layer.h"
#include "runtime/nodra_instance.h"
#include "support/test_layers.h"
#include "util/exceptions.h"
#include "util/model_format/model_reader.h"
#include "util/model_format/ptree_adapter.h"

namespace pooling_layer_builder_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::PoolingLayer;
using nodra::core::Shape;
using nodra::util::exceptions::NodraException;
using nodra::util::ptree::BoostPTreeAdapter;

// The adapter reads from a stream held by shared_ptr, so the text is wrapped in an istringstream
// first. The text uses the protobuf text form, with `key: value` fields and `{ }` blocks, for both
// the ONNX nodes and the Caffe layers.
std::unique_ptr<BoostPTreeAdapter> parse(const std::string& text) {
    return std::make_unique<BoostPTreeAdapter>(std::make_shared<std::istringstream>(text));
}

// Output "y" and node name "pool" differ on purpose: the getName() checks can then tell which of
// the two ended up as the layer's name. The attributes string has to consist of complete attribute
// blocks, or be empty.
std::string node(const std::string& attributes) {
    return R"(input: "x" output: "y" name: "pool" )" + attributes;
}

// The builder is constructed from a tree that dies when this function returns, and the tests call
// build() after that, so a builder may not reach back into its tree once constructed. The refusal
// tests stop at this call, which means that attribute errors have to be thrown by the constructor
// and not by build().
std::unique_ptr<PoolingLayer::OnnxBuilder> onnx(const std::string& attributes,
                                                const std::string& op = "MaxPool",
                                                int32_t opset = 13) {
    auto tree = parse(node(attributes));
    return std::make_unique<PoolingLayer::OnnxBuilder>(*tree, op, opset);
}

// The parameter text lands inside a complete layer block, and getChild("layer") hands the builder
// the inside of that block. An empty string gives a layer with no pooling_param at all, which one
// of the refusal cases relies on.
std::unique_ptr<PoolingLayer::CaffeBuilder> caffe(const std::string& param) {
    auto tree = parse(R"(layer { name: "pool" type: "Pooling" bottom: "x" top: "y" )" + param +
                      " }");
    return std::make_unique<PoolingLayer::CaffeBuilder>(tree->getChild("layer"));
}

// Runs make() and requires a NodraException whose status and exact message match. An exception of
// another type is not caught here and fails the test through gtest. The failures recorded are
// non-fatal, so a table loop goes on with its next case.
void expectFailure(const std::function<void()>& make, int32_t status, const std::string& text) {
    try {
        make();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const NodraException& error) {
        EXPECT_EQ(error.status(), status) << error.text();
        EXPECT_EQ(error.message(), text);
    }
}

// Repeats the ints field per value: ints("strides", {2, 1}) gives `attribute { name: "strides"
// ints: 2 ints: 1 } `. The trailing space lets blocks be joined with +. An empty list still yields
// the attribute, without values, and the 64-bit elements let a test pass a number beyond int32.
std::string ints(const std::string& name, const std::vector<int64_t>& values) {
    std::string text = "attribute { name: \"" + name + "\"";
    for (int64_t v : values) text += " ints: " + std::to_string(v);
    return text + " } ";
}

std::string integer(const std::string& name, int64_t value) {
    return "attribute { name: \"" + name + "\" i: " + std::to_string(value) + " } ";
}

// The value is placed between quotes without escaping, so it must not hold a quote or a backslash.
std::string text(const std::string& name, const std::string& value) {
    return "attribute { name: \"" + name + "\" s: \"" + value + "\" } ";
}

// ---- ONNX builder

TEST(PoolingOnnxBuilder, Attributes) {
    // Expected builder state. An empty vector means that the node left the attribute out: the
    // builder keeps it empty, and the default appears only in the built layer. As the rows show,
    // mode 0 is max, 1 average, 2 Lp with p = 1 and 3 Lp with p = 2.
    struct Case {
        const char* what;
        std::string op;
        int32_t opset;
        std::string attributes;
        int32_t mode;
        bool global;
        std::vector<int32_t> kernel, strides, padsBegin, padsEnd;
        int32_t autoPad;
        bool ceil;
        int32_t countIncludePad;
        bool storageOrder;
    };
    // ONNX lists all begin pads first and then all end pads, so {1, 0, 2, 1} on two axes splits
    // into begin {1, 0} and end {2, 1}. The p attribute selects the mode even on a MaxPool node: p
    // = 2 turns it into mode 3. GlobalMaxPool accepts an unknown attribute because it reads none,
    // while GlobalLpPool does read p. An explicit NOTSET is the same as no auto_pad and may stand
    // beside pads.
    const Case cases[] = {
        {"average with defaults", "AveragePool", 24, ints("kernel_shape", {3, 3}), 1, false,
         {3, 3}, {}, {}, {}, 0, false, 0, false},
        {"max with everything", "MaxPool", 8,
         ints("kernel_shape", {3, 2}) + ints("strides", {2, 1}) + ints("pads", {1, 0, 2, 1}) +
             integer("ceil_mode", 1) + integer("storage_order", 1) + ints("dilations", {1, 1}),
         0, false, {3, 2}, {2, 1}, {1, 0}, {2, 1}, 0, true, 0, true},
        {"auto_pad SAME_LOWER", "AveragePool", 11,
         ints("kernel_shape", {2}) + text("auto_pad", "SAME_LOWER") +
             integer("count_include_pad", 1),
         1, false, {2}, {}, {}, {}, 3, false, 1, false},
        {"auto_pad NOTSET with pads", "MaxPool", 11,
         ints("kernel_shape", {2}) + text("auto_pad", "NOTSET") + ints("pads", {1, 0}), 0,
         false, {2}, {}, {1}, {0}, 0, false, 0, false},
        {"LpPool defaults to p = 2", "LpPool", 2, ints("kernel_shape", {2, 2}), 3, false, {2, 2},
         {}, {}, {}, 0, false, 0, false},
        {"LpPool p = 1", "LpPool", 18, ints("kernel_shape", {2}) + integer("p", 1), 2, false,
         {2}, {}, {}, {}, 0, false, 0, false},
        {"MaxPool carrying p becomes Lp", "MaxPool", 13,
         ints("kernel_shape", {2}) + integer("p", 2), 3, false, {2}, {}, {}, {}, 0, false, 0,
         false},
        {"GlobalMaxPool reads no attribute", "GlobalMaxPool", 1, integer("bogus", 1), 0, true, {},
         {}, {}, {}, 0, false, 0, false},
        {"GlobalAveragePool", "GlobalAveragePool", 24, "", 1, true, {}, {}, {}, {}, 0, false, 0,
         false},
        {"GlobalLpPool p = 1", "GlobalLpPool", 2, integer("p", 1), 2, true, {}, {}, {}, {}, 0,
         false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = onnx(c.attributes, c.op, c.opset);
        EXPECT_EQ(b->mode, c.mode);
        EXPECT_EQ(b->global, c.global);
        // The rank comes from the length of kernel_shape. A global op has no kernel yet, so its
        // rank is 0 here and the axes are known only once an input shape arrives.
        EXPECT_EQ(b->spatialRank, c.kernel.size());
        EXPECT_EQ(b->kernelShape, c.kernel);
        EXPECT_EQ(b->strides, c.strides);
        EXPECT_EQ(b->padsBegin, c.padsBegin);
        EXPECT_EQ(b->padsEnd, c.padsEnd);
        EXPECT_EQ(b->autoPad, c.autoPad);
        EXPECT_EQ(b->ceilMode, c.ceil);
        EXPECT_EQ(b->countIncludePad, c.countIncludePad);
        EXPECT_EQ(b->storageOrder, c.storageOrder);
        EXPECT_EQ(b->getFormat(), 1);
        EXPECT_EQ(b->getName(), "y");  // an ONNX node is named after its first output

        // The layer gets the attributes, with the defaults for what the node left out.
        auto layer = std::dynamic_pointer_cast<PoolingLayer>(b->build(nullptr));
        // The cast gives null if build() returned another layer type, and the checks below
        // dereference the pointer, so the test has to stop here in that case.
        ASSERT_TRUE(layer);
        EXPECT_EQ(layer->getName(), "y");
        EXPECT_EQ(layer->getKernelShape(), c.kernel);
        // Defaults are filled in per kernel axis: a {3, 3} kernel without strides gets {1, 1}, and
        // without pads gets {0, 0} on both sides. For the global ops the kernel is empty, so the
        // expected defaults are empty vectors too.
        EXPECT_EQ(layer->getStrides(), c.strides.empty() ? std::vector<int32_t>(c.kernel.size(), 1)
                                                         : c.strides);
        EXPECT_EQ(layer->getPadsBegin(), c.padsBegin.empty()
                                             ? std::vector<int32_t>(c.kernel.size(), 0)
                                             : c.padsBegin);
        EXPECT_EQ(layer->getPadsEnd(), c.padsEnd.empty() ? std::vector<int32_t>(c.kernel.size(), 0)
                                                         : c.padsEnd);
        // The builder holds this flag as an integer and the layer as a bool, hence the comparison
        // with 0.
        EXPECT_EQ(layer->getCountIncludePad(), c.countIncludePad != 0);
    }
}

TEST(PoolingOnnxBuilder, Refusals) {
    struct Case {
        const char* what;
        std::string op;
        int32_t opset;
        std::string attributes;
        std::string message;
    };
    // A valid kernel for the cases that test something else, so that the attribute added to it is
    // the one thing left to refuse.
    const std::string k33 = ints("kernel_shape", {3, 3});
    // Rules the rows pin down: the opset range is 1-24, but LpPool starts at 2. Two kernel axes
    // need exactly four pads, each from 0 up to the kernel size minus one, so 3 fails on a kernel
    // of 3. An auto_pad other than NOTSET excludes the pads attribute even when all pads are 0.
    // Below opset 8 the mere presence of storage_order is refused, although its value here is 0.
    // Dilations have to be 1, and auto_pad text is case-sensitive.
    const Case cases[] = {
        {"opset 25", "MaxPool", 25, k33, "Supported opset is 1-24"},
        {"opset 0", "MaxPool", 0, k33, "Supported opset is 1-24"},
        {"negative opset", "AveragePool", -1, k33, "Supported opset is 1-24"},
        {"LpPool at opset 1", "LpPool", 1, k33, "Supported opset is 2-24"},
        {"GlobalMaxPool at opset 25", "GlobalMaxPool", 25, "", "Supported opset is 1-24"},
        {"not a pooling op", "MaxPooling", 13, k33, "Unexpected op_name(MaxPooling)."},
        {"unknown attribute", "MaxPool", 13, k33 + integer("bogus", 1),
         "Unknown attribute 'bogus' is found."},
        {"GlobalLpPool reads its attributes", "GlobalLpPool", 13, integer("bogus", 1),
         "Unknown attribute 'bogus' is found."},
        {"auto_pad text", "MaxPool", 13, k33 + text("auto_pad", "same_upper"),
         "Unsupported auto_pad parameter."},
        {"storage_order below opset 8", "MaxPool", 7, k33 + integer("storage_order", 0),
         "Unsupported storage_order parameter."},
        {"p = 3", "LpPool", 13, k33 + integer("p", 3), "Unsupported Lp operation."},
        {"p as a float", "LpPool", 13, k33 + "attribute { name: \"p\" f: 2 } ",
         "Unsupported Lp operation."},
        {"auto_pad with pads", "MaxPool", 13,
         k33 + text("auto_pad", "SAME_UPPER") + ints("pads", {0, 0, 0, 0}),
         "Invalid auto_pad/pads combination."},
        {"VALID with pads", "AveragePool", 13,
         k33 + text("auto_pad", "VALID") + ints("pads", {1, 1, 1, 1}),
         "Invalid auto_pad/pads combination."},
        {"dilation 2", "MaxPool", 13, k33 + ints("dilations", {1, 2}),
         "Unsupported dilations parameter."},
        {"dilation 0", "MaxPool", 13, k33 + ints("dilations", {0, 1}),
         "Unsupported dilations parameter."},
        {"strides length", "MaxPool", 13, k33 + ints("strides", {2}),
         "Unsupported stride parameter."},
        {"odd pads length", "MaxPool", 13, k33 + ints("pads", {1, 1, 1}),
         "Unsupported pads size."},
        {"pads for three axes", "MaxPool", 13, k33 + ints("pads", {1, 1, 1, 1, 1, 1}),
         "Unsupported pads size."},
        {"pad equal to the kernel", "MaxPool", 13, k33 + ints("pads", {3, 0, 0, 0}),
         "Unsupported pads value. Pad should be smaller than kernel."},
        {"end pad larger than the kernel", "AveragePool", 13, k33 + ints("pads", {0, 0, 0, 4}),
         "Unsupported pads value. Pad should be smaller than kernel."},
        {"negative pad", "MaxPool", 13, k33 + ints("pads", {-1, 0, 0, 0}),
         "Unsupported pads value. Pad should be smaller than kernel."},
        // Beyond the table of the format: nodes the computation could not run.
        {"no kernel_shape", "MaxPool", 13, ints("strides", {}),
         "Unsupported kernel_shape parameter."},
        {"kernel of 0", "AveragePool", 13, ints("kernel_shape", {3, 0}),
         "Unsupported kernel_shape parameter."},
        {"kernel past 2^31 - 1", "MaxPool", 13, ints("kernel_shape", {2147483648}),
         "Unsupported kernel_shape parameter."},
        {"negative kernel", "MaxPool", 13, ints("kernel_shape", {-2}),
         "Unsupported kernel_shape parameter."},
        {"stride of 0", "MaxPool", 13, k33 + ints("strides", {1, 0}),
         "Unsupported stride parameter."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Constructing the builder is enough to trigger the refusal; the lambda discards the
        // result. Capturing c by reference is fine because expectFailure calls the lambda before
        // the iteration ends.
        expectFailure([&c] { onnx(c.attributes, c.op, c.opset); }, -10, c.message);
    }
}

TEST(PoolingOnnxBuilder, HandledOps) {
    for (const char* op : {"MaxPool", "GlobalMaxPool", "AveragePool", "GlobalAveragePool",
                           "LpPool", "GlobalLpPool"}) {
        EXPECT_TRUE(PoolingLayer::handlesOnnxOp(op)) << op;
    }
    // Matching is exact and case-sensitive. "AvgPool" is the type name the layer reports for
    // itself, yet it is not an ONNX op name and has to be turned down.
    for (const char* op : {"maxpool", "MaxUnpool", "AvgPool", "Pool", ""}) {
        EXPECT_FALSE(PoolingLayer::handlesOnnxOp(op)) << op;
    }
}

TEST(PoolingDispatch, OnnxAndCaffeTypesReachThePoolingBuilders) {
    // One node serves the three ops because the op name is passed separately from the tree;
    // kernel_shape is present since the non-global ops require it.
    auto tree = parse(node(ints("kernel_shape", {2, 2})));
    for (const char* op : {"MaxPool", "AveragePool", "LpPool"}) {
        auto builder = nodra::core::createOnnxLayerBuilder(*tree, op, 13);
        EXPECT_TRUE(std::dynamic_pointer_cast<PoolingLayer::OnnxBuilder>(builder)) << op;
    }
    for (const char* type : {"Pooling", "POOLING"}) {
        // The layer's fields sit at the top level here, without the `layer { }` wrapper that
        // caffe() adds and then strips, because the dispatcher takes the inside of a layer block.
        auto layer = parse(std::string("name: \"p\" type: \"") + type +
                           "\" bottom: \"x\" top: \"y\" pooling_param { kernel_size: 2 }");
        nodra::core::CaffeNodeBuilder made = nodra::core::createCaffeLayerBuilder(*layer);
        EXPECT_TRUE(std::dynamic_pointer_cast<PoolingLayer::CaffeBuilder>(made.layer)) << type;
        // The Caffe dispatcher returns a pair of possible results; a pooling layer fills the layer
        // member and leaves data empty.
        EXPECT_FALSE(made.data);
    }
}

// ---- Caffe builder

TEST(PoolingCaffeBuilder, Parameters) {
    // One pads vector is enough, since a Caffe pad applies to both ends of an axis and is compared
    // with padsBegin and padsEnd alike.
    struct Case {
        const char* what;
        std::string param;
        int32_t mode;
        bool global;
        std::vector<int32_t> kernel, strides, pads;
    };
    // A per-axis key overrides the common one for its own axis: kernel_size 3 with kernel_w 2
    // gives {3, 2}. An axis without either key gets the default, so stride_h 3 alone gives {3, 1}
    // and pad_w 1 alone gives {0, 1}. Global pooling leaves the kernel at {0, 0} until reshape()
    // knows the input.
    const Case cases[] = {
        {"square window", "pooling_param { pool: MAX kernel_size: 3 stride: 2 pad: 1 }", 0,
         false, {3, 3}, {2, 2}, {1, 1}},
        {"per-axis values win", R"(pooling_param { pool: AVE kernel_size: 3 kernel_w: 2
             stride_h: 3 pad_w: 1 engine: CAFFE })",
         1, false, {3, 2}, {3, 1}, {0, 1}},
        {"global", "pooling_param { pool: AVE global_pooling: true }", 1, true, {0, 0}, {1, 1},
         {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = caffe(c.param);
        EXPECT_EQ(b->mode, c.mode);
        EXPECT_EQ(b->global, c.global);
        // Caffe pooling has two spatial axes whatever the parameters say, so the rank is 2 even
        // for global pooling, unlike the ONNX global ops, which start at 0.
        EXPECT_EQ(b->spatialRank, 2u);
        EXPECT_EQ(b->kernelShape, c.kernel);
        EXPECT_EQ(b->strides, c.strides);
        EXPECT_EQ(b->padsBegin, c.pads);
        EXPECT_EQ(b->padsEnd, c.pads);
        // None of the rows sets counting of pads, ceil rounding or auto_pad, so these three values
        // come from the Caffe builder itself.
        EXPECT_EQ(b->countIncludePad, 1);
        EXPECT_TRUE(b->ceilMode);
        EXPECT_EQ(b->autoPad, 0);
        EXPECT_EQ(b->getFormat(), 0);
        auto layer = std::dynamic_pointer_cast<PoolingLayer>(b->build(nullptr));
        ASSERT_TRUE(layer);
        EXPECT_TRUE(layer->getCountIncludePad());
        EXPECT_TRUE(layer->getCeilMode());
    }
}

TEST(PoolingCaffeBuilder, Refusals) {
    struct Case {
        const char* what;
        std::string param;
        int32_t status;
        std::string message;
    };
    // An unknown key is reported with another status than a bad value, hence the status column.
    // Pads are compared with the kernel of their own axis: pad_w 4 is held against kernel_w 2, not
    // against kernel_h 3, and the message names that pair. Without pooling_param the kernel size
    // stays unset and is refused like a size of 0.
    const Case cases[] = {
        {"unknown key", "pooling_param { kernel_size: 2 dilation: 2 }", -4,
         "An unsupported keyword is present in the subtree: dilation"},
        {"stochastic pooling", "pooling_param { pool: STOCHASTIC kernel_size: 2 }", -10,
         "Unsupported pool method(STOCHASTIC)."},
        // Beyond the table of the format: layers the computation could not run.
        {"no pooling_param", "", -10, "Unsupported kernel_size parameter."},
        {"kernel of 0", "pooling_param { kernel_size: 0 }", -10,
         "Unsupported kernel_size parameter."},
        {"stride of 0", "pooling_param { kernel_size: 2 stride_w: 0 }", -10,
         "Unsupported stride parameter."},
        {"pad past 2^31 - 1", "pooling_param { kernel_size: 2 pad_h: 2147483648 }", -10,
         "Unsupported pads value."},
        // A window wholly in the padding.
        {"pad equal to the kernel", "pooling_param { kernel_size: 3 pad: 3 }", -10,
         "Unsupported pads value: pad 3 is not below the kernel size 3."},
        {"pad past one axis' kernel", "pooling_param { kernel_h: 3 kernel_w: 2 pad_w: 4 }", -10,
         "Unsupported pads value: pad 4 is not below the kernel size 2."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectFailure([&c] { caffe(c.param); }, c.status, c.message);
    }
}

// A Caffe network through the graph builder: ceil rounding, padding counted in the
// average (Caffe layers always count it).
TEST(PoolingCaffeBuilder, NetworkRuns) {
    namespace pm = nodra::util::protobuf_model;
    auto model = pm::openModelStream(std::make_shared<std::istringstream>(R"(
name: "net"
layer { name: "in" type: "Input" top: "data"
        input_param { shape { dim: 1 dim: 1 dim: 3 dim: 3 } } }
layer { name: "pool" type: "Pooling" bottom: "data" top: "pool"
        pooling_param { pool: AVE kernel_size: 2 stride: 2 pad: 1 } }
)"));
    nodra::core::GraphBuilder builder(std::move(model));
    auto parameter = nodra::core::makeGraphParameter();
    parameter->fusion = 0;
    auto instance = std::make_shared<NodraInstance>(1);
    std::unique_ptr<nodra::core::Graph> graph = builder.build(instance, {}, parameter);
    const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The size is given in bytes: nine floats, the 3 x 3 plane in row-major order.
    graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
    graph->predict();
    // Padded 5 x 5, windows at rows and columns -1 and 1: output 2 x 2, divisor 4.
    EXPECT_EQ(graph->getOutputShape(0), Shape(1, 1, 2, 2));
    // Ceil rounding first gives ceil((3 + 2 - 2) / 2) + 1 = 3 windows per axis, but the third
    // would start at -1 + 2 * 2 = 3, past the last input index 2, and is dropped. The top left
    // window holds three padding cells and the 1, so it averages to 1 / 4.
    EXPECT_EQ(nodra::test::readFloats(*graph->getBlobManager().getOutput(0)),
              (std::vector<float>{1 / 4.0f, (2 + 3) / 4.0f, (4 + 7) / 4.0f,
                                  (5 + 6 + 8 + 9) / 4.0f}));
}

// ---- shapes

struct Shaped {
    // The test shares the blobs with the layer, so it can give the input another shape, reshape
    // again and read the new output shapes from the same objects.
    std::shared_ptr<PoolingLayer> layer;
    std::shared_ptr<Blob> input;
    std::vector<std::shared_ptr<Blob>> outputs;
};

// The layer with a float32 input of that shape and `outputs` output blobs, reshaped
// (no accelerator: the CPU path).
Shaped reshaped(std::shared_ptr<PoolingLayer> layer, const Shape& inputShape,
                size_t outputs = 1) {
    // Only setup and wiring happen here. The callers run reshape() themselves, so that a refusal
    // surfaces in their own assertion or try block.
    Shaped s;
    s.layer = std::move(layer);
    s.layer->setup("pool", 1, std::make_shared<NodraInstance>(1));
    // The blob gets an empty instance pointer and no data; shape and type inference need just the
    // type and shape set below. Type 1 is the starting value, and a test may replace it before the
    // layer looks at it.
    s.input = std::make_shared<Blob>("x", std::weak_ptr<NodraInstance>());
    s.input->setDatatype(1);
    s.input->setShape(inputShape);
    s.layer->getInputs() = {s.input};
    // The count is not checked here: 0 and 3 outputs are wired as they are, so that the layer's
    // own blob check can refuse them.
    for (size_t i = 0; i < outputs; ++i) {
        s.outputs.push_back(std::make_shared<Blob>("y" + std::to_string(i),
                                                   std::weak_ptr<NodraInstance>()));
    }
    // The lists hold the same shared blobs, so the shapes that reshape() sets are visible through
    // s.outputs.
    s.layer->getOutputs() = s.outputs;
    return s;
}

// Goes through the ONNX builder at the default opset 13, so the layer carries the builder's
// attributes and not values set by hand.
std::shared_ptr<PoolingLayer> built(const std::string& attributes,
                                    const std::string& op = "MaxPool") {
    return std::dynamic_pointer_cast<PoolingLayer>(onnx(attributes, op)->build(nullptr));
}

TEST(PoolingShapes, OutputSizes) {
    // Sizes include the batch and channel axes, which pooling passes through unchanged. The pads
    // are those the layer holds after reshape(), which differ from the attributes when auto_pad
    // derives them.
    struct Case {
        const char* what;
        std::string attributes;
        std::vector<uint32_t> input;
        std::vector<uint32_t> output;
        std::vector<int32_t> padsBegin, padsEnd;
    };
    // Input 6, kernel 3, stride 2: (6 - 3) / 2 is 1.5, so floor gives 2 outputs and ceil gives 3.
    // Input 5, kernel 2, stride 2, pads 1 and 1: ceil(2.5) + 1 = 4, but the fourth window would
    // start at -1 + 6 = 5, outside the input, which leaves 3. SAME on input 5, kernel 2, stride 2:
    // ceil(5 / 2) = 3 outputs need (3 - 1) * 2 + 2 - 5 = 1 pad, placed at the end for SAME_UPPER
    // and at the begin for SAME_LOWER.
    const Case cases[] = {
        // Ceil mode: a last window is kept only when it starts inside the input or the
        // begin padding, with or without padding.
        {"ceil, no padding", ints("kernel_shape", {3}) + ints("strides", {2}) +
                                 integer("ceil_mode", 1),
         {1, 1, 6}, {1, 1, 3}, {0}, {0}},
        {"ceil, pads 1 and 1", ints("kernel_shape", {3}) + ints("strides", {2}) +
                                   integer("ceil_mode", 1) + ints("pads", {1, 1}),
         {1, 1, 6}, {1, 1, 4}, {1}, {1}},
        {"ceil drops a window past the end padding", ints("kernel_shape", {2}) +
                                                         ints("strides", {2}) +
                                                         integer("ceil_mode", 1) +
                                                         ints("pads", {1, 1}),
         {1, 1, 5}, {1, 1, 3}, {1}, {1}},
        {"ceil drops it without padding too", ints("kernel_shape", {1}) + ints("strides", {5}) +
                                                  integer("ceil_mode", 1),
         {1, 1, 5}, {1, 1, 1}, {0}, {0}},
        {"floor", ints("kernel_shape", {3}) + ints("strides", {2}), {1, 1, 6}, {1, 1, 2}, {0},
         {0}},
        {"floor with pads", ints("kernel_shape", {3, 3}) + ints("strides", {2, 2}) +
                                ints("pads", {1, 1, 1, 1}),
         {2, 3, 7, 8}, {2, 3, 4, 4}, {1, 1}, {1, 1}},
        {"kernel equal to the input", ints("kernel_shape", {4, 4}), {1, 1, 4, 4}, {1, 1, 1, 1},
         {0, 0}, {0, 0}},
        {"SAME_UPPER", ints("kernel_shape", {2, 2}) + ints("strides", {2, 2}) +
                           text("auto_pad", "SAME_UPPER"),
         {1, 1, 5, 5}, {1, 1, 3, 3}, {0, 0}, {1, 1}},
        {"SAME_LOWER", ints("kernel_shape", {2, 2}) + ints("strides", {2, 2}) +
                           text("auto_pad", "SAME_LOWER"),
         {1, 1, 5, 5}, {1, 1, 3, 3}, {1, 1}, {0, 0}},
        {"SAME with nothing to pad", ints("kernel_shape", {1}) + ints("strides", {3}) +
                                         text("auto_pad", "SAME_UPPER"),
         {1, 1, 7}, {1, 1, 3}, {0}, {0}},
        {"VALID clears ceil mode", ints("kernel_shape", {3}) + ints("strides", {2}) +
                                       text("auto_pad", "VALID") + integer("ceil_mode", 1),
         {1, 1, 7}, {1, 1, 3}, {0}, {0}},
        {"three spatial axes", ints("kernel_shape", {2, 2, 2}), {1, 2, 3, 4, 5}, {1, 2, 2, 3, 4},
         {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shaped s = reshaped(built(c.attributes), Shape(c.input));
        ASSERT_TRUE(s.layer->reshape());
        EXPECT_EQ(s.outputs[0]->getShape(), Shape(c.output));
        // Read after reshape() on purpose: SAME pads depend on the input size and are not known
        // before.
        EXPECT_EQ(s.layer->getPadsBegin(), c.padsBegin);
        EXPECT_EQ(s.layer->getPadsEnd(), c.padsEnd);
    }
}

TEST(PoolingShapes, DerivedAttributesFollowTheInput) {
    // Global pooling takes the whole input as its window.
    Shaped g = reshaped(built("", "GlobalAveragePool"), Shape(1, 64, 7, 5));
    ASSERT_TRUE(g.layer->reshape());
    EXPECT_EQ(g.outputs[0]->getShape(), Shape(1, 64, 1, 1));
    EXPECT_EQ(g.layer->getKernelShape(), (std::vector<int32_t>{7, 5}));
    EXPECT_FALSE(g.layer->hasPadding());
    // The same layer now gets an input with three spatial axes instead of two. The window derived
    // from the first shape must be replaced as a whole, including its rank; keeping {7, 5} would
    // make the new input look like a rank mismatch.
    g.input->setShape(Shape(std::vector<uint32_t>{2u, 3u, 4u, 5u, 6u}));
    ASSERT_TRUE(g.layer->reshape());
    EXPECT_EQ(g.outputs[0]->getShape(), Shape(std::vector<uint32_t>{2u, 3u, 1u, 1u, 1u}));
    EXPECT_EQ(g.layer->getKernelShape(), (std::vector<int32_t>{4, 5, 6}));

    // SAME pads are derived again for every input size.
    Shaped same = reshaped(built(ints("kernel_shape", {3}) + text("auto_pad", "SAME_UPPER")),
                           Shape(1, 1, 5));
    ASSERT_TRUE(same.layer->reshape());
    EXPECT_TRUE(same.layer->hasPadding());
    // Five outputs at stride 1 with kernel 3 need (5 - 1) + 3 - 5 = 2 pads, one at each end.
    EXPECT_EQ(same.layer->getPadsBegin(), std::vector<int32_t>{1});

    // Caffe: ceil rounding by default, global pooling of a 7 x 7 plane.
    auto caffeLayer = [](const std::string& param) {
        return std::dynamic_pointer_cast<PoolingLayer>(caffe(param)->build(nullptr));
    };
    Shaped c = reshaped(caffeLayer("pooling_param { kernel_size: 2 stride: 2 }"),
                        Shape(1, 1, 5, 4));
    ASSERT_TRUE(c.layer->reshape());
    // Rows: ceil((5 - 2) / 2) + 1 = 3, where floor would give 2. Columns: (4 - 2) / 2 + 1 = 2 with
    // either rounding.
    EXPECT_EQ(c.outputs[0]->getShape(), Shape(1, 1, 3, 2));
    Shaped cg = reshaped(caffeLayer("pooling_param { global_pooling: true }"), Shape(1, 64, 7, 7));
    ASSERT_TRUE(cg.layer->reshape());
    EXPECT_EQ(cg.outputs[0]->getShape(), Shape(1, 64, 1, 1));
    EXPECT_EQ(cg.layer->getKernelShape(), (std::vector<int32_t>{7, 7}));
}

TEST(PoolingShapes, IndicesOutputAndElementTypes) {
    Shaped s = reshaped(built(ints("kernel_shape", {2, 2})), Shape(1, 2, 4, 4), 2);
    s.input->setDatatype(2);  // uint8
    ASSERT_TRUE(s.layer->reshape());
    EXPECT_EQ(s.outputs[0]->getShape(), Shape(1, 2, 3, 3));
    EXPECT_EQ(s.outputs[1]->getShape(), Shape(1, 2, 3, 3));
    // The values keep the element type of the input, 2, while the indices have their own type, 7.
    // Both outputs share one shape.
    EXPECT_EQ(s.layer->inferOutputDatatypes(), (std::vector<int32_t>{2, 7}));

    Shaped one = reshaped(built(ints("kernel_shape", {2, 2})), Shape(1, 2, 4, 4));
    // Types are inferred without a reshape() before, and the result has one entry per output blob,
    // so a single output gets no indices type.
    EXPECT_EQ(one.layer->inferOutputDatatypes(), std::vector<int32_t>{1});
}

TEST(PoolingShapes, Refusals) {
    struct Case {
        const char* what;
        // A factory instead of a finished object, so that each layer is built inside the loop,
        // under its trace message. The lambdas capture k3 by reference, which therefore has to be
        // declared before the table.
        std::function<Shaped()> make;
        std::string message;
    };
    const std::string k3 = ints("kernel_shape", {3, 3});
    // Average pooling takes one output, max pooling one or two because of the indices. A 3 x 3
    // kernel needs an input of rank 4, so ranks 3 and 5 are both refused; a global op takes its
    // rank from the input but still needs at least one spatial axis. For the padded case, the rows
    // give 1 + 1 = 2, below the kernel of 3.
    const Case cases[] = {
        {"two inputs",
         [&] {
             Shaped s = reshaped(built(k3), Shape(1, 1, 4, 4));
             s.layer->getInputs().push_back(s.input);
             return s;
         },
         "Expected 1 input blob, but 2 blobs specified."},
        {"average with two outputs",
         [&] { return reshaped(built(k3, "AveragePool"), Shape(1, 1, 4, 4), 2); },
         "Expected 1 output blob, but 2 blobs specified."},
        {"max with three outputs", [&] { return reshaped(built(k3), Shape(1, 1, 4, 4), 3); },
         "Expected 1-2 output blobs, but 3 blobs specified."},
        {"max without outputs", [&] { return reshaped(built(k3), Shape(1, 1, 4, 4), 0); },
         "Expected 1-2 output blobs, but 0 blobs specified."},
        {"rank 2", [&] { return reshaped(built(k3), Shape(4, 4)); }, "Unexpected input dim."},
        {"global of rank 2", [&] { return reshaped(built("", "GlobalMaxPool"), Shape(4, 4)); },
         "Unexpected input dim."},
        {"rank beyond the attributes",
         [&] { return reshaped(built(k3), Shape(std::vector<uint32_t>{1, 1, 4, 4, 4})); },
         "Unexpected input dim."},
        {"rank below the attributes", [&] { return reshaped(built(k3), Shape(1, 1, 4)); },
         "Unexpected input dim."},
        // Refused instead of letting the size wrap around.
        {"kernel larger than the padded input",
         [&] { return reshaped(built(k3 + ints("pads", {1, 0, 0, 0})), Shape(1, 1, 1, 4)); },
         "Kernel is larger than the padded input."},
        {"VALID kernel larger than the input",
         [&] { return reshaped(built(k3 + text("auto_pad", "VALID")), Shape(1, 1, 2, 4)); },
         "Kernel is larger than the padded input."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built outside the try block, so an exception from the builder or the wiring is not
        // mistaken for the refusal by reshape().
        Shaped s = c.make();
        try {
            s.layer->reshape();
            ADD_FAILURE() << "no exception";
        } catch (const NodraException& error) {
            EXPECT_EQ(error.status(), -10);
            EXPECT_EQ(error.message(), c.message);
            // The longer text has to name the layer. "pool" is the name that reshaped() passes to
            // setup(); the ONNX builder had named the layer "y".
            EXPECT_NE(std::string(error.text()).find("pool("), std::string::npos) << error.text();
        }
    }

    // A sequence input is refused before anything else.
    Shaped seq = reshaped(built(k3), Shape(1, 1, 4, 4));
    seq.input->makeSequence();
    try {
        // Calls the blob check directly, without reshape(). The layer is otherwise valid, so the
        // sequence flag is the one reason to refuse.
        seq.layer->checkBlobs();
        ADD_FAILURE() << "no exception";
    } catch (const NodraException& error) {
        EXPECT_EQ(error.message(), "input blob type should not be Sequence");
    }
}

TEST(PoolingLayer, TypeNames) {
    struct Case {
        const char* op;
        std::string attributes;
        const char* type;
    };
    // The layer's own names shorten Average to Avg, and both Lp modes share one name, so p cannot
    // be read from it. The Global prefix comes from the global flag and not from the mode.
    const Case cases[] = {
        {"MaxPool", ints("kernel_shape", {2}), "MaxPool"},
        {"AveragePool", ints("kernel_shape", {2}), "AvgPool"},
        {"LpPool", ints("kernel_shape", {2}), "LpPool"},
        {"LpPool", ints("kernel_shape", {2}) + integer("p", 1), "LpPool"},
        {"GlobalMaxPool", "", "GlobalMaxPool"},
        {"GlobalAveragePool", "", "GlobalAvgPool"},
        {"GlobalLpPool", "", "GlobalLpPool"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(built(c.attributes, c.op)->getTypeName(), c.type) << c.op;
    }
    // Made directly, because the builders yield modes 0 to 3. The constructor accepts mode 7, and
    // the refusal comes when the mode is translated into a name.
    PoolingLayer odd(1, nullptr, nullptr, nullptr, nullptr, 7, false, 0, false, false, false);
    expectFailure([&odd] { odd.getTypeName(); }, -10, "Unexpected mode=7");
    // The range is checked at the lower end too, and a valid mode such as 3 passes through with
    // its number unchanged.
    expectFailure([] { nodra::core::toPoolingKind(-1); }, -10, "Unexpected mode=-1");
    EXPECT_EQ(nodra::core::toPoolingKind(3), 3);
}

}  // namespace
}  // namespace pooling_layer_builder_test
