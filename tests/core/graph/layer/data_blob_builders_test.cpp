// The builders of graph inputs and constants, read from attribute trees in text form
// (the binary ONNX forms are covered through the graph builder's fixtures).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/layer/constant_layer.h"
#include "core/graph/layer/data_layer.h"
#include "util/exceptions.h"
#include "util/model_format/ptree_adapter.h"

namespace data_blob_builders_test {
namespace {

using nodra::core::ConstantLayer;
using nodra::core::DataBlobBuilder;
using nodra::core::DataLayer;
using nodra::core::Shape;
using nodra::util::exceptions::NodraException;
using nodra::util::ptree::BoostPTreeAdapter;

std::unique_ptr<BoostPTreeAdapter> parse(const std::string& text) {
    return std::make_unique<BoostPTreeAdapter>(std::make_shared<std::istringstream>(text));
}

// The first child `key` of a parsed text.
struct Tree {
    explicit Tree(const std::string& text, const std::string& key = "") : root(parse(text)) {
        node = key.empty() ? root.get() : &root->getChild(key);
    }
    std::unique_ptr<BoostPTreeAdapter> root;
    nodra::util::ptree::IPTree* node;
};

struct Expected {
    std::string name;
    int32_t format;
    bool isInput;
    bool isConstant;
    int32_t datatype;
    Shape shape;
    bool isSequence;
    std::vector<float> data;
};

void expectBuilder(const DataBlobBuilder& b, const Expected& e) {
    EXPECT_EQ(b.name, e.name);
    EXPECT_EQ(b.format, e.format);
    EXPECT_EQ(b.isInput, e.isInput);
    EXPECT_EQ(b.isConstant, e.isConstant);
    EXPECT_EQ(b.datatype, e.datatype);
    EXPECT_EQ(b.shape.isUnsettled(), e.shape.isUnsettled());
    EXPECT_EQ(b.shape.dims(), e.shape.dims());
    EXPECT_EQ(b.shape.isScalar(), e.shape.isScalar());
    EXPECT_EQ(b.isSequence, e.isSequence);
    EXPECT_EQ(b.data, e.data);
}

void expectFailure(const std::function<void()>& make, int32_t status, const std::string& text) {
    try {
        make();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const NodraException& error) {
        EXPECT_EQ(error.status(), status) << error.text();
        EXPECT_EQ(std::string(error.text()), text);
    }
}

Shape unsettled(std::vector<uint32_t> dims) { return Shape(dims); }

// ---- ConstantLayer::OnnxBuilder

TEST(ConstantOnnxBuilder, Forms) {
    struct Case {
        const char* what;
        std::string text;
        bool initializer;
        bool input;
        Expected expected;
    };
    const Case cases[] = {
        {"initializer without dims is a scalar", R"(name: "s" data_type: 1)", true, false,
         {"s", 1, false, true, 1, Shape::makeScalar(), false, {}}},
        {"initializer listed as an input", R"(name: "w" dims: 2 dims: 3 data_type: 7)", true, true,
         {"w", 1, true, true, 7, Shape(2, 3), false, {}}},
        {"initializer without data_type is float32", R"(name: "w" dims: 4)", true, false,
         {"w", 1, false, true, 1, Shape(4), false, {}}},
        // A stored tensor's dims are real sizes: an axis of 0 makes it empty, not unknown.
        {"initializer with a zero dim is empty", R"(name: "e" dims: 0 dims: 3)", true, false,
         {"e", 1, false, true, 1, Shape(std::vector<int64_t>{0, 3}), false, {}}},
        {"value tensor",
         R"(output: "c" op_type: "Constant"
            attribute { name: "value" t { dims: 3 data_type: 10 } })",
         false, false, {"c", 1, false, true, 10, Shape(3), false, {}}},
        {"value_float", R"(output: "c" attribute { name: "value_float" f: 2.5 })", false, false,
         {"c", 1, false, true, 1, Shape::makeScalar(), false, {2.5f}}},
        {"value_float without f", R"(output: "c" attribute { name: "value_float" })", false, false,
         {"c", 1, false, true, 1, Shape::makeScalar(), false, {0.0f}}},
        {"value_int", R"(output: "c" attribute { name: "value_int" i: 3 })", false, false,
         {"c", 1, false, true, 7, Shape::makeScalar(), false, {3.0f}}},
        {"value_int beyond 2^24 rounds",
         R"(output: "c" attribute { name: "value_int" i: 16777217 })", false, false,
         {"c", 1, false, true, 7, Shape::makeScalar(), false, {16777216.0f}}},
        {"sparse indices of rank 2",
         R"(output: "c" attribute { name: "sparse_value" sparse_tensor {
              values { dims: 5 data_type: 10 } indices { dims: 5 dims: 2 data_type: 7 }
              dims: 4 dims: 6 } })",
         false, false, {"c", 1, false, true, 10, Shape(4, 6), false, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree(c.text);
        ConstantLayer::OnnxBuilder builder(*tree.node, 13, c.initializer, c.input);
        expectBuilder(builder, c.expected);
        EXPECT_EQ(builder.sparse, std::string(c.what).find("sparse") == 0);
    }
}

