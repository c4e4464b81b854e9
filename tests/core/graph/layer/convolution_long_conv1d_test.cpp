// A 1-D model with long kernels (tools/make_long_conv1d_fixture.py: Conv1d(1, 80, 251)
// over 16000 samples, ReLU, Conv1d(80, 60, 33)) run as the selection chooses, where
// both convolutions take the FFT convolution, and with the im2col family forced: the
// outputs agree.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/graph/build/graph_builder.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/simd/conv_select.h"
#include "core/simd/kernel_forms.h"
#include "runtime/nodra_instance.h"
#include "support/test_layers.h"
#include "util/blob_data_source.h"
#include "util/model_format/model_reader.h"

namespace convolution_long_conv1d_test {
namespace {

namespace pm = nodra::util::protobuf_model;

struct ModelRun {
    std::vector<float> output;
    std::vector<std::string> algorithms;
};

ModelRun runModel(const char* forced) {
    nodra::core::simd::ScopedKernelForm force(nodra::core::simd::kConvolutionFamilies, forced);
    const std::string path =
        std::string(NODRA_TEST_DATA_DIR) + "/onnx/long_conv1d/long_conv1d.onnx";
    std::ifstream stream(path, std::ios::binary);
    nodra::core::GraphBuilder builder(
        pm::readOnnxModel(stream, pm::makeMappedDataSource(path, true)));
    auto instance = std::make_shared<nodra::NodraInstance>(4);
    std::unique_ptr<nodra::core::Graph> graph =
        builder.build(instance, {}, nodra::core::makeGraphParameter());
    std::vector<float> input(16000);
    std::mt19937 gen(114);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& v : input) v = normal(gen);
    graph->setInputBlobData(0, input.data(), input.size() * sizeof(float));
    graph->predict();
    ModelRun run;
    run.output = nodra::test::readFloats(*graph->getBlobManager().getOutput(0));
    for (const auto& layer : graph->getLayerManager().layers()) {
        const auto* conv = dynamic_cast<const nodra::core::ConvolutionLayer*>(layer.get());
        if (conv != nullptr && conv->getSimdConvolution()) {
            run.algorithms.emplace_back(conv->getSimdConvolution()->getAlgorithmName());
        }
    }
    return run;
}

TEST(LongConv1dModel, FftConvolutionAgreesWithIm2Col) {
    const ModelRun fft = runModel("");
    const ModelRun im2col = runModel("Im2ColND");
    EXPECT_EQ(fft.algorithms, (std::vector<std::string>{"FftConv1D", "FftConv1D"}));
    EXPECT_EQ(im2col.algorithms, (std::vector<std::string>{"Im2ColND", "Im2ColND"}));
    ASSERT_EQ(fft.output.size(), size_t{60} * (16000 - 250 - 32));
    ASSERT_EQ(fft.output.size(), im2col.output.size());
    size_t bad = 0;
    for (size_t i = 0; i < fft.output.size(); ++i) {
        const float e = im2col.output[i], a = fft.output[i];
        if (!(std::fabs(e - a) <= 1e-4f + 1e-4f * std::fabs(e)) && ++bad <= 5) {
            ADD_FAILURE() << "element " << i << ": im2col " << e << ", FFT " << a;
        }
    }
}

}  // namespace
}  // namespace convolution_long_conv1d_test
