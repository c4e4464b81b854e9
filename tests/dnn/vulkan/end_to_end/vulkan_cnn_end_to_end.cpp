// Whole image classifiers through the C interface on the Vulkan environments (FP32
// and FP16 records) against the CPU environment: ResNet-18 and MobileNetV2 written
// by tools/make_vulkan_cnn_models.py into the build tree. The outputs agree within
// a bound relative to the largest logit (and probability), the summary shows every layer of the
// kinds the module runs with "_DNN", and the global average pooling takes the module's
// reduce route (the layer log's "path:reduce"), and the convolutions' paths
// ("path:winograd", ...) come in the counts the path selection gives for the models'
// shapes (printed for the record). The root-mean-square fusion fixtures
// (tools/make_rms_norm_fusion_fixtures.py) run their fused layer on the device with the
// CPU environment's outputs. Linked to libnodra.so, which finds the plug-in beside
// itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nodra/nodra.h"
#include "support/caffe_classifier_model.h"
#include "support/cnn_end_to_end.h"

namespace vulkan_cnn_end_to_end {
namespace {

using namespace nodra::test::cnn_end_to_end;

constexpr int32_t kVulkanBackend = 6;

const std::vector<KindRow> kKinds = {
    {"pooling", {"MaxPool", "AveragePool", "GlobalAvgPool", "GlobalMaxPool"}},
    {"Gemm", {"Gemm"}},
    {"Softmax", {"Softmax"}},
    {"Add", {"Add"}},
    {"convolution", {"Conv2d"}},
};

// The convolutions of each model on each path the module chooses (the layer log's
// "path:<name>"), identical on both records: ResNet-18's 3x3 stride-1 convolutions
// take Winograd, its 7x7 stem and stride-2 convolutions im2col single; MobileNetV2's
// 3x3 convolutions are depthwise or stride 2 (no Winograd) and its 1x1 ones stay
// below the software device's pointwise-transpose threshold of 2^25 multiply-adds
// (the largest, 320 to 1280 channels on (side / 32)^2 pixels, reaches it above a
// side of 288, the counts' limit).
struct PathCountRow {
    const char* model;
    std::vector<std::pair<std::string, size_t>> paths;
};
constexpr unsigned kPathCountsUpToSide = 288;
const PathCountRow kPathCounts[] = {
    {"resnet18", {{"winograd", 13}, {"im2col single", 7}, {"large pointwise", 0}}},
    {"mobilenetv2",
     {{"winograd", 0}, {"large pointwise", 0}, {"direct depthwise", 17}, {"im2col single", 35}}},
};

class VulkanEnvironmentTest : public ::testing::Test {
protected:
    // The build tree's shader cache: each shader is compiled once per build.
    void SetUp() override {
        ASSERT_EQ(nodraSetTemporaryCachePathA(NODRA_VULKAN_SHADER_CACHE_DIR), 0);
    }
    void TearDown() override { nodraSetTemporaryCachePathA(nullptr); }
};
class VulkanCnnEndToEnd : public VulkanEnvironmentTest,
                          public ::testing::WithParamInterface<const char*> {};
using VulkanCaffeClassifier = VulkanEnvironmentTest;
using VulkanRmsNormFusion = VulkanEnvironmentTest;

TEST_P(VulkanCnnEndToEnd, MatchesTheCpuEnvironment) {
    const std::string model = std::string(NODRA_VULKAN_CNN_MODEL_DIR) + "/" + GetParam() + ".onnx";
    const auto [fp32, fp16] = environmentsOf(kVulkanBackend);
    if (fp32 < 0 && fp16 < 0) GTEST_SKIP() << "no Vulkan environment";
    const Prediction cpu = predict(model, -1);
    ASSERT_FALSE(cpu.output.empty());
    ASSERT_GT(largestOf(cpu.logits), 0.0);
    for (const auto& [env, bound] : {std::pair{fp32, 1e-3}, std::pair{fp16, 3e-2}}) {
        if (env < 0) continue;
        SCOPED_TRACE(env == fp32 ? "FP32" : "FP16");
        const Prediction device =
            checkAgainstCpu(model, std::string(GetParam()) + (env == fp32 ? " FP32" : " FP16"), env,
                            bound, cpu, kKinds);
        const auto layers = layersOf(device.summary);
        // A window over the whole input without pads: the module reduces it.
        size_t globalPools = 0;
        for (const SummaryLayer& layer : layers) {
            if (layer.type.rfind("GlobalAvgPool", 0) != 0) continue;
            ++globalPools;
            EXPECT_EQ(layer.log, "path:reduce") << layer.name << " " << layer.type;
        }
        EXPECT_GT(globalPools, 0u) << device.summary;
        // Every convolution names its path; the counts are the selection order's.
        std::map<std::string, size_t> paths;
        for (const SummaryLayer& layer : layers) {
            if (layer.type.rfind("Conv2d", 0) != 0) continue;
            EXPECT_EQ(layer.log.rfind("path:", 0), 0u) << layer.name << " " << layer.log;
            ++paths[layer.log.substr(std::min<size_t>(5, layer.log.size()))];
        }
        std::printf("%s %s convolution paths (side %u):", GetParam(), env == fp32 ? "FP32" : "FP16",
                    device.side);
        for (const auto& [path, count] : paths) std::printf(" %s %zu;", path.c_str(), count);
        std::printf("\n");
        if (device.side > kPathCountsUpToSide) continue;
        for (const PathCountRow& row : kPathCounts) {
            if (std::string(row.model) != GetParam()) continue;
            for (const auto& [path, count] : row.paths)
                EXPECT_EQ(paths[path], count) << path << " in\n" << device.summary;
        }
    }
}

// The Caffe classification network of the interface tests on both Vulkan records:
// the CPU environment's outputs, and the reference, within the records' bounds.
TEST_F(VulkanCaffeClassifier, MatchesTheCpuEnvironment) {
    using namespace nodra::test::caffe_classifier;
    const auto [fp32, fp16] = environmentsOf(kVulkanBackend);
    if (fp32 < 0 && fp16 < 0) GTEST_SKIP() << "no Vulkan environment";
    const Weights weights;
    const std::string file = weights.file();
    const std::vector<float> x = randomFloats(kN * kC * kH * kW, 11, -1.0f, 1.0f);
    const auto run = [&](int env) {
        std::vector<float> y(kN * kClasses);
        NODRANetwork* net = nullptr;
        EXPECT_EQ(nodraCreate(&net, env, 1), 0);
        if (net == nullptr) return y;
        EXPECT_EQ(nodraOpenStreamMem(net, kDescription, sizeof kDescription - 1), 0);
        EXPECT_EQ(nodraOpenWeightMem(net, file.data(), file.size()), 0) << nodraGetErrorDetail(net);
        EXPECT_EQ(nodraPredict(net, y.data(), unsigned(y.size()), x.data(), unsigned(x.size())), 0)
            << nodraGetErrorDetail(net);
        nodraDestroy(net);
        return y;
    };
    const std::vector<float> cpu = run(-1);
    const std::vector<double> expected = reference(weights, x);
    for (const auto& [env, bound] : {std::pair{fp32, 1e-4}, std::pair{fp16, 3e-2}}) {
        if (env < 0) continue;
        SCOPED_TRACE(env == fp32 ? "FP32" : "FP16");
        const std::vector<float> device = run(env);
        for (size_t i = 0; i < cpu.size(); ++i) {
            EXPECT_NEAR(device[i], cpu[i], bound * (1 + std::fabs(cpu[i]))) << "at " << i;
            EXPECT_NEAR(device[i], expected[i], bound * (1 + std::fabs(expected[i]))) << "at " << i;
        }
    }
}

// The fused root-mean-square layer of each fixture that fuses runs "_DNN" on both
// records, with the CPU environment's outputs within the records' bounds.
TEST_F(VulkanRmsNormFusion, FusedLayerRunsOnTheDevice) {
    const auto [fp32, fp16] = environmentsOf(kVulkanBackend);
    if (fp32 < 0 && fp16 < 0) GTEST_SKIP() << "no Vulkan environment";
    for (const char* name : {"llama", "pow_square", "scalar_constants", "two_axes"}) {
        SCOPED_TRACE(name);
        const std::string model =
            std::string(NODRA_TEST_DATA_DIR) + "/onnx/rms_fusion/" + name + ".onnx";
        const Prediction cpu = predict(model, -1, false, 4.0f);
        ASSERT_FALSE(cpu.output.empty());
        for (const auto& [env, bound] : {std::pair{fp32, 1e-4}, std::pair{fp16, 1e-2}}) {
            if (env < 0) continue;
            SCOPED_TRACE(env == fp32 ? "FP32" : "FP16");
            const Prediction device = predict(model, env, false, 4.0f);
            ASSERT_EQ(device.output.size(), cpu.output.size());
            for (size_t i = 0; i < cpu.output.size(); ++i)
                EXPECT_NEAR(device.output[i], cpu.output[i], bound * (1 + std::fabs(cpu.output[i])))
                    << "at " << i;
            size_t fused = 0;
            for (const SummaryLayer& layer : layersOf(device.summary)) {
                if (layer.type.rfind("RootMeanSquareNormalization", 0) != 0) continue;
                ++fused;
                EXPECT_TRUE(layer.onModule())
                    << layer.name << " ran as " << layer.type << " " << layer.log;
            }
            EXPECT_EQ(fused, 1u) << device.summary;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, VulkanCnnEndToEnd, ::testing::Values("resnet18", "mobilenetv2"));

}  // namespace
}  // namespace vulkan_cnn_end_to_end
