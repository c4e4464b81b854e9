/*
 * Checks how LayerBuilder turns a textual layer description into a name, inputs, outputs and
 * in-place names, for both the Caffe and the ONNX key sets. The parsing tests read a snippet or a
 * description file into a property tree, pass it with a builder to one of the static parse
 * methods, and then query the builder's getters or catch the exception. Those methods write into
 * the builder they are given, so a reused builder carries state from one call to the next. The
 * remaining tests cover replaceConnections, a builder's initial state and the setup of a
 * DataBlobBuilder record.
 */
#include "core/graph/layer_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "util/exceptions.h"
#include "util/model_format/ptree_adapter.h"

namespace layer_builder_test {

using nodra::core::DataBlobBuilder;
using nodra::core::kFormatCaffe;
using nodra::core::kFormatOnnx;
using nodra::core::LayerBuilder;
using nodra::core::Shape;
using nodra::util::exceptions::NodraBroken;
using nodra::util::exceptions::NodraException;
using nodra::util::exceptions::NodraLayerInitializeFailed;
using nodra::util::ptree::BoostPTreeAdapter;
using nodra::util::ptree::IPTree;

namespace {

// Gives the tests a LayerBuilder they can instantiate. No test here calls build, so the checks
// concern only what the static methods stored.
class ProbeBuilder : public LayerBuilder {
public:
    std::shared_ptr<nodra::core::LayerBase> build(
        const std::shared_ptr<nodra::NodraInstance>&) override {
        return nullptr;
    }
};

// The adapter takes a shared_ptr to a stream, so the text is wrapped in one; the file-based test
// passes an ifstream the same way.
std::unique_ptr<BoostPTreeAdapter> parse(const std::string& text) {
    return std::make_unique<BoostPTreeAdapter>(std::make_shared<std::istringstream>(text));
}

using Strings = std::vector<std::string>;

// The error field decides how a row runs: if empty, the parse must succeed and the result fields
// are compared; otherwise only message and status are compared. Rows are filled by position, and
// inputs, outputs and inplace share a type, so swapping two of them still compiles.
struct ParseCase {
    const char* label;
    int32_t format;
    const char* node;
    // Keys permitted besides the format's common ones. The same convolution_param node parses when
    // the key is listed here and is rejected when the list is empty.
    Strings furtherKeys;
    // Expected result when no error is expected.
    std::string name;
    Strings inputs;
    Strings outputs;
    // Names both read and written. When this is filled, inputs and outputs are expected empty:
    // bottom x with top x gives inplace {x} and nothing in the other two.
    Strings inplace;
    // Expected error: empty for none.
    std::string error;
    // Compared only in rows with an error; the 0 in successful rows is not read.
    int32_t status;
};

TEST(LayerBuilderParseNode, Table) {
    // Caffe rows need a nonempty name, while ONNX rows take the first output as the name and
    // ignore the name key: outputs y and z with name node_7 give y. No outputs, or an empty first
    // output, gives an empty name without an error.
    const std::vector<ParseCase> cases = {
        {"caffe ordinary",
         kFormatCaffe,
         R"(name: "conv1" type: "Convolution" bottom: "data" top: "conv1" param { lr_mult: 1 })",
         {},
         "conv1",
         {"data"},
         {"conv1"},
         {},
         "",
         0},
        {"caffe in place",
         kFormatCaffe,
         R"(name: "relu1" type: "ReLU" bottom: "x" top: "x")",
         {},
         "relu1",
         {},
         {},
         {"x"},
         "",
         0},
        {"caffe in place, two names",
         kFormatCaffe,
         R"(name: "p" type: "T" bottom: "b" bottom: "a" top: "a" top: "b")",
         {},
         "p",
         {},
         {},
         {"a", "b"},
         "",
         0},
        {"caffe mixed in place and ordinary",
         kFormatCaffe,
         R"(name: "s" type: "Split" bottom: "x" top: "x" top: "y")",
         {},
         "",
         {},
         {},
         {},
         "Unsupported both inplace layer and normal layer.",
         -10},
        {"caffe mixed, extra input",
         kFormatCaffe,
         R"(name: "s" type: "Eltwise" bottom: "x" bottom: "z" top: "x")",
         {},
         "",
         {},
         {},
         {},
         "Unsupported both inplace layer and normal layer.",
         -10},
        {"caffe without name",
         kFormatCaffe,
         R"(type: "ReLU" bottom: "x" top: "y")",
         {},
         "",
         {},
         {},
         {},
         "Not found name key.",
         -4},
        {"caffe with empty name",
         kFormatCaffe,
         R"(name: "" type: "ReLU" bottom: "x" top: "y")",
         {},
         "",
         {},
         {},
         {},
         "Not found name key.",
         -4},
        {"unknown keys: first in sorted order",
         kFormatCaffe,
         R"(name: "c" zeta_param { a: 1 } type: "C" alpha_param { b: 2 } bottom: "x" top: "y")",
         {},
         "",
         {},
         {},
         {},
         "An unsupported keyword is present in the subtree: alpha_param",
         -4},
        {"caffe parameter key allowed",
         kFormatCaffe,
         R"(name: "c" type: "Convolution" convolution_param { num_output: 4 }
            bottom: "x" top: "y")",
         {"convolution_param"},
         "c",
         {"x"},
         {"y"},
         {},
         "",
         0},
        {"caffe parameter key not allowed",
         kFormatCaffe,
         R"(name: "c" type: "Convolution" convolution_param { num_output: 4 }
            bottom: "x" top: "y")",
         {},
         "",
         {},
         {},
         {},
         "An unsupported keyword is present in the subtree: convolution_param",
         -4},
        {"onnx keys are not caffe keys",
         kFormatCaffe,
         R"(name: "c" type: "C" input: "x" top: "y")",
         {},
         "",
         {},
         {},
         {},
         "An unsupported keyword is present in the subtree: input",
         -4},
        {"onnx named after first output",
         kFormatOnnx,
         R"(input: "a" input: "b" output: "y" output: "z" name: "node_7" op_type: "Add")",
         {},
         "y",
         {"a", "b"},
         {"y", "z"},
         {},
         "",
         0},
        {"onnx without name key",
         kFormatOnnx,
         R"(input: "a" output: "out" op_type: "Relu")",
         {},
         "out",
         {"a"},
         {"out"},
         {},
         "",
         0},
        {"onnx without outputs",
         kFormatOnnx,
         R"(input: "a" op_type: "Print")",
         {},
         "",
         {"a"},
         {},
         {},
         "",
         0},
        {"onnx keeps an absent optional input",
         kFormatOnnx,
         R"(input: "x" input: "" input: "w" output: "y" op_type: "Clip")",
         {},
         "y",
         {"x", "", "w"},
         {"y"},
         {},
         "",
         0},
        {"onnx every common key",
         kFormatOnnx,
         R"(input: "x" output: "y" op_type: "Elu" domain: "" doc_string: "d" type: "t" name: "n"
            attribute { name: "alpha" f: 1.0 })",
         {},
         "y",
         {"x"},
         {"y"},
         {},
         "",
         0},
        // An empty name is an absent optional operand, not an in-place name.
        {"onnx empty name read and written besides others",
         kFormatOnnx,
         R"(input: "" input: "a" output: "" output: "b" op_type: "X")",
         {},
         "",
         {"", "a"},
         {"", "b"},
         {},
         "",
         0},
        {"onnx repeated in-place name pairs twice",
         kFormatOnnx,
         R"(input: "x" input: "x" output: "x" output: "x" op_type: "X")",
         {},
         "x",
         {},
         {},
         {"x", "x"},
         "",
         0},
        {"caffe keys are not onnx keys",
         kFormatOnnx,
         R"(input: "x" output: "y" bottom: "x")",
         {},
         "",
         {},
         {},
         {},
         "An unsupported keyword is present in the subtree: bottom",
         -4},
    };
    for (const ParseCase& c : cases) {
        // Adds the row's label to a failure message; the source line alone is shared by all rows.
        SCOPED_TRACE(c.label);
        auto node = parse(c.node);
        ProbeBuilder builder;
        if (!c.error.empty()) {
            try {
                LayerBuilder::parseNode(builder, c.format, *node, c.furtherKeys);
                // Reached only if the parse returned normally. The failure is recorded and the
                // loop goes on to the remaining rows.
                ADD_FAILURE() << "no error";
            } catch (const NodraException& error) {
                EXPECT_EQ(std::string(error.text()), c.error);
                EXPECT_EQ(error.status(), c.status);
            }
            continue;
        }
        LayerBuilder::parseNode(builder, c.format, *node, c.furtherKeys);
        EXPECT_EQ(builder.getName(), c.name);
        EXPECT_EQ(builder.getInputs(), c.inputs);
        EXPECT_EQ(builder.getOutputs(), c.outputs);
        EXPECT_EQ(builder.getInplaceNames(), c.inplace);
        // The flag has to agree with the list: a builder is in place exactly when it holds at
        // least one in-place name.
        EXPECT_EQ(builder.isInplace(), !c.inplace.empty());
        EXPECT_EQ(builder.getFormat(), c.format);
    }
}

