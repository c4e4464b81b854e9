// nodra:isa-test
// nodra:any-level CumSumLayer
// CumSum through the graph builder against a double-precision reference on one and
// several threads: the four exclusive x reverse forms along every axis of a 3-D
// tensor (negative axes too), lanes wider than one task's chunk, an int32 input,
// and the refusals with their texts.
#include "core/graph/layer/cumsum_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/layer_harness.h"

namespace cumsum_layer_test {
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

HarnessOutput cumsumReference(const HarnessTensor& x, int64_t axis, bool exclusive, bool reverse) {
    const auto rank = static_cast<int64_t>(x.dims.size());
    if (axis < 0) axis += rank;
    int64_t outer = 1, inner = 1;
    for (int64_t a = 0; a < axis; ++a) outer *= x.dims[a];
    for (int64_t a = axis + 1; a < rank; ++a) inner *= x.dims[a];
    const int64_t n = x.dims[axis];
    HarnessOutput out{x.dims, x.values, x.datatype};
    for (int64_t o = 0; o < outer; ++o) {
        for (int64_t i = 0; i < inner; ++i) {
            double sum = 0;
            for (int64_t s = 0; s < n; ++s) {
                const int64_t t = reverse ? n - 1 - s : s;
                const size_t e = static_cast<size_t>((o * n + t) * inner + i);
                if (exclusive) {
                    out.values[e] = sum;
                    sum += x.values[e];
                } else {
                    sum += x.values[e];
                    out.values[e] = sum;
                }
            }
        }
    }
    return out;
}

std::string attributes(bool exclusive, bool reverse) {
    return "attribute { name: \"exclusive\" i: " + std::to_string(exclusive) +
           " type: INT } attribute { name: \"reverse\" i: " + std::to_string(reverse) +
           " type: INT }";
}

HarnessTensor axisTensor(double axis, int32_t type = 7, std::vector<int64_t> dims = {}) {
    HarnessTensor t =
        makeTensor("axis", dims, std::vector<double>(dims.empty() ? 1 : dims[0], axis), type);
    t.constant = true;
    return t;
}

TEST(CumSumLayer, FourFormsAlongEveryAxis) {
    HarnessOptions options;
    options.onAccelerator = false;
    // float32 sums of up to 2500 terms below 1 in magnitude.
    options.tolerance = {2e-4, 1e-6};
    struct Case {
        std::vector<int64_t> dims;
        std::vector<int64_t> axes;
    } cases[] = {
        {{3, 4, 5}, {0, 1, 2, -1, -2, -3}},
        {{2, 3, 2500}, {1, 2}},  // lanes in chunks of 1024
        {{7}, {0}},
        {{300, 2, 40}, {0, 1}},  // many blocks over the threads
    };
    for (const Case& c : cases) {
        const HarnessTensor x = randomTensor("x", c.dims, -1, 1, 21);
        for (int64_t axis : c.axes) {
            for (bool exclusive : {false, true}) {
                for (bool reverse : {false, true}) {
                    SCOPED_TRACE(testing::PrintToString(c.dims) + " axis " + std::to_string(axis) +
                                 " " + attributes(exclusive, reverse));
                    const HarnessOutput expected = cumsumReference(x, axis, exclusive, reverse);
                    for (int32_t type : {6, 7}) {
                        LayerHarness(LayerOp::onnx("CumSum", 14, attributes(exclusive, reverse)),
                                     {x, axisTensor(static_cast<double>(axis), type)})
                            .check(
                                [&](const std::vector<HarnessTensor>&) {
                                    return HarnessOutputs{expected};
                                },
                                options);
                    }
                }
            }
        }
    }
}

TEST(CumSumLayer, IntegerDataKeepsItsType) {
    const HarnessTensor x = makeTensor("x", {2, 3}, {1, 2, 3, 4, 5, 6}, 6);
    HarnessOptions options;
    options.onAccelerator = false;
    const HarnessOutputs expected = {{{2, 3}, {1, 2, 3, 5, 7, 9}, 6}};
    LayerHarness(LayerOp::onnx("CumSum", 11), {x, axisTensor(0)})
        .check([&](const std::vector<HarnessTensor>&) { return expected; }, options);
}

TEST(CumSumLayer, Refusals) {
    const HarnessTensor x = randomTensor("x", {2, 3, 4}, -1, 1);
    auto cumsum = [&](std::vector<HarnessTensor> extra) {
        std::vector<HarnessTensor> inputs{x};
        inputs.insert(inputs.end(), extra.begin(), extra.end());
        return LayerHarness(LayerOp::onnx("CumSum", 14), inputs);
    };
    struct Case {
        const char* name;
        LayerHarness harness;
        std::string message;
    } cases[] = {
        {"axis past the rank", cumsum({axisTensor(3)}), "axis 3 is not in range(-3..2)."},
        {"axis before the rank", cumsum({axisTensor(-4)}), "axis -4 is not in range(-3..2)."},
        {"axis far outside", cumsum({axisTensor(1e12)}),
         "axis 1000000000000 is not in range(-3..2)."},
        {"axis of one element", cumsum({axisTensor(1, 7, {1})}), "Axis should be scalar."},
        {"float axis", cumsum({axisTensor(1, 1)}),
         "Unexpected input[1] datatype. Expected is int32|int64, but actual is float32 ."},
        {"axis missing", cumsum({}), "Expected 2 input blobs, but 1 blobs specified."},
        {"unknown attribute",
         LayerHarness(LayerOp::onnx("CumSum", 14, "attribute { name: \"axis\" i: 0 type: INT }"),
                      {x, axisTensor(0)}),
         "Unknown attribute 'axis' is found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.harness, c.message);
    }
}

}  // namespace
}  // namespace cumsum_layer_test
