// The ONNX builder and the tables of ConvertValueLayer: which op types it takes,
// their opset windows, Cast's target type, the names, and the accelerator codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/build/layer_dispatch.h"
#include "core/graph/layer/convert_value_layer.h"
#include "runtime/nodra_instance.h"
#include "util/exceptions.h"
#include "util/model_format/ptree_adapter.h"

namespace convert_value_layer_builder_test {
namespace {

using nodra::NodraInstance;
using nodra::core::ConvertValueLayer;
using nodra::util::exceptions::NodraException;
using nodra::util::ptree::BoostPTreeAdapter;

// One expected result per op type. typeName is the layer's own name for the op and can differ from
// the ONNX spelling: IsNaN builds a layer called IsNan.
struct OpRow {
    const char* opType;
    int32_t mode;
    const char* typeName;
    // Lowest opset the builder accepts for this op; the upper end is 24 for every row, so it has
    // no field.
    int32_t minOpset;
};

// Shared by the tests for name matching, building and dispatch, so a new op type needs a row here.
// Modes run from 0 to 28 with 4 left out, which gives 28 rows.
const std::vector<OpRow> kOps = {
    {"Identity", 0, "Identity", 1},      {"Round", 1, "Round", 11},
    {"Floor", 2, "Floor", 6},            {"Ceil", 3, "Ceil", 6},
    {"Exp", 5, "Exp", 6},                {"Log", 6, "Log", 6},
    {"Sqrt", 7, "Sqrt", 6},              {"Reciprocal", 8, "Reciprocal", 6},
    {"Abs", 9, "Abs", 6},                {"Neg", 10, "Neg", 6},
    {"Sign", 11, "Sign", 9},             {"Cos", 12, "Cos", 7},
    {"Sin", 13, "Sin", 7},               {"Tan", 14, "Tan", 7},
    {"Cosh", 15, "Cosh", 9},             {"Sinh", 16, "Sinh", 9},
    {"Acos", 17, "Acos", 7},             {"Asin", 18, "Asin", 7},
    {"Atan", 19, "Atan", 7},             {"Acosh", 20, "Acosh", 9},
    {"Asinh", 21, "Asinh", 9},           {"Atanh", 22, "Atanh", 9},
    {"Not", 23, "Not", 1},               {"IsInf", 24, "IsInf", 10},
    {"IsNaN", 25, "IsNan", 10},          {"Cast", 26, "Cast", 6},
    {"CastLike", 27, "CastLike", 15},    {"BitwiseNot", 28, "BitwiseNot", 18},
};

// Parses a node written in protobuf text form. The adapter receives the stream through a
// shared_ptr, so callers need not keep the text alive.
std::unique_ptr<BoostPTreeAdapter> node(const std::string& text) {
    return std::make_unique<BoostPTreeAdapter>(std::make_shared<std::istringstream>(text));
}

// The node has one input and no name field, and the build test relies on both. opType is pasted in
// unescaped, so it must not contain a quote.
std::unique_ptr<BoostPTreeAdapter> simpleNode(const std::string& opType) {
    return node("input: \"x\" output: \"y\" op_type: \"" + opType + "\"");
}

// Runs make and requires a NodraException with exactly this status and message. Another exception
// type is not caught here and fails the calling test. The checks are non-fatal, so a caller's loop
// goes on to its next case.
void expectFailure(const std::function<void()>& make, int32_t status, const std::string& message) {
    try {
        make();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const NodraException& error) {
        EXPECT_EQ(error.status(), status) << error.text();
        EXPECT_EQ(error.message(), message);
    }
}

TEST(ConvertValueLayerBuilder, HandlesExactlyTheTwentyEightOpTypes) {
    EXPECT_EQ(kOps.size(), 28u);
    for (const OpRow& op : kOps) {
        EXPECT_TRUE(ConvertValueLayer::handlesOnnxOp(op.opType)) << op.opType;
    }
    // Near misses show that matching is exact: case counts, a trailing space counts, and the
    // layer's own name IsNan is not accepted in place of the op type IsNaN.
    for (const char* other : {"", "identity", "IsNan", "Cast ", "Relu", "Tanh", "Sigmoid",
                              "BitwiseAnd", "Mode4", "ABS"}) {
        EXPECT_FALSE(ConvertValueLayer::handlesOnnxOp(other)) << other;
    }
}

TEST(ConvertValueLayerBuilder, BuildsEachOpWithinItsOpsetWindow) {
    auto instance = std::make_shared<NodraInstance>(1);
    for (const OpRow& op : kOps) {
        SCOPED_TRACE(op.opType);
        auto tree = simpleNode(op.opType);
        // Both ends of the window must build, for example 11 and 24 for Round.
        for (int32_t opset : {op.minOpset, 24}) {
            ConvertValueLayer::OnnxBuilder builder(*tree, op.opType, opset);
            EXPECT_EQ(builder.getMode(), op.mode);
            auto layer = std::dynamic_pointer_cast<ConvertValueLayer>(builder.build(instance));
            // Guards the dereferences below; a failure here leaves the whole test, so later rows
            // go unchecked.
            ASSERT_NE(layer, nullptr);
            EXPECT_EQ(layer->getMode(), op.mode);
            EXPECT_EQ(layer->getTypeName(), op.typeName);
            EXPECT_EQ(layer->getDisplayType(), std::string(op.typeName) + "_DNN");
            // The node text has no name, so the layer is named after its output.
            EXPECT_EQ(layer->getName(), "y");
            EXPECT_EQ(layer->getOnnxFlag(), 1);
            EXPECT_EQ(layer->getInstance().lock(), instance);
            // Mode 27 is CastLike. Its node text also lists just one input, so the two inputs
            // expected here follow from the mode and not from counting the node's inputs.
            EXPECT_EQ(layer->getInputs().size(), op.mode == 27 ? 2u : 1u);
            EXPECT_EQ(layer->getOutputs().size(), 1u);
        }
        const std::string window = "Supported opset is " + std::to_string(op.minOpset) + "-24";
        // One step outside each end, then zero and a negative. Round is tried at 10, 25, 0 and -3,
        // and each must report "Supported opset is 11-24". The constructor itself throws, so build
        // is never reached.
        for (int32_t opset : {op.minOpset - 1, 25, 0, -3}) {
            expectFailure([&] { ConvertValueLayer::OnnxBuilder(*tree, op.opType, opset); }, -10,
                          window);
        }
    }
}

TEST(ConvertValueLayerBuilder, EachBuildMakesANewLayer) {
    auto tree = simpleNode("Abs");
    ConvertValueLayer::OnnxBuilder builder(*tree, "Abs", 13);
    auto instance = std::make_shared<NodraInstance>(1);
    // Both temporary pointers live until the end of the statement, so the second layer cannot
    // reuse the first one's address and the comparison is sound.
    EXPECT_NE(builder.build(instance), builder.build(instance));
}

TEST(ConvertValueLayerBuilder, RefusesOtherOpTypes) {
    // Opset 13 lies inside the window of many handled ops, and the expected message concerns the
    // name, not the opset.
    auto tree = simpleNode("Relu");
    expectFailure([&] { ConvertValueLayer::OnnxBuilder(*tree, "Relu", 13); }, -10,
                  "Unexpected op_name");
}

TEST(ConvertValueLayerBuilder, CastReadsItsTargetAndIgnoresTheRest) {
    struct Case {
        const char* what;
        const char* opType;
        std::string attributes;
        int32_t target;
    };
    // Only Cast takes its target from "to". CastLike and IsInf leave it at 0 even when the
    // attribute is present, and so does a Cast that lacks it.
    const std::vector<Case> cases = {
        {"to", "Cast", R"(attribute { name: "to" i: 7 type: INT })", 7},
        {"to with saturate", "Cast",
         R"(attribute { name: "saturate" i: 0 } attribute { name: "to" i: 2 })", 2},
        {"no to", "Cast", R"(attribute { name: "saturate" i: 1 })", 0},
        {"CastLike ignores everything", "CastLike", R"(attribute { name: "to" i: 7 })", 0},
        {"IsInf reads no target", "IsInf",
         R"(attribute { name: "detect_negative" i: 0 } attribute { name: "to" i: 7 })", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto tree = node(std::string("input: \"x\" output: \"y\" op_type: \"") + c.opType +
                         "\" " + c.attributes);
        ConvertValueLayer::OnnxBuilder builder(*tree, c.opType, 20);
        EXPECT_EQ(builder.getTargetDatatype(), c.target);
        // A null instance is enough here, since just the values copied from builder to layer are
        // checked.
        auto layer = std::dynamic_pointer_cast<ConvertValueLayer>(builder.build(nullptr));
        EXPECT_EQ(layer->getTargetDatatype(), c.target);
    }
}

TEST(ConvertValueLayerBuilder, CastToNoElementTypeIsRefused) {
    // An explicit 0 is refused, while the previous test builds a Cast with no "to" and reads 0.
    // The builder therefore has to tell an absent attribute from a zero one.
    for (int to : {0, -1, 26, 999}) {
        SCOPED_TRACE(to);
        auto tree = node(R"(input: "x" output: "y" name: "cast" op_type: "Cast" )"
                         R"(attribute { name: "to" i: )" +
                         std::to_string(to) + " }");
        try {
            ConvertValueLayer::OnnxBuilder builder(*tree, "Cast", 20);
            ADD_FAILURE() << "built";
        } catch (const nodra::util::exceptions::NodraInvalidLayer& error) {
            EXPECT_EQ(error.status(), -10);
            const std::string expected =
                "Cast to names no element type (" + std::to_string(to) + ").";
            // Searches for the sentence instead of comparing the whole message, so surrounding
            // text is allowed. For 26 it must contain "Cast to names no element type (26).".
            EXPECT_NE(error.message().find(expected), std::string::npos) << error.message();
        }
    }
}

TEST(ConvertValueLayerBuilder, IsInfReadsWhichInfinitiesItDetects) {
    struct Case {
        std::string attributes;
        uint32_t infinities;
    };
    const uint32_t both = ConvertValueLayer::kDetectPositive | ConvertValueLayer::kDetectNegative;
    // Each direction is on unless its attribute is 0, so no attributes gives both flags. Any
    // non-zero value counts as on, as the 5 shows, and switching both off is accepted and gives an
    // empty mask.
    const std::vector<Case> cases = {
        {"", both},
        {R"(attribute { name: "detect_negative" i: 0 })", ConvertValueLayer::kDetectPositive},
        {R"(attribute { name: "detect_positive" i: 0 })", ConvertValueLayer::kDetectNegative},
        {R"(attribute { name: "detect_positive" i: 0 } attribute { name: "detect_negative" i: 0 })",
         0},
        {R"(attribute { name: "detect_positive" i: 1 } attribute { name: "detect_negative" i: 5 })",
         both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        auto tree = node(R"(input: "x" output: "y" op_type: "IsInf" )" + c.attributes);
        ConvertValueLayer::OnnxBuilder builder(*tree, "IsInf", 20);
        EXPECT_EQ(builder.getInfinities(), c.infinities);
        auto layer = std::dynamic_pointer_cast<ConvertValueLayer>(builder.build(nullptr));
        EXPECT_EQ(layer->getInfinities(), c.infinities);
    }
}

TEST(ConvertValueLayerBuilder, TheOnnxDispatchReachesTheBuilder) {
    for (const OpRow& op : kOps) {
        auto tree = simpleNode(op.opType);
        auto builder = nodra::core::createOnnxLayerBuilder(*tree, op.opType, 20);
        // The factory returns a general builder, so the cast proves which class was chosen. The
        // raw pointer is owned by builder and is valid only while that lives.
        auto* typed = dynamic_cast<ConvertValueLayer::OnnxBuilder*>(builder.get());
        ASSERT_NE(typed, nullptr) << op.opType;
        EXPECT_EQ(typed->getMode(), op.mode);
    }
    // An unknown op type stops in the dispatch with status -9, before a ConvertValueLayer builder
    // could answer with its own -10.
    auto tree = simpleNode("IsNan");
    expectFailure([&] { nodra::core::createOnnxLayerBuilder(*tree, "IsNan", 20); }, -9,
                  "Unsupported layer: IsNan");
}

TEST(ConvertValueLayerBuilder, AcceleratorCodesAndUnassignedModes) {
    // Pairs of mode and accelerator code. The offset between them is not constant: Exp goes from 5
    // to 6, but Cos from 12 to 9 and Neg from 10 to 13, so the mapping must be a lookup and not
    // arithmetic.
    const std::vector<std::pair<int32_t, int32_t>> codes = {
        {5, 6}, {6, 7}, {7, 8}, {12, 9}, {13, 10}, {9, 11}, {10, 13}};
    for (const auto& [mode, code] : codes) EXPECT_EQ(ConvertValueLayer::toDnnEltwiseOp(mode), code);
    // Modes without a code must throw instead of returning some default; 4 belongs to no op type
    // and -1 is below the range.
    for (int32_t mode : {0, 1, 4, 11, 26, 28, -1}) {
        expectFailure([&] { ConvertValueLayer::toDnnEltwiseOp(mode); }, -128,
                      "Unexpected operation.");
    }
    // Constructing a layer with the unassigned mode succeeds; the error comes only when its type
    // name is requested.
    ConvertValueLayer unassigned(4, 0);
    expectFailure([&] { unassigned.getTypeName(); }, -10, "Unexpected mode=4");
}

}  // namespace
}  // namespace convert_value_layer_builder_test
