// The MobileNet-SSD Caffe network (tests/data/caffe/mobilenet_ssd.prototxt: depthwise
// convolutions, Permute, Flatten, Reshape, Softmax, PriorBox, Concat and
// DetectionOutput) with a weight file written here, run end to end through the
// network interface: with random weights every detection row must be well formed;
// with the heads' weights set so that exactly one prior of one class scores high
// and no offset moves it, that prior's box must come out as the one detection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "nodra/nodra.h"
#include "support/caffe_weights.h"

namespace caffe_ssd_test {
namespace {

using nodra::test::caffe_weights::ConvLayer;
using nodra::test::caffe_weights::convolutionLayers;

std::string weightFile(const std::vector<ConvLayer>& layers,
                       const nodra::test::caffe_weights::Filler& fill) {
    return nodra::test::caffe_weights::weightFile("MobileNet-SSD", layers, fill);
}

std::string readDescription() {
    std::ifstream in(std::string(NODRA_TEST_DATA_DIR) + "/caffe/mobilenet_ssd.prototxt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool isHead(const ConvLayer& layer) { return layer.name.find("_mbox_") != std::string::npos; }

// Runs the network on one random image and returns the rows of its one output.
std::vector<float> detect(const std::string& weights, unsigned threads) {
    const std::string description = readDescription();
    std::vector<float> rows;
    NODRANetwork* net = nullptr;
    EXPECT_EQ(nodraCreate(&net, -1, threads), 0);
    if (!net) return rows;
    EXPECT_EQ(nodraOpenStreamMem(net, description.data(), description.size()), 0)
        << nodraGetErrorDetail(net);
    EXPECT_EQ(nodraOpenWeightMem(net, weights.data(), weights.size()), 0)
        << nodraGetErrorDetail(net);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> pixel(-1.0f, 1.0f);
    std::vector<float> image(3 * 300 * 300);
    for (float& v : image) v = pixel(random);
    unsigned input = 0;
    EXPECT_EQ(nodraGetBlobIndexByInputIndex(net, &input, 0), 0);
    EXPECT_EQ(nodraSetInputBlobData(net, image.data(), static_cast<unsigned>(image.size()), input),
              0);
    EXPECT_EQ(nodraUpdate(net), 0) << nodraGetErrorDetail(net);
    unsigned dims[4] = {};
    EXPECT_EQ(nodraGetOutputShapeND(net, dims, 4), 0) << nodraGetErrorDetail(net);
    EXPECT_EQ(dims[0], 1u);
    EXPECT_EQ(dims[1], 1u);
    EXPECT_EQ(dims[3], 7u);
    if (dims[2] > 0) {
        float* buffer = nullptr;
        unsigned bytes = 0;
        EXPECT_EQ(nodraRefOutputBlobBuffer(net, &buffer, &bytes, 0), 0) << nodraGetErrorDetail(net);
        EXPECT_EQ(bytes, dims[2] * 7u * sizeof(float));
        if (buffer) rows.assign(buffer, buffer + bytes / sizeof(float));
    }
    nodraDestroy(net);
    return rows;
}

TEST(CaffeSsd, RandomWeightsGiveWellFormedDetections) {
    const std::vector<ConvLayer> layers = convolutionLayers(readDescription());
    ASSERT_EQ(layers.size(), 47u);
    std::mt19937 random(3);
    const std::string weights = weightFile(
        layers, [&random](const ConvLayer& layer, std::vector<float>& w, std::vector<float>& b) {
            // He-like scale keeps the activations in range through 35 layers; the
            // confidence biases spread so some classes pass the 0.25 threshold.
            const float scale = std::sqrt(2.0f / static_cast<float>(layer.inputs / layer.group *
                                                                    layer.kernel * layer.kernel));
            std::normal_distribution<float> weight(0.0f, scale);
            for (float& v : w) v = weight(random);
            const bool conf = layer.name.find("_mbox_conf") != std::string::npos;
            std::uniform_real_distribution<float> bias(conf ? -4.0f : -0.1f, conf ? 4.0f : 0.1f);
            for (float& v : b) v = bias(random);
        });
    const std::vector<float> rows = detect(weights, 4);
    const size_t count = rows.size() / 7;
    EXPECT_GT(count, 0u);
    EXPECT_LE(count, 100u);  // keep_top_k
    for (size_t r = 0; r < count; ++r) {
        const float* row = &rows[r * 7];
        SCOPED_TRACE(r);
        EXPECT_EQ(row[0], 0.0f);
        EXPECT_GE(row[1], 1.0f);  // the background class 0 is never reported
        EXPECT_LE(row[1], 20.0f);
        EXPECT_EQ(row[1], std::floor(row[1]));
        EXPECT_GT(row[2], 0.25f);
        EXPECT_LE(row[2], 1.0f);
        EXPECT_LE(row[3], row[5]);
        EXPECT_LE(row[4], row[6]);
        // By ascending class, within a class by descending score.
        if (r > 0 && rows[(r - 1) * 7 + 1] == row[1]) {
            EXPECT_GE(rows[(r - 1) * 7 + 2], row[2]);
        }
        if (r > 0) {
            EXPECT_LE(rows[(r - 1) * 7 + 1], row[1]);
        }
    }
}

TEST(CaffeSsd, OneKnownBoxComesOut) {
    // All head weights 0: every location offset is 0 (boxes are the priors) and every
    // class has the same logit. The 1x1 map of conv17_2 has 6 priors per cell; the
    // bias of its prior 0, class 7 is 10, so that one prior scores
    // e^10 / (e^10 + 20) and every other stays at 1/21, below the 0.25 threshold.
    // Prior 0 of that cell is the minimum box of size 285 centred on (150, 150).
    const std::vector<ConvLayer> layers = convolutionLayers(readDescription());
    std::mt19937 random(4);
    const std::string weights = weightFile(
        layers, [&random](const ConvLayer& layer, std::vector<float>& w, std::vector<float>& b) {
            if (isHead(layer)) {
                if (layer.name == "conv17_2_mbox_conf") b[0 * 21 + 7] = 10.0f;
                return;
            }
            std::normal_distribution<float> weight(0.0f, 0.1f);
            for (float& v : w) v = weight(random);
        });
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        const std::vector<float> rows = detect(weights, threads);
        ASSERT_EQ(rows.size(), 7u);
        const double score = std::exp(10.0) / (std::exp(10.0) + 20.0);
        const double lo = (150.0 - 142.5) / 300.0, hi = (150.0 + 142.5) / 300.0;
        const std::vector<double> expected = {0, 7, score, lo, lo, hi, hi};
        for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(rows[i], expected[i], 1e-5) << "at " << i;
    }
}

}  // namespace
}  // namespace caffe_ssd_test
