// Layers whose output shape comes from input values: ConstantOfShape, Range, EyeLike,
// OneHot, NonZero and Compress. Each has a table of cases run through the layer
// harness (one-node models through the real builder, on 1 and several threads, each
// configuration twice), with the value inputs given both as graph inputs (shape
// worked out at run time) and as initializers (layer folded at build time).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/layer_dispatch.h"
#include "core/graph/layer/compress_layer.h"
#include "core/graph/layer/constant_of_shape_layer.h"
#include "core/graph/layer/eye_like_layer.h"
#include "core/graph/layer/non_zero_layer.h"
#include "core/graph/layer/one_hot_layer.h"
#include "core/graph/layer/range_layer.h"
#include "support/layer_harness.h"
#include "support/node_tree.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"

namespace value_shaped_layers_test {
namespace {

using nodra::NodraInstance;
using nodra::test::expectNodraError;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::NodeTree;
using nodra::test::Reference;

// These numbers follow ONNX's TensorProto.DataType. The attribute texts below spell the same codes
// out as data_type, so data_type: 10 in an attribute pairs with kHalf in the expected output.
constexpr int32_t kFloat = 1, kInt32 = 6, kInt64 = 7, kBool = 9, kHalf = 10, kDouble = 11;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the tensor by value, so only the returned copy becomes an initializer and the caller's
// tensor keeps its flag.
HarnessTensor constant(HarnessTensor t) {
    t.constant = true;
    return t;
}

// Nothing here checks that the values fill the dimensions; the caller keeps the two in step. Empty
// dims mean a scalar with one value, and {3, 0} goes with no values.
HarnessOutput output(std::vector<int64_t> dims, std::vector<double> values, int32_t datatype) {
    HarnessOutput out;
    out.dims = std::move(dims);
    out.values = std::move(values);
    out.datatype = datatype;
    return out;
}

// Wraps a hand-written result as a Reference that ignores its inputs. The lambda holds its own
// copy of the expected output, so it stays valid after the argument is gone.
Reference fixed(const HarnessOutput& expected) {
    return [expected](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; };
}

// CPU-only layers: every configuration, the accelerator one falling back.
HarnessOptions cpuOptions(double tolerance = 0.0) {
    HarnessOptions options;
    options.onAccelerator = false;
    options.tolerance = {tolerance, tolerance};
    return options;
}

// The tolerance comes last and has a default, so a table row can leave it out. Of the rows below,
// only the one with 0.3 steps sets it.
struct Case {
    const char* what;
    LayerOp op;
    std::vector<HarnessTensor> inputs;
    HarnessOutput expected;
    double tolerance = 0.0;
};

// The trace puts the row's label into a failure message, since all rows fail from the same line.
void checkCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness(c.op, c.inputs).check(fixed(c.expected), cpuOptions(c.tolerance));
    }
}

// The same case with every value input (those in `valueInputs`) made an initializer.
std::vector<Case> withConstantInputs(std::vector<Case> cases,
                                     const std::vector<size_t>& valueInputs) {
    // The size is read once, before the loop, because the loop appends to the vector it walks.
    // Testing against cases.size() would never end. The result holds the n original cases followed
    // by their n constant twins, which carry the same label.
    const size_t n = cases.size();
    for (size_t i = 0; i < n; ++i) {
        // This has to be a copy: a reference would turn the original run-time case into a constant
        // one as well.
        Case c = cases[i];
        for (size_t index : valueInputs) {
            // An index beyond the inputs of a case is skipped, so one list of indices can serve
            // rows with fewer inputs.
            if (index < c.inputs.size()) c.inputs[index].constant = true;
        }
        cases.push_back(c);
    }
    return cases;
}

// Multiplies from 1, so empty dims count as one element (a scalar) and any zero dimension makes
// the count 0. Negative dimensions must not be passed, as the cast would turn them into huge
// numbers.
uint64_t countOf(const std::vector<int64_t>& dims) {
    uint64_t n = 1;
    for (int64_t d : dims) n *= static_cast<uint64_t>(d);
    return n;
}

// ---- ConstantOfShape

LayerOp constantOfShape(const std::string& value = "") {
    // The value is protobuf text for the tensor's fields and is spliced in unchanged. An empty
    // string leaves the whole attribute out, which exercises the layer's own default rather than
    // an explicit zero.
    return LayerOp::onnx("ConstantOfShape", 20,
                         value.empty() ? "" : "attribute { name: \"value\" t { " + value + " } }");
}

