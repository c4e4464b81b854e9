// Layers through the engine on the module of the CUDA plug-in's host-emulation
// variant (HarnessPath::CudaHost): the engine makes the module through the plug-in's
// exports, activations run on it and layers without an operator of the module fall
// back to the CPU with the CPU's results. With the graph inputs set on the module's memories (both
// records, withCudaHost) Transpose runs on the module up to four merged axes, on the
// Transpose layer test's random cases, and Pad (the three fills, crops among the
// pads), DepthToSpace, SpaceToDepth, Resize (Upsample nearest, linear),
// ScatterElements (the FP32 record: the layer keeps it off half-precision modules) and
// ScatterND against references of their own. (The reshaping layers, Gather, GatherElements,
// GatherND and Slice run there in their own layer tests.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "support/cast_cases.h"
#include "support/cast_reference.h"
#include "support/layer_harness.h"
#include "support/transpose_cases.h"

namespace cuda_layer_harness_test {
namespace {

using namespace nodra::test;

// Runs the layer on one CPU thread and on both records of the CUDA host-emulation
// variant with the graph inputs on the module, every layer there on the module.
void checkOnModule(const LayerHarness& harness, const Reference& reference, Tolerance tolerance,
                   Tolerance halfTolerance) {
    HarnessOptions options;
    // Only the CPU path is named here; withCudaHost takes these options and returns them set up
    // for the module. Its second argument is the expected placement, and passing true makes this
    // helper fit only for layers that should run on the module.
    options.paths = {HarnessPath::CpuOneThread};
    options.tolerance = tolerance;
    options.halfTolerance = halfTolerance;
    harness.check(reference, withCudaHost(options, true));
}

// Each row of `length` values as (x - mean) / sqrt(variance + 1e-5f).
std::vector<double> standardizedRows(const std::vector<double>& x, size_t length) {
    // Needs a length that is not zero and divides x.size(). The row count is an integer quotient,
    // so values after the last whole row would stay 0 in the result.
    std::vector<double> y(x.size());
    for (size_t r = 0; r < x.size() / length; ++r) {
        // The mean has to be finished before the second pass, which sums squared distances from
        // it. For the row {1, 3}: m = 2, q = 2, the variance is 1, and the results are just inside
        // -1 and 1 because of the epsilon.
        double m = 0, q = 0;
        for (size_t j = 0; j < length; ++j) m += x[r * length + j];
        m /= double(length);
        for (size_t j = 0; j < length; ++j) q += (x[r * length + j] - m) * (x[r * length + j] - m);
        // The epsilon is the float 1e-5f widened to double, not the double 1e-5, so the reference
        // adds the value that a float attribute holds. It also keeps a row of equal values from
        // dividing by zero: such a row comes out as zeros.
        const double rstd = 1 / std::sqrt(q / double(length) + double(1e-5f));
        for (size_t j = 0; j < length; ++j) y[r * length + j] = (x[r * length + j] - m) * rstd;
    }
    return y;
}

// One table mixes layers expected on the module with Floor, which is expected to fall back, so the
// same reference check covers both placements. Without a row marked false the fallback would not
// be tested here.
TEST(CudaLayerHarness, LayersFallBackToTheCpuWithItsResults) {
    const struct {
        const char* op;
        // A plain function pointer is enough because none of these lambdas captures anything. A
        // formula that captures would need std::function, as in the next test.
        double (*f)(double);
        bool onModule;
    } cases[] = {
        {"Relu", [](double x) { return x > 0 ? x : 0.0; }, true},
        {"Abs", [](double x) { return std::fabs(x); }, true},
        {"Neg", [](double x) { return -x; }, true},
        {"Sin", [](double x) { return std::sin(x); }, true},
        {"Cos", [](double x) { return std::cos(x); }, true},
        {"Floor", [](double x) { return std::floor(x); }, false},
        {"Sigmoid", [](double x) { return 1 / (1 + std::exp(-x)); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        LayerHarness harness(LayerOp::onnx(c.op, 13), {randomTensor("x", {2, 3, 5}, -4.0, 4.0, 7)},
                             {"y"});
        HarnessOptions options;
        // The paths are listed by hand instead of through withCudaHost, so this test covers the
        // CPU and the CudaHost record but not the CudaHostFp16 one.
        options.paths = {HarnessPath::CpuOneThread, HarnessPath::CudaHost};
        options.tolerance = {1e-6, 1e-6};
        // The expected placement is part of the check, so a row has to change when the module
        // gains or loses that operator, even though the output values stay the same.
        options.onCudaHost = c.onModule;
        harness.check(elementwise(c.f), options);
    }
}

// The activation layers on both records with the inputs on the module, against
// their double-precision formulas (once, not per instruction-set level). The FP16
// record's tolerance is wider where half steps cancel.
TEST(CudaLayerHarness, ActivationsRunOnTheModule) {
    const auto sigmoid = [](double x) { return 1 / (1 + std::exp(-x)); };
    // For x of 20 or more the result is x itself. The dropped term log1p(exp(-x)) is at most about
    // 2e-9 there, far below the tolerances used, and exp of a large x is not needed. Mish reuses
    // this function.
    const auto softplus = [](double x) { return x >= 20 ? x : std::log1p(std::exp(x)); };
    // The exact tolerance is for Relu, Clip and ThresholdedRelu, whose outputs are an input value
    // or a constant and so need no rounding in single precision. The cancels tolerance is for
    // products with a factor that nearly vanishes, such as 1 + erf(x / sqrt(2)) in Gelu for
    // negative x.
    const Tolerance exact{0.0, 0.0}, approx{2e-6, 1e-5}, half{4e-3, 4e-3}, cancels{1e-2, 4e-3};
    // Slopes that a float can't hold exactly enter the formulas as double(0.1f) and double(0.2f),
    // the values the layer works with. Rows without attributes rely on the ONNX defaults: slope
    // 0.2 and offset 0.5 for HardSigmoid, threshold 1 for ThresholdedRelu. For Selu the factor 6
    // is gamma times alpha, 3 * 2.
    const struct {
        const char* what;
        LayerOp op;
        // This has to be std::function, because the Mish lambda captures softplus and so can't
        // convert to a function pointer.
        std::function<double(double)> f;
        // The range of each row reaches past the bends of its function. HardSigmoid flattens at
        // -2.5 and 2.5 and gets [-5, 5], HardSwish changes at -3 and 3 and gets [-8, 8], and
        // Softplus goes up to 30 so that the branch from 20 on is used. A narrower range could
        // leave a branch untested.
        double low, high;
        Tolerance tolerance, halfTolerance;
    } cases[] = {
        {"Relu", LayerOp::onnx("Relu", 14), [](double x) { return x > 0 ? x : 0.0; }, -4, 4, exact,
         half},
        {"LeakyRelu", LayerOp::onnx("LeakyRelu", 16, R"(attribute { name: "alpha" f: 0.1 })"),
         [](double x) { return x < 0 ? double(0.1f) * x : x; }, -4, 4, approx, half},
        {"Tanh", LayerOp::onnx("Tanh", 13), [](double x) { return std::tanh(x); }, -6, 6, approx,
         half},
        {"Sigmoid", LayerOp::onnx("Sigmoid", 13), sigmoid, -10, 10, approx, half},
        {"Elu", LayerOp::onnx("Elu", 6, R"(attribute { name: "alpha" f: 0.5 })"),
         [](double x) { return x >= 0 ? x : 0.5 * std::expm1(x); }, -6, 6, approx, half},
        {"Clip",
         LayerOp::onnx("Clip", 6,
                       R"(attribute { name: "min" f: -1.5 } attribute { name: "max" f: 2 })"),
         [](double x) { return std::fmin(2.0, std::fmax(-1.5, x)); }, -4, 4, exact, half},
        {"Erf", LayerOp::onnx("Erf", 13), [](double x) { return std::erf(x); }, -4, 4, approx,
         half},
        {"Softplus", LayerOp::onnx("Softplus", 1), softplus, -10, 30, approx, half},
        {"Selu",
         LayerOp::onnx("Selu", 6,
                       R"(attribute { name: "alpha" f: 2 } attribute { name: "gamma" f: 3 })"),
         [](double x) { return x >= 0 ? 3 * x : 6 * std::expm1(x); }, -5, 5, approx, half},
        {"HardSigmoid", LayerOp::onnx("HardSigmoid", 6),
         [](double x) { return std::fmax(0.0, std::fmin(1.0, double(0.2f) * x + 0.5)); }, -5, 5,
         approx, half},
        {"Softsign", LayerOp::onnx("Softsign", 1), [](double x) { return x / (std::fabs(x) + 1); },
         -10, 10, approx, half},
        {"Celu", LayerOp::onnx("Celu", 12, R"(attribute { name: "alpha" f: 2 })"),
         [](double x) { return std::fmax(0.0, x) + std::fmin(0.0, 2 * std::expm1(x / 2)); }, -6, 6,
         approx, half},
        {"HardSwish", LayerOp::onnx("HardSwish", 14),
         [](double x) { return x * std::fmax(0.0, std::fmin(1.0, x / 6 + 0.5)); }, -8, 8, approx,
         cancels},
        {"ThresholdedRelu", LayerOp::onnx("ThresholdedRelu", 10),
         [](double x) { return x > 1 ? x : 0.0; }, -3, 3, exact, half},
        {"Gelu", LayerOp::onnx("Gelu", 20),
         [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }, -6, 6, approx,
         cancels},
        {"Mish", LayerOp::onnx("Mish", 18), [=](double x) { return x * std::tanh(softplus(x)); },
         -10, 10, approx, cancels},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, {randomTensor("x", {2, 3, 50}, c.low, c.high, 17)}, {"y"});
        HarnessOptions options;
        options.paths = {HarnessPath::CpuOneThread};
        options.tolerance = c.tolerance;
        options.halfTolerance = c.halfTolerance;
        // Every row of the table is expected on the module, so a function the module does not
        // offer belongs in the fallback test and not here.
        harness.check(elementwise(c.f), withCudaHost(options, true));
    }
}

// Binary element-wise layers on both records with the inputs on the module, of equal
// shapes and with the second input (3, 1) broadcast against (2, 3, 4).
TEST(CudaLayerHarness, BinaryElementwiseRunsOnTheModule) {
    const struct {
        const char* op;
        int32_t opset;
        double (*f)(double, double);
        // With 0.5 as the lower bound Div stays away from a zero divisor. For Pow the exponents
        // then lie between 0.5 and 4, and with a base of at most 4 the result stays at or below
        // 256, well within half precision.
        double low;  // of the second input (Pow and Div keep it positive)
    } cases[] = {
        {"Add", 14, [](double u, double v) { return u + v; }, -4},
        {"Sub", 14, [](double u, double v) { return u - v; }, -4},
        {"Mul", 14, [](double u, double v) { return u * v; }, -4},
        {"Div", 14, [](double u, double v) { return u / v; }, 0.5},
        {"Max", 13, [](double u, double v) { return u > v ? u : v; }, -4},
        {"Min", 13, [](double u, double v) { return u < v ? u : v; }, -4},
        {"Pow", 15, [](double u, double v) { return std::pow(std::fabs(u), v); }, 0.5},
    };
    for (const auto& c : cases) {
        for (const bool broadcast : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.op << (broadcast ? " broadcast" : ""));
            // The shape {3, 1} lines up with the last two axes of {2, 3, 4}, so the second input
            // holds one value per middle index, repeated over the first and last axes.
            const std::vector<int64_t> bDims =
                broadcast ? std::vector<int64_t>{3, 1} : std::vector<int64_t>{2, 3, 4};
            // Pow takes a positive base.
            const double aLow = std::string(c.op) == "Pow" ? 0.25 : -4;
            LayerHarness harness(
                LayerOp::onnx(c.op, c.opset),
                {randomTensor("a", {2, 3, 4}, aLow, 4, 5), randomTensor("b", bDims, c.low, 4, 6)},
                {"y"});
            // The function is copied into a local so that the reference lambda holds it by value
            // and does not refer to the table row.
            const auto f = c.f;
            const Reference reference = [f, broadcast](const std::vector<HarnessTensor>& in) {
                HarnessOutput out{{2, 3, 4}, std::vector<double>(24), 1};
                // In the broadcast case i / 4 % 3 recovers the middle coordinate of the flat
                // index. Element 17 is (1, 1, 1): 17 / 4 is 4 and 4 % 3 is 1, so it takes value 1
                // of the second input. With equal shapes both inputs use i directly.
                for (size_t i = 0; i < 24; ++i)
                    out.values[i] = f(in[0].values[i], in[1].values[broadcast ? i / 4 % 3 : i]);
                return HarnessOutputs{out};
            };
            checkOnModule(harness, reference, {1e-6, 1e-6}, {4e-3, 4e-3});
        }
    }
}

// Cast to integer and boolean targets on both records with the input on the module:
// the CPU's conversion of a float tensor (negative values wrap into unsigned targets).
TEST(CudaLayerHarness, CastToIntegerTargetsRunsOnTheModule) {
    // These are ONNX type numbers: 6 is int32, 7 int64, 3 int8, 2 uint8 and 9 bool. The same
    // number serves as the layer's attribute and as the datatype of the expected output.
    for (const int32_t to : {6, 7, 3, 2, 9}) {
        SCOPED_TRACE(to);
        LayerHarness harness(LayerOp::onnx("Cast", 13, intAttribute("to", to)),
                             {randomTensor("x", {2, 3, 5}, -100.0, 100.0, 9)}, {"y"});
        const Reference reference = [to](const std::vector<HarnessTensor>& in) {
            HarnessOutput out{in[0].dims, in[0].values, to};
            // The value is narrowed to float first, since that is what the layer converts. A
            // double just below a whole number can round up to it as a float: 2.9999999999 becomes
            // 3, and would otherwise convert to a different integer.
            for (double& v : out.values) v = cpuCast(to, static_cast<float>(v));
            return HarnessOutputs{out};
        };
        HarnessOptions options;
        options.paths = {HarnessPath::CpuOneThread};
        // The outputs are integers or booleans, so a small difference is already a wrong
        // conversion and no tolerance is given.
        options.tolerance = {0.0, 0.0};
        harness.check(reference, withCudaHost(options, true));
    }
}

// Every source type cast to every integer and bool target (support/cast_cases.h) on
// both records with the graph inputs on the module gives the CPU's result, each cast
// on the module exactly where it is offered.
TEST(CudaLayerHarness, CastsGiveTheCpuResult) {
    for (const CastCase& c : castCases()) {
        SCOPED_TRACE(::testing::Message() << "source " << c.source << " to " << c.target);
        HarnessOptions options;
        options.tolerance = {0, 0};
        options.halfTolerance = {0, 0};
        // The flag c.offered is the expected placement, so a cast that the module does not offer
        // must run elsewhere and still match the reference.
        options = withCudaHost(options, c.offered);
        // The path list is replaced after withCudaHost has returned, so this check runs a single
        // record while the other options it set stay. Assigning the paths before that call would
        // not give this control.
        options.paths = {HarnessPath::CudaHost};
        c.harness(c.values).check(castReference(c.source, c.target, false), options);
        // The half-precision record gets its own input values, and its reference depends on
        // whether the cast is offered on the module. That is why the two records can't share one
        // check call.
        options.paths = {HarnessPath::CudaHostFp16};
        c.harness(c.halfValues).check(castReference(c.source, c.target, c.offered), options);
    }
}

// Softmax and LogSoftmax on both records with the input on the module, along each
// axis of [2, 3, 4, 10] in the flattened rows before opset 13 and the single axis
// from opset 13 on: the per-thread and the per-row prepare passes.
TEST(CudaLayerHarness, SoftmaxRunsOnTheModule) {
    const std::vector<int64_t> dims = {2, 3, 4, 10};
    for (const char* op : {"Softmax", "LogSoftmax"}) {
        for (const int32_t opset : {11, 13}) {
            for (const int64_t axis : {-1, 1, 2, 0}) {
                SCOPED_TRACE(::testing::Message() << op << " opset " << opset << " axis " << axis);
                LayerHarness harness(LayerOp::onnx(op, opset, intAttribute("axis", axis)),
                                     {randomTensor("x", dims, -6.0, 6.0, 21)}, {"y"});
                // A negative axis counts from the end, so -1 becomes 3 for these four axes.
                const size_t a = size_t(axis < 0 ? axis + 4 : axis);
                size_t extent = 1, inner = 1;
                // The product of the extents after the axis is the distance in the flat array
                // between neighbours along that axis.
                for (size_t k = a + 1; k < 4; ++k) inner *= size_t(dims[k]);
                extent = size_t(dims[a]);
                // Before opset 13 the axis and all axes after it form one row. For axis 1 the
                // extent goes from 3 to 3 * 40 = 120 and the step becomes 1; from opset 13 on they
                // stay 3 and 40. The extent must be multiplied before inner is reset, or it would
                // not grow.
                if (opset < 13) extent *= inner, inner = 1;
                const bool log = std::string(op) == "LogSoftmax";
                const Reference reference = [=](const std::vector<HarnessTensor>& in) {
                    HarnessOutput out{in[0].dims, in[0].values, 1};
                    const std::vector<double>& x = in[0].values;
                    for (size_t base = 0; base < x.size(); ++base) {
                        // The expression base / inner % extent is the coordinate of base along the
                        // axis, so each row is handled once, from its first element. For axis 1 at
                        // opset 13, base 45 gives 45 / 40 % 3 = 1 and is skipped, while base 125
                        // gives 3 % 3 = 0 and starts a row.
                        if (base / inner % extent != 0) continue;  // not a row's first
                        // The largest value is subtracted before exp, so no exponent is above 0
                        // and the sum is at least 1. The shift cancels in the quotient: for {1, 3}
                        // the differences are -2 and 0, the sum is 1.1353, and Softmax gives
                        // 0.1192 and 0.8808.
                        double m = -INFINITY, sum = 0;
                        for (size_t k = 0; k < extent; ++k) m = std::fmax(m, x[base + k * inner]);
                        for (size_t k = 0; k < extent; ++k)
                            sum += std::exp(x[base + k * inner] - m);
                        for (size_t k = 0; k < extent; ++k) {
                            const double d = x[base + k * inner] - m;
                            // LogSoftmax is computed as a difference and not as the log of the
                            // quotient, which would lose the result if the quotient became too
                            // small.
                            out.values[base + k * inner] =
                                log ? d - std::log(sum) : std::exp(d) / sum;
                        }
                    }
                    return HarnessOutputs{out};
                };
                checkOnModule(harness, reference, {2e-6, 2e-5}, {1e-2, 1e-2});
            }
        }
    }
}

// The reductions and ArgMin/ArgMax on both records with the input on the module,
// over one and two axes of [2, 3, 4, 5] with and without kept dims, both tie rules.
TEST(CudaLayerHarness, ReductionsRunOnTheModule) {
    const std::vector<int64_t> dims = {2, 3, 4, 5};
    // The groups of the elements of [2, 3, 4, 5] that share the coordinates off `axes`.
    const auto groups = [dims](const std::vector<double>& x, const std::vector<int64_t>& axes) {
        std::vector<std::vector<double>> out;
        std::vector<size_t> index(x.size());
        size_t count = 1;
        // The number of groups is the product of the extents that are kept. Reducing axis 1 leaves
        // 2 * 4 * 5 = 40 groups of 3 values; reducing all four axes leaves one group of 120.
        for (size_t a = 0; a < 4; ++a)
            if (std::find(axes.begin(), axes.end(), int64_t(a)) == axes.end())
                count *= size_t(dims[a]);
        out.resize(count);
        for (size_t i = 0; i < x.size(); ++i) {
            size_t rest = i, o = 0, scale = 1;
            // Coordinates are peeled off from the last axis to the first, and the kept ones build
            // the group number o in row-major order. With axis 1 reduced, element 47 is (0, 2, 1,
            // 2): the last axis adds 2, the next adds 1 * 5, axis 1 is skipped and axis 0 adds 0,
            // which gives group 7.
            for (size_t a = 4; a-- > 0;) {
                const size_t c = rest % size_t(dims[a]);
                rest /= size_t(dims[a]);
                // The skip has to come after rest is divided. Otherwise the coordinate of a
                // reduced axis would leak into the axes before it.
                if (std::find(axes.begin(), axes.end(), int64_t(a)) != axes.end()) continue;
                o += c * scale;
                scale *= size_t(dims[a]);
            }
            // Elements arrive in rising flat order, so for a single reduced axis the position in a
            // group equals the coordinate on that axis. The ArgMin and ArgMax reference below
            // depends on this.
            out[o].push_back(x[i]);
        }
        return out;
    };
    const struct {
        const char* op;
        // Each function reduces one group to one value. The min and max rows dereference an
        // iterator, so they need groups that are not empty, which holds because no extent in dims
        // is 0.
        std::function<double(const std::vector<double>&)> f;
    } ops[] = {
        {"ReduceMin",
         [](const std::vector<double>& g) { return *std::min_element(g.begin(), g.end()); }},
        {"ReduceMax",
         [](const std::vector<double>& g) { return *std::max_element(g.begin(), g.end()); }},
        {"ReduceMean",
         [](const std::vector<double>& g) {
             return std::accumulate(g.begin(), g.end(), 0.0) / double(g.size());
         }},
        {"ReduceProd",
         [](const std::vector<double>& g) {
             return std::accumulate(g.begin(), g.end(), 1.0, std::multiplies<double>());
         }},
        {"ReduceSum",
         [](const std::vector<double>& g) { return std::accumulate(g.begin(), g.end(), 0.0); }},
        {"ReduceSumSquare",
         [](const std::vector<double>& g) {
             double s = 0;
             for (double v : g) s += v * v;
             return s;
         }},
        {"ReduceL1",
         [](const std::vector<double>& g) {
             double s = 0;
             for (double v : g) s += std::fabs(v);
             return s;
         }},
        {"ReduceL2",
         [](const std::vector<double>& g) {
             double s = 0;
             for (double v : g) s += v * v;
             return std::sqrt(s);
         }},
    };
    // The three rows give the output shapes [2, 1, 4, 5], [2, 3] and [1, 1, 1, 1]: one axis in the
    // middle, trailing axes dropped, and everything reduced with the rank kept.
    const struct {
        std::vector<int64_t> axes;
        bool keep;
    } reductions[] = {{{1}, true}, {{2, 3}, false}, {{0, 1, 2, 3}, true}};
    for (const auto& op : ops) {
        for (const auto& r : reductions) {
            SCOPED_TRACE(::testing::Message() << op.op << " over " << r.axes.size() << " axes");
            // At opset 11 the reductions take their axes as an attribute. The loop appends one
            // entry per axis, so {2, 3} adds " ints: 2 ints: 3" to the list. Raising the opset
            // would mean passing the axes as an input for operators that moved them there.
            std::string attributes = "attribute { name: \"axes\" type: INTS";
            for (const int64_t a : r.axes) attributes += " ints: " + std::to_string(a);
            attributes += " } " + intAttribute("keepdims", r.keep ? 1 : 0);
            // Prod keeps its inputs near 1.
            const bool prod = std::string(op.op) == "ReduceProd";
            LayerHarness harness(LayerOp::onnx(op.op, 11, attributes),
                                 {randomTensor("x", dims, prod ? 0.9 : -2.0, prod ? 1.1 : 2.0, 31)},
                                 {"y"});
            const auto f = op.f;
            const auto axes = r.axes;
            const bool keep = r.keep;
            const Reference reference = [=](const std::vector<HarnessTensor>& in) {
                HarnessOutput out;
                // A reduced axis becomes 1 with kept dims and disappears without them; the other
                // axes keep their extent and order.
                for (size_t a = 0; a < 4; ++a) {
                    const bool reduced =
                        std::find(axes.begin(), axes.end(), int64_t(a)) != axes.end();
                    if (!reduced)
                        out.dims.push_back(dims[a]);
                    else if (keep)
                        out.dims.push_back(1);
                }
                // The groups are numbered in row-major order over the kept axes, which is also the
                // layout of the output, so the results can be appended as they come.
                for (const auto& g : groups(in[0].values, axes)) out.values.push_back(f(g));
                return HarnessOutputs{out};
            };
            checkOnModule(harness, reference, {2e-5, 2e-5}, {2e-2, 1e-2});
        }
    }
    for (const char* op : {"ArgMin", "ArgMax"}) {
        for (const int64_t axis : {3, 1, 0}) {
            for (const int last : {0, 1}) {
                SCOPED_TRACE(::testing::Message() << op << " axis " << axis << " last " << last);
                LayerHarness harness(LayerOp::onnx(op, 13,
                                                   intAttribute("axis", axis) + " " +
                                                       intAttribute("select_last_index", last)),
                                     {randomTensor("x", dims, -3.0, 3.0, 41)}, {"y"});
                const bool max = std::string(op) == "ArgMax";
                const Reference reference = [=](const std::vector<HarnessTensor>& in) {
                    HarnessOutput out;
                    // The output holds int64 indices, type number 7 in ONNX, and not floats like
                    // the input.
                    out.datatype = 7;
                    // No keepdims attribute is passed, and the ONNX default keeps the reduced axis
                    // with extent 1.
                    for (size_t a = 0; a < 4; ++a)
                        out.dims.push_back(int64_t(a) == axis ? 1 : dims[a]);
                    for (const auto& g : groups(in[0].values, {axis})) {
                        size_t best = 0;
                        // The two tie rules differ only in whether an equal value replaces the
                        // current best. For ArgMax on {2, 5, 5} the strict comparison stays at
                        // index 1, while >= moves on to index 2.
                        for (size_t k = 1; k < g.size(); ++k) {
                            const bool better = max ? (last ? g[k] >= g[best] : g[k] > g[best])
                                                    : (last ? g[k] <= g[best] : g[k] < g[best]);
                            if (better) best = k;
                        }
                        out.values.push_back(double(best));
                    }
                    return HarnessOutputs{out};
                };
                // An index that is off by one names a different element, so neither record gets a
                // tolerance.
                checkOnModule(harness, reference, {0, 0}, {0, 0});
            }
        }
    }
}

// LayerNormalization over the last one and two axes (with and without bias), Lp and
// mean-variance normalization, InstanceNormalization and BatchNormalization of ranks
// 3, 4 and 5 (the batch of 2 folded into w with the channels) on both records with the
// input on the module.
TEST(CudaLayerHarness, NormalizationsRunOnTheModule) {
    const std::vector<int64_t> dims = {2, 3, 4, 6};
    for (const int64_t axis : {-1, 2}) {
        for (const bool withBias : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "LayerNormalization axis " << axis << (withBias ? " bias" : ""));
            // The normalized axes are the trailing ones, so their elements are contiguous: 6 for
            // the last axis and 4 * 6 = 24 from axis 2 on. The length must equal the element count
            // of paramDims, because the reference indexes scale and bias with i % length.
            const size_t length = axis == -1 ? 6 : 24;
            const std::vector<int64_t> paramDims =
                axis == -1 ? std::vector<int64_t>{6} : std::vector<int64_t>{4, 6};
            HarnessTensor scale = randomTensor("scale", paramDims, 0.5, 1.5, 51);
            HarnessTensor bias = randomTensor("bias", paramDims, -1.0, 1.0, 52);
            // Scale and bias are marked constant, which leaves x as the input that varies. The
            // other normalization layers below treat their parameters the same way.
            scale.constant = bias.constant = true;
            std::vector<HarnessTensor> inputs = {randomTensor("x", dims, -3.0, 3.0, 53), scale};
            if (withBias) inputs.push_back(bias);
            LayerHarness harness(
                LayerOp::onnx("LayerNormalization", 17, intAttribute("axis", axis)), inputs, {"y"});
            const Reference reference = [=](const std::vector<HarnessTensor>& in) {
                HarnessOutput out{in[0].dims, standardizedRows(in[0].values, length), 1};
                // Each row uses the same scale and bias, so element 50 with rows of 24 takes
                // parameter 50 % 24 = 2. The third input is read only when withBias holds, since
                // the list has two entries otherwise.
                for (size_t i = 0; i < out.values.size(); ++i)
                    out.values[i] = out.values[i] * in[1].values[i % length] +
                                    (withBias ? in[2].values[i % length] : 0.0);
                return HarnessOutputs{out};
            };
            checkOnModule(harness, reference, {2e-5, 2e-5}, {2e-2, 1e-2});
        }
    }
    // LpNormalization p = 1 and 2 along the last axis, MeanVarianceNormalization over
    // N, H and W: one group per kept index.
    for (const int p : {1, 2, 0}) {
        // The value 0 of p does not stand for a norm; it selects MeanVarianceNormalization here
        // and in the reference below.
        SCOPED_TRACE(::testing::Message() << (p ? "LpNormalization p " : "MeanVariance") << p);
        // LpNormalization gets its axis and p as attributes. MeanVarianceNormalization gets none
        // and uses the ONNX default axes 0, 2 and 3, so one mean is shared by all batch items of a
        // channel.
        const LayerOp op = p ? LayerOp::onnx("LpNormalization", 1,
                                             intAttribute("axis", -1) + " " + intAttribute("p", p))
                             : LayerOp::onnx("MeanVarianceNormalization", 13);
        LayerHarness harness(op, {randomTensor("x", dims, -3.0, 3.0, 81)}, {"y"});
        const Reference reference = [=](const std::vector<HarnessTensor>& in) {
            HarnessOutput out{in[0].dims, in[0].values, 1};
            const std::vector<double>& x = in[0].values;
            // Lp: rows of 6; mean-variance: the 4 * 6 elements of each (n, c), over n.
            const auto group = [&](size_t i) { return p ? i / 6 : i / 24 % 3; };
            // There are 144 values, which make 24 rows of 6 for the Lp norms or 3 channels of 48
            // for the mean-variance case. Element 100 lies in plane 100 / 24 = 4, and 4 % 3 puts
            // it in channel 1.
            const size_t groups = p ? x.size() / 6 : 3;
            std::vector<double> s1(groups), s2(groups), count(groups);
            for (size_t i = 0; i < x.size(); ++i) {
                // The sum holds absolute values for p = 1, where it is the norm itself, and signed
                // values otherwise, where the mean needs them.
                s1[group(i)] += p == 1 ? std::fabs(x[i]) : x[i];
                s2[group(i)] += x[i] * x[i];
                count[group(i)] += 1;
            }
            for (size_t i = 0; i < x.size(); ++i) {
                const size_t g = group(i);
                const double mean = s1[g] / count[g];
                // The variance is the mean of the squares minus the square of the mean. A group
                // {1, 3} has sums 4 and 10, so the variance is 10 / 2 - 2 * 2 = 1 and the results
                // are -1 and 1. No epsilon is added, so the values of a group must not all be
                // equal.
                out.values[i] = p == 1 ? x[i] / s1[g]
                                : p == 2
                                    ? x[i] / std::sqrt(s2[g])
                                    : (x[i] - mean) / std::sqrt(s2[g] / count[g] - mean * mean);
            }
            return HarnessOutputs{out};
        };
        checkOnModule(harness, reference, {2e-5, 2e-5}, {2e-2, 1e-2});
    }
    for (const std::vector<int64_t>& shape :
         {std::vector<int64_t>{2, 3, 7}, std::vector<int64_t>{2, 3, 4, 5}}) {
        SCOPED_TRACE(::testing::Message() << "InstanceNormalization rank " << shape.size());
        HarnessTensor scale = randomTensor("scale", {3}, 0.5, 1.5, 71);
        HarnessTensor bias = randomTensor("bias", {3}, -1.0, 1.0, 72);
        scale.constant = bias.constant = true;
        LayerHarness harness(LayerOp::onnx("InstanceNormalization", 6),
                             {randomTensor("x", shape, -3.0, 3.0, 73), scale, bias}, {"y"});
        // One plane holds the spatial elements of a single batch item and channel: 7 for [2, 3, 7]
        // and 4 * 5 = 20 for [2, 3, 4, 5]. Each plane is one row for standardizedRows.
        const size_t plane = shape.size() == 3 ? 7 : 20;
        const Reference reference = [=](const std::vector<HarnessTensor>& in) {
            HarnessOutput out{in[0].dims, standardizedRows(in[0].values, plane), 1};
            for (size_t i = 0; i < out.values.size(); ++i) {
                // The remainder by 3 drops the batch coordinate. With planes of 20, element 70 is
                // in plane 3, which is channel 0 of the second batch item.
                const size_t c = i / plane % 3;
                out.values[i] = out.values[i] * in[1].values[c] + in[2].values[c];
            }
            return HarnessOutputs{out};
        };
        checkOnModule(harness, reference, {2e-5, 2e-5}, {2e-2, 1e-2});
    }
    for (const std::vector<int64_t>& shape :
         {std::vector<int64_t>{2, 3, 7}, std::vector<int64_t>{2, 3, 4, 5},
          std::vector<int64_t>{2, 3, 2, 3, 4}}) {
        SCOPED_TRACE(::testing::Message() << "BatchNormalization rank " << shape.size());
        std::vector<HarnessTensor> inputs = {randomTensor("x", shape, -3.0, 3.0, 61)};
        // The order matters, because the layer takes these inputs by position after x. The
        // reference reads them the same way: in[1] scale, in[2] bias, in[3] mean and in[4]
        // variance.
        const char* names[] = {"scale", "b", "mean", "var"};
        for (int k = 0; k < 4; ++k) {
            // The variance starts at 0.5, because its square root is the divisor; the other three
            // may be negative. Adding k to the seed gives each parameter a seed of its own.
            inputs.push_back(randomTensor(names[k], {3}, k == 3 ? 0.5 : -1.0, 2.0, 62 + k));
            inputs.back().constant = true;
        }
        LayerHarness harness(LayerOp::onnx("BatchNormalization", 15), inputs, {"y"});
        // The count of spatial elements per channel is 7, 4 * 5 = 20 or 2 * 3 * 4 = 24. A new
        // shape in the list above needs its own value here.
        const size_t inner = shape.size() == 3 ? 7 : shape.size() == 4 ? 20 : 24;
        const Reference reference = [=](const std::vector<HarnessTensor>& in) {
            HarnessOutput out{in[0].dims, in[0].values, 1};
            for (size_t i = 0; i < out.values.size(); ++i) {
                const size_t c = i / inner % 3;
                // The mean and variance come from the inputs and are not computed from x, so batch
                // items do not affect each other. The epsilon is the ONNX default as a float.
                out.values[i] = (in[0].values[i] - in[3].values[c]) /
                                    std::sqrt(in[4].values[c] + double(1e-5f)) * in[1].values[c] +
                                in[2].values[c];
            }
            return HarnessOutputs{out};
        };
        checkOnModule(harness, reference, {2e-5, 2e-5}, {2e-2, 1e-2});
    }
}

// out = alpha * op(a) * op(b) + beta * c, batch axes and c broadcast, in double.
Reference gemmReference(bool transA, bool transB, double alpha, double beta) {
    return [=](const std::vector<HarnessTensor>& in) {
        const HarnessTensor &a = in[0], &b = in[1];
        const size_t ra = a.dims.size(), rb = b.dims.size();
        // After the optional transposition A is m x k and B is k x n, so a transposed input gives
        // its extents from swapped positions. Both inputs need at least two axes.
        const int64_t m = transA ? a.dims[ra - 1] : a.dims[ra - 2];
        const int64_t k = transA ? a.dims[ra - 2] : a.dims[ra - 1];
        const int64_t n = transB ? b.dims[rb - 2] : b.dims[rb - 1];
        // The broadcast batch of at most two outer axes (outermost first).
        const auto batchOf = [](const HarnessTensor& t, size_t axis) {
            // Axis 0 is the batch extent next to the matrix and axis 1 the one outside it; an
            // absent axis counts as 1. A shape of {2, 3, 4, 8} gives 3 and then 2, while {8, 5}
            // gives 1 for both.
            const size_t r = t.dims.size();
            return r >= 2 + axis + 1 ? t.dims[r - 3 - axis] : int64_t{1};
        };
        // The larger extent is the broadcast one only because two batch extents must be equal or
        // one of them must be 1. The reference does not check this.
        const int64_t z = std::max(batchOf(a, 0), batchOf(b, 0));
        const int64_t w = std::max(batchOf(a, 1), batchOf(b, 1));
        std::vector<int64_t> dims = {m, n};
        const size_t rank = std::max(ra, rb);
        // The inner batch extent goes in first and the outer one is then put before it, which
        // gives {w, z, m, n}. The rank follows the input with more axes.
        if (rank >= 3) dims.insert(dims.begin(), z);
        if (rank >= 4) dims.insert(dims.begin(), w);
        HarnessOutput out{dims, std::vector<double>(size_t(w * z * m * n)), 1};
        const auto matrix = [](const HarnessTensor& t, int64_t wi, int64_t zi) {
            const int64_t tz = [&] {
                const size_t r = t.dims.size();
                return r >= 3 ? t.dims[r - 3] : int64_t{1};
            }();
            const int64_t tw = t.dims.size() >= 4 ? t.dims[t.dims.size() - 4] : 1;
            const int64_t size = t.dims[t.dims.size() - 1] * t.dims[t.dims.size() - 2];
            // This is the offset of one matrix in the flat values. A batch extent of 1 pins its
            // coordinate to 0, so that matrix is reused. For b of {2, 1, 8, 5} with wi = 1 and zi
            // = 2 the offset is (1 * 1 + 0) * 40 = 40.
            return ((tw == 1 ? 0 : wi) * tz + (tz == 1 ? 0 : zi)) * size;
        };
        for (int64_t wi = 0; wi < w; ++wi)
            for (int64_t zi = 0; zi < z; ++zi)
                for (int64_t i = 0; i < m; ++i)
                    for (int64_t j = 0; j < n; ++j) {
                        const int64_t ao = matrix(a, wi, zi), bo = matrix(b, wi, zi);
                        double sum = 0;
                        // A transposed input is read in place with its indices swapped. A is then
                        // stored as k rows of m, so the element is at l * m + i and not at i * k +
                        // l; B works the same way with rows of k instead of n.
                        for (int64_t l = 0; l < k; ++l)
                            sum += a.values[size_t(ao + (transA ? l * m + i : i * k + l))] *
                                   b.values[size_t(bo + (transB ? j * k + l : l * n + j))];
                        double v = alpha * sum;
                        // C is optional, and a MatMul case passes a beta of 0, so in[2] is read
                        // only when it exists and counts.
                        if (in.size() > 2 && beta != 0) {
                            const HarnessTensor& c = in[2];
                            // An extent of 1 pins the index on that axis. A C of {7} has cn = 7
                            // and cm = 1 and is picked by j, {5, 1} is picked by i, and a C with
                            // one value is used for every element.
                            const int64_t cn = c.dims.empty() ? 1 : c.dims.back();
                            const int64_t cm = c.dims.size() >= 2 ? c.dims[c.dims.size() - 2] : 1;
                            v +=
                                beta * c.values[size_t((cm == 1 ? 0 : i) * cn + (cn == 1 ? 0 : j))];
                        }
                        out.values[size_t(((wi * z + zi) * m + i) * n + j)] = v;
                    }
        return HarnessOutputs{out};
    };
}

std::string floatAttribute(const std::string& name, double value) {
    // std::to_string writes six decimals, so 0.5 becomes 0.500000. A value that needs more digits
    // would reach the layer rounded, while the reference would still use the full one.
    return "attribute { name: \"" + name + "\" type: FLOAT f: " + std::to_string(value) + " }";
}

// Gemm and MatMul on both records with the inputs on the module: transpositions,
// alpha and beta, C absent, scalar, row, column and full, batch broadcast, M or N of 1
// and K of 4096 (values in [-1, 1]: the tolerance is 1e-4, or 1e-2 in half precision,
// of the largest sum of |a * b|).
TEST(CudaLayerHarness, MatrixProductsRunOnTheModule) {
    const struct {
        const char* what;
        LayerOp op;
        // The inputs are stored as they lie in memory, before transposition. With transA and
        // transB set, {9, 5} and {7, 9} multiply as 5 x 9 by 9 x 7.
        std::vector<HarnessTensor> inputs;
        bool transA, transB;
        double alpha, beta;
        // The inner extent is written out by hand and is used only for the tolerance. It has to
        // match the shapes of the row, or the bound will be too tight or too loose.
        int64_t k;
    } cases[] = {
        {"Gemm",
         LayerOp::onnx("Gemm", 13),
         {randomTensor("a", {5, 9}, -1, 1, 1), randomTensor("b", {9, 7}, -1, 1, 2)},
         false,
         false,
         1,
         1,
         9},
        {"Gemm transposed, alpha, beta, full C",
         LayerOp::onnx("Gemm", 13,
                       intAttribute("transA", 1) + intAttribute("transB", 1) +
                           floatAttribute("alpha", 0.5) + floatAttribute("beta", 2)),
         {randomTensor("a", {9, 5}, -1, 1, 3), randomTensor("b", {7, 9}, -1, 1, 4),
          randomTensor("c", {5, 7}, -1, 1, 5)},
         true,
         true,
         0.5,
         2,
         9},
        {"Gemm row C",
         LayerOp::onnx("Gemm", 13),
         {randomTensor("a", {5, 9}, -1, 1, 6), randomTensor("b", {9, 7}, -1, 1, 7),
          randomTensor("c", {7}, -1, 1, 8)},
         false,
         false,
         1,
         1,
         9},
        {"Gemm row C, beta 0.5",
         LayerOp::onnx("Gemm", 13, floatAttribute("beta", 0.5)),
         {randomTensor("a", {5, 9}, -1, 1, 6), randomTensor("b", {9, 7}, -1, 1, 7),
          randomTensor("c", {7}, -1, 1, 8)},
         false,
         false,
         1,
         0.5,
         9},
        {"Gemm column C",
         LayerOp::onnx("Gemm", 13, intAttribute("transB", 1)),
         {randomTensor("a", {5, 9}, -1, 1, 9), randomTensor("b", {7, 9}, -1, 1, 10),
          randomTensor("c", {5, 1}, -1, 1, 11)},
         false,
         true,
         1,
         1,
         9},
        {"Gemm scalar C",
         LayerOp::onnx("Gemm", 13, intAttribute("transA", 1)),
         {randomTensor("a", {9, 5}, -1, 1, 12), randomTensor("b", {9, 7}, -1, 1, 13),
          randomTensor("c", {1}, -1, 1, 14)},
         true,
         false,
         1,
         1,
         9},
        {"Gemm M of 1",
         LayerOp::onnx("Gemm", 13),
         {randomTensor("a", {1, 9}, -1, 1, 15), randomTensor("b", {9, 7}, -1, 1, 16)},
         false,
         false,
         1,
         1,
         9},
        {"Gemm N of 1, K of 4096",
         LayerOp::onnx("Gemm", 13),
         {randomTensor("a", {3, 4096}, -1, 1, 17), randomTensor("b", {4096, 1}, -1, 1, 18),
          randomTensor("c", {1}, -1, 1, 19)},
         false,
         false,
         1,
         1,
         4096},
        {"MatMul",
         LayerOp::onnx("MatMul", 13),
         {randomTensor("a", {6, 8}, -1, 1, 20), randomTensor("b", {8, 5}, -1, 1, 21)},
         false,
         false,
         1,
         0,
         8},
        {"MatMul batch of A, B shared",
         LayerOp::onnx("MatMul", 13),
         {randomTensor("a", {2, 3, 4, 8}, -1, 1, 22), randomTensor("b", {8, 5}, -1, 1, 23)},
         false,
         false,
         1,
         0,
         8},
        {"MatMul batch broadcast",
         LayerOp::onnx("MatMul", 13),
         {randomTensor("a", {2, 3, 4, 8}, -1, 1, 24), randomTensor("b", {2, 1, 8, 5}, -1, 1, 25)},
         false,
         false,
         1,
         0,
         8},
        {"MatMul 14 irregular items",
         LayerOp::onnx("MatMul", 13),
         {randomTensor("a", {2, 7, 4, 8}, -1, 1, 26), randomTensor("b", {2, 1, 8, 5}, -1, 1, 27)},
         false,
         false,
         1,
         0,
         8},
        {"MatMul K of 4096",
         LayerOp::onnx("MatMul", 13),
         {randomTensor("a", {2, 4096}, -1, 1, 28), randomTensor("b", {4096, 3}, -1, 1, 29)},
         false,
         false,
         1,
         0,
         4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, c.inputs, {"y"});
        HarnessOptions options;
        options.paths = {HarnessPath::CpuOneThread};
        // With values in [-1, 1] an output is at most |alpha| * k + |beta| in size. For alpha 0.5,
        // k 9 and beta 2 this is 6.5, so the tolerances are 6.5e-4 and 6.5e-2. They follow the
        // size of the terms, since positive and negative products can cancel to a result near 0
        // that still carries their rounding errors.
        const double bound = std::fabs(c.alpha) * double(c.k) + std::fabs(c.beta);
        options.tolerance = {1e-4 * bound, 0};
        options.halfTolerance = {1e-2 * bound, 0};
        harness.check(gemmReference(c.transA, c.transB, c.alpha, c.beta),
                      withCudaHost(options, true));
    }
}

// InnerProduct (Caffe), Scale (Caffe), Concat and Split on both records with the inputs
// on the module.
TEST(CudaLayerHarness, ChannelLayersRunOnTheModule) {
    {
        SCOPED_TRACE("InnerProduct [2,3,4,5] to 10 with bias");
        LayerHarness harness(
            LayerOp::caffe("InnerProduct", "inner_product_param { num_output: 10 }"),
            {randomTensor("x", {2, 3, 4, 5}, -1, 1, 1), randomTensor("w", {10, 60}, -1, 1, 2),
             randomTensor("b", {10}, -1, 1, 3)});
        const Reference reference = [](const std::vector<HarnessTensor>& in) {
            HarnessOutput out{{2, 10}, std::vector<double>(20), 1};
            for (size_t i = 0; i < 2; ++i)
                for (size_t j = 0; j < 10; ++j) {
                    // The sum starts from the bias of output j. The input is flattened from axis 1
                    // on, so each of the two batch items is a vector of 3 * 4 * 5 = 60 values,
                    // matched with one row of 60 weights.
                    double sum = in[2].values[j];
                    for (size_t p = 0; p < 60; ++p)
                        sum += in[0].values[i * 60 + p] * in[1].values[j * 60 + p];
                    out.values[i * 10 + j] = sum;
                }
            return HarnessOutputs{out};
        };
        HarnessOptions options;
        options.paths = {HarnessPath::CpuOneThread};
        options.tolerance = {1e-5, 1e-5};
        // Each output sums 60 products and a bias, so half-precision rounding adds up and needs
        // more room than in the element-wise layers.
        options.halfTolerance = {6e-2, 1e-2};
        harness.check(reference, withCudaHost(options, true));
    }
    for (const bool bias : {false, true}) {
        SCOPED_TRACE(bias ? "Scale with bias" : "Scale");
        std::vector<HarnessTensor> inputs = {randomTensor("x", {2, 3, 4, 5}, -3, 3, 4),
                                             randomTensor("scale", {3}, -2, 2, 5)};
        // The third input exists only together with bias_term in the layer parameters, and the
        // reference reads in[2] under the same flag. The three must change together.
        if (bias) inputs.push_back(randomTensor("bias", {3}, -5, 5, 6));
        LayerHarness harness(LayerOp::caffe("Scale", bias ? "scale_param { bias_term: true }" : ""),
                             inputs);
        const Reference reference = [bias](const std::vector<HarnessTensor>& in) {
            HarnessOutput out{{2, 3, 4, 5}, in[0].values, 1};
            for (size_t i = 0; i < 120; ++i) {
                // Scale and bias hold one value per channel, and a channel has 4 * 5 = 20
                // elements. Element 70 gives 70 / 20 % 3 = 0, channel 0 of the second batch item.
                const size_t c = i / 20 % 3;
                out.values[i] = in[0].values[i] * in[1].values[c] + (bias ? in[2].values[c] : 0);
            }
            return HarnessOutputs{out};
        };
        HarnessOptions options;
        options.paths = {HarnessPath::CpuOneThread};
        options.tolerance = {1e-6, 1e-6};
        options.halfTolerance = {1e-2, 4e-3};
        harness.check(reference, withCudaHost(options, true));
    }
    {
        SCOPED_TRACE("Concat along axis 1");
        LayerHarness harness(
            LayerOp::onnx("Concat", 13, intAttribute("axis", 1)),
            {randomTensor("a", {2, 3, 4}, -4, 4, 7), randomTensor("b", {2, 2, 4}, -4, 4, 8)},
            {"y"});
        const Reference reference = [](const std::vector<HarnessTensor>& in) {
            // The output has 3 + 2 = 5 channels. Channels 0 to 2 come from the first input and 3
            // and 4 from the second, at c - 3, so channel 4 is channel 1 of b. That subtraction
            // runs only for c of at least 3 and so can't wrap below zero.
            HarnessOutput out{{2, 5, 4}, std::vector<double>(40), 1};
            for (size_t n = 0; n < 2; ++n)
                for (size_t c = 0; c < 5; ++c)
                    for (size_t x = 0; x < 4; ++x)
                        out.values[(n * 5 + c) * 4 + x] =
                            c < 3 ? in[0].values[(n * 3 + c) * 4 + x]
                                  : in[1].values[(n * 2 + c - 3) * 4 + x];
            return HarnessOutputs{out};
        };
        HarnessOptions options;
        options.paths = {HarnessPath::CpuOneThread};
        // Concat moves values without computing with them, so neither record has a reason to
        // differ. The same holds for Split below.
        options.tolerance = {0, 0};
        options.halfTolerance = {0, 0};
        harness.check(reference, withCudaHost(options, true));
    }
    for (const std::vector<int64_t>& sizes :
         {std::vector<int64_t>{2, 4}, std::vector<int64_t>{2, 2, 2},
          std::vector<int64_t>{1, 2, 3}}) {
        SCOPED_TRACE(sizes.size());
        std::string split = "attribute { name: \"split\" type: INTS";
        // The sizes of each list must add up to the 6 channels of the input, as 2 + 4, 2 + 2 + 2
        // and 1 + 2 + 3 do.
        for (const int64_t s : sizes) split += " ints: " + std::to_string(s);
        split += " }";
        std::vector<std::string> names;
        // The number of names sets the number of outputs, so it has to equal the number of sizes.
        for (size_t i = 0; i < sizes.size(); ++i) names.push_back("y" + std::to_string(i));
        LayerHarness harness(LayerOp::onnx("Split", 11, intAttribute("axis", 1) + split),
                             {randomTensor("x", {1, 6, 4, 4}, -4, 4, 9)}, names);
        const Reference reference = [sizes](const std::vector<HarnessTensor>& in) {
            HarnessOutputs outs;
            int64_t start = 0;
            for (const int64_t s : sizes) {
                HarnessOutput out{{1, s, 4, 4}, {}, 1};
                // A batch of 1 makes each part a contiguous run, with 4 * 4 = 16 values per
                // channel. For {1, 2, 3} the third part starts at channel 3 and covers values 48
                // to 95. With a larger batch this single copy would no longer be right.
                out.values.assign(in[0].values.begin() + start * 16,
                                  in[0].values.begin() + (start + s) * 16);
                outs.push_back(out);
                // The start is counted in channels and moves on only after the part has been
                // copied.
                start += s;
            }
            return outs;
        };
        HarnessOptions options;
        options.paths = {HarnessPath::CpuOneThread};
        options.tolerance = {0, 0};
        options.halfTolerance = {0, 0};
        harness.check(reference, withCudaHost(options, true));
    }
}

// Once, not per instruction-set level: the module's kernels do not depend on it.
TEST(CudaLayerHarness, TransposeRunsOnTheModuleUpToFourMergedAxes) {
    for (const RandomTranspose& c : randomTransposes(1234, 4)) {
        SCOPED_TRACE(describe(c));
        const LayerHarness harness = transposeHarness(c);
        HarnessOptions options;
        options.tolerance = {0.0, 0.0};
        options.paths = {HarnessPath::CpuOneThread};
        const std::vector<uint32_t> extents(c.extents.begin(), c.extents.end());
        // The expected placement is worked out per case: a transposition that mergesToFour rejects
        // must fall back and still give the exact result. Axes that stay neighbours in the same
        // order can be merged, so the permutation {2, 3, 0, 1} moves just two blocks.
        options = withCudaHost(options, mergesToFour(extents, c.perm));
        harness.check(transposeReference(c.perm), options);
    }
}

std::string stringAttribute(const char* name, const char* value) {
    // The value goes between the quotes unescaped, so it must not contain a quote or a backslash.
    return std::string("attribute { name: \"") + name + "\" type: STRING s: \"" + value + "\" }";
}
std::string intAttribute(const char* name, int64_t value) {
    // This overload is visible only from here on, so the calls of the same name in the tests above
    // do not use it.
    return std::string("attribute { name: \"") + name + "\" type: INT i: " + std::to_string(value) +
           " }";
}

// Row-major strides of dims.
std::vector<int64_t> stridesOf(const std::vector<int64_t>& dims) {
    std::vector<int64_t> s(dims.size(), 1);
    // Each stride is the product of the extents after its axis: {2, 3, 4} gives {12, 4, 1}. An
    // empty shape gives an empty result, because the loop condition fails at once.
    for (size_t k = dims.size(); k-- > 1;) s[k - 1] = s[k] * dims[k];
    return s;
}

// Pad in the CPU layer's rules: constant fills outside the input; edge and reflect
// stay inside what the crops of negative pads keep of each axis.
HarnessOutput padReference(const HarnessTensor& x, const std::vector<int64_t>& begins,
                           const std::vector<int64_t>& ends, const std::string& mode, double fill) {
    const size_t r = x.dims.size();
    std::vector<int64_t> out(r);
    // A negative pad shortens the axis, so 5 with pads -3 and 3 stays at 5.
    for (size_t k = 0; k < r; ++k) out[k] = x.dims[k] + begins[k] + ends[k];
    const std::vector<int64_t> os = stridesOf(out), is = stridesOf(x.dims);
    HarnessOutput y{out, {}, 1};
    int64_t count = 1;
    for (int64_t d : out) count *= d;
    for (int64_t i = 0; i < count; ++i) {
        int64_t offset = 0;
        bool inside = true;
        for (size_t k = 0; k < r; ++k) {
            const int64_t e = x.dims[k];
            // The output coordinate minus the leading pad is the source coordinate, which may lie
            // outside the input. A leading pad of -3 makes output 0 start at source 3.
            int64_t t = i / os[k] % out[k] - begins[k];
            // The range from lo to hi is what the crops leave of the axis. An extent of 5 with
            // pads -3 and 3 keeps sources 3 and 4: lo is 3, and hi is min(4, 7) = 4. Positive pads
            // do not widen the range past the input.
            const int64_t lo = std::max<int64_t>(0, -begins[k]);
            const int64_t hi = std::min<int64_t>(e - 1, e - 1 + ends[k]);
            if (mode == "constant") {
                // One axis outside the input is enough to make the element a fill, so the flag is
                // combined over the axes. The offset may then be out of range, which is why it is
                // used only when the flag still holds.
                inside = inside && t >= 0 && t < e;
            } else if (mode == "edge" || lo == hi) {
                // Reflect comes here too when a single element is kept, since mirroring around one
                // point would swing from side to side forever.
                t = std::min(std::max(t, lo), hi);
            } else {
                while (t < lo || t > hi) t = t < lo ? 2 * lo - t : 2 * hi - t;
            }
            offset += t * is[k];
        }
        y.values.push_back(inside ? x.values[size_t(offset)] : fill);
    }
    return y;
}

TEST(CudaLayerHarness, PadRunsOnTheModule) {
    const struct {
        std::vector<int64_t> dims, begins, ends;
    } cases[] = {
        {{3}, {1}, {1}},                             // [1, 2, 3] reflected by 1: [2, 1, 2, 3, 2]
        {{1, 1, 2, 2}, {0, 0, 1, 1}, {0, 0, 1, 1}},  // 1x1x2x2 to 1x1x4x4
        {{2, 3, 4, 5}, {0, 1, 2, 1}, {1, 0, 1, 3}},  // every axis
        {{5, 4}, {-3, 2}, {3, 0}},                   // a crop and a pad on one axis
        {{3, 6, 2}, {2, -2, 0}, {1, 3, 1}},
    };
    for (const char* mode : {"constant", "reflect", "edge"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(mode) + " rank " + std::to_string(c.dims.size()));
            HarnessTensor x = randomTensor("x", c.dims, -5.0, 5.0, 11);
            // The rank 1 case replaces its random values with 1, 2, 3, so the reflected result can
            // be compared by eye with the one written in the table.
            if (c.dims.size() == 1) x.values = {1, 2, 3};
            // ONNX wants all leading pads first and then all trailing ones, not pairs per axis.
            // The crop case becomes {-3, 2, 3, 0}.
            std::vector<double> pads(c.begins.begin(), c.begins.end());
            pads.insert(pads.end(), c.ends.begin(), c.ends.end());
            HarnessTensor p = makeTensor("pads", {int64_t(pads.size())}, pads, 7);
            p.constant = true;
            std::vector<HarnessTensor> inputs = {x, p};
            if (std::string(mode) == "constant") {
                // The fill is a scalar input and must equal the 2.5 handed to padReference below.
                // It differs from 0, so a layer that ignored this input would fail.
                HarnessTensor v = makeTensor("value", {}, {2.5});
                v.constant = true;
                inputs.push_back(v);
            }
            LayerHarness harness(LayerOp::onnx("Pad", 13, stringAttribute("mode", mode)), inputs);
            HarnessOptions options;
            options.tolerance = {0.0, 0.0};
            options.paths = {HarnessPath::CpuOneThread};
            const std::string m = mode;
            harness.check(
                [&](const std::vector<HarnessTensor>& in) {
                    return HarnessOutputs{padReference(in[0], c.begins, c.ends, m, 2.5)};
                },
                withCudaHost(options, true));
        }
    }
}

