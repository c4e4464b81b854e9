// nodra:isa-test
// nodra:any-level ReduceLayer.ArgMinArgMaxMatchReference ReduceLayer.ArgTiesInfinitiesAndNaN
// nodra:any-level ReduceLayer.NoopWithEmptyAxesAliasesTheInput
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/reduce_layer.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "util/exceptions.h"

namespace reduce_layer_test {

namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::ReduceLayer;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessPath;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::makeTensor;
using nodra::test::randomTensor;
using nodra::test::Tolerance;

// INT64 in ONNX numbering, the output type of ArgMin and ArgMax whatever the input type.
constexpr int32_t kInt64 = 7;

// These two differ from the other reductions throughout the tests: they take a single "axis"
// attribute, output positions instead of values and do not read axes from an input.
bool isArgOp(const std::string& op) { return op == "ArgMin" || op == "ArgMax"; }

// The reduction of `values` (the elements of one output in row-major order of the
// reduced axes), in double precision. Arg ops get the positions along their axis.
double reduceValues(const std::string& op, const std::vector<double>& values,
                    bool selectLastIndex) {
    const double inf = std::numeric_limits<double>::infinity();
    if (isArgOp(op)) {
        const bool max = op == "ArgMax";
        // The search starts at the float32 limits, not at infinity. For {-inf, -inf} ArgMax finds
        // nothing larger than the start and keeps index 0, even when the last index is selected.
        double best = max ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
        size_t index = 0;
        for (size_t p = 0; p < values.size(); ++p) {
            const double x = values[p];
            // Ties: for {1, 3, 3} the best value is 3 at index 1, and the equal value at index 2
            // replaces it only with selectLastIndex. NaN fails this comparison and the one below,
            // so it is passed over.
            if (x == best) {
                if (selectLastIndex) index = p;
            } else if (max ? x > best : x < best) {
                best = x;
                index = p;
            }
        }
        return static_cast<double>(index);
    }
    // The start values are what an empty group returns: 0 for sums, 1 for the product, +inf for
    // the minimum and -inf for the maximum.
    double sum = 0.0, sumSq = 0.0, sumAbs = 0.0, prod = 1.0, mn = inf, mx = -inf;
    double top = -inf;
    for (double x : values) {
        sum += x;
        sumSq += x * x;
        sumAbs += std::fabs(x);
        prod *= x;
        mn = std::min(mn, x);
        mx = std::max(mx, x);
        top = std::max(top, x);
    }
    if (op == "ReduceMin") return mn;
    if (op == "ReduceMax") return mx;
    // An empty group has no mean; the explicit NaN avoids dividing by a zero count.
    if (op == "ReduceMean") return values.empty() ? std::nan("") : sum / values.size();
    if (op == "ReduceProd") return prod;
    if (op == "ReduceSum") return sum;
    if (op == "ReduceSumSquare") return sumSq;
    if (op == "ReduceL1") return sumAbs;
    if (op == "ReduceL2") return std::sqrt(sumSq);
    // For an empty group this is log(0), which is -inf. A negative sum would give NaN, so callers
    // use positive data for this op.
    if (op == "ReduceLogSum") return std::log(sum);
    if (op == "ReduceLogSumExp") {
        if (values.empty()) return -inf;
        double s = 0.0;
        // Subtracting the largest value first keeps each exponent at or below zero, so exp cannot
        // overflow. {1000, 1000} gives s = 2 and a result of about 1000.69, where exp(1000) itself
        // would be infinite.
        for (double x : values) s += std::exp(x - top);
        return std::log(s) + top;
    }
    // ADD_FAILURE records the failure but does not leave the function, so a value still has to be
    // returned.
    ADD_FAILURE() << "unknown op " << op;
    return 0.0;
}

// Reduces input 0 over `axes` (empty: every axis), ONNX style.
HarnessOutput reduceReference(const std::string& op, const HarnessTensor& x,
                              std::vector<int64_t> axes, bool keepdims,
                              bool selectLastIndex = false) {
    const size_t rank = x.dims.size();
    // With no axes given each flag starts as true, which reduces everything; otherwise the loop
    // below sets the listed ones.
    std::vector<bool> reduced(rank, axes.empty());
    // Negative axes count from the end: -1 with rank 3 is axis 2. Naming an axis twice is
    // harmless. There is no range check, so the caller must pass valid axes.
    for (int64_t a : axes) reduced[a < 0 ? a + rank : a] = true;
    HarnessOutput out;
    out.datatype = isArgOp(op) ? kInt64 : x.datatype;
    // Starts at 1 so that reducing every axis leaves one group, the scalar result. A kept
    // dimension of size 0 makes it 0, and the output is empty.
    size_t outCount = 1;
    for (size_t i = 0; i < rank; ++i) {
        if (!reduced[i]) {
            out.dims.push_back(x.dims[i]);
            outCount *= x.dims[i];
        } else if (keepdims) {
            out.dims.push_back(1);
        }
    }
    // One list per output element. If a reduced axis has size 0, the lists exist but stay empty,
    // and reduceValues returns its values for an empty group.
    std::vector<std::vector<double>> groups(outCount);
    std::vector<size_t> coord(rank, 0);
    // Turns the flat index into coordinates, last axis first. For dims {2, 3, 4}, i = 17 gives 17
    // % 4 = 1, then 4 % 3 = 1, then 1 % 2 = 1. An empty tensor skips the loop, so there is no
    // modulo by zero.
    for (size_t i = 0; i < x.values.size(); ++i) {
        size_t rest = i;
        for (size_t a = rank; a-- > 0;) {
            coord[a] = rest % x.dims[a];
            rest /= x.dims[a];
        }
        size_t o = 0;
        for (size_t a = 0; a < rank; ++a) {
            // Builds the output's flat index from the kept axes alone. For the element (1, 1, 1)
            // of {2, 3, 4} with axis 1 reduced, o becomes 1 and then 1 * 4 + 1 = 5.
            if (!reduced[a]) o = o * x.dims[a] + coord[a];
        }
        // Elements arrive in row-major order, so for a single reduced axis the position in the
        // group is the coordinate on that axis, as the Arg ops need.
        groups[o].push_back(x.values[i]);
    }
    for (const auto& g : groups) out.values.push_back(reduceValues(op, g, selectLastIndex));
    return out;
}

// Pieces of attribute text may follow one another directly. Callers leave this one out when they
// want the node to have no axes attribute.
std::string intsAttribute(const std::string& name, const std::vector<int64_t>& values) {
    std::string text = "attribute { name: \"" + name + "\" type: INTS";
    for (int64_t v : values) text += " ints: " + std::to_string(v);
    return text + " }";
}

std::string intAttribute(const std::string& name, int64_t value) {
    return "attribute { name: \"" + name + "\" type: INT i: " + std::to_string(value) + " }";
}

// A reduction node with its axes as the op's opset wants them (attribute or
// constant input 1).
struct ReduceCase {
    std::string op;
    int32_t opset;
    std::vector<int64_t> dims;
    // Empty means every axis, but the Arg ops need one entry here.
    std::vector<int64_t> axes;
    bool keepdims = true;
    // Passed on to the harness options. It is false for shapes that the layer computes on the CPU
    // even when a module is present.
    bool onAccelerator = true;
};

// ReduceSum moved its axes from an attribute to input 1 at opset 13, the other reductions at opset
// 18, and the Arg ops not at all. So ReduceMean at 17 gives false and at 18 true.
bool axesByInput(const std::string& op, int32_t opset) {
    return op == "ReduceSum" ? opset >= 13 : !isArgOp(op) && opset >= 18;
}

void checkReduceCase(const ReduceCase& c, const HarnessTensor& x) {
    std::string attributes;
    std::vector<HarnessTensor> inputs{x};
    const bool byInput = axesByInput(c.op, c.opset);
    if (isArgOp(c.op)) {
        // at(0) throws when an Arg case has no axis, instead of silently testing the default.
        attributes += intAttribute("axis", c.axes.at(0));
    } else if (!c.axes.empty() && !byInput) {
        // With empty axes neither this branch nor the next one runs: the node gets no attribute
        // and no second input, which asks for a reduction over every axis.
        attributes += intsAttribute("axes", c.axes);
    } else if (!c.axes.empty()) {
        std::vector<double> values(c.axes.begin(), c.axes.end());
        // A float32 axes input: the harness hands graph inputs over in their own type,
        // and the blob views convert between float32 and float16 only.
        HarnessTensor axes = makeTensor("axes", {static_cast<int64_t>(c.axes.size())}, values);
        inputs.push_back(axes);
    }
    // Written just for the non-default value, so the other cases also test that a missing
    // "keepdims" means true.
    if (!c.keepdims) attributes += " " + intAttribute("keepdims", 0);
    LayerHarness harness(LayerOp::onnx(c.op, c.opset, attributes), inputs);
    const HarnessOutput expected = reduceReference(c.op, x, c.axes, c.keepdims);
    HarnessOptions options;
    // float32 accumulation: the error grows with the number of elements per output.
    const double perOutput = expected.values.empty()
                                 ? 0.0
                                 : static_cast<double>(std::max<size_t>(x.values.size(), 1)) /
                                       expected.values.size();
    // For dims {4, 37, 129} reduced to one value, perOutput is 19092 and the two limits become
    // about 0.0076 and 0.0038. With few elements per output they stay near 1e-5. An empty output
    // uses the base values, since the division above is skipped.
    options.tolerance = Tolerance{1e-5 + 4e-7 * perOutput, 1e-5 + 2e-7 * perOutput};
    options.onAccelerator = c.onAccelerator;
    harness.check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
                  options);
}

