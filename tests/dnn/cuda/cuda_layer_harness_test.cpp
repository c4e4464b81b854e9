// Layers through the engine on the module of the CUDA plug-in's host-emulation
// variant (HarnessPath::CudaHost): the engine makes the module through the plug-in's
// exports, and layers without an operator of the module fall back to the CPU with
// the CPU's results. With the graph inputs set on the module's memories (both
// records, withCudaHost) Transpose runs on the module up to four merged axes, on the
// Transpose layer test's random cases. (The reshaping layers run there in their own
// layer test.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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
