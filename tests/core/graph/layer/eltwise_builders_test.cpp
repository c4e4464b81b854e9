// The Eltwise and Expand builders read from attribute trees in text form: op names
// to modes, opset windows, the attributes that change the mode, the Caffe
// eltwise_param block, and the rows of the op-name dispatch.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/build/layer_dispatch.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/layer/expand_layer.h"
#include "util/exceptions.h"
#include "util/model_format/ptree_adapter.h"

namespace eltwise_builders_test {
namespace {

using nodra::core::createCaffeLayerBuilder;
using nodra::core::createOnnxLayerBuilder;
using nodra::core::EltwiseLayer;
using nodra::core::ExpandLayer;
using nodra::core::isEltwiseOpName;
using nodra::core::toAcceleratorEltwiseOp;
using nodra::util::exceptions::NodraException;
using nodra::util::ptree::BoostPTreeAdapter;

// The stream copies the text, so a temporary string may be passed. Callers keep the returned tree
// in a local while they use a builder made from it.
std::unique_ptr<BoostPTreeAdapter> parse(const std::string& text) {
    return std::make_unique<BoostPTreeAdapter>(std::make_shared<std::istringstream>(text));
}

// Both status and message must match exactly. Only NodraException is caught; any other exception
// type leaves this helper and fails the test through gtest.
void expectFailure(const std::function<void()>& make, int32_t status, const std::string& text) {
    try {
        make();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const NodraException& error) {
        EXPECT_EQ(error.status(), status) << error.text();
        EXPECT_EQ(error.message(), text);
    }
}

// The output "c" and the node name "n" differ on purpose: the getName checks expect "c", so a
// layer named after the node would be noticed. Callers append op_type and attributes, starting
// with a space.
const std::string kNode = R"(input: "a" input: "b" output: "c" name: "n")";

// Builds one node and returns the mode the builder chose. The op name goes in twice, as op_type in
// the text and as the builder's argument. Exceptions pass through, which lets expectFailure wrap a
// call to this helper.
int32_t onnxMode(const std::string& op, int32_t opset, const std::string& attributes = "") {
    auto tree = parse(kNode + " op_type: \"" + op + "\" " + attributes);
    EltwiseLayer::OnnxBuilder builder(*tree, op, opset);
    auto layer = std::dynamic_pointer_cast<EltwiseLayer>(builder.build(nullptr));
    EXPECT_TRUE(layer);
    EXPECT_EQ(layer->getName(), "c");
    EXPECT_EQ(layer->getOnnxFlag(), 1);
    return layer->getMode();
}

// ---- ONNX

TEST(EltwiseOnnxBuilder, OpNamesAndOpsetWindows) {
    // One row per op name: firstOpset is the lowest opset accepted, and typeName is what a layer
    // of that mode reports. It can differ from op, as Sum and Add both give mode 1 and report
    // "Add".
    struct Case {
        const char* op;
        int32_t mode;
        int32_t firstOpset;
        const char* typeName;
    };
    // Modes 14, 15 and 16 have no row because an attribute selects them; the Attributes test
    // covers them.
    const Case cases[] = {
        {"Mul", 0, 7, "Mul"},         {"Add", 1, 7, "Add"},
        {"Sum", 1, 6, "Add"},         {"Max", 2, 6, "Max"},
        {"Div", 3, 7, "Div"},         {"Sub", 4, 7, "Sub"},
        {"Min", 5, 6, "Min"},         {"Equal", 6, 7, "Equal"},
        {"Less", 7, 7, "Less"},       {"Greater", 8, 7, "Greater"},
        {"And", 9, 7, "And"},         {"Or", 10, 7, "Or"},
        {"Xor", 11, 7, "Xor"},        {"Pow", 12, 7, "Pow"},
        {"Mod", 13, 10, "Mod"},       {"GreaterOrEqual", 17, 12, "GreaterOrEqual"},
        {"LessOrEqual", 18, 12, "LessOrEqual"}, {"Mean", 19, 8, "Mean"},
        {"BitwiseAnd", 20, 18, "BitwiseAnd"},   {"BitwiseOr", 21, 18, "BitwiseOr"},
        {"BitwiseXor", 22, 18, "BitwiseXor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        EXPECT_TRUE(isEltwiseOpName(c.op));
        EXPECT_EQ(onnxMode(c.op, c.firstOpset), c.mode);
        // The windows differ in their start but share the upper end 24, so each op is built at
        // both edges.
        EXPECT_EQ(onnxMode(c.op, 24), c.mode);
        // This layer is made from the mode alone, without a builder. With the accelerator in use
        // the display type gains a suffix, as in "Sub_DNN", so it is disabled before the two names
        // are compared.
        EltwiseLayer layer(c.mode);
        layer.disableDnn();
        EXPECT_EQ(layer.getTypeName(), c.typeName);
        EXPECT_EQ(layer.getDisplayType(), c.typeName);
        // For Mod the text becomes "Supported opset is 10-24", and the neighbours 9 and 25 must
        // both fail with it.
        const std::string window = "Supported opset is " + std::to_string(c.firstOpset) + "-24";
        expectFailure([&] { onnxMode(c.op, c.firstOpset - 1); }, -10, window);
        expectFailure([&] { onnxMode(c.op, 25); }, -10, window);
    }
    // BitShift is recognised by name but stays out of the table, since it cannot be built without
    // a direction.
    EXPECT_TRUE(isEltwiseOpName("BitShift"));
    // The name match is exact: lower case, upper case and a trailing space are all refused, as are
    // real operators that are not elementwise in this sense.
    for (const char* other : {"add", "SUM", "Sum ", "", "Expand", "BitwiseNot", "Where"}) {
        EXPECT_FALSE(isEltwiseOpName(other)) << other;
    }
    // Opset 13 lies inside the window of Add, so it is the unknown name that has to cause this
    // failure.
    expectFailure([] { onnxMode("Addition", 13); }, -10, "Unexpected operation.");
}

TEST(EltwiseOnnxBuilder, Attributes) {
    struct Case {
        const char* what;
        const char* op;
        int32_t opset;
        std::string attributes;
        int32_t mode;
    };
    // fmod moves Mod from mode 13 to 14 only when its value is 1; an attribute without a value
    // acts like 0. Direction picks 15 for LEFT and 16 for RIGHT. Attributes that do not belong to
    // the op are ignored rather than refused, so older models that still carry broadcast and axis
    // load.
    const Case cases[] = {
        {"fmod 1", "Mod", 13, R"(attribute { name: "fmod" i: 1 })", 14},
        {"fmod 0", "Mod", 13, R"(attribute { name: "fmod" i: 0 })", 13},
        {"fmod without i", "Mod", 13, R"(attribute { name: "fmod" })", 13},
        {"fmod on Add is ignored", "Add", 13, R"(attribute { name: "fmod" i: 1 })", 1},
        {"left", "BitShift", 11, R"(attribute { name: "direction" s: "LEFT" })", 15},
        {"right", "BitShift", 18, R"(attribute { name: "direction" s: "RIGHT" })", 16},
        {"direction on Sub is ignored", "Sub", 13,
         R"(attribute { name: "direction" s: "LEFT" })", 4},
        {"old broadcast and axis", "Add", 7,
         R"(attribute { name: "broadcast" i: 1 } attribute { name: "axis" i: 1 })", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(onnxMode(c.op, c.opset, c.attributes), c.mode);
    }
    // The direction is case-sensitive, and a missing one fails with the same message as a misspelt
    // one.
    expectFailure(
        [] { onnxMode("BitShift", 11, R"(attribute { name: "direction" s: "left" })"); }, -10,
        "Unknown direction");
    expectFailure([] { onnxMode("BitShift", 11); }, -10, "Unknown direction");
    // The direction is valid here, so only the opset, one below the start of the window, can be at
    // fault.
    expectFailure([] { onnxMode("BitShift", 10, R"(attribute { name: "direction" s: "LEFT" })"); },
                  -10, "Supported opset is 11-24");
}

TEST(EltwiseLayerModes, TypeNamesAndAcceleratorCodes) {
    // Modes 13 and 14 share the name "Mod", and 15 and 16 share "BitShift". The type name cannot
    // tell such pairs apart; code that needs the difference has to read getMode.
    EltwiseLayer fmod(14);
    EXPECT_EQ(fmod.getTypeName(), "Mod");
    EXPECT_EQ(EltwiseLayer(15).getTypeName(), "BitShift");
    EXPECT_EQ(EltwiseLayer(16).getTypeName(), "BitShift");
    // The last mode is 22, so 23 and -1 lie just outside the range on either side.
    expectFailure([] { EltwiseLayer(23).getTypeName(); }, -10, "Unexpected mode=23");
    expectFailure([] { EltwiseLayer(-1).getTypeName(); }, -10, "Unexpected mode=-1");

    // Arithmetic modes 0 to 5 and Pow keep their number on the accelerator, but three comparisons
    // are renumbered: 6 becomes 16, 7 becomes 14 and 8 becomes 15. Passing a mode to the module
    // untranslated would therefore run another operation.
    const std::pair<int32_t, int32_t> codes[] = {{0, 0},   {1, 1},   {2, 2},   {3, 3},
                                                 {4, 4},   {5, 5},   {12, 12}, {6, 16},
                                                 {7, 14},  {8, 15},  {17, 17}, {18, 18}};
    for (const auto& [mode, code] : codes) EXPECT_EQ(toAcceleratorEltwiseOp(mode), code) << mode;
    // With the twelve pairs above, this list covers all modes from 0 to 22, plus one value beyond
    // each end. The status here is -128, not the -10 of the builders.
    for (int32_t mode : {9, 10, 11, 13, 14, 15, 16, 19, 20, 21, 22, 23, -1}) {
        expectFailure([mode] { toAcceleratorEltwiseOp(mode); }, -128, "Unexpected operation.");
    }
}

// ---- Caffe

struct CaffeResult {
    int32_t mode;
    // Empty means an unweighted operation, which includes a sum whose weights are all 1.
    std::vector<float> coefficients;
};

// Appends param to a fixed layer with two bottoms, so a test supplies only the eltwise_param
// block. The onnx flag must be 0, and the inputs must keep the order of the bottoms.
CaffeResult caffeBuild(const std::string& param) {
    auto tree = parse(R"(name: "e" type: "Eltwise" bottom: "a" bottom: "b" top: "c" )" + param);
    EltwiseLayer::CaffeBuilder builder(*tree);
    auto layer = std::dynamic_pointer_cast<EltwiseLayer>(builder.build(nullptr));
    EXPECT_EQ(layer->getOnnxFlag(), 0);
    EXPECT_EQ(builder.getInputs(), (std::vector<std::string>{"a", "b"}));
    return {layer->getMode(), layer->getCoefficients()};
}

TEST(EltwiseCaffeBuilder, Operations) {
    // The operation defaults to SUM, whether the whole block is missing or merely empty.
    EXPECT_EQ(caffeBuild("").mode, 1);
    EXPECT_EQ(caffeBuild("eltwise_param { }").mode, 1);
    EXPECT_EQ(caffeBuild("eltwise_param { operation: PROD }").mode, 0);
    EXPECT_EQ(caffeBuild("eltwise_param { operation: SUM }").mode, 1);
    EXPECT_EQ(caffeBuild("eltwise_param { operation: MAX }").mode, 2);
    // Coefficients weigh the inputs of a sum; weights of 1 are the plain sum.
    EXPECT_EQ(caffeBuild("eltwise_param { coeff: 1 coeff: -1 }").coefficients,
              (std::vector<float>{1, -1}));
    EXPECT_TRUE(caffeBuild("eltwise_param { operation: SUM coeff: 1 coeff: 1 }").coefficients.empty());

    // Division exists as mode 3 for ONNX but is not accepted as a Caffe operation name.
    expectFailure([] { caffeBuild("eltwise_param { operation: DIV }"); }, -10,
                  "Unexpected operation.");
    expectFailure([] { caffeBuild("eltwise_param { operation: MAX coeff: 2 coeff: 1 }"); }, -10,
                  "Eltwise layer only takes coefficients for summation.");
    // The keyword itself is refused, with status -4 instead of the -10 used for bad values.
    expectFailure([] { caffeBuild("eltwise_param { stable_prod_grad: true }"); }, -4,
                  "An unsupported keyword is present in the subtree: stable_prod_grad");
}

// ---- Expand

TEST(ExpandOnnxBuilder, OpsetAndAttributes) {
    // The lambda returns nothing because ASSERT_TRUE leaves the enclosing function with a plain
    // return.
    auto make = [](int32_t opset, const std::string& attributes) {
        auto tree = parse(kNode + R"( op_type: "Expand" )" + attributes);
        ExpandLayer::OnnxBuilder builder(*tree, opset);
        auto layer = std::dynamic_pointer_cast<ExpandLayer>(builder.build(nullptr));
        ASSERT_TRUE(layer);
        EXPECT_EQ(layer->getTypeName(), "Expand");
        EXPECT_EQ(layer->getName(), "c");
    };
    make(8, "");
    make(24, "");
    expectFailure([&] { make(7, ""); }, -10, "Supported opset is 8-24");
    expectFailure([&] { make(25, ""); }, -10, "Supported opset is 8-24");
    // Unlike the Eltwise builder, this one refuses an attribute it does not know. The opset is
    // inside the window, so the attribute is the only cause.
    expectFailure([&] { make(13, R"(attribute { name: "shape" i: 1 })"); }, -10,
                  "Unknown attribute 'shape' is found.");
}

// ---- dispatch

TEST(EltwiseDispatch, RowsReachTheBuilders) {
    // The tree holds no op_type, so the row is found by the op argument alone. Opset 18 is the
    // first one BitwiseXor accepts and suits the other three as well. Only the builder's type is
    // checked; no layer is built.
    for (const char* op : {"Add", "Sum", "BitwiseXor", "Mean"}) {
        auto tree = parse(kNode);
        auto builder = createOnnxLayerBuilder(*tree, op, 18);
        EXPECT_TRUE(std::dynamic_pointer_cast<EltwiseLayer::OnnxBuilder>(builder)) << op;
    }
    auto tree = parse(kNode);
    EXPECT_TRUE(std::dynamic_pointer_cast<ExpandLayer::OnnxBuilder>(
        createOnnxLayerBuilder(*tree, "Expand", 13)));
    // Both spellings of the Caffe type have to reach the same builder.
    for (const char* type : {"Eltwise", "ELTWISE"}) {
        auto caffe = parse(std::string("name: \"e\" type: \"") + type +
                           R"(" bottom: "a" bottom: "b" top: "c")");
        auto made = createCaffeLayerBuilder(*caffe);
        EXPECT_TRUE(std::dynamic_pointer_cast<EltwiseLayer::CaffeBuilder>(made.layer)) << type;
    }
}

}  // namespace
}  // namespace eltwise_builders_test
