// ResNet-18 and MobileNetV2 (the Vulkan end-to-end test's models, written by
// tools/make_vulkan_cnn_models.py into the build tree) through the C interface on
// the CUDA environments (FP32 and FP16 records) against the CPU environment: the
// logits and probabilities agree within a bound relative to their largest value, and
// the summary shows every layer of the kinds the module runs with "_DNN". The program
// links the engine statically and finds the plug-ins beside itself: built beside
// libnodra.so it meets the CUDA plug-in (and skips without a device); its copy beside
// the host-emulation variant runs the plug-in's code on the device-API fake.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nodra/nodra.h"
#include "support/cnn_end_to_end.h"

namespace cuda_cnn_end_to_end {
namespace {

using namespace nodra::test::cnn_end_to_end;

constexpr int32_t kCudaBackend = 2;

// Layer kinds that must run on the module. (An Add whose inputs all lie in host
// memory runs on the CPU, as it does while the convolutions before it do.)
const KindRow kKinds[] = {
    {"Gemm", {"Gemm"}},
};

class CudaCnnEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(CudaCnnEndToEnd, MatchesTheCpuEnvironment) {
    const std::string model = std::string(NODRA_CUDA_CNN_MODEL_DIR) + "/" + GetParam() + ".onnx";
    const auto [fp32, fp16] = environmentsOf(kCudaBackend);
    if (fp32 < 0 && fp16 < 0) GTEST_SKIP() << "no CUDA environment";
    const Prediction cpu = predict(model, -1);
    ASSERT_FALSE(cpu.output.empty());
    const double largestLogit = largestOf(cpu.logits), largest = largestOf(cpu.output);
    ASSERT_GT(largestLogit, 0.0);
    for (const auto& [env, bound] : {std::pair{fp32, 1e-3}, std::pair{fp16, 3e-2}}) {
        if (env < 0) continue;
        SCOPED_TRACE(env == fp32 ? "FP32" : "FP16");
        const Prediction device = predict(model, env);
        ASSERT_EQ(device.output.size(), cpu.output.size());
        ASSERT_EQ(device.logits.size(), cpu.logits.size());
        const double worstLogit = worstOf(device.logits, cpu.logits);
        EXPECT_LE(worstLogit, bound * largestLogit) << "largest logit " << largestLogit;
        EXPECT_LE(worstOf(device.output, cpu.output), bound * largest)
            << "largest output " << largest;
        const auto layers = layersOf(device.summary);
        ASSERT_FALSE(layers.empty()) << device.summary;
        std::printf("%s %s: logits differ by %.3g at most, largest logit %.3g\n", GetParam(),
                    env == fp32 ? "FP32" : "FP16", worstLogit, largestLogit);
        for (const KindRow& row : kKinds) {
            size_t seen = 0;
            for (const SummaryLayer& layer : layers) {
                if (!isKind(layer, row)) continue;
                ++seen;
                if (layer.onModule()) continue;
                ADD_FAILURE() << layer.name << " ran as " << layer.type << " " << layer.log;
            }
            EXPECT_GT(seen, 0u) << "no " << row.what << " layer in\n" << device.summary;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, CudaCnnEndToEnd, ::testing::Values("resnet18", "mobilenetv2"));

}  // namespace
}  // namespace cuda_cnn_end_to_end