TEST(ConstantOnnxBuilder, Failures) {
    struct Case {
        const char* what;
        std::string text;
        bool initializer;
        int32_t opset;
        int32_t status;
        std::string message;
    };
    const Case cases[] = {
        {"opset 0", R"(output: "c" attribute { name: "value_float" f: 1 })", false, 0, -10,
         "Supported opset is 1-24"},
        {"opset 25", R"(output: "c" attribute { name: "value_float" f: 1 })", false, 25, -10,
         "Supported opset is 1-24"},
        {"list of floats", R"(output: "c" attribute { name: "value_floats" floats: 1 })", false,
         13, -10, "Unsupported attribute of constant layer (value_floats)"},
        {"string", R"(output: "c" attribute { name: "value_string" s: "x" })", false, 13, -10,
         "Unsupported attribute of constant layer (value_string)"},
        {"sparse indices of rank 3",
         R"(output: "c" attribute { name: "sparse_value" sparse_tensor {
              values { dims: 5 } indices { dims: 5 dims: 2 dims: 1 } dims: 4 } })",
         false, 13, -10, "Invalid indices dimension."},
        {"tensor key outside the list", R"(name: "w" dims: 2 segment { begin: 0 })", true, 13, -4,
         "An unsupported keyword is present in the subtree: segment"},
        {"dim beyond 32 bits", R"(name: "w" dims: 4294967296)", true, 13, -4,
         "Shape has a dimension out of range (4294967296)."},
        {"negative dim", R"(name: "w" dims: -2)", true, 13, -4,
         "Shape has a dimension out of range (18446744073709551614)."},
        {"rank above 32", R"(name: "w" dims: 1 dims: 1 dims: 1 dims: 1 dims: 1 dims: 1 dims: 1
              dims: 1 dims: 1 dims: 1 dims: 1 dims: 1 dims: 1 dims: 1 dims: 1 dims: 1 dims: 1
              dims: 1 dims: 1 dims: 1 dims: 1 dims: 1 dims: 1 dims: 1 dims: 1 dims: 1 dims: 1
              dims: 1 dims: 1 dims: 1 dims: 1 dims: 1 dims: 1)", true, 13, -4,
         "Shape has more than 32 dimensions."},
        {"element count beyond 64 bits",
         R"(name: "w" dims: 4294967295 dims: 4294967295 dims: 4294967295)", true, 13, -4,
         "Shape has more elements than can be counted."},
        {"Constant node without attribute", R"(output: "c" op_type: "Constant")", false, 13, -15,
         "Unknown key \"attribute\" in onnx file."},
        {"value attribute without tensor", R"(output: "c" attribute { name: "value" })", false, 13,
         -15, "Unknown key \"t\" in onnx file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree(c.text);
        expectFailure(
            [&] { ConstantLayer::OnnxBuilder builder(*tree.node, c.opset, c.initializer, false); },
            c.status, c.message);
    }
}

