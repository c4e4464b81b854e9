#include "core/graph/fuse/attention_fuser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/fusion_driver.h"
#include "core/graph/graph.h"
#include "core/graph/layer/attention_layer.h"
#include "support/fusion_fixture.h"

namespace attention_fuser_test {
namespace {

using nodra::core::AttentionLayer;
using nodra::core::AttentionLayerCommon;
using nodra::core::TransposeAttentionLayer;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;

std::string attentionFixture(const std::string& name) {
    return "attention_fusion/" + name + ".onnx";
}

size_t countOf(const std::vector<std::string>& types, const std::string& type) {
    return static_cast<size_t>(std::count(types.begin(), types.end(), type));
}

// Models from tools/make_attention_fixtures.py, built with fusion off and on (1 and 4
// threads, fake accelerator): the chain becomes one attention layer and the outputs
// stay the same. The torch exports read Q, K and V through transposes, which
// TransposeMatmulFuser folds into the products first: on the CPU they become a
// TransposeAttention layer; on the accelerator the transposed products and with them
// the chain stay unfused.
TEST(AttentionFuser, ReplacesTheChainByOneLayer) {
    struct Case {
        const char* model;
        bool masked;
        float scale;
        const char* cpuType;
        const char* fusedName;
    };
    const float bert = 1.0f / std::sqrt(8.0f);
    const Case cases[] = {
        {"bert_div_mask_opset13", true, bert, "TransposeAttention", nullptr},
        {"bert_div_mask_opset17", true, bert, "TransposeAttention", nullptr},
        {"bert_mul_mask_opset13", true, bert, "TransposeAttention", nullptr},
        {"bert_mul_mask_opset17", true, bert, "TransposeAttention", nullptr},
        {"bert_div_nomask_opset13", false, bert, "TransposeAttention", nullptr},
        {"bert_div_nomask_opset17", false, bert, "TransposeAttention", nullptr},
        {"bert_mul_nomask_opset13", false, bert, "TransposeAttention", nullptr},
        {"bert_mul_nomask_opset17", false, bert, "TransposeAttention", nullptr},
        {"vit_opset17", false, 1.0f / std::sqrt(8.0f), "TransposeAttention", nullptr},
        {"plain_mask", true, 0.5f, "Attention", "Attention_fused_y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        expectFusionKeepsOutputs(attentionFixture(c.model), 2e-5);
        const FusionFixture fused(attentionFixture(c.model), FusionPath::CpuThreads, true);
        const std::vector<std::string> types = fused.layerTypes();
        EXPECT_EQ(countOf(types, c.cpuType), 1u);
        EXPECT_EQ(countOf(types, "Softmax"), 0u);
        std::shared_ptr<AttentionLayerCommon> layer;
        for (const std::string& name : fused.layerNames()) {
            if (auto found = std::dynamic_pointer_cast<AttentionLayerCommon>(fused.layer(name))) {
                layer = found;
                EXPECT_EQ(name.rfind("Attention_fused_", 0), 0u) << name;
            }
        }
        ASSERT_NE(layer, nullptr);
        EXPECT_NEAR(layer->getScale(), c.scale, 1e-6);
        EXPECT_EQ(layer->hasMask(), c.masked);
        if (c.fusedName) {
            EXPECT_NE(std::dynamic_pointer_cast<AttentionLayer>(fused.layer(c.fusedName)), nullptr);
            EXPECT_EQ(fused.inputNames(c.fusedName),
                      (std::vector<std::string>{"q_r", "kt_r", "v_r", "mask_n"}));
        }
    }
}

// The BERT block's fused layer reads the split heads through its permutations and
// writes its output through the Transpose that merged them.
TEST(AttentionFuser, TransposedOperandsCarryTheirPermutations) {
    const FusionFixture fused(attentionFixture("bert_div_mask_opset17"), FusionPath::CpuOneThread,
                              true);
    std::shared_ptr<TransposeAttentionLayer> layer;
    for (const std::string& name : fused.layerNames()) {
        if (auto found = std::dynamic_pointer_cast<TransposeAttentionLayer>(fused.layer(name))) {
            layer = found;
        }
    }
    ASSERT_NE(layer, nullptr);
    ASSERT_TRUE(layer->getPermQ().has_value());
    EXPECT_EQ(*layer->getPermQ(), (std::vector<int32_t>{0, 2, 1, 3}));
    ASSERT_TRUE(layer->getPermK().has_value());
    EXPECT_EQ(*layer->getPermK(), (std::vector<int32_t>{0, 2, 3, 1}));
    ASSERT_TRUE(layer->getPermV().has_value());
    EXPECT_EQ(*layer->getPermV(), (std::vector<int32_t>{0, 2, 1, 3}));
    // The heads merged back by the Transpose after the value product.
    ASSERT_TRUE(layer->getPermOut().has_value());
    EXPECT_EQ(*layer->getPermOut(), (std::vector<int32_t>{0, 2, 1, 3}));
    const std::vector<std::string> types = fused.layerTypes();
    EXPECT_EQ(countOf(types, "Transpose"), 0u);
}

// A Transpose after the value product joins the fused layer when it keeps the last
// axis (the heads merged back), and stays a layer of its own when it moves it.
TEST(AttentionFuser, OutputTransposeJoinsWhenItKeepsTheLastAxis) {
    {
        SCOPED_TRACE("plain_heads_merged");
        expectFusionKeepsOutputs(attentionFixture("plain_heads_merged"), 2e-5);
        const FusionFixture fused(attentionFixture("plain_heads_merged"), FusionPath::CpuOneThread,
                                  true);
        auto layer =
            std::dynamic_pointer_cast<TransposeAttentionLayer>(fused.layer("Attention_fused_pv"));
        ASSERT_NE(layer, nullptr);
        EXPECT_FALSE(layer->getPermQ() || layer->getPermK() || layer->getPermV());
        ASSERT_TRUE(layer->getPermOut().has_value());
        EXPECT_EQ(*layer->getPermOut(), (std::vector<int32_t>{0, 2, 1, 3}));
        EXPECT_EQ(countOf(fused.layerTypes(), "Transpose"), 0u);
    }
    {
        SCOPED_TRACE("plain_output_last_axis_moved");
        expectFusionKeepsOutputs(attentionFixture("plain_output_last_axis_moved"), 2e-5);
        const FusionFixture fused(attentionFixture("plain_output_last_axis_moved"),
                                  FusionPath::CpuOneThread, true);
        EXPECT_NE(std::dynamic_pointer_cast<AttentionLayer>(fused.layer("Attention_fused_pv")),
                  nullptr);
        EXPECT_EQ(countOf(fused.layerTypes(), "Transpose"), 1u);
    }
}

// The ViT block's stacked projection: on the CPU the fused layer reads the query,
// key and value as slices of the reshaped projection, and its Transpose and three
// Gathers go; a slice also read elsewhere keeps them all; the accelerator keeps them.
TEST(AttentionSliceFuser, ReadsTheStackedSlicesInPlace) {
    struct Case {
        const char* model;
        FusionPath path;
        bool slices;
        size_t transposes, gathers;
    };
    const Case cases[] = {
        {"vit_opset17", FusionPath::CpuOneThread, true, 0, 0},
        {"vit_opset17", FusionPath::CpuThreads, true, 0, 0},
        {"vit_value_read_opset17", FusionPath::CpuOneThread, false, 2, 3},
        {"vit_opset17", FusionPath::Accelerator, false, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + nodra::test::fusionPathName(c.path));
        expectFusionKeepsOutputs(attentionFixture(c.model), 2e-5);
        const FusionFixture fused(attentionFixture(c.model), c.path, true);
        const std::vector<std::string> types = fused.layerTypes();
        EXPECT_EQ(countOf(types, "Transpose"), c.transposes);
        EXPECT_EQ(countOf(types, "Gather"), c.gathers);
        std::shared_ptr<TransposeAttentionLayer> layer;
        for (const std::string& name : fused.layerNames()) {
            if (auto found =
                    std::dynamic_pointer_cast<TransposeAttentionLayer>(fused.layer(name))) {
                layer = found;
            }
        }
        if (!c.slices) {
            if (layer) {
                for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(layer->getLeadingIndex(i)) << i;
            }
            continue;
        }
        ASSERT_NE(layer, nullptr);
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(layer->getLeadingIndex(i)) << i;
            EXPECT_EQ(*layer->getLeadingIndex(i), i);
            EXPECT_EQ(layer->getInputs()[i]->getName(), "/Reshape_output_0");
        }
        EXPECT_EQ(*layer->getPermQ(), (std::vector<int32_t>{2, 0, 3, 1, 4}));
        EXPECT_EQ(*layer->getPermK(), (std::vector<int32_t>{2, 0, 3, 4, 1}));
        EXPECT_EQ(*layer->getPermV(), (std::vector<int32_t>{2, 0, 3, 1, 4}));
    }
}

// Models the pass must leave alone: an opset before 13, a log-softmax, a value
// product that is scaled or that transposes the probabilities.
TEST(AttentionFuser, LeavesOtherGraphsAlone) {
    const char* const models[] = {"bert_div_mask_opset12", "plain_logsoftmax",
                                  "plain_scaled_values", "plain_transposed_probs"};
    for (const char* model : models) {
        SCOPED_TRACE(model);
        expectFusionKeepsOutputs(attentionFixture(model), 2e-5);
        const FusionFixture fused(attentionFixture(model), FusionPath::CpuOneThread, true);
        const std::vector<std::string> types = fused.layerTypes();
        EXPECT_EQ(countOf(types, "Attention"), 0u);
        EXPECT_EQ(countOf(types, "TransposeAttention"), 0u);
    }
}

// On the accelerator TransposeMatmulFuser keeps the transposes as layers, so the
// chains become plain Attention layers (never TransposeAttention) that run on the
// module.
TEST(AttentionFuser, AcceleratorGetsPlainAttentionLayers) {
    for (const char* model : {"plain_mask", "bert_div_mask_opset17"}) {
        SCOPED_TRACE(model);
        FusionFixture fused(attentionFixture(model), FusionPath::Accelerator, true);
        size_t plain = 0;
        for (const std::string& name : fused.layerNames()) {
            EXPECT_EQ(std::dynamic_pointer_cast<TransposeAttentionLayer>(fused.layer(name)),
                      nullptr)
                << name;
            if (std::dynamic_pointer_cast<AttentionLayer>(fused.layer(name))) ++plain;
        }
        EXPECT_EQ(plain, 1u);
        fused.run();
        EXPECT_EQ(fused.module->calls(nodra::test::FakeOp::runAttention), 1);
    }
}

}  // namespace
}  // namespace attention_fuser_test