// The table catches NodraException and cannot tell the derived types apart, so they are pinned
// here: a mixed layer (status -10 in the table) and a missing name (status -4) raise different
// classes.
TEST(LayerBuilderParseNode, ErrorTypes) {
    ProbeBuilder builder;
    auto mixed = parse(R"(name: "s" type: "Split" bottom: "x" top: "x" top: "y")");
    EXPECT_THROW(LayerBuilder::parseCommonNode(builder, kFormatCaffe, *mixed),
                 NodraLayerInitializeFailed);
    auto nameless = parse(R"(type: "ReLU")");
    EXPECT_THROW(LayerBuilder::parseCommonNode(builder, kFormatCaffe, *nameless), NodraBroken);
}

TEST(LayerBuilderParseNode, CommonNodeWithKey) {
    auto node = parse(
        R"(name: "c" type: "Convolution" bottom: "x" top: "y"
           convolution_param { num_output: 4 })");
    ProbeBuilder builder;
    LayerBuilder::parseCommonNodeWithKey(builder, kFormatCaffe, *node, "convolution_param");
    EXPECT_EQ(builder.getName(), "c");
    try {
        // Same node and same builder, now without the extra key: the permission belongs to a
        // single call and is not remembered by the builder.
        LayerBuilder::parseCommonNode(builder, kFormatCaffe, *node);
        ADD_FAILURE() << "no error";
    } catch (const NodraBroken& error) {
        EXPECT_STREQ(error.text(),
                     "An unsupported keyword is present in the subtree: convolution_param");
    }
}