// ---- ConstantLayer::CaffeBuilder (DummyData)

TEST(ConstantCaffeBuilder, DummyData) {
    Tree zeros(R"(layer { name: "d" type: "DummyData" top: "z"
                   dummy_data_param { shape { dim: 1 dim: 3 dim: 2 dim: 2 } } })", "layer");
    ConstantLayer::CaffeBuilder builder(*zeros.node);
    expectBuilder(builder, {"z", 0, false, true, 1, Shape(1, 3, 2, 2), false,
                            std::vector<float>(12, 0.0f)});

    Tree bare(R"(layer { name: "d" type: "DummyData" top: "z" })", "layer");
    expectBuilder(ConstantLayer::CaffeBuilder(*bare.node),
                  {"z", 0, false, true, 1, Shape::makeEmpty(), false, {}});

    struct Case {
        const char* what;
        std::string param;
        int32_t status;
        std::string message;
    };
    const Case cases[] = {
        {"filler", "shape { dim: 2 } data_filler { value: 1 }", -4,
         "An unsupported keyword is present in the subtree: data_filler"},
        {"two shapes", "shape { dim: 2 } shape { dim: 3 }", -10, "Multiple shapes not supported."},
        {"no shape", "", -10, "Multiple shapes not supported."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree("layer { name: \"d\" top: \"z\" dummy_data_param { " + c.param + " } }", "layer");
        expectFailure([&] { ConstantLayer::CaffeBuilder builder(*tree.node); }, c.status,
                      c.message);
    }
}

// ---- DataLayer::OnnxBuilder

TEST(DataOnnxBuilder, Inputs) {
    auto input = [](const std::string& type) {
        return "input { name: \"x\" type { " + type + " } }";
    };
    struct Case {
        const char* what;
        std::string text;
        Expected expected;
    };
    const Case cases[] = {
        {"settled", input(R"(tensor_type { elem_type: 1 shape {
                dim { dim_value: 1 } dim { dim_value: 3 }
                dim { dim_value: 224 } dim { dim_value: 224 } } })"),
         {"x", 1, true, false, 1, Shape(1, 3, 224, 224), false, {}}},
        {"symbolic dim", input(R"(tensor_type { elem_type: 7
                shape { dim { dim_param: "N" } dim { dim_value: 3 } } })"),
         {"x", 1, true, false, 7, unsettled({0, 3}), false, {}}},
        {"dim -1", input(R"(tensor_type { elem_type: 1
                shape { dim { dim_value: -1 } dim { dim_value: 3 } } })"),
         {"x", 1, true, false, 1, unsettled({0, 3}), false, {}}},
        {"shape without dims is a scalar", input("tensor_type { elem_type: 1 shape { } }"),
         {"x", 1, true, false, 1, Shape::makeScalar(), false, {}}},
        {"missing elem_type is float32", input("tensor_type { shape { dim { dim_value: 2 } } }"),
         {"x", 1, true, false, 1, Shape(2), false, {}}},
        {"sequence", input("sequence_type { elem_type { tensor_type { elem_type: 10 } } }"),
         {"x", 1, true, false, 10, Shape::makeEmpty(), true, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree(c.text, "input");
        expectBuilder(DataLayer::OnnxBuilder(*tree.node), c.expected);
    }
}

