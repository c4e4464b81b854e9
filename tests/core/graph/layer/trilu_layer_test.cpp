// nodra:isa-test
// nodra:any-level TriluLayer
// Trilu through the graph builder against a double-precision reference on one and
// several threads: upper and lower, k from the input (negative, zero, beyond the
// matrix either way, at the int64 limits), batched and non-square inputs, empty
// inputs, and the refusals with their texts.
#include "core/graph/layer/trilu_layer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/layer_harness.h"

namespace trilu_layer_test {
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

// Starts from a copy of x and clears what lies outside the kept triangle. The diagonal d is column
// minus row; upper keeps d >= k and lower keeps d <= k. Taking the row modulo rows restarts it for
// each matrix of a batch: in (3,2,4), element 13 is column 1, row 3 % 2 = 1, so d = 0. As k is a
// double, offsets near the int64 limits compare without overflow. An empty x never enters the
// loop, so there is no division by a zero extent.
HarnessOutput triluReference(const HarnessTensor& x, bool upper, double k) {
    HarnessOutput out{x.dims, x.values, x.datatype};
    const int64_t columns = x.dims.back();
    const int64_t rows = x.dims[x.dims.size() - 2];
    for (size_t e = 0; e < out.values.size(); ++e) {
        const double d = static_cast<double>(static_cast<int64_t>(e) % columns) -
                         static_cast<double>(static_cast<int64_t>(e) / columns % rows);
        if (upper ? d < k : d > k) out.values[e] = 0;
    }
    return out;
}

// A null k leaves the second input out altogether, which is not the same as passing an offset of
// 0. The bool upper is written as 1 or 0.
LayerHarness triluHarness(const HarnessTensor& x, bool upper, const HarnessTensor* k) {
    std::vector<HarnessTensor> inputs{x};
    if (k) inputs.push_back(*k);
    return LayerHarness(
        LayerOp::onnx("Trilu", 14,
                      "attribute { name: \"upper\" i: " + std::to_string(upper) + " type: INT }"),
        inputs);
}

// Elements are either kept as they are or set to 0, so the comparison allows no tolerance.
HarnessOptions cpuOnly() {
    HarnessOptions options;
    options.onAccelerator = false;
    options.tolerance = {0, 0};
    return options;
}

TEST(TriluLayer, DiagonalOffsetsMatchTheReference) {
    const double kMax = 9.2e18;  // near the int64 limits, as float32 holds them
    // For the 4 by 5 matrix the diagonals run from -3 to 4, so the offsets 5, 6, -4, -5 and those
    // further out either keep the whole matrix or clear all of it. The last shape has enough rows
    // to be shared out between threads.
    struct Case {
        std::vector<int64_t> dims;
        std::vector<double> offsets;
    } cases[] = {
        {{4, 5}, {0, 1, -1, 2, -3, 5, 6, -4, -5, 100, -100, kMax, -kMax}},
        {{3, 2, 4}, {0, 2, -1}},        // batched
        {{2, 3, 7, 3}, {0, 1, -2, 4}},  // rank 4, tall
        {{1, 9}, {-1, 0, 3}},           // one row
        {{300, 200}, {17, -40}},        // rows over the threads
    };
    for (const Case& c : cases) {
        // Values between 1 and 5 are never 0, so a cleared element can't be mistaken for a kept
        // one.
        const HarnessTensor x = randomTensor("x", c.dims, 1, 5, 3);
        for (bool upper : {true, false}) {
            for (double k : c.offsets) {
                SCOPED_TRACE(testing::PrintToString(c.dims) + " upper " + std::to_string(upper) +
                             " k " + std::to_string(k));
                // The offset is given once as a constant and once as an ordinary input, which may
                // become known only when the graph runs; both must give the same result.
                for (bool constant : {true, false}) {
                    // Empty dims make k a scalar, and type 7 is the int64 that the layer insists
                    // on.
                    HarnessTensor kt = makeTensor("k", {}, {k}, 7);
                    kt.constant = constant;
                    const HarnessOutput expected = triluReference(x, upper, k);
                    triluHarness(x, upper, &kt)
                        .check(
                            [&](const std::vector<HarnessTensor>&) {
                                return HarnessOutputs{expected};
                            },
                            cpuOnly());
                }
            }
        }
    }
}

// A missing k has to act like an offset of 0, so the reference is computed with 0 while the layer
// gets a single input.
TEST(TriluLayer, WithoutKTheMainDiagonalBounds) {
    const HarnessTensor x = randomTensor("x", {3, 3, 4}, -2, 2, 9);
    for (bool upper : {true, false}) {
        const HarnessOutput expected = triluReference(x, upper, 0);
        triluHarness(x, upper, nullptr)
            .check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
                   cpuOnly());
    }
}

TEST(TriluLayer, EmptyInputGivesAnEmptyOutput) {
    // The matrices have no rows, yet the shape must come through unchanged, with the 3 and the 4
    // kept.
    const HarnessTensor x = makeTensor("x", {3, 0, 4}, {});
    triluHarness(x, true, nullptr)
        .check(
            [&](const std::vector<HarnessTensor>&) {
                return HarnessOutputs{{{3, 0, 4}, {}, 1}};
            },
            cpuOnly());
}

TEST(TriluLayer, Refusals) {
    // One k has a usable value of the wrong type, the other the right type but no value. Paired
    // with a valid matrix, each can be refused only for its own defect. Both are constants.
    HarnessTensor k32 = makeTensor("k", {}, {1}, 6);
    k32.constant = true;
    HarnessTensor kEmpty = makeTensor("k", {0}, {}, 7);
    kEmpty.constant = true;
    const HarnessTensor matrix = randomTensor("x", {2, 2}, 0, 1);
    // The "empty rank 1" row shows that the rank is checked even when there are no elements to
    // work on. The harnesses are only set up in the table; the refusal itself is provoked in the
    // loop.
    struct Case {
        const char* name;
        LayerHarness harness;
        std::string message;
    } cases[] = {
        {"rank 1", triluHarness(randomTensor("x", {4}, 0, 1), true, nullptr),
         "invalid rank of input (rank is 1)"},
        {"empty rank 1", triluHarness(makeTensor("x", {0}, {}), true, nullptr),
         "invalid rank of input (rank is 1)"},
        {"int32 k", triluHarness(matrix, true, &k32),
         "Unexpected input[1] datatype. Expected is int64 but actual is int32 ."},
        {"k without values", triluHarness(matrix, true, &kEmpty), "Unexpected k(input:1) shape."},
        {"three inputs",
         LayerHarness(LayerOp::onnx("Trilu", 14),
                      {matrix, makeTensor("k", {}, {1}, 7), makeTensor("z", {}, {1}, 7)}),
         "Expected 1-2 input blobs, but 3 blobs specified."},
        {"opset 13", LayerHarness(LayerOp::onnx("Trilu", 13), {matrix}),
         "Supported opset is 14-24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.harness, c.message);
    }
}

}  // namespace
}  // namespace trilu_layer_test