// Input 0 is the shape list, so each row runs once with it as a graph input and once folded. The
// rows cover a different value field per type, and both ends of the shape range: no dimensions
// gives one element, a zero dimension gives none.
TEST(ConstantOfShapeLayer, FillsTheShapeItsInputLists) {
    checkCases(withConstantInputs(
        {
            {"no value: float32 zeros",
             constantOfShape(),
             {makeTensor("x", {2}, {2, 3}, kInt64)},
             output({2, 3}, std::vector<double>(6, 0.0), kFloat)},
            {"float value",
             constantOfShape("dims: 1 data_type: 1 float_data: 1.25"),
             {makeTensor("x", {3}, {1, 2, 2}, kInt64)},
             output({1, 2, 2}, std::vector<double>(4, 1.25), kFloat)},
            {"int64 value",
             constantOfShape("dims: 1 data_type: 7 int64_data: 7"),
             {makeTensor("x", {1}, {4}, kInt64)},
             output({4}, {7, 7, 7, 7}, kInt64)},
            {"int32 value",
             constantOfShape("dims: 1 data_type: 6 int32_data: -5"),
             {makeTensor("x", {2}, {1, 3}, kInt64)},
             output({1, 3}, {-5, -5, -5}, kInt32)},
            // 0x3E00 is 1.5 in half precision; ONNX keeps the bits in int32_data.
            {"float16 value",
             constantOfShape("dims: 1 data_type: 10 int32_data: 15872"),
             {makeTensor("x", {1}, {2}, kInt64)},
             output({2}, {1.5, 1.5}, kHalf)},
            {"empty input: a scalar",
             constantOfShape("dims: 1 data_type: 1 float_data: 3"),
             {makeTensor("x", {0}, {}, kInt64)},
             output({}, {3}, kFloat)},
            {"zero dimension: an empty output",
             constantOfShape("dims: 1 data_type: 1 float_data: 3"),
             {makeTensor("x", {2}, {3, 0}, kInt64)},
             output({3, 0}, {}, kFloat)},
        },
        {0}));
}

// Constructs the builder directly from a parsed node, without a graph, to look at the fields it
// extracts and at what it refuses.
TEST(ConstantOfShapeLayer, BuilderReadsTheValueTensor) {
    NodeTree node(R"(input: "x" output: "y" op_type: "ConstantOfShape"
        attribute { name: "value" t { dims: 1 data_type: 11 double_data: 2.5 } })");
    nodra::core::ConstantOfShapeLayer::OnnxBuilder builder(*node, 9);
    EXPECT_EQ(builder.datatype, kDouble);
    // The tensor holds a double while the comparison is with a float. 2.5 is exact in both, so
    // plain equality is enough.
    EXPECT_EQ(builder.value, 2.5f);
    // Opset 8 lies just below the supported range, while the builder above accepted 9, its lowest
    // opset. Together they pin the lower bound.
    expectNodraError([&] { nodra::core::ConstantOfShapeLayer::OnnxBuilder(*node, 8); }, -10,
                     "Supported opset is 9-24");
    NodeTree other(R"(input: "x" output: "y" attribute { name: "dtype" i: 1 })");
    expectNodraError([&] { nodra::core::ConstantOfShapeLayer::OnnxBuilder(*other, 20); }, -10,
                     "Unknown attribute 'dtype' is found.");
    // The cast succeeds only if the dispatcher returned this very builder type for the operator
    // name; a null or different builder gives a null pointer and fails the check.
    EXPECT_TRUE(std::dynamic_pointer_cast<nodra::core::ConstantOfShapeLayer::OnnxBuilder>(
        nodra::core::createOnnxLayerBuilder(*node, "ConstantOfShape", 20)));
}

// The leading zero dimension keeps the output empty, so the large second dimension can be checked
// without allocating 16777217 elements. The shape input is an initializer, so the output shape can
// be read straight after the build, with no prediction.
TEST(ConstantOfShapeLayer, ReadsInt64DimensionsExactly) {
    // 2^24 + 1 is not a float32 value: read through float32 it would become 2^24.
    LayerHarness h(constantOfShape("dims: 1 data_type: 1 float_data: 1"),
                   {constant(makeTensor("x", {2}, {0, 16777217}, kInt64))});
    auto instance = std::make_shared<NodraInstance>(1);
    auto graph = h.build(instance);
    std::shared_ptr<nodra::core::Blob> y = graph->getBlobManager().getOutput(0);
    EXPECT_EQ(y->getShape().dims(), (std::vector<uint32_t>{0, 16777217}));
}

// ---- Range

LayerOp range() { return LayerOp::onnx("Range", 11); }

// All three inputs are scalars of one type. Empty dims give each of them exactly one element.
std::vector<HarnessTensor> rangeInputs(double start, double limit, double delta, int32_t type) {
    return {makeTensor("start", {}, {start}, type), makeTensor("limit", {}, {limit}, type),
            makeTensor("delta", {}, {delta}, type)};
}