// DepthToSpace (DCR or CRD) or SpaceToDepth of an NCHW tensor with block b.
HarnessOutput depthSpaceReference(const HarnessTensor& x, int64_t b, bool toSpace, bool dcr) {
    // Both directions are written from the output side: for each output element the code finds its
    // source, so the values can be appended in row-major order. The input must have four axes.
    const int64_t n = x.dims[0], c = x.dims[1], h = x.dims[2], w = x.dims[3];
    const std::vector<int64_t> out = toSpace ? std::vector<int64_t>{n, c / (b * b), h * b, w * b}
                                             : std::vector<int64_t>{n, c * b * b, h / b, w / b};
    HarnessOutput y{out, {}, 1};
    for (int64_t i = 0; i < n; ++i)
        for (int64_t oc = 0; oc < out[1]; ++oc)
            for (int64_t oh = 0; oh < out[2]; ++oh)
                for (int64_t ow = 0; ow < out[3]; ++ow) {
                    int64_t ic, ih, iw;
                    if (toSpace) {
                        // The offset is the position inside a block, read row by row. For b = 2,
                        // oh = 3 and ow = 2 it is 1 * 2 + 0 = 2. With two output channels and oc =
                        // 1, DCR reads input channel 2 * 2 + 1 = 5, while CRD reads 1 * 4 + 2 = 6.
                        const int64_t offset = (oh % b) * b + ow % b;
                        ic = dcr ? offset * out[1] + oc : oc * b * b + offset;
                        ih = oh / b;
                        iw = ow / b;
                    } else {
                        // The output channel holds the source channel as oc % c and the position
                        // in the block as oc / c. For c = 3, b = 2 and oc = 10 these are 1 and 3,
                        // so the source lies one row and one column into the block.
                        ic = oc % c;
                        ih = oh * b + oc / c / b;
                        iw = ow * b + oc / c % b;
                    }
                    y.values.push_back(x.values[size_t(((i * c + ic) * h + ih) * w + iw)]);
                }
    return y;
}

