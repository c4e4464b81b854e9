// QuantizeLinear and DequantizeLinear through the graph builder: rounding half to
// even, clamping to the zero point's range, NaN and infinities, per-tensor and
// per-axis operands against a double-precision reference, the output element types,
// and the refusals of the builders and of operands that do not fit x.
#include "core/graph/layer/quantize_linear_layers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/layer_harness.h"

namespace quantize_linear_layers_test {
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

// Element types as numbered in ONNX. None of them is 0, which lets the case tables below use 0 for
// an absent zero point.
constexpr int32_t kFloat32 = 1;
constexpr int32_t kUint8 = 2;
constexpr int32_t kInt8 = 3;
constexpr int32_t kUint16 = 4;
constexpr int32_t kInt16 = 5;
constexpr int32_t kInt32 = 6;
constexpr int32_t kFloat16 = 10;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Only the accelerator flag is changed, so the tolerance stays at the harness default unless a
// test sets its own.
HarnessOptions cpuOnly() {
    HarnessOptions options;
    options.onAccelerator = false;
    return options;
}

// Writes the attribute in protobuf text form, with a negative axis passed on as it is, so the
// layer has to resolve it.
std::string axisAttribute(int64_t axis) {
    return "attribute { name: \"axis\" i: " + std::to_string(axis) + " type: INT }";
}

HarnessTensor constant(HarnessTensor t) {
    t.constant = true;
    return t;
}

// Slices of x along `axis` (negative counts from the end) for a scale of `count`
// entries: count 1 is per tensor.
struct Slices {
    // Element i of slice k in block o lies at (o * count + k) * inner + i, the formula both
    // references use.
    int64_t outer = 1, count = 1, inner = 1;
};
Slices slicesOf(const std::vector<int64_t>& dims, int64_t axis, size_t count) {
    Slices s;
    // One entry covers the whole tensor as a single slice, and the axis is not looked at. That
    // lets a rank 0 x go with axis 1: the empty product leaves inner at 1.
    if (count == 1) {
        for (int64_t d : dims) s.inner *= d;
        return s;
    }
    if (axis < 0) axis += static_cast<int64_t>(dims.size());
    // For dims {3, 4, 5} axis 1 gives outer 3, count 4, inner 5, and axis -1 resolves to 2 and
    // gives outer 12, count 5, inner 1.
    for (int64_t a = 0; a < static_cast<int64_t>(dims.size()); ++a) {
        if (a < axis) s.outer *= dims[a];
        if (a > axis) s.inner *= dims[a];
    }
    // Taken from the dimension, not from the argument, so a caller must pass a scale with exactly
    // that many entries or the references read past its end.
    s.count = dims[axis];
    return s;
}

// Round half to even in double.
double roundHalfEven(double v) {
    // floor rounds downwards for negative values too, so diff is never negative. -1.5 has floor
    // -2, which is even and is returned; -2.5 has floor -3, which is odd, so the result is -2.
    const double floorV = std::floor(v);
    const double diff = v - floorV;
    if (diff < 0.5) return floorV;
    if (diff > 0.5) return floorV + 1;
    // Reached by ties, and also by NaN and the infinities, whose diff is NaN and fails both
    // comparisons. They take the last branch, where adding 1 leaves them unchanged.
    return std::fmod(floorV, 2.0) == 0 ? floorV : floorV + 1;
}

// Computes the expected levels. The zero point may be null; otherwise it must have as many entries
// as the scale, since both are indexed by k.
HarnessOutput quantizeReference(const HarnessTensor& x, const HarnessTensor& scale,
                                const HarnessTensor* zeroPoint, int64_t axis) {
    // The range of uint8, which is also the output type without a zero point. The lines below
    // change only the bounds that differ, so uint16 keeps the low bound 0.
    double low = 0, high = 255;
    const int32_t type = zeroPoint ? zeroPoint->datatype : kUint8;
    if (type == kInt8) low = -128, high = 127;
    if (type == kInt16) low = -32768, high = 32767;
    if (type == kUint16) high = 65535;
    const Slices s = slicesOf(x.dims, axis, scale.values.size());
    // x's values are copied only to give the output its size; the loops overwrite each of them.
    // With a dimension of 0 there is nothing to copy and the loops write nothing.
    HarnessOutput out{x.dims, x.values, type};
    for (int64_t o = 0; o < s.outer; ++o) {
        for (int64_t k = 0; k < s.count; ++k) {
            const double z = zeroPoint ? zeroPoint->values[k] : 0;
            for (int64_t i = 0; i < s.inner; ++i) {
                const size_t e = static_cast<size_t>((o * s.count + k) * s.inner + i);
                // Rounds before the zero point is added, and the order matters for odd zero
                // points: 124.5 with zero point -3 is 124 - 3 = 121, while rounding 121.5 would
                // give 122. A zero scale divides to an infinity, or to NaN for 0 / 0.
                double q = roundHalfEven(x.values[e] / scale.values[k]);
                // NaN counts as level 0 and so ends up at the zero point.
                if (std::isnan(q)) q = 0;
                // Clamps after the zero point is added: 245.5 rounds to 246, plus 10 is 256, held
                // at 255. Infinities land on the bounds here too.
                out.values[e] = std::min(high, std::max(low, q + z));
            }
        }
    }
    return out;
}

// The inverse mapping, with no rounding or clamping, so results outside the input type's range are
// kept.
HarnessOutput dequantizeReference(const HarnessTensor& x, const HarnessTensor& scale,
                                  const HarnessTensor* zeroPoint, int64_t axis) {
    const Slices s = slicesOf(x.dims, axis, scale.values.size());
    // The output takes its element type from the scale: a float16 scale gives a float16 output.
    HarnessOutput out{x.dims, x.values, scale.datatype};
    for (int64_t o = 0; o < s.outer; ++o) {
        for (int64_t k = 0; k < s.count; ++k) {
            // An int32 zero point is left out of the calculation even when it is not zero: x = 10
            // with scale 2 and zero point 5 gives 20, not 10.
            const double z = zeroPoint && zeroPoint->datatype != kInt32 ? zeroPoint->values[k] : 0;
            for (int64_t i = 0; i < s.inner; ++i) {
                const size_t e = static_cast<size_t>((o * s.count + k) * s.inner + i);
                out.values[e] = (x.values[e] - z) * scale.values[k];
            }
        }
    }
    return out;
}

// Adapts a ready-made output to the harness, which asks for a function of the inputs. The function
// ignores its argument and refers to expected, so it must not be called after this function has
// returned.
void checkAgainst(const LayerHarness& harness, const HarnessOutput& expected,
                  HarnessOptions options = cpuOnly()) {
    harness.check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
                  options);
}

