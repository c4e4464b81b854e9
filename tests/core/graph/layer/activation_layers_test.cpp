// nodra:isa-test
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/layer_base.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"

namespace activation_layers_test {
namespace {

using nodra::NodraInstance;
using nodra::test::elementwise;
using nodra::test::HarnessOptions;
using nodra::test::HarnessPath;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;
using nodra::test::Tolerance;

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
// log1p keeps the tiny results that log(1 + exp(x)) would round away: at -30 the value is about
// 9e-14. From 80 on, the exact result differs from x by about e^-80, far below what a double can
// show, so the switch does not move the reference.
double softplus(double x) { return x >= 80 ? x : std::log1p(std::exp(x)); }
// At 20 the tanh factor is already 1 in double precision, so returning x loses nothing. At -20 the
// true value is about -4e-8, and the reference rounds it to 0, well inside the tolerance the Mish
// cases use.
double mish(double x) {
    if (x >= 20) return x;
    if (x <= -20) return 0.0;
    return x * std::tanh(std::log1p(std::exp(x)));
}
double geluErf(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }
// Close to the erf form but not equal: at x = 1 this gives about 0.84119 and the erf form 0.84134.
// That gap is above the tolerance used for both, so a layer computing the wrong form fails.
double geluTanh(double x) {
    return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
}

// low and high bound the random inputs, and f is the reference for one element. onAccelerator says
// whether the accelerator is expected to take the layer; where it is false, the layer has to stay
// on the CPU.
struct Case {
    const char* what;
    LayerOp op;
    std::function<double(double)> f;
    double low, high;
    Tolerance tolerance;
    bool onAccelerator;
    // The Vulkan FP16 record's tolerance: wider where half-precision arithmetic
    // cancels (Erf's 1 - p(t) * exp(-x * x), Mish's tanh(log(1 + exp(x))) near 0).
    Tolerance half{2e-3, 2e-3};
};

// Every activation of fixed parameters against its double-precision formula, on
// 2 * 3 * 5000 values (several grains, a partial last block), through the builder
// of its op, on 1 and 4 threads and through the fake accelerator.
TEST(ActivationLayers, MatchReferenceOnEveryPath) {
    // Held as floats on purpose: the reference then uses the same rounded constants as the layer's
    // float parameters, and their rounding is not counted as an error of the kernel. The same
    // holds for double(0.2f) in the HardSigmoid row.
    const float seluAlpha = 1.67326f, seluGamma = 1.0507f;
    // Zero tolerance suits functions that only pass the input through or return 0, tight those
    // with a few arithmetic steps, and approx those built on exp, tanh or erf.
    const Tolerance exact{0.0, 0.0};
    const Tolerance tight{1e-6, 2e-6};
    const Tolerance approx{2e-6, 1e-5};
    // Vulkan FP16 record, where half-precision arithmetic cancels.
    const Tolerance cancels{4e-3, 2e-3};
    // The input ranges reach past the points where a function changes its form. Softplus runs to
    // 100 over its switch at 80, and Mish to 30 on both sides of its cutoffs at 20. HardSigmoid is
    // flat beyond 2.5 either way, where 0.2 * x + 0.5 leaves 0 to 1, and gets inputs up to 5;
    // HardSwish turns at 3 and gets up to 8. In the Shrink bias row, 2 becomes 1.75, -2 becomes
    // -1.75, and 0.5 becomes 0.
    const Case cases[] = {
        {"Selu defaults", LayerOp::onnx("Selu", 6),
         [=](double x) {
             return x >= 0 ? x * seluGamma : double(seluAlpha * seluGamma) * std::exp(x) -
                                                 double(seluAlpha * seluGamma);
         },
         -5, 5, approx, true},
        {"Selu attributes",
         LayerOp::onnx("Selu", 6,
                       R"(attribute { name: "alpha" f: 2 } attribute { name: "gamma" f: 3 })"),
         [](double x) { return x >= 0 ? 3 * x : 6 * (std::exp(x) - 1); }, -5, 5, approx, true},
        {"Shrink defaults", LayerOp::onnx("Shrink", 9),
         [](double x) { return x < -0.5 ? x : (x > 0.5 ? x : 0.0); }, -2, 2, exact, false},
        {"Shrink bias",
         LayerOp::onnx("Shrink", 9,
                       R"(attribute { name: "bias" f: 0.25 } attribute { name: "lambd" f: 1 })"),
         [](double x) { return x < -1 ? x + 0.25 : (x > 1 ? x - 0.25 : 0.0); }, -3, 3, tight,
         false},
        {"Sigmoid", LayerOp::onnx("Sigmoid", 13), sigmoid, -20, 20, approx, true},
        {"Sigmoid caffe", LayerOp::caffe("Sigmoid", "sigmoid_param { engine: CAFFE }"), sigmoid,
         -20, 20, approx, true},
        {"Softplus", LayerOp::onnx("Softplus", 1), softplus, -30, 100, approx, true},
        {"Softsign", LayerOp::onnx("Softsign", 1), [](double x) { return x / (std::fabs(x) + 1); },
         -10, 10, tight, true},
        {"Tanh", LayerOp::onnx("Tanh", 13), [](double x) { return std::tanh(x); }, -10, 10, approx,
         true},
        {"TanH caffe", LayerOp::caffe("TanH", "tanh_param { engine: CAFFE }"),
         [](double x) { return std::tanh(x); }, -10, 10, approx, true},
        {"ThresholdedRelu", LayerOp::onnx("ThresholdedRelu", 10),
         [](double x) { return x > 1 ? x : 0.0; }, -3, 3, exact, true},
        {"Celu", LayerOp::onnx("Celu", 12, R"(attribute { name: "alpha" f: 2 })"),
         [](double x) { return std::max(0.0, x) + std::min(0.0, 2 * std::expm1(x / 2)); }, -6, 6,
         approx, true},
        {"Elu", LayerOp::onnx("Elu", 6, R"(attribute { name: "alpha" f: 0.5 })"),
         [](double x) { return x >= 0 ? x : 0.5 * std::expm1(x); }, -6, 6, approx, true},
        {"ELU caffe default", LayerOp::caffe("ELU"),
         [](double x) { return x >= 0 ? x : std::expm1(x); }, -6, 6, approx, true},
        {"ELU caffe alpha", LayerOp::caffe("ELU", "elu_param { alpha: 0.25 }"),
         [](double x) { return x >= 0 ? x : 0.25 * std::expm1(x); }, -6, 6, approx, true},
        {"Erf", LayerOp::onnx("Erf", 13), [](double x) { return std::erf(x); }, -4, 4, approx, true,
         cancels},
        {"HardSigmoid", LayerOp::onnx("HardSigmoid", 6),
         [](double x) { return std::max(0.0, std::min(1.0, double(0.2f) * x + 0.5)); }, -5, 5,
         tight, true},
        {"HardSigmoid consumed_inputs",
         LayerOp::onnx(
             "HardSigmoid", 1,
             R"(attribute { name: "consumed_inputs" ints: 0 type: INTS } attribute { name: "alpha" f: 0.5 })"),
         [](double x) { return std::max(0.0, std::min(1.0, 0.5 * x + 0.5)); }, -5, 5, tight, true},
        {"HardSwish", LayerOp::onnx("HardSwish", 14),
         [](double x) { return x * std::max(0.0, std::min(1.0, x / 6 + 0.5)); }, -8, 8, tight,
         true},
        {"Gelu", LayerOp::onnx("Gelu", 20), geluErf, -6, 6, approx, true},
        {"Gelu none", LayerOp::onnx("Gelu", 20, R"(attribute { name: "approximate" s: "none" })"),
         geluErf, -6, 6, approx, true},
        // The accelerator's Gelu is the erf form: the tanh form stays on the CPU.
        {"Gelu tanh", LayerOp::onnx("Gelu", 20, R"(attribute { name: "approximate" s: "tanh" })"),
         geluTanh, -6, 6, approx, false},
        {"Mish", LayerOp::onnx("Mish", 18), mish, -30, 30, approx, true, cancels},
        {"Mish ignores attributes", LayerOp::onnx("Mish", 18, R"(attribute { name: "x" f: 1 })"),
         mish, -5, 5, approx, true, cancels},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The input has to carry the name the op's model format uses here, "data" for Caffe and
        // "x" for ONNX. The fixed seed 11 makes a failure repeatable.
        LayerHarness harness(c.op, {randomTensor(c.op.isCaffe ? "data" : "x", {2, 3, 5000}, c.low,
                                                 c.high, 11)});
        HarnessOptions options;
        options.tolerance = c.tolerance;
        options.onAccelerator = c.onAccelerator;
        // A separate bound, because half precision has far fewer digits than the float32 paths;
        // loosening the main tolerance instead would hide errors there.
        options.halfTolerance = c.half;
        harness.check(elementwise(c.f), nodra::test::withVulkan(options));
    }
}

TEST(ActivationLayers, SpecialValues) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Special {
        const char* what;
        LayerOp op;
        std::vector<double> x;
        std::vector<double> y;
    };
    // Multiplied as floats and widened afterwards, so the reference for Selu carries the rounding
    // of a float product, about 1.7581. Selu of -1 is then about -1.111.
    const float ag = 1.67326f * 1.0507f;
    // These points sit on or beyond a boundary that random inputs would hardly hit. The
    // comparisons are strict: Shrink gives 0 at exactly 0.5 and -0.5, and ThresholdedRelu gives 0
    // at exactly 1. For Sigmoid the infinities must give 0 and 1 and not NaN.
    const Special cases[] = {
        {"Selu of -1", LayerOp::onnx("Selu", 6), {-1.0}, {double(ag) * std::exp(-1.0) - double(ag)}},
        {"Shrink at lambd", LayerOp::onnx("Shrink", 9), {0.3, 0.7, 0.5, -0.5, -0.7},
         {0.0, 0.7, 0.0, 0.0, -0.7}},
        {"Shrink bias 0.2",
         LayerOp::onnx("Shrink", 9, R"(attribute { name: "bias" f: 0.2 })"), {0.7, -0.7},
         {0.7 - 0.2, -0.7 + 0.2}},
        {"ThresholdedRelu strict", LayerOp::onnx("ThresholdedRelu", 10), {1.0, 1.5}, {0.0, 1.5}},
        {"Softplus switch", LayerOp::onnx("Softplus", 1), {80.0, 79.0},
         {80.0, std::log1p(std::exp(79.0))}},
        {"Mish far", LayerOp::onnx("Mish", 18), {25.0, -25.0}, {25.0, 0.0}},
        {"Sigmoid far", LayerOp::onnx("Sigmoid", 13), {-inf, inf}, {0.0, 1.0}},
    };
    for (const Special& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, {makeTensor("x", {static_cast<int64_t>(c.x.size())}, c.x)});
        std::vector<double> y = c.y;
        // The layer returns float32 values, so the expected ones are rounded the same way first.
        // Otherwise 0.7 would differ from its float by about 1e-8 before the layer did anything.
        for (double& v : y) v = static_cast<float>(v);
        const auto expected = nodra::test::HarnessOutputs{{harness.inputs[0].dims, y, 1}};
        HarnessOptions options;
        options.tolerance = {1e-7, 1e-6};
        options.paths = {HarnessPath::CpuOneThread};
        // The expected outputs are already complete, with the input's dimensions, so the reference
        // ignores its argument.
        harness.check([&](const auto&) { return expected; }, options);
    }
}

