// Layers through the engine on the module of the CUDA plug-in's host-emulation
// variant (HarnessPath::CudaHost): the engine makes the module through the plug-in's
// exports, activations run on it and layers without an operator of the module fall
// back to the CPU with the CPU's results. With the graph inputs set on the module's memories (both
// records, withCudaHost) Transpose runs on the module up to four merged axes, on the
// Transpose layer test's random cases. (The reshaping layers run there in their own
// layer test.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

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
    options.paths = {HarnessPath::CpuOneThread};
    options.tolerance = tolerance;
    options.halfTolerance = halfTolerance;
    harness.check(reference, withCudaHost(options, true));
}

// Each row of `length` values as (x - mean) / sqrt(variance + 1e-5f).
std::vector<double> standardizedRows(const std::vector<double>& x, size_t length) {
    std::vector<double> y(x.size());
    for (size_t r = 0; r < x.size() / length; ++r) {
        double m = 0, q = 0;
        for (size_t j = 0; j < length; ++j) m += x[r * length + j];
        m /= double(length);
        for (size_t j = 0; j < length; ++j) q += (x[r * length + j] - m) * (x[r * length + j] - m);
        const double rstd = 1 / std::sqrt(q / double(length) + double(1e-5f));
        for (size_t j = 0; j < length; ++j) y[r * length + j] = (x[r * length + j] - m) * rstd;
    }
    return y;
}

TEST(CudaLayerHarness, LayersFallBackToTheCpuWithItsResults) {
    const struct {
        const char* op;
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
        options.paths = {HarnessPath::CpuOneThread, HarnessPath::CudaHost};
        options.tolerance = {1e-6, 1e-6};
        options.onCudaHost = c.onModule;
        harness.check(elementwise(c.f), options);
    }
}

// The activation layers on both records with the inputs on the module, against
// their double-precision formulas (once, not per instruction-set level). The FP16
// record's tolerance is wider where half steps cancel.
TEST(CudaLayerHarness, ActivationsRunOnTheModule) {
    const auto sigmoid = [](double x) { return 1 / (1 + std::exp(-x)); };
    const auto softplus = [](double x) { return x >= 20 ? x : std::log1p(std::exp(x)); };
    const Tolerance exact{0.0, 0.0}, approx{2e-6, 1e-5}, half{4e-3, 4e-3}, cancels{1e-2, 4e-3};
    const struct {
        const char* what;
        LayerOp op;
        std::function<double(double)> f;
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
            const std::vector<int64_t> bDims =
                broadcast ? std::vector<int64_t>{3, 1} : std::vector<int64_t>{2, 3, 4};
            // Pow takes a positive base.
            const double aLow = std::string(c.op) == "Pow" ? 0.25 : -4;
            LayerHarness harness(
                LayerOp::onnx(c.op, c.opset),
                {randomTensor("a", {2, 3, 4}, aLow, 4, 5), randomTensor("b", bDims, c.low, 4, 6)},
                {"y"});
            const auto f = c.f;
            const Reference reference = [f, broadcast](const std::vector<HarnessTensor>& in) {
                HarnessOutput out{{2, 3, 4}, std::vector<double>(24), 1};
                for (size_t i = 0; i < 24; ++i)
                    out.values[i] = f(in[0].values[i], in[1].values[broadcast ? i / 4 % 3 : i]);
                return HarnessOutputs{out};
            };
            checkOnModule(harness, reference, {1e-6, 1e-6}, {4e-3, 4e-3});
        }
    }
}

