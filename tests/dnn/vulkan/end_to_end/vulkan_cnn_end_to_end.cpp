// Whole image classifiers through the C interface on the Vulkan environments (FP32
// and FP16 records) against the CPU environment: ResNet-18 and MobileNetV2 written
// by tools/make_vulkan_cnn_models.py into the build tree. The outputs agree within
// a bound relative to the largest output, and the summary shows every layer of the
// kinds the module runs with "_DNN". Linked to libnodra.so, which finds the plug-in
// beside itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "nodra/nodra.h"
#include "support/caffe_classifier_model.h"

namespace vulkan_cnn_end_to_end {
namespace {

constexpr int32_t kVulkanBackend = 6;

struct Run {
    std::vector<float> output;
    std::string summary;
};

// One prediction of `model` on environment `env` (-1: the CPU) from a fixed input.
Run predict(const std::string& model, int env) {
    Run run;
    NODRANetwork* net = nullptr;
    EXPECT_EQ(nodraCreate(&net, env, 2), 0);
    if (net == nullptr) return run;
    EXPECT_EQ(nodraOpenWeightFileA(net, model.c_str()), 0) << nodraGetErrorDetail(net);
    unsigned in[4] = {}, out[2] = {};
    EXPECT_EQ(nodraGetInputShapeND(net, in, 4), 0);
    EXPECT_EQ(nodraGetOutputShapeND(net, out, 2), 0);
    std::vector<float> image(size_t(in[0]) * in[1] * in[2] * in[3]);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = float((i * 7919) % 1000) / 1000.0f - 0.5f;  // a fixed pattern in [-0.5, 0.5)
    run.output.resize(size_t(out[0]) * out[1]);
    EXPECT_EQ(nodraPredict(net, run.output.data(), unsigned(run.output.size()), image.data(),
                           unsigned(image.size())),
              0)
        << nodraGetErrorDetail(net);
    size_t length = 0;
    if (nodraGetSummaryLength(net, &length) == 0) {
        run.summary.resize(length);
        EXPECT_EQ(nodraSummary(net, run.summary.data(), length), 0);
        run.summary.resize(length > 0 ? length - 1 : 0);
    }
    nodraDestroy(net);
    return run;
}

// (name, display type) of every layer in the summary's layer table.
std::vector<std::pair<std::string, std::string>> layersOf(const std::string& summary) {
    std::vector<std::pair<std::string, std::string>> layers;
    std::istringstream lines(summary);
    std::string line;
    bool table = false;
    while (std::getline(lines, line)) {
        if (line.rfind("====", 0) == 0) {
            table = line == "====LayerInfo====";
            continue;
        }
        if (!table || line.rfind("Index", 0) == 0) continue;
        std::istringstream fields(line);
        std::string index, name, type;
        std::getline(fields, index, '\t');
        std::getline(fields, name, '\t');
        std::getline(fields, type, '\t');
        layers.emplace_back(name, type);
    }
    return layers;
}

// The Vulkan environment ids: FP32 first, then FP16; -1 where there is none.
std::pair<int, int> vulkanEnvironments() {
    std::pair<int, int> ids{-1, -1};
    unsigned count = 0;
    if (nodraGetEnvironmentCount(&count) != 0) return ids;
    for (unsigned i = 0; i < count; ++i) {
        NODRAEnvironment env{};
        if (nodraGetEnvironment(&env, i, NODRA_ENVIRONMENT_VERSION) != 0) continue;
        if (env.backend != kVulkanBackend) continue;
        int& slot =
            (env.properties & NODRA_ENVIRONMENT_PROPERTY_FP16) != 0 ? ids.second : ids.first;
        if (slot < 0) slot = env.id;
    }
    return ids;
}

// Layer kinds (by their display type without "_DNN") that must run on the module.
// The convolution row waits for the device convolution: until the module answers
// its convolution queries the layers run on the CPU and the row is not checked.
struct KindRow {
    const char* kind;
    bool checked;
};
const KindRow kKinds[] = {
    {"Pooling", true}, {"Eltwise", true},      {"Gemm", true},
    {"Softmax", true}, {"Convolution", false},  // switch on with the device convolution
};

bool isKind(const std::string& type, const char* kind) {
    return type.compare(0, std::string(kind).size(), kind) == 0;
}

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

TEST_P(VulkanCnnEndToEnd, MatchesTheCpuEnvironment) {
    const std::string model = std::string(NODRA_VULKAN_CNN_MODEL_DIR) + "/" + GetParam() + ".onnx";
    const auto [fp32, fp16] = vulkanEnvironments();
    if (fp32 < 0 && fp16 < 0) GTEST_SKIP() << "no Vulkan environment";
    const Run cpu = predict(model, -1);
    ASSERT_FALSE(cpu.output.empty());
    double largest = 0;
    for (float v : cpu.output) largest = std::max(largest, double(std::fabs(v)));
    ASSERT_GT(largest, 0.0);
    for (const auto& [env, bound] : {std::pair{fp32, 1e-3}, std::pair{fp16, 3e-2}}) {
        if (env < 0) continue;
        SCOPED_TRACE(env == fp32 ? "FP32" : "FP16");
        const Run device = predict(model, env);
        ASSERT_EQ(device.output.size(), cpu.output.size());
        double worst = 0;
        for (size_t i = 0; i < cpu.output.size(); ++i)
            worst = std::max(worst, double(std::fabs(device.output[i] - cpu.output[i])));
        EXPECT_LE(worst, bound * largest) << "largest output " << largest;
        const auto layers = layersOf(device.summary);
        ASSERT_FALSE(layers.empty()) << device.summary;
        for (const KindRow& row : kKinds) {
            size_t seen = 0;
            for (const auto& [name, type] : layers) {
                if (!isKind(type, row.kind)) continue;
                ++seen;
                const bool onModule =
                    type.size() > 4 && type.compare(type.size() - 4, 4, "_DNN") == 0;
                if (row.checked) EXPECT_TRUE(onModule) << name << " ran as " << type;
            }
            EXPECT_GT(seen, 0u) << "no " << row.kind << " layer in\n" << device.summary;
        }
    }
}

// The Caffe classification network of the interface tests on both Vulkan records:
// the CPU environment's outputs, and the reference, within the records' bounds.
TEST_F(VulkanCaffeClassifier, MatchesTheCpuEnvironment) {
    using namespace nodra::test::caffe_classifier;
    const auto [fp32, fp16] = vulkanEnvironments();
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

INSTANTIATE_TEST_SUITE_P(Models, VulkanCnnEndToEnd, ::testing::Values("resnet18", "mobilenetv2"));

}  // namespace
}  // namespace vulkan_cnn_end_to_end