// The expected length is ceil((limit - start) / delta), and never below 0. From 0 to 10 by 3 gives
// ceil(3.33) = 4 elements; from -1 to -10 by -4 gives ceil(2.25) = 3; from 1 to 5 by -1 gives -4,
// hence an empty output.
TEST(RangeLayer, CountsWithCeilAndFills) {
    // The matching row has (2497.5 + 2.5) / 0.5 = 5000 elements. Multiples of 0.5 of this size are
    // exact in float32, so the row needs no tolerance even if threads start filling in the middle.
    std::vector<double> many(5000);
    for (size_t i = 0; i < many.size(); ++i) many[i] = -2.5 + 0.5 * static_cast<double>(i);
    checkCases(withConstantInputs(
        {
            {"int64 step 3", range(), rangeInputs(3, 9, 3, kInt64), output({2}, {3, 6}, kInt64)},
            {"int32 negative delta", range(), rangeInputs(10, 4, -3, kInt32),
             output({2}, {10, 7}, kInt32)},
            {"ceil of a partial step", range(), rangeInputs(0, 10, 3, kInt64),
             output({4}, {0, 3, 6, 9}, kInt64)},
            {"ceil going down", range(), rangeInputs(-1, -10, -4, kInt32),
             output({3}, {-1, -5, -9}, kInt32)},
            {"start equals limit", range(), rangeInputs(1, 1, 1, kInt64), output({0}, {}, kInt64)},
            {"wrong direction", range(), rangeInputs(1, 5, -1, kFloat), output({0}, {}, kFloat)},
            {"float 0.3 steps", range(), rangeInputs(0, 1, 0.3, kFloat),
             output({4}, {0, 0.3, 0.6, 0.9}, kFloat), 1e-6},
            {"many elements over the threads", range(), rangeInputs(-2.5, 2497.5, 0.5, kFloat),
             output({5000}, many, kFloat)},
        },
        {0, 1, 2}));
}

// ---- EyeLike

Reference eye(int64_t k, int32_t datatype) {
    // Reads only the dimensions of the input, never its values, and needs a rank of 2. It captures
    // k and the type by value because the Reference is used after this function returns.
    return [k, datatype](const std::vector<HarnessTensor>& in) {
        const int64_t rows = in.at(0).dims.at(0);
        const int64_t columns = in.at(0).dims.at(1);
        HarnessOutput out =
            output(in.at(0).dims, std::vector<double>(rows * columns, 0.0), datatype);
        for (int64_t i = 0; i < rows; ++i) {
            for (int64_t j = 0; j < columns; ++j) {
                // A positive k lies above the main diagonal and a negative one below. With dims
                // {4, 2} and k = -2 the ones are at (2, 0) and (3, 1). The arithmetic is 64-bit,
                // so the extreme int32 values of k simply match no element.
                if (j - i == k) out.values[i * columns + j] = 1.0;
            }
        }
        return HarnessOutputs{out};
    };
}

TEST(EyeLikeLayer, OnesOnTheDiagonalK) {
    struct EyeCase {
        std::vector<int64_t> dims;
        int64_t k;
        int32_t datatype;
    };
    // Covers diagonals inside the matrix and outside it on both sides. For 3 rows, k = -2 would be
    // the last one that still touches the matrix, so -3 gives all zeros. The int32 limits would
    // expose an overflow in an index computed from k.
    const EyeCase cases[] = {
        {{3, 4}, 0, kFloat},
        {{3, 3}, 1, kFloat},
        {{3, 3}, -1, kFloat},
        {{4, 2}, -2, kFloat},
        {{3, 3}, 5, kFloat},  // beyond the matrix: all zeros
        {{3, 3}, -3, kFloat},
        {{3, 3}, std::numeric_limits<int32_t>::max(), kFloat},
        {{3, 3}, std::numeric_limits<int32_t>::min(), kFloat},
        {{2, 3}, 0, kInt32},  // keeps its type
        {{2, 3}, 1, kInt64},
    };
    for (const EyeCase& c : cases) {
        SCOPED_TRACE("k " + std::to_string(c.k) + " type " + std::to_string(c.datatype));
        // The input is filled with 9, a value that may not appear in the output, so input data
        // leaking through would be noticed.
        std::vector<double> values(countOf(c.dims), 9.0);
        // With k = 0 the attribute is left out, so those rows also test the default diagonal.
        const std::string attribute =
            c.k == 0 ? "" : "attribute { name: \"k\" i: " + std::to_string(c.k) + " }";
        for (bool isConstant : {false, true}) {
            HarnessTensor x = makeTensor("x", c.dims, values, c.datatype);
            x.constant = isConstant;
            LayerHarness(LayerOp::onnx("EyeLike", 9, attribute), {x})
                .check(eye(c.k, c.datatype), cpuOptions());
        }
    }
}

