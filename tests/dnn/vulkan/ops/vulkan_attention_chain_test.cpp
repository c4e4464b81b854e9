// The attention fixtures of tools/make_attention_fixtures.py on both Vulkan records,
// inputs set on the device. Built without fusion (projections, Reshape, Transpose,
// MatMul, the scale and the mask, Softmax, MatMul, Transpose, Reshape): every layer
// that runs at prediction time runs on the module. Built with fusion: every fused
// Attention layer runs on the module (TransposeAttention stays on the CPU). In both the
// outputs match the CPU's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_accelerator_module.h"
#include "support/fusion_fixture.h"
#include "support/layer_harness.h"

namespace vulkan_attention_chain_test {
namespace {

using namespace nodra::test;

// The fixture built (with or without fusion) on the record, inputs on the device, after
// two runs checked against the CPU's outputs.
std::unique_ptr<FusionFixture> runOnDevice(const char* model, bool fp16, bool fusion) {
    const std::string file = std::string("attention_fusion/") + model + ".onnx";
    const std::vector<std::vector<float>> expected =
        FusionFixture(file, FusionPath::CpuOneThread, fusion).run();
    std::string why;
    auto instance = makeInstanceWithAccelerator(vulkanModule(fp16, why), 1);
    instance->setDnnPreloadFlag(1);
    auto device = std::make_unique<FusionFixture>(file, instance, nullptr, fusion);
    for (int run = 0; run < 2; ++run) {
        const std::vector<std::vector<float>> actual = device->run();
        EXPECT_EQ(actual.size(), expected.size());
        for (size_t o = 0; o < expected.size() && o < actual.size(); ++o) {
            if (actual[o].size() != expected[o].size()) {
                ADD_FAILURE() << "output " << o << " size " << actual[o].size();
                continue;
            }
            // Half precision: a bound relative to the output's largest value.
            double largest = 0;
            for (float v : expected[o]) largest = std::max(largest, double(std::fabs(v)));
            const double bound = fp16 ? 2e-2 * std::max(largest, 1.0) : 2e-5;
            size_t wrong = 0;
            for (size_t i = 0; i < expected[o].size(); ++i)
                wrong += !(std::fabs(actual[o][i] - expected[o][i]) <=
                           bound + 1e-5 * std::fabs(expected[o][i]));
            EXPECT_EQ(wrong, 0u) << "output " << o;
        }
    }
    return device;
}

TEST(VulkanAttentionChain, UnfusedFixturesRunWhollyOnTheDevice) {
    // (vit_opset17 splits its heads by a transpose of five axes that do not merge,
    // which the four-axis records of the module cannot carry: it stays on the CPU.)
    const char* const models[] = {
        "bert_div_mask_opset12",   "bert_div_mask_opset13",   "bert_mul_mask_opset17",
        "bert_div_nomask_opset17", "bert_mul_nomask_opset13", "plain_mask",
        "plain_scaled_values",     "plain_transposed_probs",  "plain_logsoftmax"};
    std::string skipped;
    for (const bool fp16 : {false, true}) {
        std::string why;
        if (!vulkanModule(fp16, why)) {
            skipped = why;
            continue;
        }
        for (const char* model : models) {
            SCOPED_TRACE(std::string(model) + (fp16 ? " FP16" : " FP32"));
            const auto device = runOnDevice(model, fp16, false);
            size_t ran = 0;
            for (const auto& layer : device->graph->getLayerManager().layers()) {
                if (layer->isComputedWhileBuilding()) continue;
                ++ran;
                const std::string type = layer->getDisplayType();
                EXPECT_TRUE(type.size() > 4 && type.compare(type.size() - 4, 4, "_DNN") == 0)
                    << layer->getName() << " " << type << " " << layer->getLogText();
            }
            EXPECT_GT(ran, 3u);
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(VulkanAttentionChain, FusedAttentionLayersRunOnTheDevice) {
    const char* const models[] = {"bert_div_mask_opset12",   "bert_mul_mask_opset17",
                                  "bert_div_nomask_opset17", "plain_mask",
                                  "plain_scaled_values",     "plain_transposed_probs"};
    std::string skipped;
    for (const bool fp16 : {false, true}) {
        std::string why;
        if (!vulkanModule(fp16, why)) {
            skipped = why;
            continue;
        }
        size_t fused = 0;
        for (const char* model : models) {
            SCOPED_TRACE(std::string(model) + (fp16 ? " FP16" : " FP32"));
            const auto device = runOnDevice(model, fp16, true);
            for (const auto& layer : device->graph->getLayerManager().layers()) {
                const std::string type = layer->getDisplayType();
                if (type.rfind("Attention", 0) != 0) continue;  // TransposeAttention: CPU
                ++fused;
                EXPECT_EQ(type, "Attention_DNN") << layer->getLogText();
            }
        }
        EXPECT_GT(fused, 0u);
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace vulkan_attention_chain_test
