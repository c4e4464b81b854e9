// Det through the graph builder: the 2 x 2 closed form, elimination with row and
// column swaps on zero pivots, singular matrices, batches against a double-precision
// reference (LU with partial pivoting), the output shape (a scalar for one matrix)
// and type, and the refusals.
#include "core/graph/layer/det_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "support/layer_harness.h"

namespace det_layer_test {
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

// Determinant of an n x n row-major matrix in double, LU with partial pivoting.
double determinantReference(std::vector<double> a, size_t n) {
    // The matrix is taken by value because elimination overwrites it. The determinant is built up
    // as the product of the pivots, with one sign change per row exchange.
    double det = 1;
    for (size_t c = 0; c < n; ++c) {
        // The entry of largest magnitude becomes the pivot, which keeps the factors below at
        // magnitude 1 or less and limits rounding error. The strict comparison keeps the upper row
        // on a tie.
        size_t best = c;
        for (size_t r = c + 1; r < n; ++r) {
            if (std::fabs(a[r * n + c]) > std::fabs(a[best * n + c])) best = r;
        }
        // If the largest entry is zero, the rest of the column is zero and the matrix is singular.
        // Returning here also keeps the division below from meeting a zero pivot.
        if (a[best * n + c] == 0) return 0;
        if (best != c) {
            for (size_t j = 0; j < n; ++j) std::swap(a[c * n + j], a[best * n + j]);
            det = -det;
        }
        det *= a[c * n + c];
        for (size_t r = c + 1; r < n; ++r) {
            // For {1, 2, 3, 4} row 1 becomes the pivot row and det = -3. Then f = 1 / 3, the
            // remaining entry is 2 - 4 / 3 = 2 / 3, and the product is -2.
            const double f = a[r * n + c] / a[c * n + c];
            for (size_t j = c; j < n; ++j) a[r * n + j] -= f * a[c * n + j];
        }
    }
    return det;
}

// Treats the last two dimensions as matrices and those before them as the batch.
HarnessOutputs detReference(const std::vector<HarnessTensor>& inputs) {
    const HarnessTensor& x = inputs.at(0);
    const auto n = static_cast<size_t>(x.dims.back());
    HarnessOutput out;
    // Dropping two dimensions turns {2, 5, 4, 4} into {2, 5} and {5, 5} into an empty list, which
    // stands for a scalar. A rank below 2 would put the end before the beginning, so such inputs
    // must not come here.
    out.dims.assign(x.dims.begin(), x.dims.end() - 2);
    out.datatype = x.datatype;
    // Matrices lie one after another, n * n values apart: {2, 5, 4, 4} has 160 values and gives
    // 160 / 16 = 10 determinants.
    for (size_t first = 0; first < x.values.size(); first += n * n) {
        out.values.push_back(determinantReference(
            std::vector<double>(x.values.begin() + first, x.values.begin() + first + n * n), n));
    }
    return {out};
}

// Det is compared on the CPU paths, with the accelerator path switched off.
HarnessOptions cpuOnly() {
    HarnessOptions options;
    options.onAccelerator = false;
    return options;
}

TEST(DetLayer, SingleMatrices) {
    struct Case {
        const char* name;
        std::vector<int64_t> dims;
        std::vector<double> values;
        // Worked out by hand, so this test does not depend on determinantReference. Reversing five
        // rows takes two exchanges, so the product 2 * 3 * 4 * 5 * 6 = 720 stays positive;
        // exchanging two rows is a single swap and gives -720. In the matrix with the late zero
        // pivot, elimination leaves rows (0, 0, -5) and (0, 1, -1); swapping them gives -(1 * 1 *
        // -5) = 5.
        double det;
    } cases[] = {
        {"2x2 closed form", {2, 2}, {1, 2, 3, 4}, -2},
        {"1x1", {1, 1}, {-7.5}, -7.5},
        {"3x3 zero pivot swaps rows 0 and 1", {3, 3}, {0, 1, 2, 1, 0, 3, 4, -3, 8}, -2},
        // The zero pivot of column 1 appears after the first elimination step.
        {"3x3 zero pivot after elimination", {3, 3}, {1, 2, 3, 2, 4, 1, 1, 3, 2}, 5},
        // Permutation matrices times a diagonal: every pivot is a swap away.
        {"5x5 reversed rows",
         {5, 5},
         {0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 0},
         720},
        {"5x5 two rows exchanged",
         {5, 5},
         {0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 6},
         -720},
        // Column 0 is zero: the column swap moves it along and a zero stays on the
        // diagonal (no 0 / 0 on the way).
        {"3x3 zero first column", {3, 3}, {0, 1, 2, 0, 3, 4, 0, 5, 7}, 0},
        {"5x5 zero first column, swaps in later columns",
         {5, 5},
         {0, 0, 1, 2, 3, 0, 4, 0, 1, 1, 0, 0, 0, 2, 5, 0, 1, 1, 0, 3, 0, 2, 2, 2, 0},
         0},
        {"all zero", {3, 3}, std::vector<double>(9, 0), 0},
        {"equal rows", {4, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 0, 1, 0, 2}, 0},
        {"2x2 singular", {2, 2}, {2, 4, 1, 2}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayerHarness(LayerOp::onnx("Det", 11), {makeTensor("x", c.dims, c.values)})
            .check(
                [&](const std::vector<HarnessTensor>&) {
                    // The empty dimension list asks for a true scalar, not a tensor of shape {1}.
                    return HarnessOutputs{{{}, {c.det}}};
                },
                cpuOnly());
    }
}

TEST(DetLayer, BatchesAgainstReference) {
    HarnessOptions options = cpuOnly();
    // Layer and reference may round differently during elimination, so exact equality cannot be
    // asked for.
    options.tolerance = {1e-5, 1e-4};
    struct Case {
        std::vector<int64_t> dims;
        // ONNX type codes: 1 is float32, 10 is float16 and 11 is float64. detReference copies the
        // type, so the output has to keep it.
        int32_t datatype;
    } cases[] = {
        {{2, 5, 4, 4}, 1}, {{3, 2, 2}, 1}, {{1, 3, 3}, 1},  {{5, 5}, 1},
        {{7, 6, 6}, 1},    {{4, 1, 1}, 1}, {{2, 3, 3}, 11}, {{2, 2, 2}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.dims) + " type " + std::to_string(c.datatype));
        LayerHarness(LayerOp::onnx("Det", 22), {randomTensor("x", c.dims, -2, 2, 9, c.datatype)})
            .check(detReference, options);
    }
}

TEST(DetLayer, Refusals) {
    // Used after the refusals, in a node that must be accepted although it carries this attribute.
    const std::string note = "attribute { name: \"note\" i: 1 type: INT }";
    struct Case {
        const char* name;
        // The harness is prepared along with the table; the refusal itself is expected inside
        // expectRefused.
        LayerHarness harness;
        std::string message;
    } cases[] = {
        {"rank 1", LayerHarness(LayerOp::onnx("Det", 11), {makeTensor("x", {4}, {1, 2, 3, 4})}),
         "The input must have 2 or more dimensions, but its rank is 1."},
        {"scalar", LayerHarness(LayerOp::onnx("Det", 11), {makeTensor("x", {}, {3})}),
         "The input must have 2 or more dimensions, but its rank is 0."},
        {"not square", LayerHarness(LayerOp::onnx("Det", 11), {randomTensor("x", {3, 2, 3}, 0, 1)}),
         "The inner-most 2 dimensions must be suquare matrices. But, actual shape is (3, 2)."},
        {"int32 input",
         LayerHarness(LayerOp::onnx("Det", 11), {makeTensor("x", {2, 2}, {1, 2, 3, 4}, 6)}),
         "Unexpected input[0] datatype. Expected is float32|float64|float16|bfloat16, but actual "
         "is int32 ."},
        {"two inputs",
         LayerHarness(LayerOp::onnx("Det", 11),
                      {randomTensor("x", {2, 2}, 0, 1), randomTensor("z", {2, 2}, 0, 1)}),
         "Expected 1 input blobs, but 2 blobs specified."},
        {"opset", LayerHarness(LayerOp::onnx("Det", 10), {randomTensor("x", {2, 2}, 0, 1)}),
         "Supported opset is 11-24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.harness, c.message);
    }
    // Attributes are ignored.
    LayerHarness(LayerOp::onnx("Det", 11, note), {makeTensor("x", {2, 2}, {1, 2, 3, 4})})
        .check(
            [](const std::vector<HarnessTensor>&) {
                // The same matrix as in the 2x2 closed form case, so the extra attribute must
                // leave both value and shape unchanged.
                return HarnessOutputs{{{}, {-2}}};
            },
            cpuOnly());
}

}  // namespace
}  // namespace det_layer_test