TEST(CudaLayerHarness, DepthToSpaceAndSpaceToDepthRunOnTheModule) {
    for (const int64_t b : {2, 3}) {
        for (const char* mode : {"DCR", "CRD", ""}) {
            const bool toSpace = *mode != 0, dcr = std::string(mode) == "DCR";
            SCOPED_TRACE(std::string(toSpace ? mode : "SpaceToDepth") + " b " + std::to_string(b));
            // The shapes are built from b so that the layers accept them: the channels are a
            // multiple of b * b for DepthToSpace, and height and width are multiples of b for
            // SpaceToDepth.
            const HarnessTensor x =
                toSpace ? randomTensor("x", {2, 2 * b * b, 3, 2}, -9.0, 9.0, uint32_t(b))
                        : randomTensor("x", {2, 3, 2 * b, 3 * b}, -9.0, 9.0, uint32_t(b));
            std::string attributes = intAttribute("blocksize", b);
            // The mode is an attribute of DepthToSpace only, so SpaceToDepth gets just the block
            // size.
            if (toSpace) attributes += " " + stringAttribute("mode", mode);
            LayerHarness harness(
                LayerOp::onnx(toSpace ? "DepthToSpace" : "SpaceToDepth", 13, attributes), {x});
            HarnessOptions options;
            options.tolerance = {0.0, 0.0};
            options.paths = {HarnessPath::CpuOneThread};
            harness.check(
                [&](const std::vector<HarnessTensor>& in) {
                    return HarnessOutputs{depthSpaceReference(in[0], b, toSpace, dcr)};
                },
                withCudaHost(options, true));
        }
    }
}