// Integer, half- and double-precision tensors are computed in float32.
TEST(ActivationLayers, OtherElementTypes) {
    struct TypeCase {
        const char* what;
        int32_t datatype;
        Tolerance tolerance;
    };
    // Integer rows can demand zero error because halving a small whole number is exact in float32:
    // -7 gives -3.5. That value also shows that the result is not cut back to an integer.
    for (const TypeCase& c : {TypeCase{"int32", 6, {0, 0}}, TypeCase{"int8", 3, {0, 0}},
                              TypeCase{"int64", 7, {0, 0}}, TypeCase{"float16", 10, {2e-3, 2e-3}},
                              TypeCase{"float64", 11, {1e-6, 1e-6}}}) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(
            LayerOp::onnx("LeakyRelu", 16, R"(attribute { name: "alpha" f: 0.5 })"),
            {randomTensor("x", {3, 70}, -100, 100, 5, c.datatype)});
        HarnessOptions options;
        options.tolerance = c.tolerance;
        // The accelerator exchanges float32 values: only float16 goes there.
        options.onAccelerator = c.datatype == 10;
        // Computed values are held as float32 whatever the element type (a reader in
        // the element type converts them).
        harness.check(elementwise([](double x) { return x < 0 ? 0.5 * x : x; }), options);
    }
}

}  // namespace
}  // namespace activation_layers_test