// The ten value reductions. ArgMin and ArgMax have tests of their own because their outputs are
// positions.
const char* const kReduceOps[] = {"ReduceMin",   "ReduceMax",       "ReduceMean", "ReduceProd",
                                  "ReduceSum",   "ReduceSumSquare", "ReduceL1",   "ReduceL2",
                                  "ReduceLogSum", "ReduceLogSumExp"};

TEST(ReduceLayer, EveryReductionMatchesReferenceOverShapesAndAxes) {
    struct Shape {
        const char* what;
        std::vector<int64_t> dims;
        std::vector<int64_t> axes;
        bool keepdims;
        bool onAccelerator;
    };
    // Mask bits count from the last axis: axis a of rank r is bit r - 1 - a. For rank 3 the middle
    // axis is therefore mask 2 and the last axis mask 1.
    const Shape shapes[] = {
        {"[2,3,4] middle axis (mask 2)", {2, 3, 4}, {1}, true, true},
        {"[2,3,4] last axis (mask 1)", {2, 3, 4}, {2}, false, true},
        {"first axis only", {5, 3, 7}, {0}, true, true},
        {"negative, non-adjacent axes", {3, 5, 7, 9}, {0, -2}, false, true},
        {"all axes, several chunks", {4, 37, 129}, {}, false, true},
        {"long rows over the threads", {64, 301}, {-1}, true, true},
        {"rank 5 merged to three dims", {2, 1, 3, 4, 5}, {1, 2, 3}, true, true},
        // Five merged dimensions: the accelerator is not asked.
        {"rank 5 left unmerged", {2, 1, 3, 4, 5}, {3}, false, false},
        {"K = 0: empty input and output", {3, 0, 4}, {2}, true, false},
        // No accelerator memory for an empty input: the CPU gives the identities.
        {"reduced axis of size 0", {3, 0, 4}, {1}, false, false},
    };
    for (const char* op : kReduceOps) {
        const std::string name = op;
        // Positive values keep the logarithm and the product tame.
        const bool positive = name == "ReduceLogSum" || name == "ReduceProd";
        // Each op runs over each shape, so the shapes have to suit all ten reductions, including
        // those with a size of 0.
        for (const Shape& s : shapes) {
            SCOPED_TRACE(name + ": " + s.what);
            const HarnessTensor x = randomTensor("x", s.dims, positive ? 0.9 : -2.0,
                                                 positive ? 1.1 : 2.0, 5);
            // At opset 18 all ten ops read their axes from input 1, so this test exercises the
            // axes input; attributes are covered by the opset test.
            checkReduceCase({name, 18, s.dims, s.axes, s.keepdims, s.onAccelerator}, x);
        }
    }
}