// The input is int32 and dtype asks for float32, so the expected output type comes from the
// attribute and not from the input. The other three types are refused in the builder's
// constructor, before any graph exists.
TEST(EyeLikeLayer, DtypeFloat32Only) {
    LayerHarness(LayerOp::onnx("EyeLike", 9,
                               "attribute { name: \"dtype\" i: 1 } attribute { name: \"k\" i: 1 }"),
                 {makeTensor("x", {2, 3}, std::vector<double>(6, 4.0), kInt32)})
        .check(eye(1, kFloat), cpuOptions());
    for (int32_t dtype : {kDouble, kInt32, kInt64}) {
        NodeTree node("input: \"x\" output: \"y\" attribute { name: \"dtype\" i: " +
                      std::to_string(dtype) + " }");
        expectNodraError([&] { nodra::core::EyeLikeLayer::OnnxBuilder(*node, 22); }, -10,
                         "Unknown attribute 'dtype' is found.");
    }
}

// Tries one rank below and one above the accepted 2. The rank of a graph input is known while the
// graph is built, so the refusal is expected from build() and no prediction is run.
TEST(EyeLikeLayer, RefusesOtherRanks) {
    for (const std::vector<int64_t>& dims : {std::vector<int64_t>{4}, {2, 2, 2}}) {
        LayerHarness h(LayerOp::onnx("EyeLike", 9),
                       {makeTensor("x", dims, std::vector<double>(countOf(dims), 1.0))});
        auto instance = std::make_shared<NodraInstance>(1);
        expectNodraError(
            [&] { h.build(instance); }, -10,
            "Input must be dim == 2, but is dim == " + std::to_string(dims.size()) + ".");
    }
}

// ---- OneHot

// Indices with values in [low, high), depth and (off, on) values of that type.
Reference oneHotReference(int64_t axis, int32_t valuesType) {
    return [axis, valuesType](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& indices = in.at(0);
        // The cast drops a fraction, so a depth of 3.7 counts as 3, as the hand-written row below
        // expects.
        const auto depth = static_cast<int64_t>(in.at(1).values.at(0));
        const double off = in.at(2).values.at(0);
        const double on = in.at(2).values.at(1);
        const auto r = static_cast<int64_t>(indices.dims.size());
        // The output has one dimension more than the indices, hence the extra 1. For indices of
        // rank 3, axis -1 becomes 3 (appended last) and axis -4 becomes 0 (put first).
        const int64_t position = axis < 0 ? axis + r + 1 : axis;
        std::vector<int64_t> dims = indices.dims;
        dims.insert(dims.begin() + position, depth);
        // Splits the indices around the inserted axis: outer counts the positions before it, inner
        // those after. With dims {2, 3, 4} and axis 1, outer is 2, inner is 12 and the output is
        // {2, 5, 3, 4} for depth 5. The division needs non-zero dimensions before the axis.
        uint64_t outer = 1;
        for (int64_t i = 0; i < position; ++i) outer *= indices.dims[i];
        const uint64_t inner = countOf(indices.dims) / outer;
        HarnessOutput out = output(dims, std::vector<double>(countOf(dims), off), valuesType);
        for (uint64_t j = 0; j < outer; ++j) {
            for (uint64_t k = 0; k < inner; ++k) {
                const double w = indices.values[j * inner + k];
                // Written as a negated "less than" so that NaN is skipped too: each comparison
                // with NaN is false, and the negation makes it true. 1.5 is 0.5 away from an
                // integer and is skipped; 1.000001 is within the limit and goes on to set index 1.
                if (!(std::fabs(w - std::nearbyint(w)) < 1e-5)) continue;
                auto a = static_cast<int64_t>(std::trunc(w));
                // Depth is added once only. With depth 3, -1 becomes 2 and -3 becomes 0, but -4
                // becomes -1 and is dropped by the next test, as is 5. Such a vector keeps the off
                // value throughout.
                if (a < 0) a += depth;
                if (a >= 0 && a < depth) out.values[(j * depth + a) * inner + k] = on;
            }
        }
        return HarnessOutputs{out};
    };
}

LayerOp oneHot(int64_t axis) {
    return LayerOp::onnx("OneHot", 11,
                         "attribute { name: \"axis\" i: " + std::to_string(axis) + " }");
}

