// nodra:isa-test
// nodra:any-level HardmaxLayer
// Hardmax through the graph builder against a double-precision reference on one and
// several threads: the coerced rows below opset 13 against the per-axis rows from
// opset 13, ties won by the first position, rows of minus infinity and NaN, the
// default axes, and the refusals with their texts.
#include "core/graph/layer/hardmax_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/layer_harness.h"

namespace hardmax_layer_test {
namespace {

using nodra::test::expectRefused;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;

// Start value for the running maximum in the reference, and an input for the rows of infinities.
const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Rows of n elements `inner` apart; below opset 13 a row is everything from the axis.
HarnessOutput hardmaxReference(const HarnessTensor& x, int64_t axis, int32_t opset) {
    // The axis may be negative but must lie in -rank..rank-1: nothing here checks it, so the
    // out-of-range axes of Refusals go to the harness alone.
    const auto rank = static_cast<int64_t>(x.dims.size());
    if (axis < 0) axis += rank;
    int64_t outer = 1, n = 1, inner = 1;
    for (int64_t a = 0; a < axis; ++a) outer *= x.dims[a];
    // The coerced reading: dims {2, 3, 4} with axis 1 give outer = 2 and n = 3 * 4 = 12, with
    // inner left at 1.
    for (int64_t a = axis; a < rank; ++a) n *= x.dims[a];
    // The per-axis reading replaces n and inner but keeps outer: the same dims and axis give n = 3
    // and inner = 4, so 2 * 4 = 8 rows of 3.
    if (opset >= 13) {
        n = x.dims[axis];
        inner = 1;
        for (int64_t a = axis + 1; a < rank; ++a) inner *= x.dims[a];
    }
    HarnessOutput out{x.dims, std::vector<double>(x.values.size(), 0), x.datatype};
    for (int64_t o = 0; o < outer; ++o) {
        for (int64_t i = 0; i < inner; ++i) {
            // A row holding only minus infinity or NaN never passes the comparison below, so
            // position 0 keeps the 1.
            int64_t best = 0;
            double bestValue = -kInf;
            for (int64_t j = 0; j < n; ++j) {
                // With dims {2, 3, 4}, axis 1 and opset 13, the last element is o = 1, j = 2, i =
                // 3: (1 * 3 + 2) * 4 + 3 = 23.
                const double v = x.values[(o * n + j) * inner + i];
                // The strict comparison keeps the first of equal values, and it is false for NaN,
                // which is thereby passed over.
                if (v > bestValue) bestValue = v, best = j;
            }
            out.values[(o * n + best) * inner + i] = 1;
        }
    }
    return out;
}

// A null axis leaves the attribute out of the node, so the layer has to apply its own default.
LayerHarness hardmaxHarness(const HarnessTensor& x, int32_t opset, const int64_t* axis) {
    std::string attributes;
    if (axis)
        attributes = "attribute { name: \"axis\" i: " + std::to_string(*axis) + " type: INT }";
    return LayerHarness(LayerOp::onnx("Hardmax", opset, attributes), {x});
}

// Compares the layer with the reference for one opset and axis; a null axis tests the default.
void checkHardmax(const HarnessTensor& x, int32_t opset, const int64_t* axis) {
    HarnessOptions options;
    options.onAccelerator = false;
    // The outputs are exactly 0 or 1, so there is no rounding to allow for.
    options.tolerance = {0, 0};
    // The reference needs a concrete axis, so the default is spelled out here: 1 below opset 13,
    // the last axis from 13 on.
    const int64_t used = axis ? *axis : (opset < 13 ? 1 : -1);
    const HarnessOutput expected = hardmaxReference(x, used, opset);
    hardmaxHarness(x, opset, axis)
        .check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
               options);
}

TEST(HardmaxLayer, CoercedRowsAgainstRowsAlongTheAxis) {
    HarnessTensor x = randomTensor("x", {2, 3, 4}, -2, 2, 8);
    for (double& v : x.values) v = std::round(v);  // ties in most rows
    for (int32_t opset : {11, 13}) {
        // The negative values name the same three axes again, -3 being axis 0.
        for (int64_t axis : {0, 1, 2, -1, -2, -3}) {
            SCOPED_TRACE("opset " + std::to_string(opset) + " axis " + std::to_string(axis));
            checkHardmax(x, opset, &axis);
        }
        checkHardmax(x, opset, nullptr);
    }
    // Opset 11, axis 1: two rows of 12, one 1 in each; opset 13: eight ones.
    const int64_t one = 1;
    // checkHardmax compares the layer only with the reference, so these sums check the reference
    // itself: each row adds one 1, and the sum is the number of rows.
    const HarnessOutput coerced = hardmaxReference(x, one, 11);
    const HarnessOutput along = hardmaxReference(x, one, 13);
    double coercedOnes = 0, alongOnes = 0;
    for (double v : coerced.values) coercedOnes += v;
    for (double v : along.values) alongOnes += v;
    EXPECT_EQ(coercedOnes, 2);
    EXPECT_EQ(alongOnes, 8);
}

TEST(HardmaxLayer, TiesInfinitiesAndNan) {
    // Finite, hence greater than minus infinity: it must win although it comes second.
    const float lowest = std::numeric_limits<float>::lowest();
    struct Case {
        const char* name;
        std::vector<int64_t> dims;
        std::vector<double> values;
        std::vector<double> expected;  // opset 13, last axis
    } cases[] = {
        {"tie to the first", {2, 3}, {1, 3, 2, 5, 5, 0}, {0, 1, 0, 1, 0, 0}},
        {"minus infinity then lowest", {1, 2}, {-kInf, lowest}, {0, 1}},
        {"all minus infinity", {1, 3}, {-kInf, -kInf, -kInf}, {1, 0, 0}},
        {"NaN never chosen", {1, 4}, {kNan, 1, kNan, 2}, {0, 0, 0, 1}},
        {"all NaN", {1, 2}, {kNan, kNan}, {1, 0}},
        {"infinity wins", {1, 5}, {1, kInf, 3, kInf, 2}, {0, 1, 0, 0, 0}},
        {"long row", {1, 9}, {0, 1, 2, 3, 4, 5, 6, 7, 7}, {0, 0, 0, 0, 0, 0, 0, 1, 0}},
    };
    const int64_t last = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HarnessTensor x = makeTensor("x", c.dims, c.values);
        // The handwritten row confirms the reference before the layer is measured against it.
        EXPECT_EQ(hardmaxReference(x, last, 13).values, c.expected);
        checkHardmax(x, 13, &last);
        // The same row spaced along axis 0.
        const HarnessTensor column = makeTensor("x", {c.dims[1], c.dims[0]}, c.values);
        const int64_t first = 0;
        // Only a single row can be turned by swapping the dims: {1, 4} becomes {4, 1} with the
        // values in the same order, while {2, 3} would need its values transposed too.
        if (c.dims[0] == 1) checkHardmax(column, 13, &first);
    }
}