// Cast to integer and boolean targets on both records with the input on the module.
TEST(CudaLayerHarness, CastToIntegerTargetsRunsOnTheModule) {
    // (Negative values to an unsigned target wrap on the CPU and saturate at 0 on the
    // module: the unsigned case takes non-negative inputs.)
    const struct {
        int32_t to;
        double (*f)(double);
        double low;
    } cases[] = {
        {6, [](double x) { return std::trunc(x); }, -100},       // int32
        {7, [](double x) { return std::trunc(x); }, -100},       // int64
        {3, [](double x) { return std::trunc(x); }, -100},       // int8
        {2, [](double x) { return std::trunc(x); }, 0},          // uint8
        {9, [](double x) { return x == 0 ? 0.0 : 1.0; }, -100},  // bool
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        LayerHarness harness(LayerOp::onnx("Cast", 13, intAttribute("to", c.to)),
                             {randomTensor("x", {2, 3, 5}, c.low, 100.0, 9)}, {"y"});
        const auto f = c.f;
        const int32_t to = c.to;
        const Reference reference = [f, to](const std::vector<HarnessTensor>& in) {
            HarnessOutput out{in[0].dims, in[0].values, to};
            for (double& v : out.values) v = f(v);
            return HarnessOutputs{out};
        };
        HarnessOptions options;
        options.paths = {HarnessPath::CpuOneThread};
        options.tolerance = {0.0, 0.0};
        harness.check(reference, withCudaHost(options, true));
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
                const size_t a = size_t(axis < 0 ? axis + 4 : axis);
                size_t extent = 1, inner = 1;
                for (size_t k = a + 1; k < 4; ++k) inner *= size_t(dims[k]);
                extent = size_t(dims[a]);
                if (opset < 13) extent *= inner, inner = 1;
                const bool log = std::string(op) == "LogSoftmax";
                const Reference reference = [=](const std::vector<HarnessTensor>& in) {
                    HarnessOutput out{in[0].dims, in[0].values, 1};
                    const std::vector<double>& x = in[0].values;
                    for (size_t base = 0; base < x.size(); ++base) {
                        if (base / inner % extent != 0) continue;  // not a row's first
                        double m = -INFINITY, sum = 0;
                        for (size_t k = 0; k < extent; ++k) m = std::fmax(m, x[base + k * inner]);
                        for (size_t k = 0; k < extent; ++k)
                            sum += std::exp(x[base + k * inner] - m);
                        for (size_t k = 0; k < extent; ++k) {
                            const double d = x[base + k * inner] - m;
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
        for (size_t a = 0; a < 4; ++a)
            if (std::find(axes.begin(), axes.end(), int64_t(a)) == axes.end())
                count *= size_t(dims[a]);
        out.resize(count);
        for (size_t i = 0; i < x.size(); ++i) {
            size_t rest = i, o = 0, scale = 1;
            for (size_t a = 4; a-- > 0;) {
                const size_t c = rest % size_t(dims[a]);
                rest /= size_t(dims[a]);
                if (std::find(axes.begin(), axes.end(), int64_t(a)) != axes.end()) continue;
                o += c * scale;
                scale *= size_t(dims[a]);
            }
            out[o].push_back(x[i]);
        }
        return out;
    };
    const struct {
        const char* op;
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
    const struct {
        std::vector<int64_t> axes;
        bool keep;
    } reductions[] = {{{1}, true}, {{2, 3}, false}, {{0, 1, 2, 3}, true}};
    for (const auto& op : ops) {
        for (const auto& r : reductions) {
            SCOPED_TRACE(::testing::Message() << op.op << " over " << r.axes.size() << " axes");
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
                for (size_t a = 0; a < 4; ++a) {
                    const bool reduced =
                        std::find(axes.begin(), axes.end(), int64_t(a)) != axes.end();
                    if (!reduced)
                        out.dims.push_back(dims[a]);
                    else if (keep)
                        out.dims.push_back(1);
                }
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
                    out.datatype = 7;
                    for (size_t a = 0; a < 4; ++a)
                        out.dims.push_back(int64_t(a) == axis ? 1 : dims[a]);
                    for (const auto& g : groups(in[0].values, {axis})) {
                        size_t best = 0;
                        for (size_t k = 1; k < g.size(); ++k) {
                            const bool better = max ? (last ? g[k] >= g[best] : g[k] > g[best])
                                                    : (last ? g[k] <= g[best] : g[k] < g[best]);
                            if (better) best = k;
                        }
                        out.values.push_back(double(best));
                    }
                    return HarnessOutputs{out};
                };
                checkOnModule(harness, reference, {0, 0}, {0, 0});
            }
        }
    }
}

// LayerNormalization over the last one and two axes (with and without bias), Lp and
// mean-variance normalization, InstanceNormalization and BatchNormalization of ranks
// 3 and 4 on both records with the input on the module.
TEST(CudaLayerHarness, NormalizationsRunOnTheModule) {
    const std::vector<int64_t> dims = {2, 3, 4, 6};
    for (const int64_t axis : {-1, 2}) {
        for (const bool withBias : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "LayerNormalization axis " << axis << (withBias ? " bias" : ""));
            const size_t length = axis == -1 ? 6 : 24;
            const std::vector<int64_t> paramDims =
                axis == -1 ? std::vector<int64_t>{6} : std::vector<int64_t>{4, 6};
            HarnessTensor scale = randomTensor("scale", paramDims, 0.5, 1.5, 51);
            HarnessTensor bias = randomTensor("bias", paramDims, -1.0, 1.0, 52);
            scale.constant = bias.constant = true;
            std::vector<HarnessTensor> inputs = {randomTensor("x", dims, -3.0, 3.0, 53), scale};
            if (withBias) inputs.push_back(bias);
            LayerHarness harness(
                LayerOp::onnx("LayerNormalization", 17, intAttribute("axis", axis)), inputs, {"y"});
            const Reference reference = [=](const std::vector<HarnessTensor>& in) {
                HarnessOutput out{in[0].dims, standardizedRows(in[0].values, length), 1};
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
        SCOPED_TRACE(::testing::Message() << (p ? "LpNormalization p " : "MeanVariance") << p);
        const LayerOp op = p ? LayerOp::onnx("LpNormalization", 1,
                                             intAttribute("axis", -1) + " " + intAttribute("p", p))
                             : LayerOp::onnx("MeanVarianceNormalization", 13);
        LayerHarness harness(op, {randomTensor("x", dims, -3.0, 3.0, 81)}, {"y"});
        const Reference reference = [=](const std::vector<HarnessTensor>& in) {
            HarnessOutput out{in[0].dims, in[0].values, 1};
            const std::vector<double>& x = in[0].values;
            // Lp: rows of 6; mean-variance: the 4 * 6 elements of each (n, c), over n.
            const auto group = [&](size_t i) { return p ? i / 6 : i / 24 % 3; };
            const size_t groups = p ? x.size() / 6 : 3;
            std::vector<double> s1(groups), s2(groups), count(groups);
            for (size_t i = 0; i < x.size(); ++i) {
                s1[group(i)] += p == 1 ? std::fabs(x[i]) : x[i];
                s2[group(i)] += x[i] * x[i];
                count[group(i)] += 1;
            }
            for (size_t i = 0; i < x.size(); ++i) {
                const size_t g = group(i);
                const double mean = s1[g] / count[g];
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
        const size_t plane = shape.size() == 3 ? 7 : 20;
        const Reference reference = [=](const std::vector<HarnessTensor>& in) {
            HarnessOutput out{in[0].dims, standardizedRows(in[0].values, plane), 1};
            for (size_t i = 0; i < out.values.size(); ++i) {
                const size_t c = i / plane % 3;
                out.values[i] = out.values[i] * in[1].values[c] + in[2].values[c];
            }
            return HarnessOutputs{out};
        };
        checkOnModule(harness, reference, {2e-5, 2e-5}, {2e-2, 1e-2});
    }
    for (const std::vector<int64_t>& shape :
         {std::vector<int64_t>{2, 3, 7}, std::vector<int64_t>{2, 3, 4, 5}}) {
        SCOPED_TRACE(::testing::Message() << "BatchNormalization rank " << shape.size());
        std::vector<HarnessTensor> inputs = {randomTensor("x", shape, -3.0, 3.0, 61)};
        const char* names[] = {"scale", "b", "mean", "var"};
        for (int k = 0; k < 4; ++k) {
            inputs.push_back(randomTensor(names[k], {3}, k == 3 ? 0.5 : -1.0, 2.0, 62 + k));
            inputs.back().constant = true;
        }
        LayerHarness harness(LayerOp::onnx("BatchNormalization", 15), inputs, {"y"});
        const size_t inner = shape.size() == 3 ? 7 : 20;
        const Reference reference = [=](const std::vector<HarnessTensor>& in) {
            HarnessOutput out{in[0].dims, in[0].values, 1};
            for (size_t i = 0; i < out.values.size(); ++i) {
                const size_t c = i / inner % 3;
                out.values[i] = (in[0].values[i] - in[3].values[c]) /
                                    std::sqrt(in[4].values[c] + double(1e-5f)) * in[1].values[c] +
                                in[2].values[c];
            }
            return HarnessOutputs{out};
        };
        checkOnModule(harness, reference, {2e-5, 2e-5}, {2e-2, 1e-2});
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
        options = withCudaHost(options, mergesToFour(extents, c.perm));
        harness.check(transposeReference(c.perm), options);
    }
}

}  // namespace
}  // namespace cuda_layer_harness_test
