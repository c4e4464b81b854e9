// nodra:isa-test
// nodra:any-level ExpandOnnx
// Eltwise and Expand nodes of one-node models built through the graph builder (op
// dispatch, builder, blob wiring) and run by the layer harness on one and several
// threads and with the fake accelerator (host inputs: the layers fall back to the
// CPU), against a double-precision reference with broadcasting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/layer_harness.h"

namespace eltwise_onnx_test {
namespace {

using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessPath;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;
using nodra::test::Reference;

using Fold = std::function<double(double, double)>;

std::vector<int64_t> broadcastDims(const std::vector<HarnessTensor>& inputs) {
    size_t rank = 0;
    for (const HarnessTensor& t : inputs) rank = std::max(rank, t.dims.size());
    std::vector<int64_t> out(rank, 1);
    for (const HarnessTensor& t : inputs) {
        const size_t shift = rank - t.dims.size();
        for (size_t k = 0; k < t.dims.size(); ++k) {
            if (t.dims[k] != 1) out[k + shift] = t.dims[k];
        }
    }
    return out;
}

double at(const HarnessTensor& t, const std::vector<int64_t>& out, size_t flat) {
    std::vector<int64_t> index(out.size());
    for (size_t k = out.size(); k-- > 0;) {
        index[k] = static_cast<int64_t>(flat % static_cast<size_t>(out[k]));
        flat /= static_cast<size_t>(out[k]);
    }
    size_t offset = 0;
    const size_t shift = out.size() - t.dims.size();
    for (size_t k = 0; k < t.dims.size(); ++k) {
        offset = offset * static_cast<size_t>(t.dims[k]) +
                 static_cast<size_t>(t.dims[k] == 1 ? 0 : index[k + shift]);
    }
    return t.values[offset];
}

// The inputs folded left to right with f; `scale` multiplies the result (Mean);
// outputType 0 keeps input 0's type.
Reference folded(Fold f, int32_t outputType = 0, double scale = 1.0) {
    return [f, outputType, scale](const std::vector<HarnessTensor>& inputs) {
        HarnessOutput out;
        out.dims = broadcastDims(inputs);
        out.datatype = outputType != 0 ? outputType : inputs[0].datatype;
        size_t n = 1;
        for (int64_t d : out.dims) n *= static_cast<size_t>(d);
        out.values.resize(n);
        for (size_t i = 0; i < n; ++i) {
            double acc = at(inputs[0], out.dims, i);
            for (size_t k = 1; k < inputs.size(); ++k) acc = f(acc, at(inputs[k], out.dims, i));
            out.values[i] = acc * scale;
        }
        return HarnessOutputs{out};
    };
}

HarnessOptions onCpu(double tolerance = 0.0) {
    HarnessOptions options;
    options.tolerance = {tolerance, tolerance};
    // Graph inputs live in host memory: the accelerated modes fall back too.
    options.onAccelerator = false;
    return options;
}

// The case again on both Vulkan records, the float inputs reaching the layer from
// layers on the module (an all-constant layer would be computed once on the CPU while
// the graph is built): the layer runs there when the module serves the operation and
// the element types (`served`), and falls back to the CPU otherwise. Cases whose
// inputs are all integers or bools have no way onto the module here and are left to
// the CPU checks.
void checkOnVulkan(LayerHarness harness, const Reference& reference, double tolerance, bool served,
                   double halfTolerance = 2e-3) {
    // Caffe models have no constants: their layers take host inputs and stay on the
    // CPU, as the fake module's path shows.
    if (harness.op.isCaffe) return;
    HarnessOptions options;
    if (!nodra::test::routeInputsThroughModule(harness, options)) return;
    options.tolerance = {tolerance, tolerance};
    // Exact cases (comparisons, logic, integers) stay exact on the FP16 record, whose
    // reference starts from the half-rounded inputs.
    options.halfTolerance = {halfTolerance, halfTolerance};
    if (tolerance == 0) options.halfTolerance = {0, 0};
    options.paths = {HarnessPath::VulkanFp32, HarnessPath::VulkanFp16};
    options.onAccelerator = served;
    harness.check(reference, options);
}

HarnessTensor ints(const std::string& name, const std::vector<int64_t>& dims, double low,
                   double high, uint32_t seed, int32_t type) {
    HarnessTensor t = randomTensor(name, dims, low, high, seed, type);
    for (double& v : t.values) v = std::floor(v);
    return t;
}

double truth(double x) { return std::fabs(x) > 1.1920929e-7 ? 1 : 0; }

TEST(EltwiseOnnx, ArithmeticWithBroadcast) {
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<HarnessTensor> inputs;
        Reference reference;
        double tolerance;
        bool onVulkan = true;
        // The FP16 record's tolerance (it computes in half precision).
        double halfTolerance = 2e-3;
    };
    const auto a = randomTensor("a", {3, 1, 70}, -4, 4, 1);
    const auto b = randomTensor("b", {4, 1}, -4, 4, 2);
    const auto c = randomTensor("c", {70}, -4, 4, 3);
    const auto positive = randomTensor("p", {3, 1, 70}, 0.5, 3, 4);
    const auto large = randomTensor("l", {2, 256, 129}, -4, 4, 5);
    const auto column = randomTensor("k", {256, 1}, -4, 4, 6);
    const Case cases[] = {
        {"Add", LayerOp::onnx("Add", 14), {a, b}, folded(std::plus<double>()), 1e-6},
        {"Add, split",
         LayerOp::onnx("Add", 14),
         {large, column},
         folded(std::plus<double>()),
         1e-6},
        {"Sub", LayerOp::onnx("Sub", 14), {a, b}, folded(std::minus<double>()), 1e-6},
        {"Mul", LayerOp::onnx("Mul", 14), {a, b}, folded(std::multiplies<double>()), 1e-6},
        {"Div",
         LayerOp::onnx("Div", 14),
         {a, c},
         folded([](double x, double y) {
             return static_cast<double>(static_cast<float>(x) / static_cast<float>(y));
         }),
         1e-6},
        // Pow in half precision: exp2(y * log2(x)) carries the rounding of a product
        // up to 7 into the exponent.
        {"Pow",
         LayerOp::onnx("Pow", 15),
         {positive, b},
         folded([](double x, double y) { return std::pow(x, y); }),
         1e-5,
         true,
         4e-3},
        {"Sum of three", LayerOp::onnx("Sum", 13), {a, b, c}, folded(std::plus<double>()), 1e-6},
        {"Max of three",
         LayerOp::onnx("Max", 13),
         {a, b, c},
         folded([](double x, double y) { return std::max(x, y); }),
         1e-6},
        {"Min of three",
         LayerOp::onnx("Min", 13),
         {a, b, c},
         folded([](double x, double y) { return std::min(x, y); }),
         1e-6},
        // The module serves neither Mean nor a one-input Sum: the layer runs on the CPU
        // beside it.
        {"Mean of three",
         LayerOp::onnx("Mean", 13),
         {a, b, c},
         folded(std::plus<double>(), 0, 1.0 / 3),
         1e-6,
         false},
        {"Sum of one", LayerOp::onnx("Sum", 13), {a}, folded(std::plus<double>()), 1e-6, false},
        {"int64 Div truncates",
         LayerOp::onnx("Div", 14),
         {ints("a", {3, 5}, -50, 50, 7, 7), makeTensor("b", {5}, {3, -3, 7, -2, 1}, 7)},
         folded([](double x, double y) { return std::trunc(x / y); }),
         0},
        {"Caffe SUM with coeff",
         LayerOp::caffe("Eltwise", "eltwise_param { coeff: 2 coeff: -0.5 }"),
         {randomTensor("a", {2, 3, 5}, -4, 4, 8), randomTensor("b", {2, 3, 5}, -4, 4, 9)},
         folded([](double x, double y) { return 2 * x - 0.5 * y; }),
         1e-6},
        {"Caffe PROD",
         LayerOp::caffe("Eltwise", "eltwise_param { operation: PROD }"),
         {randomTensor("a", {2, 3, 5}, -4, 4, 8), randomTensor("b", {2, 3, 5}, -4, 4, 9)},
         folded(std::multiplies<double>()),
         1e-6},
        {"Caffe MAX of three",
         LayerOp::caffe("Eltwise", "eltwise_param { operation: MAX }"),
         {randomTensor("a", {2, 3, 5}, -4, 4, 8), randomTensor("b", {2, 3, 5}, -4, 4, 9),
          randomTensor("c", {2, 3, 5}, -4, 4, 10)},
         folded([](double x, double y) { return std::max(x, y); }),
         1e-6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        LayerHarness harness(k.op, k.inputs);
        harness.check(k.reference, onCpu(k.tolerance));
        checkOnVulkan(harness, k.reference, k.tolerance, k.onVulkan, k.halfTolerance);
    }
}

TEST(EltwiseOnnx, ComparisonsLogicAndIntegerModes) {
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<HarnessTensor> inputs;
        Reference reference;
        bool onVulkan = true;
    };
    // Values on a grid of halves, so equal pairs occur.
    auto halves = [](const std::string& name, const std::vector<int64_t>& dims, uint32_t seed) {
        HarnessTensor t = randomTensor(name, dims, -4, 4, seed);
        for (double& v : t.values) v = std::floor(v * 2) / 2;
        return t;
    };
    // Multiples of 1/64, exact in half precision: the layer computes float Mod on the
    // CPU also beside the module, from the values the FP16 record's reference uses.
    auto sixtyFourths = [](const std::string& name, const std::vector<int64_t>& dims, double low,
                           double high, uint32_t seed) {
        HarnessTensor t = randomTensor(name, dims, low, high, seed);
        for (double& v : t.values) v = std::round(v * 64) / 64;
        return t;
    };
    const auto x = halves("x", {3, 1, 70}, 1);
    const auto y = halves("w", {4, 1}, 2);
    const auto bigX = halves("x", {2, 256, 129}, 3);
    const auto bigY = halves("w", {256, 1}, 4);
    const auto p = ints("p", {3, 4}, 0, 2, 5, 9);
    const auto q = ints("q", {4}, 0, 2, 6, 9);
    const Case cases[] = {
        {"Equal",
         LayerOp::onnx("Equal", 13),
         {x, y},
         folded([](double a, double b) { return a == b ? 1.0 : 0.0; }, 9)},
        {"Less",
         LayerOp::onnx("Less", 13),
         {x, y},
         folded([](double a, double b) { return a < b ? 1.0 : 0.0; }, 9)},
        {"Greater, split",
         LayerOp::onnx("Greater", 13),
         {bigX, bigY},
         folded([](double a, double b) { return a > b ? 1.0 : 0.0; }, 9)},
        {"GreaterOrEqual",
         LayerOp::onnx("GreaterOrEqual", 16),
         {x, y},
         folded([](double a, double b) { return a >= b ? 1.0 : 0.0; }, 9)},
        {"LessOrEqual",
         LayerOp::onnx("LessOrEqual", 16),
         {x, y},
         folded([](double a, double b) { return a <= b ? 1.0 : 0.0; }, 9)},
        {"And", LayerOp::onnx("And", 7), {p, q}, folded([](double a, double b) {
             return truth(a) * truth(b);
         })},
        {"Or", LayerOp::onnx("Or", 7), {p, q}, folded([](double a, double b) {
             return std::max(truth(a), truth(b));
         })},
        {"Xor", LayerOp::onnx("Xor", 7), {p, q}, folded([](double a, double b) {
             return truth(a) != truth(b) ? 1.0 : 0.0;
         })},
        {"Mod int32",
         LayerOp::onnx("Mod", 13),
         {ints("a", {2, 6}, -20, 20, 7, 6), makeTensor("b", {6}, {3, -3, 7, -7, 1, 5}, 6)},
         folded([](double a, double b) {
             const double r = std::fmod(a, b);
             return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
         })},
        // The module does not serve Mod: the layer runs on the CPU beside it.
        {"Mod float is fmod",
         LayerOp::onnx("Mod", 13, R"(attribute { name: "fmod" i: 1 })"),
         {sixtyFourths("a", {2, 6}, -9, 9, 8), makeTensor("b", {6}, {3, -3, 2.5, -2.5, 1, 5})},
         folded([](double a, double b) {
             return static_cast<double>(std::fmod(static_cast<float>(a), static_cast<float>(b)));
         }),
         false},
        {"BitShift left uint8",
         LayerOp::onnx("BitShift", 11, R"(attribute { name: "direction" s: "LEFT" })"),
         {ints("a", {3, 4}, 0, 256, 9, 2), makeTensor("s", {4}, {0, 1, 3, 7}, 2)},
         folded([](double a, double b) {
             return static_cast<double>((static_cast<uint32_t>(a) << static_cast<int>(b)) & 0xFF);
         })},
        {"BitShift right uint32",
         LayerOp::onnx("BitShift", 11, R"(attribute { name: "direction" s: "RIGHT" })"),
         {ints("a", {3, 4}, 0, 65536, 10, 12), makeTensor("s", {4}, {0, 1, 3, 15}, 12)},
         folded([](double a, double b) {
             return static_cast<double>(static_cast<uint32_t>(a) >> static_cast<int>(b));
         })},
        {"BitwiseXor int8",
         LayerOp::onnx("BitwiseXor", 18),
         {ints("a", {3, 4}, -128, 128, 11, 3), ints("b", {4}, -128, 128, 12, 3)},
         folded([](double a, double b) {
             return static_cast<double>(static_cast<int8_t>(static_cast<int8_t>(a) ^ static_cast<int8_t>(b)));
         })},
        {"BitwiseAnd uint16",
         LayerOp::onnx("BitwiseAnd", 18),
         {ints("a", {3, 4}, 0, 65536, 13, 4), ints("b", {3, 1}, 0, 65536, 14, 4)},
         folded([](double a, double b) {
             return static_cast<double>(static_cast<uint16_t>(a) & static_cast<uint16_t>(b));
         })},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        LayerHarness harness(k.op, k.inputs);
        harness.check(k.reference, onCpu());
        checkOnVulkan(harness, k.reference, 0.0, k.onVulkan);
    }
}

TEST(EltwiseOnnx, EmptyInputGivesEmptyOutput) {
    LayerHarness harness(LayerOp::onnx("Add", 14),
                         {makeTensor("a", {2, 0, 3}, {}), makeTensor("b", {1, 3}, {1, 2, 3})});
    // Nothing is computed, so nothing falls back: the layer stays on the accelerator.
    HarnessOptions options = onCpu();
    options.onAccelerator = true;
    harness.check(folded(std::plus<double>()), options);
}

TEST(ExpandOnnx, TargetShapes) {
    struct Case {
        const char* what;
        HarnessTensor input;
        std::vector<double> target;
    };
    const Case cases[] = {
        {"(3,1) to (2,1,6)", randomTensor("x", {3, 1}, -2, 2, 1), {2, 1, 6}},
        {"(3,4) to (4)", randomTensor("x", {3, 4}, -2, 2, 2), {4}},
        {"-1 keeps", randomTensor("x", {1, 3}, -2, 2, 3), {4, -1}},
        {"split copy", randomTensor("x", {3, 1, 257}, -2, 2, 4), {2, 3, 120, 257}},
        {"int64 data", ints("x", {2, 1}, -100, 100, 5, 7), {2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A graph input: the shape is read at every run.
        const HarnessTensor shape =
            makeTensor("shape", {static_cast<int64_t>(c.target.size())}, c.target, 7);
        LayerHarness harness(LayerOp::onnx("Expand", 13), {c.input, shape});
        harness.check(
            [](const std::vector<HarnessTensor>& inputs) {
                HarnessTensor target = inputs[1];
                // Negative entries and 1 keep the input's size: a 1 broadcasts.
                for (double& v : target.values) {
                    if (v < 0) v = 1;
                }
                HarnessTensor pattern;
                pattern.dims.assign(target.values.begin(), target.values.end());
                size_t n = 1;
                for (int64_t d : pattern.dims) n *= static_cast<size_t>(d);
                pattern.values.assign(n, 0.0);
                return folded(std::plus<double>())({inputs[0], pattern});
            },
            onCpu(1e-6));
    }
}

}  // namespace
}  // namespace eltwise_onnx_test