// The module's eight reductions on both Vulkan records with keepdims on and off: the
// module computes the values and the layer gives the output its shape (FP16 against
// the reference of the half-rounded inputs).
TEST(ReduceLayer, ModuleReductionsOnVulkanKeepTheLayerShape) {
    // ReduceLogSum and ReduceLogSumExp are absent from this list, unlike kReduceOps.
    const char* const ops[] = {"ReduceMin", "ReduceMax",       "ReduceMean", "ReduceProd",
                               "ReduceSum", "ReduceSumSquare", "ReduceL1",   "ReduceL2"};
    struct Shape {
        const char* what;
        std::vector<int64_t> axes;
    } const shapes[] = {{"middle axis", {1}}, {"first and last axes", {0, -1}}, {"every axis", {}}};
    const std::vector<int64_t> dims = {3, 5, 7};
    for (const char* op : ops) {
        // Factors near 1 keep a product of up to 105 values within the half-precision range.
        const bool positive = std::string(op) == "ReduceProd";
        const HarnessTensor x =
            randomTensor("x", dims, positive ? 0.9 : -2.0, positive ? 1.1 : 2.0, 9);
        for (const Shape& s : shapes) {
            for (const bool keepdims : {true, false}) {
                SCOPED_TRACE(std::string(op) + ": " + s.what + (keepdims ? " keepdims" : ""));
                // Opset 11: the axes are an attribute, not a graph input on the device.
                std::string attributes = s.axes.empty() ? "" : intsAttribute("axes", s.axes);
                if (!keepdims) attributes += " " + intAttribute("keepdims", 0);
                LayerHarness harness(LayerOp::onnx(op, 11, attributes), {x});
                HarnessOptions options;
                // Just the two Vulkan paths; the CPU paths are covered by the reference test
                // above.
                options.paths = {HarnessPath::VulkanFp32, HarnessPath::VulkanFp16};
                options.deviceInputs = true;
                // 1e-5 (FP32) and 1e-2 (FP16) of the largest sum of |x| of one output.
                double reduced = 1;
                for (size_t a = 0; a < dims.size(); ++a) {
                    // An axis may be listed from the front or from the end, so both spellings are
                    // counted. With rank 3, a = 2 is found as 2 or as 2 - 3 = -1.
                    const bool listed = std::count(s.axes.begin(), s.axes.end(), int64_t(a)) +
                                            std::count(s.axes.begin(), s.axes.end(),
                                                       int64_t(a) - int64_t(dims.size())) >
                                        0;
                    // Ends as the number of elements behind one output: 5 for the middle axis, 21
                    // for the first and last, 105 for every axis.
                    if (s.axes.empty() || listed) reduced *= double(dims[a]);
                }
                // The factor 2 is the largest |x| of the input. For the first and last axes the
                // limit is 1e-5 * 2 * 21 = 0.00042, and the half-precision one below is 0.42.
                options.tolerance = Tolerance{1e-5 * 2 * reduced, 1e-5};
                options.halfTolerance = Tolerance{1e-2 * 2 * reduced, 1e-2};
                harness.check(
                    [&](const std::vector<HarnessTensor>& in) {
                        // Computes from the inputs handed to the callback, not from x, so rounding
                        // the input to half precision is not counted as an error of the reduction.
                        return HarnessOutputs{reduceReference(op, in[0], s.axes, keepdims)};
                    },
                    options);
            }
        }
    }
}

// Integer and bool outputs hold what their type holds: ReduceMax and ReduceMin over an
// empty set give the type's minimum and maximum (false and true for bool), not the
// float32 identities -inf and +inf, and a fractional mean is truncated.
TEST(ReduceLayer, IntegerAndBoolOutputsHoldTheirTypesValues) {
    // Element type numbers as ONNX defines them.
    constexpr int32_t kUint8 = 2, kInt32 = 6, kBool = 9;
    struct Case {
        const char* op;
        int32_t datatype;
        std::vector<int64_t> dims;
        std::vector<double> values;
        std::vector<double> expected;
    };
    // The host holds integer data as float32: the type's maximum as the nearest float.
    const double int32Max = static_cast<float>(std::numeric_limits<int32_t>::max());
    // 2^63 - 1 has no exact float32 form and becomes 2^63, just as the int32 maximum becomes
    // 2147483648. Comparing with the exact integer limits would fail under the zero tolerance
    // below.
    const double int64Max = static_cast<float>(std::numeric_limits<int64_t>::max());
    // The means are 1.5 and -2.5 and come out as 1 and -2, so truncation goes toward zero;
    // rounding down would give -3. The last case has one all-negative row, which would expose a
    // maximum that starts at 0.
    const Case cases[] = {
        {"ReduceMax", kInt32, {2, 0}, {}, {-2147483648.0, -2147483648.0}},
        {"ReduceMin", kInt32, {2, 0}, {}, {int32Max, int32Max}},
        {"ReduceMax", kInt64, {1, 0}, {}, {-9223372036854775808.0}},
        {"ReduceMin", kInt64, {1, 0}, {}, {int64Max}},
        {"ReduceMax", kUint8, {3, 0}, {}, {0, 0, 0}},
        {"ReduceMin", kUint8, {3, 0}, {}, {255, 255, 255}},
        {"ReduceMax", kBool, {2, 0}, {}, {0, 0}},
        {"ReduceMin", kBool, {2, 0}, {}, {1, 1}},
        {"ReduceMax", kBool, {2, 3}, {0, 1, 0, 0, 0, 0}, {1, 0}},
        {"ReduceMin", kBool, {2, 3}, {1, 1, 1, 0, 1, 1}, {1, 0}},
        {"ReduceMean", kInt32, {2, 2}, {1, 2, -7, 2}, {1, -2}},
        {"ReduceMax", kInt32, {2, 2}, {5, -3, -8, -9}, {5, -8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.op << " type " << c.datatype << " over "
                                          << c.dims[1] << " elements");
        const HarnessTensor x = makeTensor("x", c.dims, c.values, c.datatype);
        // Opset 13 still takes the axes of these three ops as an attribute, so the integer input
        // stays the node's single input.
        LayerHarness harness(LayerOp::onnx(c.op, 13, intsAttribute("axes", {1}) + " " +
                                                         intAttribute("keepdims", 0)),
                             {x});
        HarnessOutput expected;
        expected.datatype = c.datatype;
        // Axis 1 is reduced without keepdims, so dimension 0 remains; with {2, 0} there are two
        // outputs, each over an empty row.
        expected.dims = {c.dims[0]};
        expected.values = c.expected;
        HarnessOptions options;
        // Zero tolerance, since these are limits and whole numbers that have to match exactly.
        options.tolerance = Tolerance{0, 0};
        // Restricted to the CPU, with one thread and with several.
        options.paths = {HarnessPath::CpuOneThread, HarnessPath::CpuThreads};
        harness.check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
                      options);
    }
}

