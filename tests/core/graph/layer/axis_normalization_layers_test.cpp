// nodra:isa-test
// nodra:any-level LpNormalizationLayer MeanVarianceNormalizationLayer RmsNormalizationLayerTest
// LpNormalization, MeanVarianceNormalization and the root-mean-square normalization
// layer against a double-precision reference on one and several threads and on the
// fake accelerator module: p = 1 and 2 on every axis, the default and non-adjacent
// custom mean-variance axes, rows of zeros and of equal values (zeros, never NaN),
// the module's records, and the refusals. The RMS layer has no model op of its own;
// a test-only op builds it so the harness can drive it like any other layer.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/build/layer_dispatch.h"
#include "core/graph/layer/normalization_layer.h"
#include "core/graph/layer/rms_normalization_layer.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "util/ptree.h"

namespace axis_normalization_layers_test {
namespace {

using nodra::core::RootMeanSquareNormalizationLayer;
using nodra::test::expectRefused;
using nodra::test::FakeAcceleratorModule;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;

// Selects how groupReference obtains a group's divisor. MeanVariance is the one choice that also
// subtracts the mean, and RootMeanSquare is the one that uses epsilon.
enum class Statistic { L1, L2, MeanVariance, RootMeanSquare };

// Every group of elements that differ only along `axes` (all axes when empty),
// normalized in double from the float32 values the layer receives; a group without
// a positive divisor gives zeros.
nodra::test::Reference groupReference(std::vector<int64_t> axes, Statistic statistic,
                                      double epsilon = 0.0) {
    // The captures are copies, so the returned reference stays valid after this call's axes
    // argument has gone. The rank is read from the input at call time, which lets negative axes be
    // resolved per tensor.
    return [=](const std::vector<HarnessTensor>& inputs) {
        HarnessTensor x = inputs[0];
        // Rounds to float32 but keeps the result in double, so the reference starts from the same
        // inputs as the layer and differs only by the precision of the arithmetic that follows.
        for (double& v : x.values) v = static_cast<float>(v);
        const auto rank = static_cast<int64_t>(x.dims.size());
        // An empty axes list marks every axis as reduced here, and the loop below then has nothing
        // to add. All elements fall into one group.
        std::vector<bool> reduced(x.dims.size(), axes.empty());
        // A negative axis counts from the end: -1 with rank 4 sets entry 3. There is no range
        // check, so callers must pass axes within -rank..rank-1; the refusal tests therefore never
        // use this reference.
        for (int64_t a : axes) reduced[static_cast<size_t>(a < 0 ? a + rank : a)] = true;
        std::map<int64_t, std::vector<size_t>> groups;
        for (size_t i = 0; i < x.values.size(); ++i) {
            int64_t rest = static_cast<int64_t>(i), key = 0, scale = 1;
            // Peels the row-major index apart from the last axis to the first and rebuilds a key
            // from the kept coordinates alone, so elements that differ only along reduced axes
            // share it. With dims [2, 3] and axis 1 reduced, i = 4 has coordinates (1, 1) and gets
            // key 1, as do i = 3 and i = 5.
            for (int64_t a = rank - 1; a >= 0; --a) {
                const int64_t coordinate = rest % x.dims[a];
                rest /= x.dims[a];
                if (!reduced[a]) {
                    key += coordinate * scale;
                    scale *= x.dims[a];
                }
            }
            groups[key].push_back(i);
        }
        // The values start as a copy of the input merely to get the right size. The groups
        // partition all indices, so every entry is overwritten below.
        HarnessOutput y{x.dims, x.values, 1};
        for (const auto& entry : groups) {
            const auto n = static_cast<double>(entry.second.size());
            double sum = 0, absolute = 0, squares = 0;
            for (size_t i : entry.second) {
                sum += x.values[i];
                absolute += std::fabs(x.values[i]);
                squares += x.values[i] * x.values[i];
            }
            // The shift stays 0 for L1, L2 and root-mean-square, which makes the shared formula at
            // the end a plain division for them.
            double shift = 0, divisor = 0;
            switch (statistic) {
                case Statistic::L1:
                    divisor = absolute;
                    break;
                case Statistic::L2:
                    divisor = std::sqrt(squares);
                    break;
                // Uses the population variance (divided by n, not n - 1) and adds no epsilon. The
                // group [1, 3] has mean 2 and deviation 1, giving [-1, 1].
                case Statistic::MeanVariance: {
                    shift = sum / n;
                    double deviations = 0;
                    for (size_t i : entry.second) {
                        deviations += (x.values[i] - shift) * (x.values[i] - shift);
                    }
                    divisor = std::sqrt(deviations / n);
                    break;
                }
                case Statistic::RootMeanSquare:
                    // Epsilon is added under the root, not to the root itself. With a positive
                    // epsilon even an all-zero group has a positive divisor and gives 0 /
                    // sqrt(epsilon) = 0.
                    divisor = std::sqrt(squares / n + epsilon);
                    break;
            }
            for (size_t i : entry.second) {
                // The comparison must be strict: an all-zero group, or a constant one under
                // MeanVariance, would otherwise compute 0 / 0 and yield NaN.
                y.values[i] = divisor > 0 ? (x.values[i] - shift) / divisor : 0.0;
            }
        }
        return HarnessOutputs{y};
    };
}

// Builds the node's attributes as protobuf text. Both are always written, so a case that wants the
// operator's defaults has to pass an empty string instead.
std::string lpAttributes(int64_t axis, int p) {
    return "attribute { name: \"axis\" i: " + std::to_string(axis) +
           " type: INT } attribute { name: \"p\" i: " + std::to_string(p) + " type: INT }";
}

// Repeats the ints field once per value: {0, 2} becomes "ints: 0 ints: 2". An empty list would
// still declare the attribute, just without values, which is why rmsOp leaves it out altogether in
// that case.
std::string intsAttribute(const char* name, const std::vector<int64_t>& values) {
    std::string text = std::string("attribute { name: \"") + name + "\"";
    for (int64_t v : values) text += " ints: " + std::to_string(v);
    return text + " type: INTS }";
}

// Shared by the comparisons in this file. Callers that also set onAccelerator change their own
// copy, so nothing carries over between cases.
HarnessOptions tolerant() {
    HarnessOptions options;
    options.tolerance = {2e-6, 2e-5};
    return options;
}

TEST(LpNormalizationLayer, EveryAxisBothNorms) {
    for (int p : {1, 2}) {
        // Covers both spellings of each axis of the rank 4 input: -4 and 0 name the same axis, as
        // do -1 and 3. Together with p this makes 16 harness runs.
        for (int64_t axis = -4; axis < 4; ++axis) {
            SCOPED_TRACE("p " + std::to_string(p) + " axis " + std::to_string(axis));
            LayerHarness harness(LayerOp::onnx("LpNormalization", 1, lpAttributes(axis, p)),
                                 {randomTensor("x", {2, 3, 5, 7}, -3, 3, 5)});
            harness.check(groupReference({axis}, p == 1 ? Statistic::L1 : Statistic::L2),
                          tolerant());
        }
    }
}

TEST(LpNormalizationLayer, DefaultsZeroRowsAndSizes) {
    struct Case {
        const char* what;
        std::string attributes;
        HarnessTensor x;
        std::vector<int64_t> axes;
        Statistic statistic;
    };
    // Row 1 is all zeros: it stays zero for both norms.
    const HarnessTensor withZeroRow =
        makeTensor("x", {3, 4}, {1, -2, 3, 4, 0, 0, 0, 0, 5, 0, -1, 2});
    // The zero-row cases name the same axis once as 1 and once as -1. In the thread case, axis 1
    // of [8, 300, 4] gives 32 groups of 300 elements whose neighbours lie 4 apart in memory, so a
    // group is not a contiguous row.
    const std::vector<Case> cases = {
        {"default axis -1 and p 2",
         "",
         randomTensor("x", {3, 4, 6}, -2, 2, 2),
         {-1},
         Statistic::L2},
        {"zero row, L1", lpAttributes(1, 1), withZeroRow, {1}, Statistic::L1},
        {"zero row, L2", lpAttributes(-1, 2), withZeroRow, {-1}, Statistic::L2},
        {"rank 1", lpAttributes(0, 2), randomTensor("x", {9}, -2, 2, 3), {0}, Statistic::L2},
        {"groups over threads",
         lpAttributes(1, 1),
         randomTensor("x", {8, 300, 4}, -2, 2, 4),
         {1},
         Statistic::L1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(LayerOp::onnx("LpNormalization", 22, c.attributes), {c.x});
        harness.check(groupReference(c.axes, c.statistic), tolerant());
    }
}

TEST(MeanVarianceNormalizationLayer, AxesAndEqualValues) {
    struct Case {
        const char* what;
        std::string attributes;
        HarnessTensor x;
        std::vector<int64_t> axes;
        bool onAccelerator;
    };
    std::vector<double> equalRows(2 * 3 * 4, 0.0);
    // Elements 0 to 11 form the first group under axes {1, 2} and all hold 0.7; elements 12 to 23
    // rise from -0.1 to 1.0. In the reference, twelve equal float32 values sum exactly in double,
    // so the mean equals the value, the deviation is exactly 0 and the zero branch is taken.
    for (size_t i = 0; i < equalRows.size(); ++i) equalRows[i] = i < 12 ? 0.7 : -1.3 + 0.1 * i;
    const std::vector<Case> cases = {
        {"default axes 0, 2, 3", "", randomTensor("x", {3, 4, 5, 6}, -3, 3, 1), {0, 2, 3}, true},
        {"non-adjacent axes 0 and 2",
         intsAttribute("axes", {0, 2}),
         randomTensor("x", {3, 4, 5, 6}, -3, 3, 2),
         {0, 2},
         true},
        {"non-adjacent negative axes",
         intsAttribute("axes", {-1, -3}),
         randomTensor("x", {2, 3, 4, 5}, -3, 3, 3),
         {-1, -3},
         true},
        {"every axis",
         intsAttribute("axes", {0, 1, 2}),
         randomTensor("x", {2, 3, 4}, -3, 3, 4),
         {0, 1, 2},
         true},
        // The first row of 12 holds one value: zeros there, not NaN.
        {"equal values",
         intsAttribute("axes", {1, 2}),
         makeTensor("x", {2, 3, 4}, equalRows),
         {1, 2},
         true},
        {"rank 5 on the CPU",
         intsAttribute("axes", {1, 3}),
         randomTensor("x", {2, 3, 2, 4, 3}, -3, 3, 5),
         {1, 3},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(LayerOp::onnx("MeanVarianceNormalization", 13, c.attributes), {c.x});
        HarnessOptions options = tolerant();
        // Set per case because the rank 5 input is expected to stay on the CPU, while the inputs
        // of rank 4 or less are expected on the module.
        options.onAccelerator = c.onAccelerator;
        harness.check(groupReference(c.axes, Statistic::MeanVariance), options);
    }
}

// The module is asked with the output and input records, the axis bits and the
// mode; the creation receives the same bits and mode.
TEST(NormalizationLayerAccelerator, Records) {
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<int64_t> dims;
        int32_t bits;
        int32_t mode;
    };
    // Bits count from the last axis: axis a of rank r is 1 << (r - 1 - a). Axis 1 of rank 4 gives
    // 4, axis 0 of rank 2 gives 2, and the default mean-variance axes 0, 2 and 3 give 8 | 2 | 1 =
    // 11. The expected mode is 0 for L1, 1 for L2 and 2 for mean-variance.
    const std::vector<Case> cases = {
        {"L1 axis 1 of rank 4",
         LayerOp::onnx("LpNormalization", 1, lpAttributes(1, 1)),
         {2, 3, 4, 5},
         4,
         0},
        {"L2 axis -1",
         LayerOp::onnx("LpNormalization", 1, lpAttributes(-1, 2)),
         {2, 3, 4, 5},
         1,
         1},
        {"L2 axis 0 of rank 2",
         LayerOp::onnx("LpNormalization", 1, lpAttributes(0, 2)),
         {4, 5},
         2,
         1},
        {"MVN default axes",
         LayerOp::onnx("MeanVarianceNormalization", 9),
         {2, 3, 4, 5},
         8 | 2 | 1,
         2},
        {"MVN axes 1 of rank 3",
         LayerOp::onnx("MeanVarianceNormalization", 9, intsAttribute("axes", {1})),
         {2, 3, 4},
         2,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new module per case keeps the recorded queries and creations from adding up across
        // cases; the creation count below depends on that.
        auto module = FakeAcceleratorModule::create();
        auto instance = nodra::test::makeInstanceWithAccelerator(module);
        LayerHarness harness(c.op, {randomTensor("x", c.dims, -3, 3, 1)});
        auto graph = harness.build(instance);
        harness.run(*graph);
        harness.run(*graph);
        // Has to be an ASSERT, since back() on an empty vector is undefined. The last query is
        // examined because the number of queries is not fixed by this test.
        ASSERT_FALSE(module->normalizationQueries.empty());
        EXPECT_EQ(module->normalizationQueries.back().bits, c.bits);
        EXPECT_EQ(module->normalizationQueries.back().mode, c.mode);
        EXPECT_EQ(module->normalizationQueries.back().shapes.size(), 2u);
        // One handle for both runs of the same shape.
        ASSERT_EQ(module->normalizationCreations.size(), 1u);
        EXPECT_EQ(module->normalizationCreations[0].bits, c.bits);
        EXPECT_EQ(module->normalizationCreations[0].mode, c.mode);
    }
}

TEST(NormalizationLayerBuilder, Refusals) {
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<int64_t> dims;
        std::string message;
    };
    // Each case breaks one rule, and the message must name the offending value. In {0, -4} the 0
    // is valid, so -4 is reported; the default axes 0, 2, 3 on rank 3 fail at 3. Opsets 8 and 25
    // lie one step outside the supported ranges 9-24 and 1-24.
    const std::vector<Case> cases = {
        {"p 3",
         LayerOp::onnx("LpNormalization", 1, lpAttributes(0, 3)),
         {2, 3},
         "Unsupported attriute value `p`=3"},
        {"axis past the rank",
         LayerOp::onnx("LpNormalization", 1, lpAttributes(2, 2)),
         {2, 3},
         "axis 2 is not in range(-2..1)."},
        {"MVN axis past the rank",
         LayerOp::onnx("MeanVarianceNormalization", 13, intsAttribute("axes", {0, -4})),
         {2, 3, 4},
         "axis -4 is not in range(-3..2)."},
        {"default MVN axes on rank 3",
         LayerOp::onnx("MeanVarianceNormalization", 13),
         {2, 3, 4},
         "axis 3 is not in range(-3..2)."},
        {"MVN opset 8",
         LayerOp::onnx("MeanVarianceNormalization", 8),
         {2, 3},
         "Supported opset is 9-24"},
        {"Lp opset 25", LayerOp::onnx("LpNormalization", 25), {2, 3}, "Supported opset is 1-24"},
        {"MVN takes no axis",
         LayerOp::onnx("MeanVarianceNormalization", 13, lpAttributes(0, 2)),
         {2, 3},
         "Unknown attribute 'axis' is found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused(LayerHarness(c.op, {randomTensor("x", c.dims, -1, 1)}), c.message, -10);
    }
    // Kept apart from the table because that one builds its inputs without choosing an element
    // type. No attributes are given and rank 2 suits the default axis, leaving the int32 input as
    // the reason for the refusal.
    expectRefused(
        LayerHarness(LayerOp::onnx("LpNormalization", 1), {randomTensor("x", {2, 3}, -5, 5, 1, 6)}),
        "Expected is float32|float64|float16|bfloat16, but actual is int32 .", -10);
}

// ---- root-mean-square normalization, through a test-only op "TestRmsNorm" with the
// attributes "axes" (ints) and "epsilon" (float).

class RmsBuilder : public nodra::core::LayerBuilder {
public:
    // The operator name and opset are ignored. The default member initializers run before this
    // body, so they cannot overwrite what the attribute callback stores, and an absent attribute
    // leaves axes empty or epsilon at 0.
    RmsBuilder(nodra::util::ptree::IPTree& node, const std::string&, int32_t) {
        parseCommonNode(*this, nodra::core::kFormatOnnx, node);
        node.forEachAttribute(
            [this](nodra::util::ptree::IPTree& attribute, const std::string& name) {
                if (name == "axes") axes = attribute.getIntList("ints");
                if (name == "epsilon") epsilon = attribute.getFloat("f", 0.0f);
            });
    }
    std::shared_ptr<nodra::core::LayerBase> build(
        const std::shared_ptr<nodra::NodraInstance>& instance) override {
        // The axes go to the layer as parsed, still negative or out of range if the node says so.
        // Checking them against the input's rank is therefore left to later steps, which the
        // refusal test at the end of this fixture relies on.
        auto layer =
            std::make_shared<RootMeanSquareNormalizationLayer>(instance, axes, "test", epsilon);
        initLayer(*layer, instance);
        return layer;
    }
    std::vector<int32_t> axes;
    float epsilon = 0.0f;
};

// Its address goes into the dispatch row of the fixture below, so the signature has to keep the
// form that table expects.
std::shared_ptr<nodra::core::LayerBuilder> makeRmsBuilder(nodra::util::ptree::IPTree& node,
                                                          const std::string& opType,
                                                          int32_t opset) {
    return std::make_shared<RmsBuilder>(node, opType, opset);
}

class RmsNormalizationLayerTest : public ::testing::Test {
protected:
    // GoogleTest constructs a fixture object for each test, so the row exists before the test body
    // starts and goes away with the object. Any test that uses rmsOp needs this fixture for
    // "TestRmsNorm" to reach makeRmsBuilder.
    nodra::core::dispatch_testing::ScopedExtraRows rows{{{"TestRmsNorm", nullptr, &makeRmsBuilder}},
                                                        {}};
};

// Empty axes leave the attribute out, which the layer treats as every axis. std::to_string prints
// six decimals, so 1e-6 survives as 0.000001, but a smaller epsilon such as 1e-7 would reach the
// builder as 0 while the reference still used the full value.
LayerOp rmsOp(const std::vector<int64_t>& axes, double epsilon) {
    return LayerOp::onnx("TestRmsNorm", 13,
                         (axes.empty() ? std::string() : intsAttribute("axes", axes)) +
                             " attribute { name: \"epsilon\" f: " + std::to_string(epsilon) +
                             " type: FLOAT }");
}

TEST_F(RmsNormalizationLayerTest, AgainstReference) {
    struct Case {
        const char* what;
        HarnessTensor x;
        std::vector<int64_t> axes;
        double epsilon;
        bool onAccelerator;
    };
    // In the all-zero-row inputs the second row [1, -2, 2] has mean square 3 and root 1.7321,
    // giving about [0.5774, -1.1547, 1.1547]. It shows that a zero row does not disturb its
    // neighbour, with or without epsilon.
    const std::vector<Case> cases = {
        // mean of squares 12.5, root 3.5355: [0.8485, 1.1314].
        {"[3, 4]", makeTensor("x", {2}, {3, 4}), {0}, 0.0, true},
        {"all-zero row", makeTensor("x", {2, 3}, {0, 0, 0, 1, -2, 2}), {-1}, 1e-6, true},
        {"all-zero row without epsilon",
         makeTensor("x", {2, 3}, {0, 0, 0, 1, -2, 2}),
         {-1},
         0.0,
         true},
        {"empty axes: every element", randomTensor("x", {3, 4, 5}, -2, 2, 1), {}, 1e-5, true},
        {"last axis", randomTensor("x", {4, 3, 37}, -2, 2, 2), {-1}, 1e-6, true},
        {"axes 1 and 3", randomTensor("x", {2, 3, 4, 5}, -2, 2, 3), {1, 3}, 1e-3, true},
        {"rows over threads", randomTensor("x", {2, 64, 100}, -2, 2, 4), {2}, 1e-6, true},
        // Rank 5 folds to [24, 30] for the module.
        {"rank 5, trailing axes", randomTensor("x", {2, 3, 4, 5, 6}, -2, 2, 5), {3, 4}, 1e-6, true},
        // Alternating axes do not fold into four: the CPU takes them.
        {"rank 5, alternating axes",
         randomTensor("x", {2, 3, 2, 3, 2}, -2, 2, 6),
         {1, 3},
         1e-6,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(rmsOp(c.axes, c.epsilon), {c.x});
        HarnessOptions options = tolerant();
        options.onAccelerator = c.onAccelerator;
        harness.check(groupReference(c.axes, Statistic::RootMeanSquare, c.epsilon), options);
    }
    // The figures themselves.
    LayerHarness harness(rmsOp({0}, 0.0), {makeTensor("x", {2}, {3, 4})});
    // Compares with literal numbers instead of groupReference, so a mistake in the formula that
    // the layer and the reference had in common would still show up here.
    harness.check(
        [](const std::vector<HarnessTensor>&) {
            return HarnessOutputs{HarnessOutput{{2}, {0.848528137, 1.131370850}, 1}};
        },
        tolerant());
}

TEST_F(RmsNormalizationLayerTest, AcceleratorMasksAndFolding) {
    struct Case {
        std::vector<int64_t> dims, axes;
        int32_t mask;
        std::vector<int32_t> runRecord;  // w, z, y, x
    };
    // The mask counts bits from the last axis of the shape given to the module. Shapes of rank 4
    // or less go through unfolded, padded in front with 1: [2, 3, 4] over {0, 1} keeps its dims
    // with mask 4 | 2 = 6. Rank 5 is folded first, so {3, 4} of [2, 3, 4, 5, 6] becomes one axis
    // of 30 with mask 1.
    const std::vector<Case> cases = {
        {{2, 3, 4}, {-1}, 1, {1, 2, 3, 4}},
        {{2, 3, 4}, {0, 1}, 6, {1, 2, 3, 4}},
        {{2, 3, 4, 5}, {}, 15, {2, 3, 4, 5}},
        {{2, 3, 4, 5, 6}, {3, 4}, 1, {1, 1, 24, 30}},
        // Extent-1 axes join the reduced runs: [2, 1, 3, 4, 5] over 2..4 folds to [2, 60].
        {{2, 1, 3, 4, 5}, {2, 3, 4}, 1, {1, 1, 2, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.dims));
        auto module = FakeAcceleratorModule::create();
        auto instance = nodra::test::makeInstanceWithAccelerator(module);
        LayerHarness harness(rmsOp(c.axes, 1e-5), {randomTensor("x", c.dims, -2, 2, 1)});
        auto graph = harness.build(instance);
        const HarnessOutputs first = harness.run(*graph);
        // The second run must reuse the handle of the first: one creation but two recorded run
        // shapes are expected below.
        harness.run(*graph);
        ASSERT_EQ(module->rmsCreations.size(), 1u);
        EXPECT_EQ(module->rmsCreations[0].bits, c.mask);
        // Epsilon has passed through decimal text and float parsing on its way here, so it is
        // compared as a float and not for exact equality.
        EXPECT_FLOAT_EQ(module->rmsCreations[0].epsilon, 1e-5f);
        ASSERT_EQ(module->axisOperatorRunShapes.size(), 2u);
        const nodra::dnn::DimXYZW& seen = module->axisOperatorRunShapes[0];
        EXPECT_EQ((std::vector<int32_t>{seen.w, seen.z, seen.y, seen.x}), c.runRecord);
        // The memories carry their own records again after the run.
        const HarnessOutputs expected =
            groupReference(c.axes, Statistic::RootMeanSquare, 1e-5)(harness.inputs);
        // Checks the result of the first run against the original dims, which guards against an
        // output left in its folded shape.
        LayerHarness::expectNear(expected, first, {2e-6, 2e-5});
    }
}

TEST_F(RmsNormalizationLayerTest, AxisOutsideTheRankIsRefused) {
    // Axes 2 and -3 are the nearest values outside -2..1 for rank 2, so both ends of the range are
    // tested.
    expectRefused(LayerHarness(rmsOp({2}, 0.0), {randomTensor("x", {2, 3}, -1, 1)}),
                  "axis 2 is not in range(-2..1).", -10);
    expectRefused(LayerHarness(rmsOp({-3}, 0.0), {randomTensor("x", {2, 3}, -1, 1)}),
                  "axis -3 is not in range(-2..1).", -10);
}

// Calls the static fold directly, with no graph, module or dispatch row, and hence needs no
// fixture.
TEST(RmsNormalizationFold, MergesRuns) {
    struct Case {
        std::vector<uint64_t> dims;
        std::vector<int32_t> axes;
        std::vector<uint64_t> folded;
        uint32_t mask;
    };
    // Neighbouring axes merge when both are reduced or both are kept. Axes {0, 1} give 2 * 3 = 6
    // reduced and 4 * 5 * 6 = 120 kept, so mask 2. {-5, 2, -1} means axes 0, 2 and 4, which
    // alternate and merge nothing. In the last case the extent-1 axes 0 and 2 count as reduced
    // although only 4 was asked for; they separate the kept axes 3 and 5, so all five remain and
    // the mask is 16 | 4 | 1.
    const std::vector<Case> cases = {
        {{2, 3, 4, 5, 6}, {3, 4}, {24, 30}, 1},
        {{2, 3, 4, 5, 6}, {}, {720}, 1},
        {{2, 3, 4, 5, 6}, {0, 1}, {6, 120}, 2},
        {{2, 3, 4, 5, 6}, {-5, 2, -1}, {2, 3, 4, 5, 6}, 16 | 4 | 1},
        {{1, 3, 1, 5, 6}, {4}, {1, 3, 1, 5, 6}, 16 | 4 | 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.dims));
        const RootMeanSquareNormalizationLayer::Folded f =
            RootMeanSquareNormalizationLayer::fold(c.dims, c.axes);
        EXPECT_EQ(f.dims, c.folded);
        EXPECT_EQ(f.mask, c.mask);
    }
}

}  // namespace
}  // namespace axis_normalization_layers_test