// Resize of an NCHW tensor by per-axis factors: nearest in the Upsample rule
// (asymmetric coordinates, truncated for a growing axis) or linear with half_pixel
// coordinates, from the CPU layer's float coordinates.
HarnessOutput resizeReference(const HarnessTensor& x, const std::vector<float>& scales,
                              bool linear) {
    const size_t r = x.dims.size();
    std::vector<int64_t> out(r);
    // Output extents are rounded down: 5 at 0.5 gives 2, 6 at 1.5 gives 9 and 7 at 2.5 gives 17.
    for (size_t k = 0; k < r; ++k) out[k] = int64_t(std::floor(float(x.dims[k]) * scales[k]));
    // Per axis and output position: (index, weight) taps.
    std::vector<std::vector<std::vector<std::pair<int64_t, double>>>> taps(r);
    for (size_t k = 0; k < r; ++k) {
        const int64_t n = x.dims[k];
        for (int64_t o = 0; o < out[k]; ++o) {
            // An unscaled axis gets one tap of weight 1 per position, so it copies its coordinate
            // and adds no rounding.
            if (scales[k] == 1.0f) {
                taps[k].push_back({{std::min(o, n - 1), 1.0}});
                continue;
            }
            const double inv = 1.0 / double(scales[k]);
            if (!linear) {
                // The coordinate is computed in double and then narrowed to float before it is
                // truncated, so a value a hair below a whole number can round up to it. At a scale
                // of 3, position 5 gives 1.667 and takes source 1.
                const float f = float(o * inv);
                taps[k].push_back({{std::min<int64_t>(int64_t(std::trunc(f)), n - 1), 1.0}});
                continue;
            }
            // Half-pixel coordinates line up the centres of the elements. At a scale of 2,
            // position 3 maps to 3.5 * 0.5 - 0.5 = 1.25, so it mixes source 1 with weight 0.75 and
            // source 2 with weight 0.25.
            const float f = float((o + 0.5) * inv - 0.5);
            const int64_t i0 =
                std::min<int64_t>(std::max<int64_t>(int64_t(std::floor(f)), 0), n - 1);
            // Two taps are used only where both neighbours exist. For an extent of 4 at scale 2,
            // position 0 maps to -0.25 and position 7 to 3.25; each takes the border element
            // alone. Without the upper limit i0 + 1 would read past the axis.
            if (f >= 0.0f && f < float(n - 1))
                taps[k].push_back({{i0, 1.0 - (double(f) - i0)}, {i0 + 1, double(f) - i0}});
            else
                taps[k].push_back({{i0, 1.0}});
        }
    }
    const std::vector<int64_t> os = stridesOf(out), is = stridesOf(x.dims);
    int64_t count = 1;
    for (int64_t d : out) count *= d;
    HarnessOutput y{out, std::vector<double>(size_t(count), 0.0), 1};
    for (int64_t i = 0; i < count; ++i) {
        // Every combination of the axes' taps.
        std::vector<size_t> pick(r, 0);
        while (true) {
            double weight = 1.0;
            int64_t offset = 0;
            for (size_t k = 0; k < r; ++k) {
                // The output coordinate on axis k selects the list of taps, and pick[k] one tap
                // from it. The weights multiply over the axes, so two interpolated axes with two
                // taps each add up four source values.
                const auto& t = taps[k][size_t(i / os[k] % out[k])][pick[k]];
                weight *= t.second;
                offset += t.first * is[k];
            }
            y.values[size_t(i)] += weight * x.values[size_t(offset)];
            // The picks count like an odometer from the last axis. A pick that reaches the number
            // of its taps goes back to 0 and carries to the axis before it. When the carry passes
            // axis 0, k wraps around to size_t(-1), which means every combination has been used.
            size_t k = r;
            while (k-- > 0 && ++pick[k] == taps[k][size_t(i / os[k] % out[k])].size()) pick[k] = 0;
            if (k == size_t(-1)) break;
        }
    }
    return y;
}