TEST(QuantizeLinearLayer, RoundsHalfToEvenAndClampsToTheZeroPointRange) {
    struct Case {
        const char* name;
        std::vector<double> x;
        double scale;
        int32_t zeroPointType;  // 0: no zero point
        double zeroPoint;
        // Worked out by hand rather than by quantizeReference, so rounding and clamping are pinned
        // independently. In the int8 bounds case 127.5 rounds to 128 and less 3 gives 125, while
        // 300 gives 297 and is held at 127.
        std::vector<double> levels;
    } cases[] = {
        {"ties, uint8 without zero point",
         {0.5, 1.5, 2.5, 3.5, -0.5, -1.5},
         1,
         0,
         0,
         {0, 2, 2, 4, 0, 0}},
        {"ties, int8", {0.5, 1.5, 2.5, 3.5, -0.5, -1.5}, 1, kInt8, 0, {0, 2, 2, 4, 0, -2}},
        {"ties after the division",
         {0.25, 0.75, 1.25, -1.25, 0.3, -0.3},
         0.5,
         kInt8,
         0,
         {0, 2, 2, -2, 1, -1}},
        {"ties plus a zero point", {0.5, 1.5, 2.5, -2.5}, 1, kUint8, 10, {10, 12, 12, 8}},
        {"uint8 bounds",
         {300, -300, 254.6, 245.5, -10.5, -9.5},
         1,
         kUint8,
         10,
         {255, 0, 255, 255, 0, 0}},
        {"int8 bounds",
         {300, -300, 127.5, -128.5, 124.5, -133.5},
         1,
         kInt8,
         -3,
         {127, -128, 125, -128, 121, -128}},
        {"int16 bounds", {40000, -40000, 32766.5}, 1, kInt16, 0, {32767, -32768, 32766}},
        {"uint16 bounds", {70000, -5, 65534.5}, 1, kUint16, 0, {65535, 0, 65534}},
        {"NaN is the zero point, infinities saturate",
         {kNaN, kInf, -kInf},
         2,
         kUint8,
         7,
         {7, 255, 0}},
        {"int8 NaN and infinities", {kNaN, kInf, -kInf}, 2, kInt8, -5, {-5, 127, -128}},
        {"zero scale", {1, -1, 0}, 0, kInt8, 3, {127, -128, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t n = static_cast<int64_t>(c.x.size());
        // x is a vector of the case's length, and the scale has rank 0, which still means one
        // value.
        std::vector<HarnessTensor> inputs{makeTensor("x", {n}, c.x),
                                          constant(makeTensor("scale", {}, {c.scale}))};
        // Without a type the third input is left out altogether, and the expected output type
        // falls back to uint8.
        if (c.zeroPointType != 0) {
            inputs.push_back(
                constant(makeTensor("zero_point", {}, {c.zeroPoint}, c.zeroPointType)));
        }
        checkAgainst(LayerHarness(LayerOp::onnx("QuantizeLinear", 13), inputs),
                     {{n}, c.levels, c.zeroPointType != 0 ? c.zeroPointType : kUint8});
    }
}

TEST(QuantizeLinearLayer, PerTensorAndPerAxisAgainstReference) {
    struct Case {
        std::vector<int64_t> dims;
        int64_t axis;
        // Either 1 or the size of the dimension at axis, as slicesOf requires.
        int64_t count;  // scale entries
        int32_t zeroPointType;
    } cases[] = {
        {{3, 4, 5}, 0, 3, kUint8}, {{3, 4, 5}, 1, 4, kInt8}, {{3, 4, 5}, -1, 5, kUint8},
        {{3, 4, 5}, -3, 3, kInt8}, {{3, 4, 5}, 1, 1, kInt8}, {{6, 7}, 1, 7, 0},
        {{6, 7}, 0, 6, kUint8},    {{37}, 0, 37, kInt8},     {{}, 1, 1, kUint8},
        {{2, 3, 4}, 2, 1, kUint8},  // a one-element scale is per tensor whatever the axis
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.dims) + " axis " + std::to_string(c.axis) +
                     " scales " + std::to_string(c.count));
        const HarnessTensor x = randomTensor("x", c.dims, -60, 60, 3);
        // A rank 0 x is given a rank 0 scale. Elsewhere a single scale has shape {1}, so both ways
        // of writing a per-tensor operand are covered.
        const std::vector<int64_t> operandDims =
            c.count == 1 && c.dims.empty() ? std::vector<int64_t>{} : std::vector<int64_t>{c.count};
        // The range stays clear of zero. An x of 60 over the smallest scale is 300, past the 8-bit
        // ranges, so clamping can take part here as well.
        const HarnessTensor scale = constant(randomTensor("scale", operandDims, 0.2, 1.5, 5));
        std::vector<HarnessTensor> inputs{x, scale};
        if (c.zeroPointType != 0) {
            // Keeps the zero points inside their type: -20 to 20 for int8 and 100 to 140 for
            // uint8.
            const double low = c.zeroPointType == kInt8 ? -20 : 100;
            inputs.push_back(constant(
                randomTensor("zero_point", operandDims, low, low + 40, 7, c.zeroPointType)));
        }
        // The pointer refers into inputs, so nothing may be appended between taking it and the end
        // of this call.
        const HarnessOutput expected =
            quantizeReference(x, scale, c.zeroPointType != 0 ? &inputs[2] : nullptr, c.axis);
        checkAgainst(
            LayerHarness(LayerOp::onnx("QuantizeLinear", 19, axisAttribute(c.axis)), inputs),
            expected);
    }
}