TEST(ReduceLayer, AxesFromAttributeOrInputByOpset) {
    const HarnessTensor x = randomTensor("x", {3, 4, 5}, -1.0, 1.0, 3);
    // The rows sit on both sides of the switches at opset 13 and 18. The axes {-1, 1} and {1, -1}
    // mix both spellings and are out of order, so normalising them is covered too.
    const ReduceCase cases[] = {
        {"ReduceSum", 11, {3, 4, 5}, {0, 2}, true},   // attribute
        {"ReduceSum", 13, {3, 4, 5}, {0, 2}, true},   // input 1
        {"ReduceSum", 13, {3, 4, 5}, {}, false},      // one input: every axis
        {"ReduceMean", 1, {3, 4, 5}, {1}, false},     // attribute
        {"ReduceMean", 17, {3, 4, 5}, {-1, 1}, true}, // attribute
        {"ReduceMax", 18, {3, 4, 5}, {1, -1}, true},  // input 1
        {"ReduceL2", 18, {3, 4, 5}, {}, true},        // one input: every axis
    };
    for (const ReduceCase& c : cases) {
        SCOPED_TRACE(c.op + " opset " + std::to_string(c.opset));
        // The helper decides from op and opset where the axes go, and the reference does not know
        // about opsets, so both forms are held to the same result.
        checkReduceCase(c, x);
    }
}

TEST(ReduceLayer, ArgMinArgMaxMatchReference) {
    struct Case {
        std::vector<int64_t> dims;
        int64_t axis;
        bool keepdims;
        bool selectLast;
        bool onAccelerator;
    };
    // Axis 2 of {4, 1, 6, 5, 14} sits between 4 * 1 and 5 * 14 elements, the same layout as axis 1
    // of {4, 6, 70}.
    const Case cases[] = {
        {{4, 6, 70}, 0, true, false, true},  {{4, 6, 70}, 1, false, true, true},
        {{4, 6, 70}, -1, true, true, true},  {{4, 6, 70}, 2, false, false, true},
        {{4, 1, 6, 5, 14}, 2, true, true, true},
        // More outputs than one grain: split over the threads.
        {{300, 40}, 1, false, false, true},
    };
    for (const char* op : {"ArgMin", "ArgMax"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op) + " axis " + std::to_string(c.axis) +
                         (c.selectLast ? " last" : " first"));
            // Few distinct values make ties on every row.
            HarnessTensor input = randomTensor("x", c.dims, 0.0, 4.0, 9);
            // Whole numbers from the range 0 to 4 have at most five distinct values, so axes of
            // length 6, 40 and 70 must contain repeats. Without ties, selecting the first or the
            // last index would give the same answer.
            for (double& v : input.values) v = std::floor(v);
            std::string attributes = intAttribute("axis", c.axis);
            if (!c.keepdims) attributes += " " + intAttribute("keepdims", 0);
            if (c.selectLast) attributes += " " + intAttribute("select_last_index", 1);
            LayerHarness harness(LayerOp::onnx(op, 13, attributes), {input});
            const HarnessOutput expected =
                reduceReference(op, input, {c.axis}, c.keepdims, c.selectLast);
            HarnessOptions options;
            // Positions are integers, so a result that is off by one is an error and not a
            // rounding difference.
            options.tolerance = Tolerance{0.0, 0.0};
            options.onAccelerator = c.onAccelerator;
            harness.check(
                [&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
                options);
        }
    }
}

TEST(ReduceLayer, ArgTiesInfinitiesAndNaN) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* op;
        std::vector<double> values;
        bool selectLast;
        double index;
    };
    // An index is taken when a comparison succeeds. {nan, 5, 7} moves to 1 and then 2, {4, nan, 1}
    // goes from 0 to 2, and three NaN leave the start index 0 even when the last is asked for.
    const Case cases[] = {
        {"ArgMax", {1, 3, 3}, false, 1}, {"ArgMax", {1, 3, 3}, true, 2},
        {"ArgMin", {2, 2}, false, 0},    {"ArgMin", {2, 2}, true, 1},
        {"ArgMax", {-inf, -inf}, false, 0}, {"ArgMax", {nan, nan, nan}, true, 0},
        {"ArgMax", {nan, 5, 7}, false, 2},  {"ArgMin", {4, nan, 1}, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.values.size()) +
                     (c.selectLast ? " last" : ""));
        const int64_t n = static_cast<int64_t>(c.values.size());
        LayerHarness harness(
            LayerOp::onnx(c.op, 12, c.selectLast ? intAttribute("select_last_index", 1) : ""),
            {makeTensor("x", {n}, c.values)});
        HarnessOptions options;
        // The accelerator's own search has its own NaN rule.
        options.paths = {HarnessPath::CpuOneThread, HarnessPath::CpuThreads};
        harness.check(
            [&](const std::vector<HarnessTensor>&) {
                // One reduced axis with the default keepdims leaves the shape {1}; the value is
                // the index and the type int64.
                return HarnessOutputs{{{1}, {c.index}, kInt64}};
            },
            options);
    }
}

