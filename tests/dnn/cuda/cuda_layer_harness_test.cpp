// Layers through the engine on the module of the CUDA plug-in's host-emulation
// variant (HarnessPath::CudaHost): the engine makes the module through the plug-in's
// exports, and layers without an operator of the module fall back to the CPU with
// the CPU's results. (The reshaping layers and Transpose run on both records of the
// variant in their own layer tests, withCudaHost.)
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/layer_harness.h"

namespace cuda_layer_harness_test {
namespace {

using namespace nodra::test;

TEST(CudaLayerHarness, LayersFallBackToTheCpuWithItsResults) {
    const struct {
        const char* op;
        double (*f)(double);
    } cases[] = {
        {"Relu", [](double x) { return x > 0 ? x : 0.0; }},
        {"Abs", [](double x) { return std::fabs(x); }},
        {"Neg", [](double x) { return -x; }},
        {"Sigmoid", [](double x) { return 1 / (1 + std::exp(-x)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        LayerHarness harness(LayerOp::onnx(c.op, 13), {randomTensor("x", {2, 3, 5}, -4.0, 4.0, 7)},
                             {"y"});
        HarnessOptions options;
        options.paths = {HarnessPath::CpuOneThread, HarnessPath::CudaHost};
        options.tolerance = {1e-6, 1e-6};
        harness.check(elementwise(c.f), options);
    }
}

}  // namespace
}  // namespace cuda_layer_harness_test
