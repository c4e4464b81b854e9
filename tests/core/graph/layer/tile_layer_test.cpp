// nodra:isa-test
// nodra:any-level TileLayer
// Tile through the graph builder against a double-precision reference on one and
// several threads: counts of 0, 1 and large, every rank up to 4, the opset-1 form
// with an axes input, counts computed at run time, and the refusals with their texts.
#include "core/graph/layer/tile_layer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "support/layer_harness.h"

namespace tile_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::test::expectRefused;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;

// Output element (i0, .., ir) takes input element (i0 mod d0, .., ir mod dr).
HarnessOutput tileReference(const HarnessTensor& x, const std::vector<int64_t>& repeats) {
    HarnessOutput out;
    out.datatype = x.datatype;
    // Starting from 1 makes a scalar work: with no dimensions the product stays 1 and the single
    // value is copied. The loop below reads one repeat count for each dimension, so repeats must
    // be at least as long as x.dims.
    int64_t total = 1;
    for (size_t a = 0; a < x.dims.size(); ++a) {
        out.dims.push_back(x.dims[a] * repeats[a]);
        total *= out.dims.back();
    }
    // A dimension or count of 0 makes total 0, so the body does not run and its remainders never
    // divide by zero. {0, 3} with counts {2, 2} gives dims {0, 6} and no values.
    for (int64_t e = 0; e < total; ++e) {
        int64_t rest = e, offset = 0, stride = 1;
        // The comparison happens before the decrement, so the body sees the last axis first and
        // axis 0 last, and the unsigned index is not used after it wraps.
        for (size_t a = x.dims.size(); a-- > 0;) {
            // The operators group from the left: output coordinate, then input coordinate, then
            // times the stride. For {2, 3} with counts {2, 2} the output is {4, 6}. Element 22
            // gives 22 % 6 = 4, then 4 % 3 = 1; rest becomes 3 and stride 3; 3 % 4 % 2 = 1 adds 3,
            // so it copies input element 4.
            offset += (rest % out.dims[a]) % x.dims[a] * stride;
            rest /= out.dims[a];
            stride *= x.dims[a];
        }
        out.values.push_back(x.values[offset]);
    }
    return out;
}

// The type argument overrides the int64 code 7, so the same helper also makes int32 counts (6) and
// the float32 counts (1) that must be refused.
HarnessTensor int64Tensor(const std::string& name, const std::vector<int64_t>& values,
                          bool constant = true, int32_t type = 7) {
    HarnessTensor t = makeTensor(name, {static_cast<int64_t>(values.size())},
                                 std::vector<double>(values.begin(), values.end()), type);
    t.constant = constant;
    return t;
}

HarnessOptions cpuOnly() {
    HarnessOptions options;
    options.onAccelerator = false;
    // Tile only copies elements, so no rounding can excuse a difference and the comparison is
    // exact.
    options.tolerance = {0, 0};
    return options;
}

// Empty results, a scalar and an axis left alone by a count of 1 go through the same check as the
// large counts. 5000 is not a power of two, so copies that double reach 4096 and leave 904 to be
// filled by a shorter one.
TEST(TileLayer, CountsOfZeroOneAndLargeMatchTheReference) {
    struct Case {
        std::vector<int64_t> dims, repeats;
    } cases[] = {
        {{2, 3}, {2, 2}},
        {{2, 3}, {1, 1}},
        {{2, 3}, {0, 3}},  // empty output
        {{3}, {5000}},     // a large count: copies that double
        {{1, 1}, {3, 70000}},
        {{2, 3, 4}, {3, 1, 2}},
        {{2, 1, 3, 2}, {2, 5, 1, 3}},
        {{4, 5}, {1, 7}},
        {{}, {}},          // a scalar with no counts
        {{0, 3}, {2, 2}},  // an empty input
    };
    for (const Case& c : cases) {
        const HarnessTensor x = randomTensor("x", c.dims, -3, 3, 7);
        SCOPED_TRACE(testing::PrintToString(c.dims) + " x " + testing::PrintToString(c.repeats));
        const HarnessOutput expected = tileReference(x, c.repeats);
        // The expected output is the same whether the counts are fixed when the graph is built or
        // arrive as a graph input at run time, so both routes are held to one reference.
        for (bool constant : {true, false}) {
            LayerHarness(LayerOp::onnx("Tile", 13),
                         {x, int64Tensor("repeats", c.repeats, constant)})
                .check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
                       cpuOnly());
        }
    }
}

TEST(TileLayer, ElementTypesPassThroughTheirValues) {
    // 70000 does not fit in 16 bits and -2 needs its sign, so a narrowed or unsigned copy would
    // show. Data and counts are both int32 here.
    HarnessTensor x = makeTensor("x", {2, 2}, {1, -2, 3, 70000}, 6);
    const HarnessOutput expected = tileReference(x, {2, 1});
    LayerHarness(LayerOp::onnx("Tile", 6), {x, int64Tensor("repeats", {2, 1}, true, 6)})
        .check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
               cpuOnly());
}

