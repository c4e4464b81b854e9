// nodra:isa-test
// nodra:any-level TopKLayer
// TopK through the graph builder against a double-precision reference on one and
// several threads: the order of ties (sorted and unsorted, largest and smallest),
// random lines with many equal values on every axis, lines enough to go to the pool,
// NaN, K of 0 and of the whole axis, K read again from a non-constant input, and the
// refusals with their texts.
#include "core/graph/layer/topk_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "support/layer_harness.h"

namespace topk_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::test::expectRefused;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessPath;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;

const double kNan = std::numeric_limits<double>::quiet_NaN();

// The defaults let a case name only the leading fields: {1, 4} means axis 1 and K 4, largest and
// sorted.
struct Params {
    int64_t axis = -1;
    int64_t k = 1;
    bool largest = true;
    bool sorted = true;
};

// The first k of each line ordered by value (NaN above every number), ties by lower
// index; reversed when not sorted.
HarnessOutputs topkReference(const HarnessTensor& x, const Params& p) {
    const auto rank = static_cast<int64_t>(x.dims.size());
    const int64_t axis = p.axis < 0 ? p.axis + rank : p.axis;
    // A line is the run of n values along the axis for one pair (o, i). Its neighbours lie inner
    // elements apart, and there are outer * inner lines.
    int64_t outer = 1, inner = 1;
    for (int64_t a = 0; a < axis; ++a) outer *= x.dims[a];
    for (int64_t a = axis + 1; a < rank; ++a) inner *= x.dims[a];
    const int64_t n = x.dims[axis];
    HarnessOutput values, indices;
    values.dims = x.dims;
    values.dims[axis] = p.k;
    values.datatype = x.datatype;
    indices.dims = values.dims;
    indices.datatype = 7;
    // Both outputs are sized in advance because a line's results are not adjacent unless inner is
    // 1; they are stored by index, not appended.
    values.values.assign(outer * p.k * inner, 0);
    indices.values.assign(outer * p.k * inner, 0);
    // With both NaN and index handled, no two entries of a line compare as equal. The result of
    // std::sort is then fully determined, although that sort does not keep the order of equal
    // items.
    auto before = [&](const std::pair<double, int64_t>& a, const std::pair<double, int64_t>& b) {
        const bool an = std::isnan(a.first), bn = std::isnan(b.first);
        // Comparisons with NaN are false, which would break the ordering std::sort needs, so NaN
        // is settled before the values are compared. It goes first when the largest are wanted and
        // last when the smallest are; two NaN are ordered by index.
        if (an || bn) return an && bn ? a.second < b.second : (p.largest ? an : bn);
        if (a.first != b.first) return p.largest ? a.first > b.first : a.first < b.first;
        return a.second < b.second;
    };
    for (int64_t o = 0; o < outer; ++o) {
        for (int64_t i = 0; i < inner; ++i) {
            std::vector<std::pair<double, int64_t>> line;
            // For dims {3, 5, 7} and axis 1, n is 5 and inner is 7, so o = 1, j = 2, i = 3 reads
            // element (1 * 5 + 2) * 7 + 3 = 52.
            for (int64_t j = 0; j < n; ++j) line.push_back({x.values[(o * n + j) * inner + i], j});
            std::sort(line.begin(), line.end(), before);
            // K must not exceed n here: resize would pad the line with zero pairs instead of
            // failing. The cases with K out of range go straight to the harness and do not call
            // this function.
            line.resize(p.k);
            // The reversal comes after the cut, so the same elements are kept and only their order
            // changes. For {1, 3, 3, 2} with K 2 the indices 1, 2 become 2, 1.
            if (!p.sorted) std::reverse(line.begin(), line.end());
            for (int64_t j = 0; j < p.k; ++j) {
                // The output has p.k places along the axis, so p.k replaces n in the position; the
                // stride inner is unchanged.
                values.values[(o * p.k + j) * inner + i] = line[j].first;
                indices.values[(o * p.k + j) * inner + i] = static_cast<double>(line[j].second);
            }
        }
    }
    return {values, indices};
}