TEST(CudaLayerHarness, ResizeRunsOnTheModule) {
    const struct {
        std::vector<int64_t> dims;
        std::vector<float> scales;
        bool linear;
    } cases[] = {
        {{1, 2, 3, 4}, {1, 1, 2, 3}, false},  // Upsample, nearest
        {{2, 3, 4}, {1, 2, 2}, false},
        {{1, 3, 4, 4}, {1, 1, 2, 2}, true},  // linear, half_pixel
        {{2, 5, 6}, {1, 0.5f, 1.5f}, true},
        {{7}, {2.5f}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.linear ? "linear" : "nearest") + " rank " +
                     std::to_string(c.dims.size()));
        const HarnessTensor x = randomTensor("x", c.dims, -2.0, 2.0, 5);
        // The factors are widened from float to double, which is exact, so the layer and
        // resizeReference work from the same numbers.
        HarnessTensor scales = makeTensor("scales", {int64_t(c.scales.size())},
                                          std::vector<double>(c.scales.begin(), c.scales.end()));
        scales.constant = true;
        // The two operators take their scales at different positions. Resize has another input
        // between x and the scales, so they must stay third, while Upsample at opset 9 takes them
        // second.
        LayerHarness harness =
            c.linear
                ? LayerHarness(LayerOp::onnx("Resize", 13,
                                             stringAttribute("mode", "linear") + " " +
                                                 stringAttribute("coordinate_transformation_mode",
                                                                 "half_pixel")),
                               {x, makeTensor("", {}, {}), scales})
                : LayerHarness(LayerOp::onnx("Upsample", 9), {x, scales});
        HarnessOptions options;
        options.tolerance = {1e-5, 1e-5};
        options.paths = {HarnessPath::CpuOneThread};
        harness.check(
            [&](const std::vector<HarnessTensor>& in) {
                return HarnessOutputs{resizeReference(in[0], c.scales, c.linear)};
            },
            withCudaHost(options, true));
    }
}