// A dimension of 0 leaves no elements, but the shape is still passed on in full and the output
// type still follows the zero point.
TEST(QuantizeLinearLayer, EmptyInputGivesEmptyOutput) {
    const HarnessTensor x = makeTensor("x", {2, 0, 3}, {});
    checkAgainst(LayerHarness(LayerOp::onnx("QuantizeLinear", 13),
                              {x, constant(makeTensor("scale", {}, {1})),
                               constant(makeTensor("zero_point", {}, {0}, kInt8))}),
                 {{2, 0, 3}, {}, kInt8});
}

TEST(DequantizeLinearLayer, ValuesAndOutputType) {
    struct Case {
        const char* name;
        HarnessTensor x;
        HarnessTensor scale;
        // Holds no entry or one, standing in for an optional third input.
        std::vector<HarnessTensor> zeroPoint;
        // Worked by hand as (x - zero point) * scale: for int8, (-128 + 3) * 0.25 = -31.25 and
        // (127 + 3) * 0.25 = 32.5.
        HarnessOutput expected;
    } cases[] = {
        {"uint8 around 128",
         makeTensor("x", {3}, {0, 128, 255}, kUint8),
         makeTensor("scale", {}, {0.5}),
         {makeTensor("zero_point", {}, {128}, kUint8)},
         {{3}, {-64, 0, 63.5}, kFloat32}},
        {"int8",
         makeTensor("x", {4}, {-128, -1, 0, 127}, kInt8),
         makeTensor("scale", {}, {0.25}),
         {makeTensor("zero_point", {}, {-3}, kInt8)},
         {{4}, {-31.25, 0.5, 0.75, 32.5}, kFloat32}},
        {"int32 zero point is not subtracted",
         makeTensor("x", {2}, {10, -10}, kInt32),
         makeTensor("scale", {}, {2}),
         {makeTensor("zero_point", {}, {5}, kInt32)},
         {{2}, {20, -20}, kFloat32}},
        {"no zero point",
         makeTensor("x", {2, 2}, {1, 2, 3, 255}, kUint8),
         makeTensor("scale", {}, {1.5}),
         {},
         {{2, 2}, {1.5, 3, 4.5, 382.5}, kFloat32}},
        {"float16 scale gives float16",
         makeTensor("x", {3}, {0, 10, 20}, kUint8),
         makeTensor("scale", {}, {0.5}, kFloat16),
         {makeTensor("zero_point", {}, {10}, kUint8)},
         {{3}, {-5, 0, 5}, kFloat16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HarnessTensor> inputs{c.x, constant(c.scale)};
        // Runs once or not at all, so a case without a zero point builds a layer with two inputs.
        for (const HarnessTensor& z : c.zeroPoint) inputs.push_back(constant(z));
        checkAgainst(LayerHarness(LayerOp::onnx("DequantizeLinear", 13), inputs), c.expected);
    }
}

TEST(DequantizeLinearLayer, PerAxisAgainstReference) {
    struct Case {
        std::vector<int64_t> dims;
        int64_t axis;
        int32_t xType;
        int32_t zeroPointType;
    } cases[] = {
        {{3, 4, 5}, 0, kUint8, kUint8}, {{3, 4, 5}, 1, kInt8, kInt8}, {{3, 4, 5}, -1, kUint8, 0},
        {{4, 6}, 1, kInt32, kInt32},    {{4, 6}, 0, kInt8, kInt8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.dims) + " axis " + std::to_string(c.axis));
        // uint8 input starts at 0, since it cannot hold negative values. The signed types are
        // drawn from -100 to 0.
        const double low = c.xType == kUint8 ? 0 : -100;
        const HarnessTensor x = randomTensor("x", c.dims, low, low + 100, 11, c.xType);
        // Resolved here only to look up the dimension. The reference and the attribute below get
        // c.axis as written, so a negative axis is tested on the layer's side too.
        const int64_t axis = c.axis < 0 ? c.axis + static_cast<int64_t>(c.dims.size()) : c.axis;
        const std::vector<int64_t> operandDims{c.dims[axis]};
        const HarnessTensor scale = constant(randomTensor("scale", operandDims, 0.01, 2, 13));
        std::vector<HarnessTensor> inputs{x, scale};
        if (c.zeroPointType != 0) {
            inputs.push_back(
                constant(randomTensor("zero_point", operandDims, 0, 50, 17, c.zeroPointType)));
        }
        // For the int32 case the reference ignores the zero point, so the layer fails if it
        // subtracts one.
        const HarnessOutput expected =
            dequantizeReference(x, scale, c.zeroPointType != 0 ? &inputs[2] : nullptr, c.axis);
        HarnessOptions options = cpuOnly();
        // The outputs are products with random scales, not whole levels, so the layer's result may
        // differ slightly from the double-precision one.
        options.tolerance = {1e-5, 1e-6};
        checkAgainst(
            LayerHarness(LayerOp::onnx("DequantizeLinear", 21, axisAttribute(c.axis)), inputs),
            expected, options);
    }
}

TEST(QuantizeLinearLayer, RefusalsOfBothLayers) {
    // One shape serves all refusals: the counts and axis ranges in the messages below are derived
    // from {2, 3, 4}.
    const HarnessTensor x = randomTensor("x", {2, 3, 4}, -1, 1);
    // Puts x in front of the given operands and marks those as constant. It only prepares a
    // harness; the refusal itself is provoked later by expectRefused. An empty operand list leaves
    // x alone, which is the missing scale case.
    auto layer = [&](const char* op, int32_t opset, const std::string& attributes,
                     std::vector<HarnessTensor> operands) {
        std::vector<HarnessTensor> inputs{x};
        for (HarnessTensor& t : operands) inputs.push_back(constant(t));
        return LayerHarness(LayerOp::onnx(op, opset, attributes), inputs);
    };
    // The element count is the product of the dimensions: {} gives one element, {0} gives none,
    // which is how the empty scale is made.
    auto scale = [](std::vector<int64_t> dims) {
        int64_t n = 1;
        for (int64_t d : dims) n *= d;
        return makeTensor("scale", dims, std::vector<double>(static_cast<size_t>(n), 0.5));
    };
    // Counts elements in the same way, so {0} makes an empty zero point. The type is uint8 unless
    // a case asks for another.
    auto zeroPoint = [](std::vector<int64_t> dims, int32_t type = kUint8) {
        int64_t n = 1;
        for (int64_t d : dims) n *= d;
        return makeTensor("zero_point", dims, std::vector<double>(static_cast<size_t>(n), 1), type);
    };
    const std::string blockSize = "attribute { name: \"block_size\" i: 2 type: INT }";
    const std::string outputDtype = "attribute { name: \"output_dtype\" i: 2 type: INT }";
    const std::string saturate = "attribute { name: \"saturate\" i: 1 type: INT }";
    const std::string precision = "attribute { name: \"precision\" i: 1 type: INT }";
    struct Case {
        const char* name;
        LayerHarness harness;
        std::string message;
        // In this table an attribute that the opset has but the layer does not support expects -9,
        // and one unknown at that opset expects -10. That is why block_size appears at opset 21
        // and again just below it.
        int32_t status;
    } cases[] = {
        // Attributes.
        {"quantize block_size", layer("QuantizeLinear", 21, blockSize, {scale({})}),
         "block_size attribute is not supported.", -9},
        {"quantize block_size before 21", layer("QuantizeLinear", 20, blockSize, {scale({})}),
         "Unknown attribute 'block_size' is found.", -10},
        {"quantize output_dtype", layer("QuantizeLinear", 21, outputDtype, {scale({})}),
         "output_dtype attribute is not supported.", -9},
        {"quantize precision", layer("QuantizeLinear", 23, precision, {scale({})}),
         "precision attribute is not supported.", -9},
        {"quantize saturate", layer("QuantizeLinear", 19, saturate, {scale({})}),
         "Unknown attribute 'saturate' is found.", -10},
        {"quantize opset", layer("QuantizeLinear", 9, "", {scale({})}), "Supported opset is 10-24",
         -10},
        {"dequantize block_size", layer("DequantizeLinear", 21, blockSize, {scale({})}),
         "block_size attribute is not supported.", -9},
        {"dequantize block_size before 21", layer("DequantizeLinear", 19, blockSize, {scale({})}),
         "Unknown attribute 'block_size' is found.", -10},
        {"dequantize output_dtype", layer("DequantizeLinear", 23, outputDtype, {scale({})}),
         "output_dtype attribute is not supported.", -9},
        {"dequantize output_dtype before 23",
         layer("DequantizeLinear", 22, outputDtype, {scale({})}),
         "Unknown attribute 'output_dtype' is found.", -10},
        {"dequantize precision", layer("DequantizeLinear", 24, precision, {scale({})}),
         "Unknown attribute 'precision' is found.", -10},
        {"dequantize opset", layer("DequantizeLinear", 25, "", {scale({})}),
         "Supported opset is 10-24", -10},
        // Blobs.
        {"four inputs", layer("QuantizeLinear", 13, "", {scale({}), zeroPoint({}), zeroPoint({})}),
         "Expected 1-3 input blobs, but 4 blobs specified.", -10},
        {"scale missing", layer("DequantizeLinear", 13, "", {}), "Blob lock failed/out of index.",
         -7},
    };
    // The harnesses were all made when the table was initialised, so a failure there would stop
    // the test before the first case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.harness, c.message, c.status);
    }
    // Operands that do not fit x [2, 3, 4]: the same refusals from both layers.
    struct OperandCase {
        const char* name;
        // Passed unresolved, because the messages quote it as given: axis -1 stays -1 beside the
        // dimension 4 that it stands for.
        int64_t axis;
        // The scale, optionally followed by a zero point. The two axis cases use a scale of three
        // entries, because with a single entry the axis would not matter.
        std::vector<HarnessTensor> operands;
        std::string message;
    } operandCases[] = {
        {"scale count between 1 and the dimension",
         1,
         {scale({2})},
         "The scale has 2 elements, but 1 or 3 (the dimension at axis 1) are expected."},
        {"scale count past the dimension",
         -1,
         {scale({5})},
         "The scale has 5 elements, but 1 or 4 (the dimension at axis -1) are expected."},
        {"scale of another axis",
         0,
         {scale({3})},
         "The scale has 3 elements, but 1 or 2 (the dimension at axis 0) are expected."},
        {"empty scale", 1, {scale({0})}, "The scale is empty."},
        {"zero point shorter than the scale",
         1,
         {scale({3}), zeroPoint({2})},
         "The zero point has 2 elements, but the scale has 3."},
        {"zero point per axis, scale per tensor",
         1,
         {scale({}), zeroPoint({3})},
         "The zero point has 3 elements, but the scale has 1."},
        {"empty zero point",
         1,
         {scale({}), zeroPoint({0})},
         "The zero point has 0 elements, but the scale has 1."},
        {"axis past the rank", 3, {scale({3})}, "axis 3 is not in range(-3..2)."},
        {"axis before the rank", -4, {scale({3})}, "axis -4 is not in range(-3..2)."},
    };
    // Both operators run through the same table, so their messages must stay word for word the
    // same.
    for (const char* op : {"QuantizeLinear", "DequantizeLinear"}) {
        for (const OperandCase& c : operandCases) {
            SCOPED_TRACE(std::string(op) + ": " + c.name);
            // Opset 13 takes the axis attribute for both operators. No status is passed, so the
            // default of expectRefused applies to all operand cases.
            expectRefused(layer(op, 13, axisAttribute(c.axis), c.operands), c.message);
        }
    }
}

}  // namespace
}  // namespace quantize_linear_layers_test