// K is left out because it travels as the second input. std::to_string turns the two flags into 0
// or 1, the form an integer attribute takes.
std::string attributes(const Params& p) {
    return "attribute { name: \"axis\" i: " + std::to_string(p.axis) +
           " type: INT } attribute { name: \"largest\" i: " + std::to_string(p.largest) +
           " type: INT } attribute { name: \"sorted\" i: " + std::to_string(p.sorted) +
           " type: INT }";
}

// K as an initializer (constant) or a graph input.
HarnessTensor kTensor(std::vector<int64_t> dims, std::vector<double> values, int32_t type = 7,
                      bool constant = true) {
    // Dimensions, values and type are free, so the refusals can build a K of rank 2, one of two
    // values or one of int32.
    HarnessTensor k = makeTensor("k", dims, std::move(values), type);
    k.constant = constant;
    return k;
}

// The default opset is 11 because largest and sorted are attributes of TopK from that opset on.
LayerHarness topkHarness(const HarnessTensor& x, const Params& p, bool constantK = true,
                         int32_t opset = 11) {
    const HarnessTensor k = kTensor({1}, {static_cast<double>(p.k)}, 7, constantK);
    return LayerHarness(LayerOp::onnx("TopK", opset, attributes(p)), {x, k}, {"values", "indices"});
}

HarnessOptions cpuOnly() {
    HarnessOptions options;
    options.onAccelerator = false;
    // The values are picked from the input and the indices are whole numbers, so the results must
    // match exactly.
    options.tolerance = {0, 0};
    return options;
}

// The reference is computed once, before the harness runs, and the callback ignores its argument.
// K has to lie between 0 and the extent of the axis.
void checkTopK(const HarnessTensor& x, const Params& p) {
    const HarnessOutputs expected = topkReference(x, p);
    topkHarness(x, p).check([&](const std::vector<HarnessTensor>&) { return expected; }, cpuOnly());
}

TEST(TopKLayer, TiesKeepTheOrderOfFirstOccurrence) {
    const HarnessTensor x = makeTensor("x", {1, 4}, {1, 3, 3, 2});
    // These results are written by hand and do not come from the reference. With the smallest two
    // of {1, 3, 3, 2}, sorted gives 1 and 2 from indices 0 and 3, and unsorted gives the same pair
    // backwards.
    struct Case {
        bool largest, sorted;
        std::vector<double> values, indices;
    } cases[] = {
        {true, true, {3, 3}, {1, 2}},
        {true, false, {3, 3}, {2, 1}},
        {false, true, {1, 2}, {0, 3}},
        {false, false, {2, 1}, {3, 0}},
    };
    for (const Case& c : cases) {
        const Params p{-1, 2, c.largest, c.sorted};
        SCOPED_TRACE(attributes(p));
        const HarnessOutputs expected = {{{1, 2}, c.values, 1}, {{1, 2}, c.indices, 7}};
        const HarnessOutputs reference = topkReference(x, p);
        // The reference is held to the hand-written results too, so a mistake in its tie rule
        // shows here and not as agreement in the random tests that rely on it.
        EXPECT_EQ(reference[0].values, expected[0].values);
        EXPECT_EQ(reference[1].values, expected[1].values);
        topkHarness(x, p).check([&](const std::vector<HarnessTensor>&) { return expected; },
                                cpuOnly());
    }
    // The three-way tie on the boundary keeps the lower indices.
    const HarnessTensor ones = makeTensor("x", {4}, {5, 1, 1, 1});
    const HarnessOutputs expected = {{{2}, {1, 1}, 1}, {{2}, {1, 2}, 7}};
    topkHarness(ones, {0, 2, false, true})
        .check([&](const std::vector<HarnessTensor>&) { return expected; }, cpuOnly());
}