TEST(HardmaxLayer, ManyRowsOverTheThreads) {
    // For axis 0, opset 13 sees 50 * 33 = 1650 rows of 64 elements, and opset 12 one row of all
    // 105600. For axis 2 both see 3200 rows of 33.
    const HarnessTensor x = randomTensor("x", {64, 50, 33}, -1, 1, 2);
    for (int64_t axis : {0, 1, 2}) {
        checkHardmax(x, 13, &axis);
        checkHardmax(x, 12, &axis);
    }
}

TEST(HardmaxLayer, Refusals) {
    const HarnessTensor x = randomTensor("x", {2, 3, 4}, -1, 1);
    // For rank 3 the valid axes are -3..2, so these are the nearest values outside on either side.
    const int64_t three = 3, minusFour = -4;
    struct Case {
        const char* name;
        LayerHarness harness;
        std::string message;
    } cases[] = {
        {"axis past the rank", hardmaxHarness(x, 13, &three), "axis 3 is not in range(-3..2)."},
        {"axis before the rank", hardmaxHarness(x, 11, &minusFour),
         "axis -4 is not in range(-3..2)."},
        {"int32 input", hardmaxHarness(makeTensor("x", {2}, {1, 2}, 6), 13, nullptr),
         "Unexpected input[0] datatype. Expected is float32|float64|float16|bfloat16, but "
         "actual is int32 ."},
        {"unknown attribute",
         LayerHarness(LayerOp::onnx("Hardmax", 13, "attribute { name: \"k\" i: 0 type: INT }"),
                      {x}),
         "Unknown attribute 'k' is found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.harness, c.message);
    }
}

}  // namespace
}  // namespace hardmax_layer_test