// The fixed rows have hand-computed outputs, so they check the layer independently of
// oneHotReference. Depth and values are the inputs that switch to initializers; the indices stay a
// graph input.
TEST(OneHotLayer, SetsTheIndexOnEachVector) {
    checkCases(withConstantInputs(
        {
            {"wraps negative indices once",
             oneHot(-1),
             {makeTensor("indices", {6}, {0, 2, -1, 5, -3, -4}), makeTensor("depth", {}, {3}),
              makeTensor("values", {2}, {0, 1})},
             output({6, 3}, {1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0}, kFloat)},
            {"1.5 sets nothing, 1.000001 sets 1",
             oneHot(-1),
             {makeTensor("indices", {3}, {1.5, 1.000001, kNaN}), makeTensor("depth", {1}, {2}),
              makeTensor("values", {2}, {-1, 4})},
             output({3, 2}, {-1, -1, -1, 4, -1, -1}, kFloat)},
            {"int32 values keep their type",
             oneHot(0),
             {makeTensor("indices", {2}, {1, 0}, kInt64), makeTensor("depth", {}, {2}, kInt64),
              makeTensor("values", {2}, {5, 7}, kInt32)},
             output({2, 2}, {5, 7, 7, 5}, kInt32)},
            {"fractional depth truncates",
             oneHot(1),
             {makeTensor("indices", {1}, {2}), makeTensor("depth", {}, {3.7}),
              makeTensor("values", {2}, {0, 1})},
             output({1, 3}, {0, 0, 1}, kFloat)},
        },
        {1, 2}));

    // The seed is fixed and mt19937 is fully specified by the standard, so the indices are the
    // same on each run and platform. They range from -6 to 6, which with depth 5 includes values
    // outside the accepted -5..4 on both sides.
    std::mt19937 random(7);
    std::vector<double> indices(2 * 3 * 4);
    for (double& v : indices) v = static_cast<double>(static_cast<int>(random() % 13) - 6);
    // The output has rank 4, so -4 to 3 covers every legal axis, each insertion point once by its
    // negative and once by its non-negative number.
    for (int64_t axis = -4; axis <= 3; ++axis) {
        SCOPED_TRACE("axis " + std::to_string(axis));
        LayerHarness(oneHot(axis),
                     {makeTensor("indices", {2, 3, 4}, indices, kInt64),
                      makeTensor("depth", {}, {5}, kInt64), makeTensor("values", {2}, {0.5, -2})})
            .check(oneHotReference(axis, kFloat), cpuOptions());
    }
}

// Indices of rank 2 give an output of rank 3, so the legal axes are -3 to 2 and 3 is the first one
// past the end.
TEST(OneHotLayer, AxisOutsideTheOutputRankIsRefused) {
    LayerHarness h(oneHot(3), {makeTensor("indices", {2, 2}, {0, 1, 1, 0}),
                               constant(makeTensor("depth", {}, {3})),
                               constant(makeTensor("values", {2}, {0, 1}))});
    auto instance = std::make_shared<NodraInstance>(1);
    expectNodraError([&] { h.build(instance); }, -10, "axis 3 is not in range(-3..2).");
}

// ---- NonZero

Reference nonZeroReference() {
    return [](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& x = in.at(0);
        // Collects flat row-major positions in ascending order, which fixes the column order of
        // the result. The exact comparison counts NaN, since NaN differs from 0, and leaves out
        // -0.0, which equals it.
        std::vector<uint64_t> found;
        for (size_t i = 0; i < x.values.size(); ++i) {
            if (x.values[i] != 0.0) found.push_back(i);
        }
        // A scalar has no dimensions but still gets one row. The coordinate loop below does not
        // run for it, so a non-zero scalar gives a {1, 1} output holding the initial 0.
        const size_t rows = std::max<size_t>(x.dims.size(), 1);
        HarnessOutput out = output({static_cast<int64_t>(rows), static_cast<int64_t>(found.size())},
                                   std::vector<double>(rows * found.size(), 0.0), kInt64);
        for (size_t k = 0; k < found.size(); ++k) {
            // Turns a flat position into coordinates by peeling off the last dimension first. In a
            // {2, 2} input, position 2 gives 2 % 2 = 0 for the column, then 2 / 2 = 1 for the row.
            // Coordinate j goes into row j and element k into column k, so {0, 3, 5, 0} yields
            // rows {0, 1} and {1, 0}.
            uint64_t rest = found[k];
            for (size_t j = x.dims.size(); j-- > 0;) {
                out.values[j * found.size() + k] = static_cast<double>(rest % x.dims[j]);
                rest /= x.dims[j];
            }
        }
        return HarnessOutputs{out};
    };
}

TEST(NonZeroLayer, ListsTheCoordinatesOfNonZeroElements) {
    std::mt19937 random(3);
    std::vector<double> sparse(3 * 5 * 7);
    // About a third of the elements get a value from -50 to 49, and that value may itself be 0.
    // The reference looks at the final values, so this does no harm.
    for (double& v : sparse) v = random() % 3 == 0 ? static_cast<double>(random() % 100) - 50 : 0.0;
    const std::vector<HarnessTensor> inputs[] = {
        {makeTensor("x", {2, 2}, {0, 3, 5, 0})},
        // Exact comparison: tiny values and NaN count, both zeros do not.
        {makeTensor("x", {6}, {1e-8, -0.0, kNaN, 0.0, 2e-7, -1e-7})},
        {makeTensor("x", {2, 3}, {0, 0, 0, 0, 0, 0})},
        {makeTensor("x", {}, {7})},
        {makeTensor("x", {4}, {0, 9, 0, -1}, kInt64)},
        {makeTensor("x", {3, 5, 7}, sparse)},
    };
    // Each input runs twice, as a graph input and as an initializer. The trace prints the
    // dimensions because these rows have no label.
    for (const auto& in : inputs) {
        SCOPED_TRACE(::testing::PrintToString(in.at(0).dims));
        LayerHarness(LayerOp::onnx("NonZero", 13), in).check(nonZeroReference(), cpuOptions());
        LayerHarness(LayerOp::onnx("NonZero", 13), {constant(in.at(0))})
            .check(nonZeroReference(), cpuOptions());
    }
}