TEST(TopKLayer, RandomLinesOnEveryAxisMatchTheReference) {
    // Values from a few integers: most lines hold ties.
    HarnessTensor x = randomTensor("x", {3, 5, 7}, 0, 4, 11);
    for (double& v : x.values) v = std::floor(v);
    for (int64_t axis : {0, 1, 2, -1, -3}) {
        // Negative axes are folded by the rank of 3: -1 gives axis 2 with extent 7, and -3 gives
        // axis 0 with extent 3.
        const int64_t extent = x.dims[axis < 0 ? axis + 3 : axis];
        // Half the extent is rounded down, so the extents 3, 5 and 7 give 1, 2 and 3. The braces
        // around the first 1 make it an int64_t, as the list needs a single type.
        for (int64_t k : {int64_t{1}, extent / 2, extent}) {
            for (bool largest : {true, false}) {
                for (bool sorted : {true, false}) {
                    const Params p{axis, k, largest, sorted};
                    SCOPED_TRACE(attributes(p) + " k " + std::to_string(k));
                    checkTopK(x, p);
                }
            }
        }
    }
}

TEST(TopKLayer, LongAndManyLinesGoToThePool) {
    // The cases differ in the number of lines, their length and the share kept. {40, 700, 3} on
    // axis 1 makes 120 lines of 700 values, and {3, 30000} keeps two thirds of each of its 3
    // lines.
    struct Case {
        std::vector<int64_t> dims;
        Params p;
    } cases[] = {
        {{2000, 3}, {1, 2, true, true}},          // more than 1023 lines
        {{2, 40000}, {1, 5, true, true}},         // few long lines: a bounded heap
        {{3, 30000}, {-1, 20000, false, false}},  // most of a long line kept
        {{40, 700, 3}, {1, 9, false, true}},      // lines spaced 3 apart
    };
    for (const Case& c : cases) {
        HarnessTensor x = randomTensor("x", c.dims, -50, 50, 5);
        // Rounding to quarters leaves at most 401 different values between -50 and 50, so a line
        // of 40000 is bound to hold ties. Quarters of this size are exact in float, so the zero
        // tolerance still holds.
        for (double& v : x.values) v = std::round(v * 4) / 4;
        SCOPED_TRACE(attributes(c.p));
        checkTopK(x, c.p);
    }
}

TEST(TopKLayer, NanRanksAboveEveryNumber) {
    const HarnessTensor x = makeTensor("x", {2, 5}, {3, kNan, 7, kNan, 1, -2, 4, kNan, 9, 0});
    for (bool largest : {true, false}) {
        for (bool sorted : {true, false}) {
            const Params p{1, 3, largest, sorted};
            SCOPED_TRACE(attributes(p));
            checkTopK(x, p);
        }
    }
    // Long lines with a few kept (the heap path), NaN and ties among them.
    HarnessTensor longLines = randomTensor("x", {3, 200}, 0, 8, 9);
    for (double& v : longLines.values) v = std::floor(v);
    // The step of 37 puts five or six NaN at different places in each line of 200. With K 3 and
    // largest, only NaN are kept, the lowest indices first: 22, 59 and 96 in the middle line. With
    // smallest, none may appear.
    for (size_t i = 0; i < longLines.values.size(); i += 37) longLines.values[i] = kNan;
    for (bool largest : {true, false}) {
        for (int64_t k : {1, 3}) checkTopK(longLines, {1, k, largest, true});
    }
    // Largest and sorted: NaN first, the two NaN by index.
    const HarnessOutputs r = topkReference(x, {1, 3, true, true});
    // This pins the reference itself. In the first line NaN at 1 and 3 come before the 7 at 2; in
    // the second the NaN at 2 comes before the 9 at 3 and the 4 at 1.
    EXPECT_EQ(r[1].values, (std::vector<double>{1, 3, 2, 2, 3, 1}));
}

TEST(TopKLayer, KOfZeroAndOfTheWholeAxis) {
    const HarnessTensor x = randomTensor("x", {4, 6}, -1, 1, 3);
    // K of 0 is accepted: both outputs get the shape {4, 0} and no values.
    checkTopK(x, {1, 0, true, true});
    // With the whole axis kept nothing is dropped, so this case is about order alone: the
    // smallest-first order reversed, which runs downwards.
    checkTopK(x, {1, 6, false, false});
    checkTopK(x, {0, 4, true, true});
    // Opset 9 takes K from the attribute.
    const Params p{1, 2, true, true};
    // The opset 9 node names neither largest nor sorted, so it is expected to act as if both were
    // true.
    const HarnessOutputs expected = topkReference(x, p);
    LayerHarness(LayerOp::onnx("TopK", 9,
                               "attribute { name: \"k\" i: 2 type: INT } attribute { name: "
                               "\"axis\" i: 1 type: INT }"),
                 {x}, {"values", "indices"})
        .check([&](const std::vector<HarnessTensor>&) { return expected; }, cpuOnly());
}

