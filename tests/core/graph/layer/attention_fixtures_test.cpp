// nodra:isa-test
// Attention-style ONNX files (tools/make_layer_fixtures.py) through the graph builder:
// the head split (Shape, Reshape, Transpose, Softmax) and a self attention that adds
// the two matrix products, each with the final shape taken from a Shape node that
// constant folding settles. On the CPU with one and four threads, and (head split)
// on the fake accelerator, where the reshapes alias the module's memories and the
// transposes and the softmax run as module operators.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/graph_builder.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "runtime/nodra_instance.h"
#include "support/fake_accelerator_module.h"
#include "support/test_layers.h"
#include "util/blob_data_source.h"
#include "util/model_format/model_reader.h"

namespace attention_fixtures_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Graph;
using nodra::core::GraphBuilder;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::readFloats;
namespace pm = nodra::util::protobuf_model;

std::unique_ptr<Graph> load(const std::shared_ptr<NodraInstance>& instance,
                            const std::string& name = "head_split.onnx") {
    const std::string path = std::string(NODRA_TEST_DATA_DIR) + "/onnx/layers/" + name;
    std::ifstream stream(path, std::ios::binary);
    GraphBuilder builder(pm::readOnnxModel(stream, pm::makeMappedDataSource(path, true)));
    return builder.build(instance, {}, nodra::core::makeGraphParameter());
}

// Softmax over every consecutive triple: the transposes cancel, the heads are triples.
std::vector<double> reference(const std::vector<float>& x) {
    std::vector<double> y(x.size());
    for (size_t base = 0; base < x.size(); base += 3) {
        double maximum = std::max({x[base], x[base + 1], x[base + 2]});
        double sum = 0.0;
        for (size_t k = 0; k < 3; ++k) sum += std::exp(x[base + k] - maximum);
        for (size_t k = 0; k < 3; ++k) y[base + k] = std::exp(x[base + k] - maximum) / sum;
    }
    return y;
}

// Per batch b and head h: Q = x[b, :, 3h .. 3h+2] (4 x 3), softmax(Q Q^T) Q.
std::vector<double> attentionReference(const std::vector<float>& x) {
    std::vector<double> y(x.size());
    for (size_t b = 0; b < 2; ++b) {
        for (size_t h = 0; h < 2; ++h) {
            auto q = [&](size_t t, size_t j) { return double(x[(b * 4 + t) * 6 + h * 3 + j]); };
            for (size_t t = 0; t < 4; ++t) {
                double scores[4];
                double maximum = -INFINITY;
                for (size_t u = 0; u < 4; ++u) {
                    scores[u] = 0.0;
                    for (size_t j = 0; j < 3; ++j) scores[u] += q(t, j) * q(u, j);
                    maximum = std::max(maximum, scores[u]);
                }
                double sum = 0.0;
                for (double& s : scores) sum += (s = std::exp(s - maximum));
                for (size_t j = 0; j < 3; ++j) {
                    double value = 0.0;
                    for (size_t u = 0; u < 4; ++u) value += scores[u] / sum * q(u, j);
                    y[(b * 4 + t) * 6 + h * 3 + j] = value;
                }
            }
        }
    }
    return y;
}

void runAndCheck(Graph& graph,
                 std::vector<double> (*expected)(const std::vector<float>&) = reference) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> values(-4.0f, 4.0f);
    for (int run = 0; run < 2; ++run) {
        std::vector<float> x(48);
        for (float& v : x) v = values(random);
        graph.setInputBlobData(0, x.data(), x.size() * sizeof(float));
        graph.predict();
        auto y = graph.getBlobManager().getOutput(0);
        EXPECT_EQ(y->getShape().dims(), (std::vector<uint32_t>{2, 4, 6}));
        const std::vector<float> got = readFloats(*y);
        const std::vector<double> want = expected(x);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-5) << i;
    }
    // The Shape node was folded: its output is a constant.
    EXPECT_TRUE(graph.getBlobManager().getBlob("x_shape")->isConstant());
}

TEST(SelfAttention, RunsOnTheCpu) {
    for (uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        auto instance = std::make_shared<NodraInstance>(threads);
        auto graph = load(instance, "self_attention.onnx");
        runAndCheck(*graph, attentionReference);
    }
}

TEST(SelfAttention, RunsOnTheAccelerator) {
    FakeAcceleratorModule::Options options;
    options.canShareMemory = true;
    auto module = FakeAcceleratorModule::create(options);
    auto instance = makeInstanceWithAccelerator(module);
    auto graph = load(instance, "self_attention.onnx");
    runAndCheck(*graph, attentionReference);
    // The attention fusion pass replaced MatMul, Softmax and MatMul by one layer.
    EXPECT_EQ(graph->getLayerManager().getLayer("Attention_fused_context")->getDisplayType(),
              "Attention_DNN");
    EXPECT_EQ(graph->getLayerManager().getLayer("by_token")->getDisplayType(), "Transpose_DNN");
    EXPECT_EQ(graph->getLayerManager().getLayer("y")->getDisplayType(), "Reshape_DNN");
}

TEST(HeadSplit, RunsOnTheCpu) {
    for (uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        auto instance = std::make_shared<NodraInstance>(threads);
        auto graph = load(instance);
        runAndCheck(*graph);
    }
}

TEST(HeadSplit, RunsOnTheAccelerator) {
    FakeAcceleratorModule::Options options;
    options.canShareMemory = true;
    auto module = FakeAcceleratorModule::create(options);
    auto instance = makeInstanceWithAccelerator(module);
    auto graph = load(instance);
    runAndCheck(*graph);
    // The first reshape reads the graph input, which lives in host memory: CPU.
    EXPECT_EQ(graph->getLayerManager().getLayer("split")->getDisplayType(), "Reshape");
    EXPECT_EQ(graph->getLayerManager().getLayer("by_head")->getDisplayType(), "Transpose_DNN");
    EXPECT_EQ(graph->getLayerManager().getLayer("scores")->getDisplayType(), "Softmax_DNN");
    EXPECT_EQ(graph->getLayerManager().getLayer("by_token")->getDisplayType(), "Transpose_DNN");
    EXPECT_EQ(graph->getLayerManager().getLayer("y")->getDisplayType(), "Reshape_DNN");
    EXPECT_EQ(module->calls(FakeOp::runTranspose), 4);
    EXPECT_EQ(module->calls(FakeOp::runSoftmax), 2);
}

}  // namespace
}  // namespace attention_fixtures_test
