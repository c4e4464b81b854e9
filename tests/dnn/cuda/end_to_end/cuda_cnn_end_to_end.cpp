// ResNet-18 and MobileNetV2 (the Vulkan end-to-end test's models, written by
// tools/make_vulkan_cnn_models.py into the build tree at a small side) through the C
// interface on the CUDA environments (FP32 and FP16 records) against the CPU
// environment: the logits and probabilities agree within a bound relative to their
// largest value, and the summary shows every layer of the kinds the module runs with
// "_DNN". The program links the engine statically and finds the plug-ins beside
// itself: built beside libnodra.so it meets the CUDA plug-in (and skips without a
// device); its copy beside the host-emulation variant runs the plug-in's code on the
// device-API fake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nodra/nodra.h"
#include "support/cnn_end_to_end.h"

namespace cuda_cnn_end_to_end {
namespace {

using namespace nodra::test::cnn_end_to_end;

constexpr int32_t kCudaBackend = 2;

// Layer kinds that must run on the module.
const std::vector<KindRow> kKinds = {
    {"pooling", {"MaxPool", "AveragePool", "GlobalAvgPool", "GlobalMaxPool"}},
    {"Gemm", {"Gemm"}},
    {"Add", {"Add"}},
    {"convolution", {"Conv2d"}},
    {"Softmax", {"Softmax"}},
};

class CudaCnnEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(CudaCnnEndToEnd, MatchesTheCpuEnvironment) {
    const std::string model = std::string(NODRA_CUDA_CNN_MODEL_DIR) + "/" + GetParam() + ".onnx";
    const auto [fp32, fp16] = environmentsOf(kCudaBackend);
    if (fp32 < 0 && fp16 < 0) GTEST_SKIP() << "no CUDA environment";
    const Prediction cpu = predict(model, -1);
    ASSERT_FALSE(cpu.output.empty());
    ASSERT_GT(largestOf(cpu.logits), 0.0);
    for (const auto& [env, bound] : {std::pair{fp32, 1e-3}, std::pair{fp16, 3e-2}}) {
        if (env < 0) continue;
        SCOPED_TRACE(env == fp32 ? "FP32" : "FP16");
        checkAgainstCpu(model, std::string(GetParam()) + (env == fp32 ? " FP32" : " FP16"), env,
                        bound, cpu, kKinds);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, CudaCnnEndToEnd, ::testing::Values("resnet18", "mobilenetv2"));

}  // namespace
}  // namespace cuda_cnn_end_to_end