TEST(TopKLayer, NonConstantKIsReadAtEveryRun) {
    const HarnessTensor x = randomTensor("x", {3, 8}, -1, 1, 4);
    LayerHarness h = topkHarness(x, {1, 2, true, true}, false);
    auto instance = std::make_shared<NodraInstance>(1);
    auto graph = h.build(instance);
    LayerHarness::expectNear(topkReference(x, {1, 2, true, true}), h.run(*graph), {0, 0});
    // The graph is kept and only K changes, so both outputs must grow from {3, 2} to {3, 5} on the
    // second run.
    h.inputs[1].values = {5};
    LayerHarness::expectNear(topkReference(x, {1, 5, true, true}), h.run(*graph), {0, 0});
}

TEST(TopKLayer, Refusals) {
    const HarnessTensor x = randomTensor("x", {2, 3}, -1, 1);
    // 4294967297 is 2^32 + 1: cut to 32 bits it would become 1, a valid K, so the range must be
    // checked before narrowing. In the same way 1e30 is far beyond int64. A K of 4 is one more
    // than the extent 3 of axis 1.
    struct Case {
        const char* name;
        LayerHarness harness;
        std::string message;
    } cases[] = {
        {"K above the axis", topkHarness(x, {1, 4}), "Invalid K value."},
        {"negative K", topkHarness(x, {1, -1}), "Invalid K value."},
        {"K past int64",
         LayerHarness(LayerOp::onnx("TopK", 11), {x, kTensor({1}, {1e30})}, {"v", "i"}),
         "Invalid K value."},
        {"attribute k past int32",
         LayerHarness(LayerOp::onnx("TopK", 9, "attribute { name: \"k\" i: 4294967297 type: INT }"),
                      {x}, {"v", "i"}),
         "Invalid K value."},
        {"negative K, not constant", topkHarness(x, {1, -3}, false), "Invalid K value."},
        {"axis outside the rank", topkHarness(x, {2, 1}), "axis 2 is not in range(-2..1)."},
        {"K of rank 2",
         LayerHarness(LayerOp::onnx("TopK", 11), {x, kTensor({1, 1}, {1})}, {"v", "i"}),
         "Unexpected K(input:1) dim."},
        {"K of two values",
         LayerHarness(LayerOp::onnx("TopK", 11), {x, kTensor({2}, {1, 1})}, {"v", "i"}),
         "Unexpected K(input:1) shape."},
        {"K of int32",
         LayerHarness(LayerOp::onnx("TopK", 10), {x, kTensor({1}, {1}, 6)}, {"v", "i"}),
         "Unexpected input[1] datatype. Expected is int64 but actual is int32 ."},
        {"K input missing", LayerHarness(LayerOp::onnx("TopK", 13), {x}, {"v", "i"}),
         "Expected 2 input blobs, but 1 blobs specified."},
        {"opset 9 without k", LayerHarness(LayerOp::onnx("TopK", 9), {x}, {"v", "i"}),
         "Invalid K value."},
        {"one output",
         LayerHarness(LayerOp::onnx("TopK", 9,
                                    "attribute { name: \"k\" i: 1 "
                                    "type: INT }"),
                      {x}, {"v"}),
         "Unexpected output blob count."},
        {"unknown attribute",
         LayerHarness(LayerOp::onnx("TopK", 11, "attribute { name: \"kk\" i: 1 type: INT }"),
                      {x, kTensor({1}, {1})}, {"v", "i"}),
         "Unknown attribute 'kk' is found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.harness, c.message);
    }
}

}  // namespace
}  // namespace topk_layer_test