// The second parse has to clear the in-place names and replace the format. If it only appended, x
// would remain and the builder would still report itself in place.
TEST(LayerBuilderParseNode, ReparseStartsAfresh) {
    ProbeBuilder builder;
    auto inplace = parse(R"(name: "r" type: "ReLU" bottom: "x" top: "x")");
    LayerBuilder::parseCommonNode(builder, kFormatCaffe, *inplace);
    // Fatal, since the later checks prove nothing unless the first parse really left the builder
    // in place.
    ASSERT_TRUE(builder.isInplace());
    auto ordinary = parse(R"(input: "a" output: "b" op_type: "Relu")");
    LayerBuilder::parseCommonNode(builder, kFormatOnnx, *ordinary);
    EXPECT_FALSE(builder.isInplace());
    EXPECT_TRUE(builder.getInplaceNames().empty());
    EXPECT_EQ(builder.getInputs(), Strings{"a"});
    EXPECT_EQ(builder.getFormat(), kFormatOnnx);
}

// Every layer of the Caffe test descriptions parses with its own parameter keys; a
// layer is in place exactly when it reads and writes the same single blob.
TEST(LayerBuilderParseNode, CaffeDescriptions) {
    // Keys the parser must accept by itself. Whatever else a layer holds is passed as a further
    // key, so an unsupported-keyword error here points to one of these five.
    const Strings common = {"name", "type", "bottom", "top", "param"};
    int inplaceLayers = 0;
    int layers = 0;
    for (const char* file : {"resnet50.prototxt", "mobilenet_ssd.prototxt", "lenet.prototxt"}) {
        SCOPED_TRACE(file);
        auto stream = std::make_shared<std::ifstream>(std::string(NODRA_TEST_DATA_DIR) +
                                                      "/caffe/" + file);
        ASSERT_TRUE(stream->good());
        // The braces matter: with parentheses this line would declare a function named tree that
        // takes a parameter named stream.
        BoostPTreeAdapter tree{std::shared_ptr<std::istream>(stream)};
        tree.forEach("layer", [&](IPTree& layer) {
            Strings further;
            for (const std::string& key : layer.keys()) {
                if (std::find(common.begin(), common.end(), key) == common.end()) {
                    further.push_back(key);
                }
            }
            ProbeBuilder builder;
            LayerBuilder::parseNode(builder, kFormatCaffe, layer, further);
            const Strings bottoms = layer.getStringList("bottom");
            const Strings tops = layer.getStringList("top");
            // Bottom x with top x counts as in place, bottom x with top y does not. A layer with
            // several in-place blobs, like the table's b and a, would parse as in place yet give
            // false here, so the test relies on the files having none.
            const bool sameBlob = bottoms.size() == 1 && tops == bottoms;
            EXPECT_EQ(builder.isInplace(), sameBlob) << builder.getName();
            EXPECT_EQ(builder.getName(), layer.getString("name", ""));
            inplaceLayers += sameBlob ? 1 : 0;
            ++layers;
        });
    }
    // Without these lower bounds the test would pass even if forEach visited no layer, because the
    // per-layer checks sit inside the callback.
    EXPECT_GT(layers, 100);
    EXPECT_GT(inplaceLayers, 10);
}

