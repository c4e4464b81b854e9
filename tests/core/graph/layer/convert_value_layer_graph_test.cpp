// nodra:isa-test
// nodra:any-level ConvertValueLayerGraph.CastsWrapOnTheCpu
// nodra:any-level ConvertValueLayerGraph.CastsGiveTheCpuResultOnEveryPath
// nodra:any-level ConvertValueLayerGraph.IntegerInputsComputeInTheirOwnType
// nodra:any-level ConvertValueLayerGraph.TestsGiveBoolOutputs
// ConvertValueLayer built from ONNX nodes through the real graph builder and run on
// one thread, on several threads and with the fake accelerator module, against a
// double-precision reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/cast_cases.h"
#include "support/layer_harness.h"

namespace convert_value_layer_graph_test {
namespace {

using nodra::test::elementwise;
using nodra::test::HarnessOptions;
using nodra::test::HarnessPath;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;
using nodra::test::Reference;
using nodra::test::Tolerance;

// f applied to every element of input 0; the output has that element type.
Reference elementwiseAs(int32_t datatype, std::function<double(double)> f) {
    Reference base = elementwise(std::move(f));
    return [base, datatype](const std::vector<HarnessTensor>& inputs) {
        HarnessOutputs outputs = base(inputs);
        outputs.front().datatype = datatype;
        return outputs;
    };
}

double wrapSigned(double x, double bits) {
    const double span = std::ldexp(1.0, static_cast<int>(bits));
    const double m = std::fmod(std::trunc(x), span);
    const double u = m < 0 ? m + span : m;
    return u >= span / 2 ? u - span : u;
}

TEST(ConvertValueLayerGraph, MathModesMatchTheReferenceOnEveryPath) {
    struct Case {
        const char* op;
        int32_t opset;
        std::function<double(double)> f;
        double lo, hi;
        Tolerance tolerance;
        bool onAccelerator;
        // The Vulkan FP16 record's tolerance: exp(x) evaluated in half precision
        // (the exponent x * log2(e) rounded to half) is up to 4.5e-3 off near x = 10.
        Tolerance half{2e-3, 2e-3};
        // Offered to the fake and CUDA modules, refused by the Vulkan one.
        bool vulkanRefuses = false;
    };
    const std::vector<Case> cases = {
        {"Exp", 13, [](double x) { return std::exp(x); }, -10, 10, {0, 1e-5}, true, {2e-3, 6e-3}},
        {"Log", 13, [](double x) { return std::log(x); }, 0.01, 100, {1e-7, 2e-7}, true},
        {"Sqrt", 13, [](double x) { return std::sqrt(x); }, 0, 100, {0, 1e-6}, true},
        {"Cos", 7, [](double x) { return std::cos(x); }, -6, 6, {1.1e-4, 0}, true},
        {"Sin", 7, [](double x) { return std::sin(x); }, -6, 6, {1.1e-4, 0}, true},
        {"Abs", 13, [](double x) { return std::fabs(x); }, -5, 5, {0, 0}, true},
        {"Neg", 13, [](double x) { return -x; }, -5, 5, {0, 0}, true},
        {"Round", 11, [](double x) { return std::nearbyint(x); }, -50, 50, {0, 0}, false},
        {"Floor", 13, [](double x) { return std::floor(x); }, -50, 50, {0, 0}, false},
        {"Ceil", 13, [](double x) { return std::ceil(x); }, -50, 50, {0, 0}, false},
        {"Reciprocal",
         13,
         [](double x) { return 1.0 / x; },
         0.1,
         10,
         {0, 1.2e-7},
         true,
         {2e-3, 2e-3},
         true},
        {"Sign",
         13,
         [](double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); },
         -2,
         2,
         {0, 0},
         false},
        {"Tan", 7, [](double x) { return std::tan(x); }, -1.5, 1.5, {1e-7, 4e-7}, false},
        {"Cosh", 9, [](double x) { return std::cosh(x); }, -5, 5, {0, 4e-7}, false},
        {"Sinh", 9, [](double x) { return std::sinh(x); }, -5, 5, {1e-7, 4e-7}, false},
        {"Acos", 7, [](double x) { return std::acos(x); }, -1, 1, {1e-7, 4e-7}, false},
        {"Asin", 7, [](double x) { return std::asin(x); }, -1, 1, {1e-7, 4e-7}, false},
        {"Atan", 7, [](double x) { return std::atan(x); }, -20, 20, {1e-7, 4e-7}, false},
        {"Acosh", 9, [](double x) { return std::acosh(x); }, 1, 20, {1e-7, 4e-7}, false},
        {"Asinh", 9, [](double x) { return std::asinh(x); }, -20, 20, {1e-7, 4e-7}, false},
        {"Atanh", 9, [](double x) { return std::atanh(x); }, -0.9, 0.9, {1e-7, 4e-7}, false},
        {"Identity", 16, [](double x) { return static_cast<float>(x); }, -5, 5, {0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // 2 x 3 x 15000 elements: more than one grain of the parallel split.
        LayerHarness harness(LayerOp::onnx(c.op, c.opset),
                             {randomTensor("x", {2, 3, 15000}, c.lo, c.hi, 5)});
        HarnessOptions options;
        options.tolerance = c.tolerance;
        options.onAccelerator = c.onAccelerator;
        if (c.vulkanRefuses) options.onVulkan = false;
        options.halfTolerance = c.half;
        harness.check(elementwise(c.f), nodra::test::withVulkan(options));
    }
}

TEST(ConvertValueLayerGraph, TestsGiveBoolOutputs) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const HarnessTensor x = makeTensor("x", {2, 3}, {1.0, inf, -inf, nan, -0.0, 3.0});
    HarnessOptions cpu;
    cpu.onAccelerator = false;
    LayerHarness(LayerOp::onnx("IsNaN", 13), {x})
        .check(elementwiseAs(9, [](double v) { return std::isnan(v) ? 1.0 : 0.0; }), cpu);
    LayerHarness(LayerOp::onnx("IsInf", 10), {x})
        .check(elementwiseAs(9, [](double v) { return std::isinf(v) ? 1.0 : 0.0; }), cpu);
    LayerHarness(LayerOp::onnx("IsInf", 20, R"(attribute { name: "detect_positive" i: 0 })"), {x})
        .check(elementwiseAs(9, [inf](double v) { return v == -inf ? 1.0 : 0.0; }), cpu);
    LayerHarness(LayerOp::onnx("Not", 1), {makeTensor("b", {4}, {0, 1, 1, 0}, 9)})
        .check(elementwise([](double v) { return v == 0 ? 1.0 : 0.0; }), cpu);
}

TEST(ConvertValueLayerGraph, CastsToIntegerTypesRunOnEveryPath) {
    struct Case {
        int32_t to;
        double bits;  // 0: bool
    };
    // Values inside every target's range: the plain truncation is the reference.
    for (const Case& c : {Case{2, 8}, Case{3, 8}, Case{5, 16}, Case{6, 32}, Case{7, 64},
                          Case{9, 0}, Case{12, 32}}) {
        SCOPED_TRACE(c.to);
        const bool unsignedTarget = c.to == 2 || c.to == 12;
        LayerHarness harness(
            LayerOp::onnx("Cast", 13, "attribute { name: \"to\" i: " + std::to_string(c.to) + " }"),
            {randomTensor("x", {3, 30000}, unsignedTarget ? 0.0 : -100.0, 100.0, 9)});
        HarnessOptions options;
        // Exact on the FP16 record too: its reference truncates the half-rounded inputs.
        options.halfTolerance = {0, 0};
        harness.check(elementwiseAs(c.to,
                                    [&c](double v) {
                                        if (c.bits == 0) return v != 0 ? 1.0 : 0.0;
                                        return std::trunc(v);
                                    }),
                      nodra::test::withVulkan(options));
    }
}

// Every source type cast to every integer and bool target (support/cast_cases.h) gives
// the CPU's result on the CPU, the fake module and both Vulkan records, each cast on a
// module exactly where it is offered. (The CUDA records run the same cases in
// CudaLayerHarness.CastsGiveTheCpuResult.)
TEST(ConvertValueLayerGraph, CastsGiveTheCpuResultOnEveryPath) {
    for (const nodra::test::CastCase& c : nodra::test::castCases()) {
        SCOPED_TRACE(::testing::Message() << "source " << c.source << " to " << c.target);
        HarnessOptions options;
        options.tolerance = {0, 0};
        options.halfTolerance = {0, 0};
        options.onAccelerator = c.offered;
        options.paths.push_back(HarnessPath::VulkanFp32);
        c.harness(c.values).check(nodra::test::castReference(c.source, c.target, false), options);
        options.paths = {HarnessPath::VulkanFp16};
        c.harness(c.halfValues)
            .check(nodra::test::castReference(c.source, c.target, c.offered), options);
    }
}

TEST(ConvertValueLayerGraph, CastsWrapOnTheCpu) {
    HarnessOptions cpu;
    cpu.paths = {nodra::test::HarnessPath::CpuOneThread,
                 nodra::test::HarnessPath::CpuThreads};
    for (int32_t to : {3, 5}) {
        SCOPED_TRACE(to);
        const double bits = to == 3 ? 8 : 16;
        LayerHarness harness(
            LayerOp::onnx("Cast", 13, "attribute { name: \"to\" i: " + std::to_string(to) + " }"),
            {randomTensor("x", {2, 40000}, -1e5, 1e5, 4)});
        harness.check(elementwiseAs(to, [bits](double v) { return wrapSigned(v, bits); }), cpu);
    }
    // CastLike takes its second input's type.
    LayerHarness like(LayerOp::onnx("CastLike", 15),
                      {makeTensor("x", {4}, {300.7, -1.5, 2.0, 255.9}),
                       makeTensor("t", {1}, {0}, 2)});
    like.check(elementwiseAs(2, [](double v) {
        return std::fmod(std::fmod(std::trunc(v), 256.0) + 256.0, 256.0);
    }), cpu);
}

TEST(ConvertValueLayerGraph, CastToFloat16Rounds) {
    LayerHarness harness(LayerOp::onnx("Cast", 13, R"(attribute { name: "to" i: 10 })"),
                         {makeTensor("x", {4}, {0.1, 4097.0, 70000.0, -1.5})});
    HarnessOptions cpu;
    cpu.onAccelerator = false;
    const double inf = std::numeric_limits<double>::infinity();
    harness.check(
        [inf](const std::vector<HarnessTensor>& inputs) {
            return HarnessOutputs{{inputs[0].dims, {0.0999755859375, 4096.0, inf, -1.5}, 10}};
        },
        cpu);
}

TEST(ConvertValueLayerGraph, IntegerInputsComputeInTheirOwnType) {
    HarnessOptions cpu;
    cpu.onAccelerator = false;
    // The module's own cast is not asked to wrap: the CPU alone.
    HarnessOptions cpuOnly;
    cpuOnly.paths = {nodra::test::HarnessPath::CpuOneThread,
                     nodra::test::HarnessPath::CpuThreads};
    // int64 2^32 + 1024 wraps to int32 1024; -1 stays -1.
    LayerHarness(LayerOp::onnx("Cast", 13, R"(attribute { name: "to" i: 6 })"),
                 {makeTensor("x", {3}, {4294968320.0, -1.0, 7.0}, 7)})
        .check([](const std::vector<HarnessTensor>& inputs) {
            return HarnessOutputs{{inputs[0].dims, {1024.0, -1.0, 7.0}, 6}};
        }, cpuOnly);
    LayerHarness(LayerOp::onnx("BitwiseNot", 18), {makeTensor("x", {4}, {0, 5, 255, 128}, 2)})
        .check(elementwise([](double v) { return 255.0 - v; }), cpu);
    LayerHarness(LayerOp::onnx("BitwiseNot", 18), {makeTensor("x", {3}, {0, 5, -128}, 5)})
        .check(elementwise([](double v) { return -v - 1.0; }), cpu);
    // Abs and Neg of integers also run on the module.
    LayerHarness(LayerOp::onnx("Abs", 13), {makeTensor("x", {4}, {-1073741824.0, 3, -3, 0}, 6)})
        .check(elementwise([](double v) { return std::fabs(v); }));
    LayerHarness(LayerOp::onnx("Neg", 13), {makeTensor("x", {3}, {-5, 0, 9}, 7)})
        .check(elementwise([](double v) { return v == 0 ? 0.0 : -v; }));
}

TEST(ConvertValueLayerGraph, EmptyInputGivesEmptyOutput) {
    LayerHarness harness(LayerOp::onnx("Tan", 13), {makeTensor("x", {2, 0, 3}, {})});
    // The empty input never changes, so the second run computes the layer while folding,
    // on the CPU.
    harness.check(elementwise([](double v) { return std::tan(v); }), nodra::test::cpuOnlyOptions());
}

}  // namespace
}  // namespace convert_value_layer_graph_test