// x combined with u by the reduction.
double combine(double x, double u, const std::string& reduction) {
    // Sums and products are rounded to float after each step, as a float tensor stores its running
    // result, so repeated updates of one element gather the same rounding. Without a reduction the
    // update replaces the old value, and the last one wins.
    return reduction == "add"   ? double(float(x + u))
           : reduction == "mul" ? double(float(x * u))
                                : u;
}

// ScatterElements along `axis` (inputs data, indices, updates), updates applied in
// order.
HarnessOutput scatterElementsReference(const std::vector<HarnessTensor>& in, int64_t axis,
                                       const std::string& reduction) {
    const HarnessTensor &data = in[0], &idx = in[1], &upd = in[2];
    HarnessOutput y{data.dims, data.values, 1};
    const std::vector<int64_t> ds = stridesOf(data.dims), is = stridesOf(idx.dims);
    for (size_t p = 0; p < idx.values.size(); ++p) {
        int64_t offset = 0;
        for (size_t k = 0; k < idx.dims.size(); ++k) {
            // The coordinate comes from the shape of the indices, which may be smaller than the
            // data, while the offset below uses the strides of the data. Mixing up the two would
            // write to the wrong elements.
            int64_t c = int64_t(p) / is[k] % idx.dims[k];
            if (int64_t(k) == axis) {
                // On the scatter axis the stored index replaces the coordinate, and a negative one
                // counts from the end: -1 on an extent of 3 becomes 2. The axis itself has to be
                // passed as a value of 0 or more, since it is compared with k directly.
                c = int64_t(idx.values[p]);
                if (c < 0) c += data.dims[k];
            }
            offset += c * ds[k];
        }
        // The element is read back from y and not from the data, so a second update of the same
        // place builds on the first.
        y.values[size_t(offset)] = combine(y.values[size_t(offset)], upd.values[p], reduction);
    }
    return y;
}