TEST(LayerBuilder, ReplaceConnectionsMakesAnOrdinaryLayer) {
    ProbeBuilder builder;
    auto node = parse(R"(name: "r" type: "ReLU" bottom: "x" top: "x")");
    LayerBuilder::parseCommonNode(builder, kFormatCaffe, *node);
    // The in-place parse left inputs and outputs empty, so x and r_out become the sole entries,
    // and the in-place names are dropped.
    LayerBuilder::replaceConnections(builder, "x", "r_out");
    EXPECT_EQ(builder.getInputs(), Strings{"x"});
    EXPECT_EQ(builder.getOutputs(), Strings{"r_out"});
    EXPECT_TRUE(builder.getInplaceNames().empty());
    EXPECT_FALSE(builder.isInplace());

    auto two = parse(R"(input: "a" input: "b" output: "y" op_type: "Add")");
    LayerBuilder::parseCommonNode(builder, kFormatOnnx, *two);
    // With connections already present, the new input goes in front of the old ones while the
    // output list is replaced: inputs a, b and output y become first, a, b and z.
    LayerBuilder::replaceConnections(builder, "first", "z");
    // The extra parentheses keep the preprocessor from splitting the braced list into several
    // macro arguments at its commas.
    EXPECT_EQ(builder.getInputs(), (Strings{"first", "a", "b"}));
    EXPECT_EQ(builder.getOutputs(), Strings{"z"});
}

TEST(LayerBuilder, StartsEmpty) {
    ProbeBuilder builder;
    EXPECT_TRUE(builder.getInputs().empty());
    EXPECT_TRUE(builder.getOutputs().empty());
    EXPECT_TRUE(builder.getInplaceNames().empty());
    EXPECT_TRUE(builder.getName().empty());
    EXPECT_EQ(builder.getFormat(), 0);
    EXPECT_FALSE(builder.isInplace());
}

TEST(DataBlobBuilder, Setup) {
    DataBlobBuilder record;
    EXPECT_EQ(record.datatype, 0);
    EXPECT_TRUE(record.shape.isUnsettled());
    // The two flags differ, so exchanging isInput and isConstant would show up below.
    record.setup(kFormatOnnx, "w", false, true);
    EXPECT_EQ(record.name, "w");
    EXPECT_EQ(record.format, kFormatOnnx);
    EXPECT_FALSE(record.isInput);
    EXPECT_TRUE(record.isConstant);
    // No type is passed to setup; it moves the value from 0 to 1 by itself.
    EXPECT_EQ(record.datatype, 1);
    // After setup the shape is settled and not scalar, yet has rank 0. Rank alone does not
    // separate these states, so all three queries are checked.
    EXPECT_FALSE(record.shape.isUnsettled());
    EXPECT_FALSE(record.shape.isScalar());
    EXPECT_EQ(record.shape.rank(), 0u);
    EXPECT_TRUE(record.data.empty());
    EXPECT_FALSE(record.isSequence);
}

}  // namespace
}  // namespace layer_builder_test
