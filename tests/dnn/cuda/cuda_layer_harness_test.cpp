// Layers through the engine on the modules of the CUDA plug-in's host-emulation
// variant (HarnessPath::CudaHost and CudaHostFp16): the engine makes the module
// through the plug-in's exports. Layers without an operator of the module fall back
// to the CPU with the CPU's results; with the graph inputs set on the module's
// memories, Reshape and Flatten (a new shape on the same memory) and Transpose run
// on the module.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/simd/transpose.h"
#include "support/layer_harness.h"

namespace cuda_layer_harness_test {
namespace {

using namespace nodra::test;

const std::vector<HarnessPath> kCudaPaths = {HarnessPath::CpuOneThread, HarnessPath::CudaHost,
                                             HarnessPath::CudaHostFp16};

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

// Values a quarter apart in [-8, 8]: exact in half precision, so both records give
// them back unchanged.
void quarters(HarnessTensor& tensor) {
    for (double& v : tensor.values) v = static_cast<double>(static_cast<int>(v * 4)) / 4;
}

TEST(CudaLayerHarness, ReshapeAndFlattenRunOnTheModule) {
    const struct {
        const char* what;
        LayerOp op;
        std::vector<int64_t> input;
        std::vector<int64_t> output;
    } cases[] = {
        {"Reshape",
         LayerOp::onnx("Reshape", 1, R"(attribute { name: "shape" ints: 6 ints: -1 })"),
         {2, 3, 4},
         {6, 4}},
        {"Flatten",
         LayerOp::onnx("Flatten", 13, R"(attribute { name: "axis" i: 2 })"),
         {2, 3, 4},
         {6, 4}},
        {"Flatten default", LayerOp::onnx("Flatten", 9), {2, 3, 5}, {2, 15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, {randomTensor("data", c.input, -8.0, 8.0, 0)}, {"out"});
        quarters(harness.inputs[0]);
        HarnessOptions options;
        options.tolerance = {0.0, 0.0};
        options.paths = kCudaPaths;
        options.cudaHostPreload = true;
        options.onCudaHost = true;
        const std::vector<int64_t> output = c.output;
        harness.check(
            [output](const std::vector<HarnessTensor>& in) {
                return HarnessOutputs{{output, in[0].values, 1}};
            },
            options);
    }
}

using Ints = std::vector<int32_t>;

// Output axis k is input axis perm[k], by index arithmetic.
Reference transposeReference(const Ints& perm) {
    return [perm](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& x = in[0];
        const size_t rank = perm.size();
        std::vector<size_t> strides(rank, 1);
        for (size_t i = rank - 1; i > 0; --i) strides[i - 1] = strides[i] * x.dims[i];
        std::vector<int64_t> out(rank);
        for (size_t k = 0; k < rank; ++k) out[k] = x.dims[perm[k]];
        std::vector<double> y(x.values.size());
        std::vector<int64_t> index(rank, 0);
        for (double& value : y) {
            size_t offset = 0;
            for (size_t k = 0; k < rank; ++k) offset += index[k] * strides[perm[k]];
            value = x.values[offset];
            for (size_t k = rank; k-- > 0;) {
                if (++index[k] < out[k]) break;
                index[k] = 0;
            }
        }
        return HarnessOutputs{{out, y, x.datatype}};
    };
}

std::string permAttribute(const Ints& perm) {
    std::string text = "attribute { name: \"perm\"";
    for (int32_t p : perm) text += " ints: " + std::to_string(p);
    return text + " }";
}

// Whether the permutation merges to at most four axes (what the module takes).
bool mergesToFour(const std::vector<int64_t>& extents, const Ints& perm) {
    const std::vector<uint32_t> dims(extents.begin(), extents.end());
    Ints out, in, reduced;
    nodra::core::simd::Transpose::simplifyPermutation(out, in, reduced, dims.data(), perm.data(),
                                                      static_cast<int32_t>(perm.size()));
    return in.size() <= 4;
}

TEST(CudaLayerHarness, TransposeRunsOnTheModuleUpToFourMergedAxes) {
    std::mt19937 random(1234);
    for (size_t rank = 2; rank <= 6; ++rank) {
        for (int trial = 0; trial < 4; ++trial) {
            std::vector<int64_t> extents(rank);
            for (int64_t& d : extents) d = 1 + random() % (rank <= 3 ? 40 : 6);
            Ints perm(rank);
            std::iota(perm.begin(), perm.end(), 0);
            std::shuffle(perm.begin(), perm.end(), random);
            SCOPED_TRACE(::testing::PrintToString(extents) + " perm " +
                         ::testing::PrintToString(perm));
            LayerHarness harness(LayerOp::onnx("Transpose", 13, permAttribute(perm)),
                                 {randomTensor("x", extents, -8.0, 8.0, trial + 1)});
            quarters(harness.inputs[0]);
            HarnessOptions options;
            options.tolerance = {0.0, 0.0};
            options.paths = kCudaPaths;
            options.cudaHostPreload = true;
            options.onCudaHost = mergesToFour(extents, perm);
            harness.check(transposeReference(perm), options);
        }
    }
}

}  // namespace
}  // namespace cuda_layer_harness_test
