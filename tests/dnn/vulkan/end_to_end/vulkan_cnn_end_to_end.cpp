// Whole networks through the C interface on the Vulkan environments (FP32 and FP16
// records) against the CPU environment: ResNet-18, MobileNetV2, ResNet-50 and a
// BERT-like encoder written by tools/make_vulkan_cnn_models.py into the build tree.
// The outputs agree within a bound relative to the largest logit (and probability);
// every layer that runs at prediction time shows "_DNN" in the summary (ResNet-18:
// those of the kinds the module runs), the same prediction with the preload flag gives
// the same outputs, the global average pooling takes the module's reduce route (the
// layer log's "path:reduce"), and the convolutions' paths ("path:winograd", ...) come
// in the counts the path selection gives for the models' shapes (printed for the
// record, with the layer types and the largest differences). The root-mean-square
// fusion fixtures (tools/make_rms_norm_fusion_fixtures.py) run their fused layer on the
// device with the CPU environment's outputs. Linked to libnodra.so, which finds the
// plug-in beside itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nodra/nodra.h"
#include "support/caffe_classifier_model.h"
#include "support/cnn_end_to_end.h"

namespace vulkan_cnn_end_to_end {
namespace {

using namespace nodra::test::cnn_end_to_end;

constexpr int32_t kVulkanBackend = 6;

// Every prediction here runs in profile mode: the summary tells the layers that ran.
Prediction predictProfiled(const std::string& model, int env, PredictOptions options = {}) {
    options.profile = true;
    return predict(model, env, options);
}

// Layer kinds that must run on the module in ResNet-18, by the start of their display
// type (the other networks have every layer on it).
const std::vector<KindRow> kKinds = {
    {"pooling", {"MaxPool", "AveragePool", "GlobalAvgPool", "GlobalMaxPool"}},
    {"Gemm", {"Gemm"}},
    {"Softmax", {"Softmax"}},
    {"Add", {"Add"}},
    {"convolution", {"Conv2d"}},
};

// The networks, each with whether every layer that runs at prediction time must run
// on the module ("_DNN", the conformance runner's rule) or only those of kKinds, and
// the counts of its convolutions on each path the module chooses (the layer log's
// "path:<name>"), identical on both records. ResNet-18's 3x3 stride-1 convolutions
// take Winograd, its 7x7 stem and stride-2 convolutions im2col single; MobileNetV2's
// 3x3 convolutions are depthwise or stride 2 (no Winograd) and its 1x1 ones stay
// below the software device's pointwise-transpose threshold of 2^25 multiply-adds
// (the largest, 320 to 1280 channels on (side / 32)^2 pixels, reaches it above a
// side of 288, the counts' limit). ResNet-50's 3x3 stride-1 convolutions take
// Winograd, the rest im2col single.
struct NetworkRow {
    const char* model;
    bool everyLayer;
    std::vector<std::pair<std::string, size_t>> paths;
};
constexpr unsigned kPathCountsUpToSide = 288;
const NetworkRow kNetworks[] = {
    {"resnet18", false, {{"winograd", 13}, {"im2col single", 7}, {"large pointwise", 0}}},
    {"mobilenetv2",
     true,
     {{"winograd", 0}, {"large pointwise", 0}, {"direct depthwise", 17}, {"im2col single", 35}}},
    {"resnet50", true, {{"winograd", 13}, {"im2col single", 40}, {"large pointwise", 0}}},
    {"encoder", true, {}},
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
                          public ::testing::WithParamInterface<NetworkRow> {};
using VulkanCaffeClassifier = VulkanEnvironmentTest;
using VulkanRmsNormFusion = VulkanEnvironmentTest;
using VulkanHalfRange = VulkanEnvironmentTest;
using VulkanConcurrentNetworks = VulkanEnvironmentTest;

std::string modelPath(const char* name) {
    return std::string(NODRA_VULKAN_CNN_MODEL_DIR) + "/" + name + ".onnx";
}

TEST_P(VulkanCnnEndToEnd, MatchesTheCpuEnvironment) {
    const NetworkRow& network = GetParam();
    const std::string model = modelPath(network.model);
    const auto [fp32, fp16] = environmentsOf(kVulkanBackend);
    if (fp32 < 0 && fp16 < 0) GTEST_SKIP() << "no Vulkan environment";
    const Prediction cpu = predictProfiled(model, -1);
    ASSERT_FALSE(cpu.output.empty());
    // Logits and probabilities within the bound times their largest magnitude.
    const double largestLogit = largestOf(cpu.logits), largest = largestOf(cpu.output);
    ASSERT_GT(largestLogit, 0.0);
    for (const auto& [env, bound] : {std::pair{fp32, 1e-3}, std::pair{fp16, 3e-2}}) {
        if (env < 0) continue;
        const char* record = env == fp32 ? "FP32" : "FP16";
        SCOPED_TRACE(record);
        PredictOptions options;
        options.preloadToo = network.everyLayer;
        const Prediction device = predictProfiled(model, env, options);
        ASSERT_EQ(device.output.size(), cpu.output.size());
        ASSERT_EQ(device.logits.size(), cpu.logits.size());
        const double worstLogit = worstOf(device.logits, cpu.logits);
        const double worst = worstOf(device.output, cpu.output);
        EXPECT_LE(worstLogit, bound * largestLogit) << "largest logit " << largestLogit;
        EXPECT_LE(worst, bound * largest) << "largest output " << largest;
        // Graph inputs copied to the device at once give the same outputs.
        if (network.everyLayer) {
            EXPECT_EQ(device.preloaded, device.output);
        }
        const auto layers = layersOf(device.summary);
        ASSERT_FALSE(layers.empty()) << device.summary;
        std::printf(
            "%s %s: logits differ by %.3g at most (largest %.3g), outputs by %.3g "
            "(largest %.3g)\n",
            network.model, record, worstLogit, largestLogit, worst, largest);
        if (network.everyLayer) {
            const std::map<std::string, size_t> types = expectEveryLayerOnModule(layers);
            std::printf("%s %s layer types:", network.model, record);
            for (const auto& [type, count] : types) std::printf(" %s %zu;", type.c_str(), count);
            std::printf("\n");
        } else {
            expectKindsOnModule(layers, kKinds, device.summary);
        }
        // A window over the whole input without pads: the module reduces it.
        for (const SummaryLayer& layer : layers) {
            if (layer.type.rfind("GlobalAvgPool", 0) != 0) continue;
            EXPECT_EQ(layer.log, "path:reduce") << layer.name << " " << layer.type;
        }
        // Every convolution names its path; the counts are the selection order's. The
        // other named routes (reductions, data movement, the attention handle, the
        // product kinds) are printed for the record.
        std::map<std::string, size_t> paths, routes;
        for (const SummaryLayer& layer : layers) {
            if (layer.type.rfind("Conv2d", 0) == 0) {
                EXPECT_EQ(layer.log.rfind("path:", 0), 0u) << layer.name << " " << layer.log;
                ++paths[layer.log.substr(std::min<size_t>(5, layer.log.size()))];
            } else if (layer.log.rfind("path:", 0) == 0) {
                ++routes[layer.type.substr(0, layer.type.find('_')) + " " + layer.log.substr(5)];
            }
        }
        if (!paths.empty()) {
            std::printf("%s %s convolution paths (side %u):", network.model, record, device.side);
            for (const auto& [path, count] : paths) std::printf(" %s %zu;", path.c_str(), count);
            std::printf("\n");
        }
        std::printf("%s %s other routes:", network.model, record);
        for (const auto& [route, count] : routes) std::printf(" %s %zu;", route.c_str(), count);
        std::printf("\n");
        if (device.side > kPathCountsUpToSide) continue;
        for (const auto& [path, count] : network.paths)
            EXPECT_EQ(paths[path], count) << path << " in\n" << device.summary;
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
        const Prediction cpu = predictProfiled(model, -1, {false, 4.0f});
        ASSERT_FALSE(cpu.output.empty());
        for (const auto& [env, bound] : {std::pair{fp32, 1e-4}, std::pair{fp16, 1e-2}}) {
            if (env < 0) continue;
            SCOPED_TRACE(env == fp32 ? "FP32" : "FP16");
            const Prediction device = predictProfiled(model, env, {false, 4.0f});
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

// Two networks of the encoder on the FP32 record predict from two threads at once, 20
// rounds each, each from an input of its own: every round gives what the network gave
// alone before the threads started (a validation message fails the entry through its
// FAIL_REGULAR_EXPRESSION).
TEST_F(VulkanConcurrentNetworks, TwoThreadsGiveWhatEachGivesAlone) {
    constexpr int kRounds = 20;
    const int env = environmentsOf(kVulkanBackend).first;
    if (env < 0) GTEST_SKIP() << "no FP32 Vulkan environment";
    struct Net {
        std::unique_ptr<NODRANetwork, int (*)(NODRANetwork*)> net{nullptr, nodraDestroy};
        std::vector<float> input, alone;
    } nets[2];
    for (size_t n = 0; n < 2; ++n) {
        Net& net = nets[n];
        NODRANetwork* created = nullptr;
        ASSERT_EQ(nodraCreate(&created, env, 1), 0);
        net.net.reset(created);
        ASSERT_EQ(nodraOpenWeightFileA(created, modelPath("encoder").c_str()), 0)
            << nodraGetErrorDetail(created);
        unsigned in[8] = {}, out[8] = {};
        ASSERT_EQ(nodraGetInputShapeND(created, in, 8), 0);
        ASSERT_EQ(nodraGetOutputShapeND(created, out, 8), 0);
        net.input = patternOf(elementsOf(in), 1.0f, 37 * n);
        net.alone.resize(elementsOf(out));
        ASSERT_EQ(nodraPredict(created, net.alone.data(), unsigned(net.alone.size()),
                               net.input.data(), unsigned(net.input.size())),
                  0);
    }
    ASSERT_NE(nets[0].alone, nets[1].alone);
    std::atomic<int> failures[2] = {0, 0}, mismatches[2] = {0, 0};
    std::vector<std::thread> threads;
    for (size_t n = 0; n < 2; ++n) {
        threads.emplace_back([&, n] {
            Net& net = nets[n];
            std::vector<float> y(net.alone.size());
            for (int round = 0; round < kRounds; ++round) {
                if (nodraPredict(net.net.get(), y.data(), unsigned(y.size()), net.input.data(),
                                 unsigned(net.input.size())) != 0)
                    ++failures[n];
                else if (y != net.alone)
                    ++mismatches[n];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t n = 0; n < 2; ++n) {
        EXPECT_EQ(failures[n], 0) << "network " << n;
        EXPECT_EQ(mismatches[n], 0) << "network " << n;
    }
}

// The half-range rule of the FP16 record (the engine's graph_half_range.cpp): a device
// layer whose float outputs turn non-finite from finite inputs goes to the CPU, one
// whose outputs are non-finite on the CPU too stays. The log-mel front end on
// speech-level audio (PCM units of 16-bit samples; its spectra reach about 1e13)
// overflows from its convolution on, the voice-activity LSTM reads features beyond
// the half range (its product and Softmax read the LSTM's float outputs and stay on
// the device), and the Log of Relu gives -inf of its own. Each gives the CPU
// environment's outputs within the FP16 bound (the same infinities), with the layers
// listed on the CPU and no other.
struct HalfRangeRow {
    const char* model;
    float span;
    std::vector<std::string> onCpu;
};
const HalfRangeRow kHalfRange[] = {
    {"logmel", 6000.0f, {"conv2", "mul3", "transpose4", "matmul6", "add8", "logmel"}},
    {"vad_lstm", 2e5f, {"y", "reshape5"}},
    {"log_relu", 2.0f, {}},
};

TEST_F(VulkanHalfRange, OverflowingLayersGoToTheCpuOnTheFp16Record) {
    const int fp16 = environmentsOf(kVulkanBackend).second;
    if (fp16 < 0) GTEST_SKIP() << "no FP16 Vulkan environment";
    for (const HalfRangeRow& row : kHalfRange) {
        SCOPED_TRACE(row.model);
        PredictOptions options;
        options.span = row.span;
        options.withLogits = false;
        const Prediction cpu = predictProfiled(modelPath(row.model), -1, options);
        const Prediction device = predictProfiled(modelPath(row.model), fp16, options);
        ASSERT_EQ(device.output.size(), cpu.output.size());
        double largest = 0, worst = 0;
        for (size_t i = 0; i < cpu.output.size(); ++i) {
            const float expected = cpu.output[i], actual = device.output[i];
            if (!std::isfinite(expected)) {
                EXPECT_EQ(actual, expected) << "at " << i;
                continue;
            }
            ASSERT_TRUE(std::isfinite(actual)) << "at " << i << ": " << actual;
            largest = std::max(largest, double(std::fabs(expected)));
            worst = std::max(worst, double(std::fabs(actual - expected)));
        }
        EXPECT_LE(worst, 3e-2 * largest) << "largest output " << largest;
        std::printf("%s FP16: outputs differ by %.3g at most (largest %.3g); on the CPU:",
                    row.model, worst, largest);
        std::vector<std::string> onCpu;
        for (const SummaryLayer& layer : layersOf(device.summary)) {
            if (!layer.ran || layer.onModule()) continue;
            onCpu.push_back(layer.name);
            std::printf(" %s (%s);", layer.name.c_str(), layer.type.c_str());
        }
        std::printf("\n");
        EXPECT_EQ(onCpu, row.onCpu) << device.summary;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, VulkanCnnEndToEnd, ::testing::ValuesIn(kNetworks),
                         [](const auto& info) { return std::string(info.param.model); });

}  // namespace
}  // namespace vulkan_cnn_end_to_end