TEST(DataOnnxBuilder, Failures) {
    struct Case {
        const char* what;
        std::string text;
        int32_t status;
        std::string message;
    };
    const Case cases[] = {
        {"no shape", R"(name: "x" type { tensor_type { elem_type: 1 } })", -4,
         "Required key \"shape\" is not found."},
        {"map type", R"(name: "x" type { map_type { key_type: 7 } })", -10,
         "Multiple child names found."},
        {"two kinds", R"(name: "x" type { tensor_type { } sequence_type { } })", -10,
         "Multiple child names found."},
        {"no type", R"(name: "x")", -10, "Multiple child names found."},
        {"extra key", R"(name: "x" doc_string: "d" type { tensor_type { shape { } } })", -4,
         "An unsupported keyword is present in the subtree: doc_string"},
        {"dim beyond 32 bits",
         R"(name: "x" type { tensor_type { shape { dim { dim_value: 4294967296 } } } })", -4,
         "Shape has a dimension out of range (4294967296)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree(c.text);
        expectFailure([&] { DataLayer::OnnxBuilder builder(*tree.node); }, c.status, c.message);
    }
}

// ---- DataLayer::CaffeBuilder and OldInputCaffeBuilder

TEST(DataCaffeBuilders, InputLayerAndNetInput) {
    Tree layer(R"(layer { name: "in" type: "Input" top: "data"
                   input_param { shape { dim: 1 dim: 3 dim: 32 dim: 32 } } })", "layer");
    expectBuilder(DataLayer::CaffeBuilder(*layer.node),
                  {"data", 0, true, false, 1, Shape(1, 3, 32, 32), false, {}});
    Tree bare(R"(layer { name: "in" type: "Input" top: "data" })", "layer");
    expectBuilder(DataLayer::CaffeBuilder(*bare.node),
                  {"data", 0, true, false, 1, Shape::makeEmpty(), false, {}});

    struct Case {
        const char* what;
        std::string net;
        Shape shape;
    };
    const Case cases[] = {
        {"input_dim",
         "input: \"a\" input: \"b\" input_dim: 1 input_dim: 3 input_dim: 2 input_dim: 2",
         Shape(1, 3, 2, 2)},
        {"input_shape replaces input_dim",
         "input: \"a\" input_dim: 9 input_shape { dim: 1 dim: 2 dim: 3 dim: 4 }",
         Shape(1, 2, 3, 4)},
        {"a zero leaves it unsettled",
         "input: \"a\" input_dim: 0 input_dim: 3 input_dim: 2 input_dim: 2",
         unsettled({0, 3, 2, 2})},
        {"sizes cap at 32 bits",
         "input: \"a\" input_dim: 4294967296 input_dim: 1 input_dim: 1 input_dim: 1",
         Shape(4294967295u, 1, 1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree net(c.net);
        expectBuilder(DataLayer::OldInputCaffeBuilder(*net.node),
                      {"a", 0, true, false, 1, c.shape, false, {}});
    }
}

TEST(DataCaffeBuilders, Failures) {
    struct Case {
        const char* what;
        std::string text;
        bool oldInput;
        int32_t status;
        std::string message;
    };
    const Case cases[] = {
        {"second shape", R"(top: "d" input_param { shape { dim: 1 } shape { dim: 2 } })", false,
         -10,
         "Multiple shapes not supported."},
        {"other param key", R"(top: "d" input_param { shape { dim: 1 } mean: 0 })", false, -4,
         "An unsupported keyword is present in the subtree: mean"},
        {"three input_dim", "input: \"a\" input_dim: 1 input_dim: 3 input_dim: 2", true, -10,
         "Support only 4D input_dim. Use Input Layer instead."},
        {"neither key", "input: \"a\"", true, -10,
         "Support only 4D input_dim. Use Input Layer instead."},
        {"input_shape of rank 3", "input: \"a\" input_shape { dim: 1 dim: 2 dim: 3 }", true, -10,
         "Support only 4D input_dim. Use Input Layer instead."},
        {"two input_shape", "input: \"a\" input_shape { dim: 1 } input_shape { dim: 2 }", true, -10,
         "Unsupported multi shape."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree(c.text);
        expectFailure(
            [&] {
                if (c.oldInput) {
                    DataLayer::OldInputCaffeBuilder builder(*tree.node);
                } else {
                    DataLayer::CaffeBuilder builder(*tree.node);
                }
            },
            c.status, c.message);
    }
}

}  // namespace
}  // namespace data_blob_builders_test