// ScatterND (inputs data, indices, updates), tuples applied in order.
HarnessOutput scatterNDReference(const std::vector<HarnessTensor>& in,
                                 const std::string& reduction) {
    const HarnessTensor &data = in[0], &idx = in[1], &upd = in[2];
    HarnessOutput y{data.dims, data.values, 1};
    // The last extent of the indices is the length of one tuple, and each tuple names a position
    // on the first k axes of the data.
    const size_t k = size_t(idx.dims.back());
    const std::vector<int64_t> ds = stridesOf(data.dims);
    // The stride of the last named axis is the number of elements one tuple covers. A single index
    // into {4, 4, 4} covers 16, and a pair into {3, 4} covers 1.
    const int64_t slice = k == 0 ? 0 : ds[k - 1];
    for (size_t t = 0; t < idx.values.size() / k; ++t) {
        int64_t offset = 0;
        for (size_t j = 0; j < k; ++j) {
            int64_t c = int64_t(idx.values[t * k + j]);
            // Negative indices count from the end of their own axis. On {3, 4} the tuple (-2, -2)
            // becomes (1, 2), offset 6, the same element that the tuple (1, 2) names.
            if (c < 0) c += data.dims[j];
            offset += c * ds[j];
        }
        for (int64_t e = 0; e < slice; ++e) {
            double& o = y.values[size_t(offset + e)];
            // The updates lie one slice after another in tuple order. With slices of 16, index 2
            // writes from offset 32 and index -4, which becomes 0, from offset 0.
            o = combine(o, upd.values[size_t(int64_t(t) * slice + e)], reduction);
        }
    }
    return y;
}