// The smallest subnormals are non-zero too, although the engine's threads run with
// denormals-are-zero (the bits are given directly: a conversion would flush them).
TEST(NonZeroLayer, SubnormalsAreNonZero) {
    nodra::test::TestGraphBuilder b;
    b.input("x", nodra::core::Shape(4u));
    b.add("nz", std::make_shared<nodra::core::NonZeroLayer>(), {"x"}, {"y"});
    b.output("y");
    auto graph = b.build();
    // In order: the smallest positive subnormal, -0.0, the smallest negative subnormal and +0.0.
    // Only elements 0 and 2 are non-zero, which gives one row of coordinates, {0, 2}.
    const uint32_t bits[4] = {0x00000001u, 0x80000000u, 0x80000001u, 0x00000000u};
    float values[4];
    // Copies the bit patterns without any floating-point arithmetic, so the subnormals reach the
    // input blob unchanged.
    std::memcpy(values, bits, sizeof(values));
    graph->setInputBlobData(0, values, sizeof(values));
    graph->predict();
    // The shape is read after predict(), because the number of columns depends on the input
    // values.
    EXPECT_EQ(b.blobs.at("y")->getShape().dims(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(nodra::test::readFloats(*b.blobs.at("y")), (std::vector<float>{0, 2}));
}

// ---- Compress

Reference compressReference(bool flatten, int64_t axis) {
    return [flatten, axis](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& x = in.at(0);
        const std::vector<double>& condition = in.at(1).values;
        // Holds the positions of the true entries. A condition shorter than the axis selects
        // nothing beyond its own end, because positions it does not cover are never added.
        std::vector<int64_t> selected;
        for (size_t i = 0; i < condition.size(); ++i) {
            if (condition[i] != 0.0) selected.push_back(static_cast<int64_t>(i));
        }
        // Without an axis the positions index the flat data directly, so the output has rank 1
        // whatever the input rank, and the axis argument is ignored. The condition must not be
        // longer than the data.
        if (flatten) {
            HarnessOutput out = output({static_cast<int64_t>(selected.size())}, {}, x.datatype);
            for (int64_t s : selected) out.values.push_back(x.values[s]);
            return HarnessOutputs{out};
        }
        const auto r = static_cast<int64_t>(x.dims.size());
        const int64_t a = axis < 0 ? axis + r : axis;
        // Outer counts the blocks before the axis and inner the elements after it. For dims {3, 2}
        // and axis 0 they are 1 and 2, so selecting rows 1 and 2 copies elements 2, 3, 4 and 5.
        uint64_t outer = 1, inner = 1;
        for (int64_t i = 0; i < a; ++i) outer *= x.dims[i];
        for (int64_t i = a + 1; i < r; ++i) inner *= x.dims[i];
        std::vector<int64_t> dims = x.dims;
        dims[a] = static_cast<int64_t>(selected.size());
        HarnessOutput out = output(dims, {}, x.datatype);
        for (uint64_t o = 0; o < outer; ++o) {
            for (int64_t s : selected) {
                for (uint64_t i = 0; i < inner; ++i) {
                    // The offset uses the input's extent x.dims[a], not dims[a], which by now
                    // holds the number of selected entries.
                    out.values.push_back(x.values[(o * x.dims[a] + s) * inner + i]);
                }
            }
        }
        return HarnessOutputs{out};
    };
}

// Leaving the axis attribute out is what asks the layer for flat selection, so the axis passed
// along with flatten has no effect.
LayerOp compress(bool flatten, int64_t axis) {
    return LayerOp::onnx(
        "Compress", 11,
        flatten ? "" : "attribute { name: \"axis\" i: " + std::to_string(axis) + " }");
}

TEST(CompressLayer, SelectsWhereTheConditionIsTrue) {
    const HarnessTensor x32 = makeTensor("x", {3, 2}, {1, 2, 3, 4, 5, 6});
    struct CompressCase {
        const char* what;
        bool flatten;
        int64_t axis;
        HarnessTensor x;
        std::vector<double> condition;
    };
    std::mt19937 random(11);
    std::vector<double> big(4 * 5 * 6);
    for (double& v : big) v = static_cast<double>(random() % 1000);
    // The "all false" row expects shape {0, 2} with no data: the other dimension survives even
    // though nothing is selected.
    std::vector<CompressCase> cases = {
        {"rows", false, 0, x32, {0, 1, 1}},
        {"a shorter condition selects nothing past its end", false, 1, x32, {0, 1}},
        {"no axis: the flat input", true, 0, makeTensor("x", {2, 2}, {1, 2, 3, 4}), {1, 0, 0, 1}},
        {"axis -1", false, -1, x32, {1, 0}},
        {"all false", false, 0, x32, {0, 0, 0}},
        {"int64 data", false, 0, makeTensor("x", {3}, {-7, 8, 9}, kInt64), {1, 0, 1}},
    };
    for (int64_t axis = -3; axis < 3; ++axis) {
        // The condition gets exactly as many entries as the chosen axis has. For axis -2 the index
        // is -2 + 3 = 1, so it has 5.
        const int64_t extent = std::vector<int64_t>{4, 5, 6}[axis < 0 ? axis + 3 : axis];
        std::vector<double> condition(static_cast<size_t>(extent));
        for (double& c : condition) c = static_cast<double>(random() % 2);
        cases.push_back({"random", false, axis, makeTensor("x", {4, 5, 6}, big), condition});
    }
    for (const CompressCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " axis " + std::to_string(c.axis));
        const HarnessTensor condition =
            makeTensor("condition", {static_cast<int64_t>(c.condition.size())}, c.condition, kBool);
        // Only the condition changes between graph input and initializer; the data stays a graph
        // input both times.
        for (bool isConstant : {false, true}) {
            HarnessTensor cond = condition;
            cond.constant = isConstant;
            LayerHarness(compress(c.flatten, c.axis), {c.x, cond})
                .check(compressReference(c.flatten, c.axis), cpuOptions());
        }
    }
}

// A condition computed at run time that selects 3, then 1, then 3 rows: each output
// has the shape and data of its own prediction (ASan: no write past the output).
TEST(CompressLayer, ConditionChangingBetweenPredictions) {
    LayerHarness h(compress(false, 0), {nodra::test::randomTensor("x", {5, 3}, -4, 4),
                                        makeTensor("condition", {5}, {1, 0, 1, 1, 0}, kBool)});
    // The graph is built once per thread count and reused for all three conditions, so the output
    // has to shrink and then grow again within the same graph.
    for (uint32_t threads : {1u, 4u}) {
        auto instance = std::make_shared<NodraInstance>(threads);
        auto graph = h.build(instance);
        for (const std::vector<double>& condition :
             {std::vector<double>{1, 0, 1, 1, 0}, {0, 0, 0, 0, 1}, {0, 1, 1, 0, 1}}) {
            // The harness inputs are changed before both the reference and the run, so both see
            // the same condition. Its length stays 5, as only the values may differ from what the
            // graph was built with.
            h.inputs[1].values = condition;
            const HarnessOutputs expected = compressReference(false, 0)(h.inputs);
            // Zero tolerance fits here because the operator only copies elements and does no
            // arithmetic on them.
            LayerHarness::expectNear(expected, h.run(*graph), {0.0, 0.0});
        }
    }
}

// ---- blob checks

TEST(ValueShapedLayers, BlobChecksRefuseWithTheirMessages) {
    struct Check {
        LayerOp op;
        std::vector<HarnessTensor> inputs;
        std::string message;
    };
    const HarnessTensor x32 = makeTensor("x", {3, 2}, {1, 2, 3, 4, 5, 6});
    // Each row breaks one rule and keeps the other inputs acceptable, so the expected message
    // identifies the check that fired. For example, axis 1 of x32 has extent 2, so a condition of
    // 3 is too long, while the flat form allows up to 6.
    const std::vector<Check> checks = {
        {constantOfShape(),
         {makeTensor("x", {2}, {2, 3})},
         "Unexpected input[0] datatype. Expected is int64 but actual is float32 ."},
        {constantOfShape(), {makeTensor("x", {1, 2}, {2, 3}, kInt64)}, "Input must be dim == 1."},
        {range(),
         {makeTensor("start", {2}, {0, 1}), makeTensor("limit", {}, {3}),
          makeTensor("delta", {}, {1})},
         "Input[0](start) must be size=1."},
        {range(),
         {makeTensor("start", {}, {0}), makeTensor("limit", {}, {3}),
          makeTensor("delta", {1, 2}, {1, 1})},
         "Input[2](delta) must be size=1."},
        {oneHot(-1),
         {makeTensor("indices", {2}, {0, 1}), makeTensor("depth", {2}, {3, 3}),
          makeTensor("values", {2}, {0, 1})},
         "expect 1 element in depth Tensor"},
        {oneHot(-1),
         {makeTensor("indices", {2}, {0, 1}), makeTensor("depth", {}, {3}),
          makeTensor("values", {3}, {0, 1, 2})},
         "expect 2 element in value Tensor"},
        {compress(false, 2),
         {x32, makeTensor("condition", {2}, {1, 0}, kBool)},
         "axis 2 is not in range(-2..1)."},
        {compress(false, 1),
         {x32, makeTensor("condition", {3}, {1, 0, 1}, kBool)},
         "condition size(3) is exceeded input size(2)."},
        {compress(true, 0),
         {x32, makeTensor("condition", {7}, {1, 0, 1, 0, 0, 0, 1}, kBool)},
         "condition size(7)is exceeded input size(6)."},
        {compress(false, 0),
         {x32, makeTensor("condition", {3}, {1, 0, 1}, kInt64)},
         "Unexpected input[1] datatype. Expected is bool, but actual is int64 ."},
        {LayerOp::onnx("NonZero", 13),
         {makeTensor("x", {2}, {1, 0}), makeTensor("z", {1}, {1})},
         "Expected 1 input and 1 output blobs, but 2 input and 1 output blobs specified."},
    };
    for (const Check& c : checks) {
        SCOPED_TRACE(c.message);
        auto instance = std::make_shared<NodraInstance>(1);
        for (bool isConstant : {false, true}) {
            std::vector<HarnessTensor> inputs = c.inputs;
            // All inputs switch together, data included, so the constant variant can be evaluated
            // entirely while the graph is built.
            for (HarnessTensor& t : inputs) t.constant = isConstant;
            LayerHarness h(c.op, inputs);
            // Refused while the graph is built, or by the first run when the
            // values are needed first.
            expectNodraError(
                [&] {
                    auto graph = h.build(instance);
                    // Run only when the inputs are graph inputs. With constants the error has to
                    // come from build() alone, so a check that was put off until the first
                    // prediction would fail the test.
                    if (!isConstant) h.run(*graph);
                },
                -10, c.message);
        }
    }
}

// ---- shape settling and folding

// Value inputs that are graph inputs leave the output unsettled until the first
// prediction; initializers fold the layer while the graph is built.
TEST(ValueShapedLayers, UnsettledUntilRunUnlessFoldedAtBuild) {
    struct Settle {
        const char* what;
        LayerOp op;
        std::vector<HarnessTensor> inputs;
        std::vector<uint32_t> dims;
    };
    // Expected dims follow from the values: Range from 0 to 5 by 2 gives ceil(2.5) = 3 elements,
    // and NonZero finds 2 elements in a vector, hence {1, 2}.
    const std::vector<Settle> cases = {
        {"ConstantOfShape", constantOfShape(), {makeTensor("x", {2}, {2, 3}, kInt64)}, {2, 3}},
        {"Range", range(), rangeInputs(0, 5, 2, kInt64), {3}},
        {"OneHot",
         oneHot(-1),
         {makeTensor("indices", {2}, {0, 1}), makeTensor("depth", {}, {4}),
          makeTensor("values", {2}, {0, 1})},
         {2, 4}},
        {"NonZero", LayerOp::onnx("NonZero", 13), {makeTensor("x", {3}, {1, 0, 1})}, {1, 2}},
        {"Compress",
         compress(true, 0),
         {makeTensor("x", {3}, {1, 2, 3}), makeTensor("condition", {3}, {1, 1, 0}, kBool)},
         {2}},
    };
    for (const Settle& c : cases) {
        SCOPED_TRACE(c.what);
        auto instance = std::make_shared<NodraInstance>(1);
        {
            LayerHarness h(c.op, c.inputs);
            auto graph = h.build(instance);
            // The blob is fetched before the run and examined again after it, which shows that the
            // prediction settles the shape of this same blob.
            std::shared_ptr<nodra::core::Blob> y = graph->getBlobManager().getOutput(0);
            EXPECT_TRUE(y->isUnsettled());
            h.run(*graph);
            EXPECT_FALSE(y->isUnsettled());
            EXPECT_EQ(y->getShape().dims(), c.dims);
        }
        {
            std::vector<HarnessTensor> inputs = c.inputs;
            // Every input becomes an initializer, not only those that decide the shape, because
            // the output is expected to be a constant with its data already computed.
            for (HarnessTensor& t : inputs) t.constant = true;
            LayerHarness h(c.op, inputs);
            auto graph = h.build(instance);
            std::shared_ptr<nodra::core::Blob> y = graph->getBlobManager().getOutput(0);
            EXPECT_TRUE(y->isConstant());
            // No prediction takes place in this half, so the dimensions can only come from the
            // build.
            EXPECT_EQ(y->getShape().dims(), c.dims);
        }
    }
}

}  // namespace
}  // namespace value_shaped_layers_test