TEST(TileLayer, OpsetOneNamesTheAxisOfEachCount) {
    const HarnessTensor x = randomTensor("x", {2, 3, 2}, -1, 1);
    // Counts 3, 2, 1 for the axes 2, 0, 1.
    const HarnessOutput expected = tileReference(x, {2, 1, 3});
    // The axes are given out of order on purpose: the result must be {4, 3, 6}, while applying the
    // counts by position would give {6, 6, 2}.
    LayerHarness(LayerOp::onnx("Tile", 5),
                 {x, int64Tensor("tiles", {3, 2, 1}), int64Tensor("axes", {2, 0, 1})})
        .check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
               cpuOnly());
}

TEST(TileLayer, ComputedCountsAreReadAgainAtEveryRun) {
    const HarnessTensor x = randomTensor("x", {2, 3}, -1, 1);
    LayerHarness h(LayerOp::onnx("Tile", 13), {x, int64Tensor("repeats", {2, 1}, false)});
    auto instance = std::make_shared<NodraInstance>(1);
    auto graph = h.build(instance);
    LayerHarness::expectNear({tileReference(x, {2, 1})}, h.run(*graph), {0, 0});
    // Only the input value changes; the graph is not built again. The output must go from {4, 3}
    // to {2, 9}, so a shape or count remembered from the first run would fail.
    h.inputs[1].values = {1, 3};
    LayerHarness::expectNear({tileReference(x, {1, 3})}, h.run(*graph), {0, 0});
}

TEST(TileLayer, Refusals) {
    const HarnessTensor x = randomTensor("x", {2, 3}, -1, 1);
    // The data input is put in front, so a case lists only what follows it. An empty list
    // therefore gives a node with one input.
    auto tile = [&](std::vector<HarnessTensor> extra, int32_t opset = 13) {
        std::vector<HarnessTensor> inputs{x};
        inputs.insert(inputs.end(), extra.begin(), extra.end());
        return LayerHarness(LayerOp::onnx("Tile", opset), inputs);
    };
    // It holds the right number of counts for x, so the rank is the only thing wrong with it.
    HarnessTensor column = makeTensor("repeats", {2, 1}, {2, 2}, 7);
    column.constant = true;
    // 1e19 is above the int64 maximum of about 9.2e18, so the count cannot be converted to an
    // integer first and checked afterwards.
    HarnessTensor huge = makeTensor("repeats", {2}, {1, 1e19}, 7);
    huge.constant = true;
    // The count 1LL << 31 is one more than the largest int32, and times the extent 3 it gives
    // 6442450944. The opset 1 cases show that its axes do not count from the end: -1 is refused
    // like 2.
    struct Case {
        const char* name;
        LayerHarness harness;
        std::string message;
    } cases[] = {
        {"negative count", tile({int64Tensor("repeats", {2, -1})}),
         "Invalid repeat count -1 for axis 1."},
        {"negative count, computed", tile({int64Tensor("repeats", {-2, 1}, false)}),
         "Invalid repeat count -2 for axis 0."},
        {"counts of rank 2", tile({column}), "Unacceptable input shape. [ inputs:1 ]"},
        {"three counts for rank 2", tile({int64Tensor("repeats", {1, 2, 3})}),
         "Unexpected input shape."},
        {"float counts", tile({int64Tensor("repeats", {1, 2}, true, 1)}),
         "Unexpected input[1] datatype. Expected is int32|int64, but actual is float32 ."},
        {"counts missing", tile({}),
         "Expected 2 input and 1output blobs, but 1 input and 1 output blobs specified."},
        {"opset 1 axis outside the counts",
         tile({int64Tensor("tiles", {2, 2}), int64Tensor("axes", {0, 2})}, 5),
         "Invalid axis value 2. Expected is 0..1."},
        {"opset 1 negative axis",
         tile({int64Tensor("tiles", {2, 2}), int64Tensor("axes", {-1, 0})}, 5),
         "Invalid axis value -1. Expected is 0..1."},
        {"opset 1 axes of another shape",
         tile({int64Tensor("tiles", {2, 2}), int64Tensor("axes", {0})}, 5),
         "Unacceptable input shape. [ shape mismatch [1:2] ]"},
        {"opset 1 without axes", tile({int64Tensor("tiles", {2, 2})}, 5),
         "Expected 3 input and 1output blobs, but 2 input and 1 output blobs specified."},
        {"extent past int32", tile({int64Tensor("repeats", {1, 1LL << 31})}),
         "Output extent of axis 1 is out of range (3 x 2147483648)."},
        {"count past int64 in float", tile({huge}), "Output extent of axis 1 is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.harness, c.message);
    }
}

}  // namespace
}  // namespace tile_layer_test