TEST(ReduceLayer, NoopWithEmptyAxesAliasesTheInput) {
    const HarnessTensor x = randomTensor("x", {2, 3, 5}, -1.0, 1.0, 4);
    // An axes input that is present but holds no elements. With "noop_with_empty_axes" set it
    // counts as empty just like a missing input.
    HarnessTensor emptyAxes = makeTensor("axes", {0}, {});
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<HarnessTensor> inputs;
    };
    const Case cases[] = {
        {"ReduceSum, one input",
         LayerOp::onnx("ReduceSum", 13, intAttribute("noop_with_empty_axes", 1)),
         {x}},
        {"ReduceMean, empty axes input",
         LayerOp::onnx("ReduceMean", 18, intAttribute("noop_with_empty_axes", 1)),
         {x, emptyAxes}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, c.inputs);
        // The values must equal the input, as the identity function states; the loop below then
        // checks that no copy was made.
        harness.check(nodra::test::elementwise([](double v) { return v; }));
        // Repeats the check with and without a module, because the alias must not depend on where
        // the layer would run.
        for (bool accelerator : {false, true}) {
            auto module = FakeAcceleratorModule::create();
            auto instance = accelerator ? makeInstanceWithAccelerator(module)
                                        : std::make_shared<NodraInstance>(1);
            auto graph = harness.build(instance);
            harness.run(*graph);
            auto layer = graph->getLayerManager().getLayer("y");
            ASSERT_NE(layer, nullptr);
            // The output names "x" as the blob it shares, so the values are passed on without a
            // reduction.
            EXPECT_EQ(layer->getOutputs()[0]->getAliasSource(), "x");
            EXPECT_EQ(module->calls(FakeOp::runReduce), 0);
        }
    }
}

// The message of what running (or building) the graph throws; empty when nothing.
template <typename F>
std::string thrownMessage(F&& f) {
    // Catches exceptions derived from std::exception; anything else passes through and fails the
    // calling test.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(ReduceLayer, BuilderRefusesOpsetsAndAttributes) {
    const HarnessTensor x = randomTensor("x", {2, 3}, -1.0, 1.0);
    struct Case {
        LayerOp op;
        const char* message;  // empty: accepted
    };
    // Pairs on both sides of a switch show its exact place: "axes" on ReduceMean is accepted at 17
    // and refused at 18, and "select_last_index" on ArgMax is refused at 11 and accepted at 12.
    // Opsets 0 and 25 lie just outside the supported range.
    const Case cases[] = {
        {LayerOp::onnx("ReduceMean", 18, intsAttribute("axes", {1})),
         "Unknown attribute 'axes' is found."},
        {LayerOp::onnx("ReduceMean", 17, intsAttribute("axes", {1})), ""},
        {LayerOp::onnx("ReduceSum", 13, intsAttribute("axes", {1})),
         "Unknown attribute 'axes' is found."},
        {LayerOp::onnx("ReduceSum", 12, intAttribute("noop_with_empty_axes", 1)),
         "Unknown attribute 'noop_with_empty_axes' is found."},
        {LayerOp::onnx("ArgMax", 11, intAttribute("select_last_index", 1)),
         "Unknown attribute 'select_last_index' is found."},
        {LayerOp::onnx("ArgMax", 12, intAttribute("select_last_index", 1)), ""},
        {LayerOp::onnx("ArgMin", 13, intsAttribute("axes", {1})),
         "Unknown attribute 'axes' is found."},
        {LayerOp::onnx("ReduceMax", 13, intAttribute("axis", 1)),
         "Unknown attribute 'axis' is found."},
        {LayerOp::onnx("ReduceL1", 25), "Supported opset is 1-24"},
        {LayerOp::onnx("ArgMin", 0), "Supported opset is 1-24"},
    };
    auto instance = std::make_shared<NodraInstance>(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op.type + " " + std::to_string(c.op.opset) + " " + c.op.body);
        LayerHarness harness(c.op, {x});
        // Builds without running, so the refusal has to come from the model builder.
        const std::string message = thrownMessage([&] { harness.build(instance); });
        // Accepted cases need their own branch: searching for an empty string succeeds in any
        // text, so the check below would pass even if the build had thrown.
        if (*c.message == '\0') {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
    }
}

TEST(ReduceLayer, DefaultsAndInferredShapes) {
    // ArgMin without "axis" reduces axis 0; keepdims defaults to true.
    const HarnessTensor x = randomTensor("x", {3, 2, 4}, -1.0, 1.0, 8);
    LayerHarness argMin(LayerOp::onnx("ArgMin", 13), {x});
    const HarnessOutput expected = reduceReference("ArgMin", x, {0}, true);
    // Checks the reference itself first, so a wrong expectation is not mistaken for a wrong layer.
    ASSERT_EQ(expected.dims, (std::vector<int64_t>{1, 2, 4}));
    argMin.check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; });

    // Every axis without keepdims: a scalar; with keepdims (1,1,1).
    for (bool keepdims : {false, true}) {
        // The axes are left out in both cases, which at opset 11 means every axis; the empty
        // attribute text also tests the keepdims default.
        LayerHarness sum(
            LayerOp::onnx("ReduceSum", 11, keepdims ? "" : intAttribute("keepdims", 0)), {x});
        auto instance = std::make_shared<NodraInstance>(1);
        auto graph = sum.build(instance);
        const HarnessOutputs out = sum.run(*graph);
        ASSERT_EQ(out.size(), 1u);
        const std::vector<int64_t> dims =
            keepdims ? std::vector<int64_t>{1, 1, 1} : std::vector<int64_t>{};
        EXPECT_EQ(out[0].dims, dims);
        auto layer = graph->getLayerManager().getLayer("y");
        // Looks at the blob in the graph as well as at the harness output: a scalar has rank 0,
        // while (1,1,1) also holds one element but is not a scalar.
        EXPECT_EQ(layer->getOutputs()[0]->getShape().isScalar(), !keepdims);
    }
}

