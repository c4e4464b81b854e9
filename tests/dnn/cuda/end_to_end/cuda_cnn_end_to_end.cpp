// Whole networks (the Vulkan end-to-end test's models, written by
// tools/make_vulkan_cnn_models.py into the build tree at small sizes: ResNet-18,
// MobileNetV2, ResNet-50 and the BERT-like encoder) through the C interface on the
// CUDA environments (FP32 and FP16 records) against the CPU environment: the logits
// and probabilities agree within a bound relative to their largest value, and the
// summary shows "_DNN" for every layer that runs at prediction time (ResNet-18: every
// layer of the kinds the module runs). The program links the engine statically and
// finds the plug-ins beside itself: built beside libnodra.so it meets the CUDA plug-in
// (and skips without a device); its copy beside the host-emulation variant runs the
// plug-in's code on the device-API fake. NODRA_CUDA_CNN_MODEL_DIR, when set, names
// another directory of the same models (the device test's full-size ones).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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

// The networks, each with whether every layer that runs at prediction time must run
// on the module or only those of kKinds.
struct NetworkRow {
    const char* model;
    bool everyLayer;
};
const NetworkRow kNetworks[] = {
    {"resnet18", false}, {"mobilenetv2", true}, {"resnet50", true}, {"encoder", true}};

class CudaCnnEndToEnd : public ::testing::TestWithParam<NetworkRow> {};

TEST_P(CudaCnnEndToEnd, MatchesTheCpuEnvironment) {
    const NetworkRow& network = GetParam();
    const char* const dir = std::getenv("NODRA_CUDA_CNN_MODEL_DIR");
    const std::string model = std::string(dir != nullptr ? dir : NODRA_CUDA_CNN_MODEL_DIR) + "/" +
                              network.model + ".onnx";
    const auto [fp32, fp16] = environmentsOf(kCudaBackend);
    if (fp32 < 0 && fp16 < 0) GTEST_SKIP() << "no CUDA environment";
    ASSERT_TRUE(std::ifstream(model).good())
        << model << " is missing (the full-size models: --target nodra_cuda_cnn_models_full)";
    const Prediction cpu = predict(model, -1);
    ASSERT_FALSE(cpu.output.empty());
    ASSERT_GT(largestOf(cpu.logits), 0.0);
    for (const auto& [env, bound] : {std::pair{fp32, 1e-3}, std::pair{fp16, 3e-2}}) {
        if (env < 0) continue;
        SCOPED_TRACE(env == fp32 ? "FP32" : "FP16");
        checkAgainstCpu(model, std::string(network.model) + (env == fp32 ? " FP32" : " FP16"), env,
                        bound, cpu, kKinds, network.everyLayer);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, CudaCnnEndToEnd, ::testing::ValuesIn(kNetworks),
                         [](const ::testing::TestParamInfo<NetworkRow>& info) {
                             return std::string(info.param.model);
                         });

}  // namespace
}  // namespace cuda_cnn_end_to_end
