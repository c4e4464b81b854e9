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
#include <string>
#include <vector>

#include "support/layer_harness.h"
#include "support/transpose_cases.h"

namespace cuda_layer_harness_test {
namespace {

using namespace nodra::test;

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
            HarnessOptions options;
            options.paths = {HarnessPath::CpuOneThread};
            options.tolerance = {1e-6, 1e-6};
            options.halfTolerance = {4e-3, 4e-3};
            harness.check(reference, withCudaHost(options, true));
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

// out = alpha * op(a) * op(b) + beta * c, batch axes and c broadcast, in double.
Reference gemmReference(bool transA, bool transB, double alpha, double beta) {
    return [=](const std::vector<HarnessTensor>& in) {
        const HarnessTensor &a = in[0], &b = in[1];
        const size_t ra = a.dims.size(), rb = b.dims.size();
        const int64_t m = transA ? a.dims[ra - 1] : a.dims[ra - 2];
        const int64_t k = transA ? a.dims[ra - 2] : a.dims[ra - 1];
        const int64_t n = transB ? b.dims[rb - 2] : b.dims[rb - 1];
        // The broadcast batch of at most two outer axes (outermost first).
        const auto batchOf = [](const HarnessTensor& t, size_t axis) {
            const size_t r = t.dims.size();
            return r >= 2 + axis + 1 ? t.dims[r - 3 - axis] : int64_t{1};
        };
        const int64_t z = std::max(batchOf(a, 0), batchOf(b, 0));
        const int64_t w = std::max(batchOf(a, 1), batchOf(b, 1));
        std::vector<int64_t> dims = {m, n};
        const size_t rank = std::max(ra, rb);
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
            return ((tw == 1 ? 0 : wi) * tz + (tz == 1 ? 0 : zi)) * size;
        };
        for (int64_t wi = 0; wi < w; ++wi)
            for (int64_t zi = 0; zi < z; ++zi)
                for (int64_t i = 0; i < m; ++i)
                    for (int64_t j = 0; j < n; ++j) {
                        const int64_t ao = matrix(a, wi, zi), bo = matrix(b, wi, zi);
                        double sum = 0;
                        for (int64_t l = 0; l < k; ++l)
                            sum += a.values[size_t(ao + (transA ? l * m + i : i * k + l))] *
                                   b.values[size_t(bo + (transB ? j * k + l : l * n + j))];
                        double v = alpha * sum;
                        if (in.size() > 2 && beta != 0) {
                            const HarnessTensor& c = in[2];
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
        std::vector<HarnessTensor> inputs;
        bool transA, transB;
        double alpha, beta;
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
        options.halfTolerance = {6e-2, 1e-2};
        harness.check(reference, withCudaHost(options, true));
    }
    for (const bool bias : {false, true}) {
        SCOPED_TRACE(bias ? "Scale with bias" : "Scale");
        std::vector<HarnessTensor> inputs = {randomTensor("x", {2, 3, 4, 5}, -3, 3, 4),
                                             randomTensor("scale", {3}, -2, 2, 5)};
        if (bias) inputs.push_back(randomTensor("bias", {3}, -5, 5, 6));
        LayerHarness harness(LayerOp::caffe("Scale", bias ? "scale_param { bias_term: true }" : ""),
                             inputs);
        const Reference reference = [bias](const std::vector<HarnessTensor>& in) {
            HarnessOutput out{{2, 3, 4, 5}, in[0].values, 1};
            for (size_t i = 0; i < 120; ++i) {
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
        options.tolerance = {0, 0};
        options.halfTolerance = {0, 0};
        harness.check(reference, withCudaHost(options, true));
    }
    for (const std::vector<int64_t>& sizes :
         {std::vector<int64_t>{2, 4}, std::vector<int64_t>{2, 2, 2},
          std::vector<int64_t>{1, 2, 3}}) {
        SCOPED_TRACE(sizes.size());
        std::string split = "attribute { name: \"split\" type: INTS";
        for (const int64_t s : sizes) split += " ints: " + std::to_string(s);
        split += " }";
        std::vector<std::string> names;
        for (size_t i = 0; i < sizes.size(); ++i) names.push_back("y" + std::to_string(i));
        LayerHarness harness(LayerOp::onnx("Split", 11, intAttribute("axis", 1) + split),
                             {randomTensor("x", {1, 6, 4, 4}, -4, 4, 9)}, names);
        const Reference reference = [sizes](const std::vector<HarnessTensor>& in) {
            HarnessOutputs outs;
            int64_t start = 0;
            for (const int64_t s : sizes) {
                HarnessOutput out{{1, s, 4, 4}, {}, 1};
                out.values.assign(in[0].values.begin() + start * 16,
                                  in[0].values.begin() + (start + s) * 16);
                outs.push_back(out);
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
        options = withCudaHost(options, mergesToFour(extents, c.perm));
        harness.check(transposeReference(c.perm), options);
    }
}

}  // namespace
}  // namespace cuda_layer_harness_test