TEST(ReduceLayer, BadAxesAndRankZeroInputFail) {
    const HarnessTensor x = randomTensor("x", {2, 3, 4}, -1.0, 1.0);
    // One past the last axis of a rank 3 tensor, delivered as an input value instead of an
    // attribute.
    HarnessTensor axes = makeTensor("axes", {1}, {3});
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<HarnessTensor> inputs;
        const char* message;
    };
    // In the list {0, -4} the first axis is valid, so the check has to look beyond the first
    // entry. The rank 0 input fails with a message of its own, because no axis range exists for
    // it.
    const Case cases[] = {
        {"attribute", LayerOp::onnx("ReduceMax", 13, intsAttribute("axes", {3})), {x},
         "axis 3 is not in range(-3..2)."},
        {"negative attribute", LayerOp::onnx("ReduceMax", 13, intsAttribute("axes", {0, -4})), {x},
         "axis -4 is not in range(-3..2)."},
        {"input", LayerOp::onnx("ReduceSum", 13), {x, axes}, "axis 3 is not in range(-3..2)."},
        {"arg axis", LayerOp::onnx("ArgMax", 13, intAttribute("axis", 3)), {x},
         "axis 3 is not in range(-3..2)."},
        {"rank 0", LayerOp::onnx("ReduceSum", 11), {makeTensor("x", {}, {2.5})},
         "Axis is out of range."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, c.inputs);
        auto instance = std::make_shared<NodraInstance>(1);
        // Shapes are inferred while the graph is built and again at the run.
        const std::string message = thrownMessage([&] { harness.run(*harness.build(instance)); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// ---- the accelerator path through the fake module

struct AcceleratorRun {
    // The struct keeps module, instance and graph alive together, so a test can still read the
    // module's records or run the graph again after runOnFake returns.
    std::shared_ptr<FakeAcceleratorModule> module;
    std::shared_ptr<NodraInstance> instance;
    std::unique_ptr<nodra::core::Graph> graph;
    std::shared_ptr<ReduceLayer> layer;
};

// Builds the graph, runs it once and compares the result. Call counts in the tests include this
// first run, and another harness.run on the returned graph is the second.
AcceleratorRun runOnFake(const LayerHarness& harness, const HarnessOutput& expected,
                         FakeAcceleratorModule::Options options = {}) {
    AcceleratorRun run;
    run.module = FakeAcceleratorModule::create(options);
    run.instance = makeInstanceWithAccelerator(run.module);
    run.graph = harness.build(run.instance);
    // The cast gives null if "y" is made by some other layer type. The check after it does not
    // stop the function, so tests that use run.layer depend on the cast having worked.
    run.layer = std::dynamic_pointer_cast<ReduceLayer>(run.graph->getLayerManager().getLayer("y"));
    EXPECT_NE(run.layer, nullptr);
    LayerHarness::expectNear({expected}, harness.run(*run.graph), {1e-5, 1e-5});
    return run;
}

// Goes through the same conversion from shape to record as the library offers, so the expectation
// need not spell out how dimensions map to x, y, z and w.
nodra::core::DimXYZW record(std::vector<uint32_t> dims) {
    return nodra::core::Shape(dims).toDimXYZW();
}

// Compares field by field so that a failure names the field that differs. Count and rank matter
// too, since shapes of different rank can share the same extents.
void expectRecord(const nodra::core::DimXYZW& actual, const nodra::core::DimXYZW& expected) {
    EXPECT_EQ(actual.x, expected.x);
    EXPECT_EQ(actual.y, expected.y);
    EXPECT_EQ(actual.z, expected.z);
    EXPECT_EQ(actual.w, expected.w);
    EXPECT_EQ(actual.count, expected.count);
    EXPECT_EQ(actual.rank, expected.rank);
}

TEST(ReduceLayer, RankFiveMergeDecidesWhatTheModuleIsAsked) {
    const HarnessTensor x = randomTensor("x", {2, 1, 3, 4, 5}, -1.0, 1.0, 2);
    {
        SCOPED_TRACE("axes (3): five merged dimensions");
        LayerHarness harness(LayerOp::onnx("ReduceSum", 11, intsAttribute("axes", {3})), {x});
        AcceleratorRun run = runOnFake(harness, reduceReference("ReduceSum", x, {3}, true));
        // Zero support queries, not just zero runs: the layer decides from the merged shape,
        // before it turns to the module.
        EXPECT_EQ(run.module->calls(FakeOp::isReduceSupported), 0);
        EXPECT_EQ(run.layer->getDisplayType(), "ReduceSum");
        EXPECT_EQ(run.layer->getMergedInputShape().dims(),
                  (std::vector<uint32_t>{2, 1, 3, 4, 5}));
    }
    {
        SCOPED_TRACE("axes (1, 2, 3): (2, 12, 5)");
        LayerHarness harness(
            LayerOp::onnx("ReduceSum", 11,
                          intsAttribute("axes", {1, 2, 3}) + " " + intAttribute("keepdims", 0)),
            {x});
        AcceleratorRun run = runOnFake(harness, reduceReference("ReduceSum", x, {1, 2, 3}, false));
        EXPECT_EQ(run.layer->getDisplayType(), "ReduceSum_DNN");
        // Axes 1, 2 and 3 are adjacent and all reduced, so they fold into one of 1 * 3 * 4 = 12
        // elements between the kept 2 and 5.
        EXPECT_EQ(run.layer->getMergedInputShape().dims(), (std::vector<uint32_t>{2, 12, 5}));
        EXPECT_EQ(run.layer->getMergedAxes(), (std::vector<int32_t>{1}));
        // Axis 1 of the three merged dimensions is bit 3 - 1 - 1 = 1, hence the mask 2. It
        // describes the merged shape and not the original five axes.
        EXPECT_EQ(run.layer->getMergedAxisMask(), 2u);
        ASSERT_FALSE(run.module->reduceQueries().empty());
        const auto& query = run.module->reduceQueries().back();
        expectRecord(query.input, record({2, 12, 5}));
        // The module is shown the reduced axis as size 1 even though keepdims is off; the output
        // gets its real shape {2, 5} after the run.
        expectRecord(query.output, record({2, 1, 5}));
        EXPECT_EQ(query.operation, ReduceLayer::kReduceSum);
        EXPECT_FALSE(query.keepdims);
        EXPECT_EQ(query.axisMask, 2u);
        const auto args = run.module->handleReduce(run.layer->getDnnHandle());
        EXPECT_FALSE(args.arg);
        EXPECT_EQ(args.axisMask, 2u);
        // Merged shapes for the run, the real records afterwards.
        const auto& reshapes = run.module->memoryReshapes();
        // Input and output are each reshaped twice, to the merged form before the run and back
        // after it. Without the second pair the blobs would keep the merged shape.
        ASSERT_EQ(reshapes.size(), 4u);
        expectRecord(reshapes[0].shape, record({2, 12, 5}));
        EXPECT_TRUE(reshapes[0].merged);
        expectRecord(reshapes[1].shape, record({2, 1, 5}));
        expectRecord(reshapes[2].shape, record({2, 1, 3, 4, 5}));
        EXPECT_FALSE(reshapes[2].merged);
        expectRecord(reshapes[3].shape, record({2, 5}));
        EXPECT_EQ(run.module->calls(FakeOp::createReduceHandle), 1);
        EXPECT_EQ(run.module->calls(FakeOp::runReduce), 1);
    }
    {
        SCOPED_TRACE("every axis: (N) to (1)");
        LayerHarness harness(LayerOp::onnx("ReduceMean", 13), {x});
        AcceleratorRun run = runOnFake(harness, reduceReference("ReduceMean", x, {}, true));
        // With all axes reduced the five dimensions fold into one: 2 * 1 * 3 * 4 * 5 = 120. Its
        // axis is 0 and its mask 1.
        EXPECT_EQ(run.layer->getMergedInputShape().dims(), (std::vector<uint32_t>{120}));
        EXPECT_EQ(run.layer->getMergedOutputShape().dims(), (std::vector<uint32_t>{1}));
        EXPECT_EQ(run.layer->getMergedAxes(), (std::vector<int32_t>{0}));
        EXPECT_EQ(run.module->reduceQueries().back().axisMask, 1u);
    }
    {
        SCOPED_TRACE("ArgMax on (2, 1, 3, 4, 5, 6) axis 3: (6, 4, 30)");
        const HarnessTensor y = randomTensor("x", {2, 1, 3, 4, 5, 6}, -1.0, 1.0, 6);
        LayerHarness harness(LayerOp::onnx("ArgMax", 13, intAttribute("axis", 3)), {y});
        AcceleratorRun run = runOnFake(harness, reduceReference("ArgMax", y, {3}, true));
        EXPECT_EQ(run.layer->getDisplayType(), "ArgMax_DNN");
        // The kept axes on each side of axis 3 fold together: 2 * 1 * 3 = 6 before it and 5 * 6 =
        // 30 after it. The searched axis keeps its length 4, so the index found is still valid for
        // the original tensor.
        EXPECT_EQ(run.layer->getMergedInputShape().dims(), (std::vector<uint32_t>{6, 4, 30}));
        EXPECT_EQ(run.layer->getMergedAxes(), (std::vector<int32_t>{1}));
        EXPECT_EQ(run.module->reduceQueries().back().axisMask, 2u);
        const auto args = run.module->handleReduce(run.layer->getDnnHandle());
        EXPECT_TRUE(args.arg);
        // An Arg handle carries the single axis as a bit, and bit 1 again stands for the middle of
        // three dimensions.
        EXPECT_EQ(args.axisBit, 2u);
        EXPECT_EQ(args.operation, ReduceLayer::kArgMax);
    }
}

TEST(ReduceLayer, AcceleratorHandleUpdatedRecreatedOrDeclined) {
    const HarnessTensor x = randomTensor("x", {3, 4, 6}, -1.0, 1.0, 12);
    // At opset 13 ReduceL2 takes its axes as an attribute. Axes 0 and 2 of rank 3 are bits 2 and
    // 0, which gives the mask 4 + 1 = 5 expected below.
    LayerHarness harness(LayerOp::onnx("ReduceL2", 13, intsAttribute("axes", {0, 2})), {x});
    const HarnessOutput expected = reduceReference("ReduceL2", x, {0, 2}, true);
    {
        SCOPED_TRACE("updated in place");
        AcceleratorRun run = runOnFake(harness, expected);
        // This is the second run. The first one created the handle, so this one should update it:
        // one creation, one update, two runs.
        LayerHarness::expectNear({expected}, harness.run(*run.graph), {1e-5, 1e-5});
        EXPECT_EQ(run.module->calls(FakeOp::createReduceHandle), 1);
        EXPECT_EQ(run.module->calls(FakeOp::updateReduceHandle), 1);
        EXPECT_EQ(run.module->calls(FakeOp::runReduce), 2);
        const auto& query = run.module->reduceQueries().back();
        expectRecord(query.input, record({3, 4, 6}));
        expectRecord(query.output, record({1, 4, 1}));
        EXPECT_EQ(query.axisMask, 5u);
        // A rank 3 input is passed on as it is, so no memory is reshaped.
        EXPECT_TRUE(run.module->memoryReshapes().empty());
    }
    {
        SCOPED_TRACE("update declined");
        FakeAcceleratorModule::Options options;
        options.updateReduceHandles = false;
        AcceleratorRun run = runOnFake(harness, expected, options);
        LayerHarness::expectNear({expected}, harness.run(*run.graph), {1e-5, 1e-5});
        EXPECT_EQ(run.module->calls(FakeOp::createReduceHandle), 2);
        // The second run created a new handle after the update was declined. One live handle out
        // of two created shows that the old one was released.
        EXPECT_EQ(run.module->liveHandles(), 1u);
    }
    {
        SCOPED_TRACE("not supported");
        FakeAcceleratorModule::Options options;
        options.reduces = false;
        AcceleratorRun run = runOnFake(harness, expected, options);
        // A name without "_DNN" shows that the CPU did the work; runOnFake has already compared
        // its values.
        EXPECT_EQ(run.layer->getDisplayType(), "ReduceL2");
        EXPECT_EQ(run.module->calls(FakeOp::runReduce), 0);
    }
}

TEST(ReduceLayer, HalfPrecisionArgFallsBackForLongAxes) {
    struct Case {
        int64_t n;
        int32_t datatype;
        bool onAccelerator;
    };
    // The two lengths sit directly on either side of the limit. 2048 is 2^11, up to which half
    // precision holds every whole number.
    for (const Case& c : {Case{2048, 1, true}, Case{2049, 1, false}}) {
        SCOPED_TRACE(std::to_string(c.n) + " type " + std::to_string(c.datatype));
        // Distinct integers, exact in half precision.
        std::vector<double> values(2 * c.n);
        // The remainders stay below 2039 and thus below 2048, so converting the input to half
        // precision changes no value and cannot move the maximum.
        for (int64_t i = 0; i < 2 * c.n; ++i) values[i] = static_cast<double>((i * 7) % 2039);
        const HarnessTensor x = makeTensor("x", {2, c.n}, values, c.datatype);
        LayerHarness harness(LayerOp::onnx("ArgMax", 13, intAttribute("axis", 1)), {x});
        FakeAcceleratorModule::Options options;
        options.fp16 = true;
        AcceleratorRun run = runOnFake(harness, reduceReference("ArgMax", x, {1}, true), options);
        EXPECT_EQ(run.layer->getDisplayType(), c.onAccelerator ? "ArgMax_DNN" : "ArgMax");
        if (!c.onAccelerator) {
            // The fallback is not silent: the layer's log has to say why the accelerator was not
            // used.
            EXPECT_NE(run.layer->getLogText().find("output index may be broken"), std::string::npos)
                << run.layer->getLogText();
        }
    }
}

TEST(ReduceLayer, ConstructedDirectlyForFusion) {
    auto instance = std::make_shared<NodraInstance>(1);
    // Builds the layer without a model or graph, so what is checked next comes from the
    // constructor alone.
    ReduceLayer layer("fused", instance, 13, ReduceLayer::kReduceMean, false, {-1}, "ReduceMean",
                      false, false);
    EXPECT_EQ(layer.getName(), "fused");
    EXPECT_EQ(layer.getOnnxFlag(), 1);
    // The slots for one input and one output exist from the start, before any blob is attached.
    EXPECT_EQ(layer.getInputs().size(), 1u);
    EXPECT_EQ(layer.getOutputs().size(), 1u);
    EXPECT_EQ(layer.getTypeName(), "ReduceMean");
    // At opset 13 ReduceMean still has its axes as an attribute, here the constructor's {-1}.
    EXPECT_FALSE(layer.takesAxesInput());

    // ArgMin and ArgMax keep exactly one axis.
    ReduceLayer noAxis("arg", instance, 13, ReduceLayer::kArgMax, true, {}, "ArgMax", false, false);
    // No axis given becomes axis 0, the same default as a model without "axis".
    EXPECT_EQ(noAxis.getAxes(), (std::vector<int32_t>{0}));
    ReduceLayer twoAxes("arg", instance, 13, ReduceLayer::kArgMin, true, {2, 1}, "ArgMin", true,
                        false);
    // Of {2, 1} the first entry is kept, in the order given and not sorted.
    EXPECT_EQ(twoAxes.getAxes(), (std::vector<int32_t>{2}));
}

}  // namespace

namespace {

using nodra::core::Blob;
using nodra::core::Shape;

// Makes a float32 blob that has a shape but no written values, which is the state an input is in
// before its producer has run.
std::shared_ptr<Blob> blobOf(const std::shared_ptr<NodraInstance>& instance, const char* name,
                             std::vector<int32_t> dims) {
    auto blob = std::make_shared<Blob>(name, instance);
    blob->setDatatype(1);
    blob->setShape(Shape(dims));
    return blob;
}

TEST(ReduceLayer, AxesInputValuesShapesAndBlobCounts) {
    auto instance = std::make_shared<NodraInstance>(1);
    // ReduceMean at opset 18 reads its axes from input 1, so the empty list given here is not the
    // final word on what is reduced.
    ReduceLayer layer("r", instance, 18, ReduceLayer::kReduceMean, true, {}, "ReduceMean", false,
                      false);
    auto x = blobOf(instance, "x", {2, 3, 4});
    auto axes = blobOf(instance, "axes", {2});
    layer.getInputs() = {x, axes};
    // The {1} is a placeholder; the real output shape is what the layer infers below.
    layer.getOutputs() = {blobOf(instance, "y", {1})};

    // No values yet: the output shape waits for them.
    EXPECT_FALSE(layer.canInferOutputShape());

    // Axes 1 and -1 select the two last axes.
    auto values = axes->getTensorForWrite(1);
    // The axes are written as float32, matching the blob's type, and the layer has to turn them
    // into integers.
    values->getMutableDataAs<float>()[0] = 1.0f;
    values->getMutableDataAs<float>()[1] = -1.0f;
    // Ends the write begun by getTensorForWrite. It comes before the layer is asked again, so that
    // the layer sees the finished values.
    axes->finishUpdate();
    ASSERT_TRUE(layer.canInferOutputShape());
    // Axis 1 is bit 1 and axis -1, the last one, is bit 0: 2 + 1 = 3.
    EXPECT_EQ(layer.getAxisMask(), 3u);
    EXPECT_EQ(layer.inferOutputShapes().at(0).shape, Shape(std::vector<int32_t>{2, 1, 1}));

    // An axes input with a zero-sized dimension means every axis.
    layer.getInputs()[1] = blobOf(instance, "none", {0});
    ASSERT_TRUE(layer.canInferOutputShape());
    // All three bits are set: 4 + 2 + 1. No values were written to this blob, so its zero-sized
    // shape alone is enough for the layer to decide.
    EXPECT_EQ(layer.getAxisMask(), 7u);

    // Returns the text of what checkBlobs throws, or an empty string if it accepts the current
    // blobs. It captures the layer by reference, so it sees inputs that are swapped in later.
    const auto message = [&] {
        try {
            layer.checkBlobs();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(message(), "");
    // One more than the two inputs allowed when the axes come from an input.
    layer.getInputs() = {x, axes, axes};
    EXPECT_NE(message().find("Expected 1-2 input blobs, but 3 blobs specified."),
              std::string::npos)
        << message();

    // ReduceMax at opset 13 holds its axes as an attribute, so a second input is refused and the
    // message states an exact count instead of a range.
    ReduceLayer attributeAxes("a", instance, 13, ReduceLayer::kReduceMax, false, {1}, "ReduceMax",
                              false, false);
    attributeAxes.getInputs() = {x, axes};
    attributeAxes.getOutputs() = {blobOf(instance, "y", {1})};
    try {
        attributeAxes.checkBlobs();
        // Reached when checkBlobs does not throw; without it the test would pass silently in that
        // case.
        ADD_FAILURE() << "two inputs accepted";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "Expected 1 input and 1 output blobs, but 2 input and 1 output blobs "
                      "specified."),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace

}  // namespace reduce_layer_test