TEST(CudaLayerHarness, ScatterElementsAndScatterNDRunOnTheModule) {
    const auto indices = [](std::vector<int64_t> dims, std::vector<double> values) {
        HarnessTensor t = makeTensor("indices", dims, std::move(values), 7);
        t.constant = true;
        return t;
    };
    for (const char* reduction : {"none", "add", "mul"}) {
        SCOPED_TRACE(reduction);
        const std::string attributes =
            intAttribute("axis", 0) + " " + stringAttribute("reduction", reduction);
        // Along axis 0 of 3 x 5 with a repeated row: sums and products of duplicates.
        LayerHarness elements(LayerOp::onnx("ScatterElements", 18, attributes),
                              {randomTensor("data", {3, 5}, -2.0, 2.0, 3),
                               indices({2, 5}, {1, -1, 0, 2, 1, 1, 2, 0, -1, 1}),
                               randomTensor("updates", {2, 5}, -2.0, 2.0, 4)});
        HarnessOptions options;
        options.tolerance = {1e-6, 1e-6};
        // ScatterElements is checked on one module record, so the paths and the two module options
        // are set by hand. withCudaHost would bring in the half-precision record as well.
        options.paths = {HarnessPath::CpuOneThread, HarnessPath::CudaHost};
        options.cudaHostPreload = true;
        options.onCudaHost = true;
        const std::string red = reduction;
        elements.check(
            [&](const std::vector<HarnessTensor>& in) {
                return HarnessOutputs{scatterElementsReference(in, 0, red)};
            },
            options);
        // Two whole 4 x 4 slices of 4 x 4 x 4, and elements named twice.
        LayerHarness slices(
            LayerOp::onnx("ScatterND", 18, stringAttribute("reduction", reduction)),
            {randomTensor("data", {4, 4, 4}, -2.0, 2.0, 5), indices({2, 1}, {2, -4}),
             randomTensor("updates", {2, 4, 4}, -2.0, 2.0, 6)});
        LayerHarness twice(
            LayerOp::onnx("ScatterND", 18, stringAttribute("reduction", reduction)),
            {randomTensor("data", {3, 4}, -2.0, 2.0, 7), indices({3, 2}, {1, 2, -2, -2, 0, 3}),
             randomTensor("updates", {3}, -2.0, 2.0, 8)});
        HarnessOptions both;
        both.tolerance = {1e-6, 1e-6};
        both.paths = {HarnessPath::CpuOneThread};
        // Both harnesses share the reference and the options, because scatterNDReference takes the
        // tuple length and slice size from the input shapes.
        for (const LayerHarness* h : {&slices, &twice}) {
            h->check(
                [&](const std::vector<HarnessTensor>& in) {
                    return HarnessOutputs{scatterNDReference(in, red)};
                },
                withCudaHost(both, true));
        }
    }
}

}  // namespace
}  // namespace cuda_layer_harness_test
