#include "support/fusion_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "core/graph/blob.h"
#include "core/graph/graph_builder.h"
#include "core/graph/graph_parameter.h"
#include "support/test_layers.h"
#include "util/blob_data_source.h"
#include "util/model_reader.h"

namespace nodra::testing {

namespace pm = Util::Protobufmodel;

const std::vector<FusionPath>& allFusionPaths() {
    static const std::vector<FusionPath> paths = {FusionPath::CpuOneThread, FusionPath::CpuThreads,
                                                  FusionPath::Accelerator};
    return paths;
}

std::string fusionPathName(FusionPath path) {
    switch (path) {
        case FusionPath::CpuOneThread: return "cpu, 1 thread";
        case FusionPath::CpuThreads: return "cpu, 4 threads";
        case FusionPath::Accelerator: return "fake accelerator";
    }
    return "?";
}

FusionFixture::FusionFixture(const std::string& file, FusionPath path, bool fusion) {
    switch (path) {
        case FusionPath::CpuOneThread: instance = std::make_shared<NodraInstance>(1); break;
        case FusionPath::CpuThreads: instance = std::make_shared<NodraInstance>(4); break;
        case FusionPath::Accelerator:
            module = FakeAcceleratorModule::create({});
            instance = makeInstanceWithAccelerator(module, 1);
            break;
    }
    const std::string fullPath = std::string(NODRA_TEST_DATA_DIR) + "/onnx/" + file;
    std::ifstream stream(fullPath, std::ios::binary);
    if (!stream) throw std::runtime_error("missing fixture " + fullPath);
    core::GraphBuilder builder(pm::readOnnxModel(stream, pm::makeMappedDataSource(fullPath, true)));
    auto parameter = core::makeGraphParameter();
    parameter->fusion = fusion ? 1 : 0;
    graph = builder.build(instance, {}, parameter);
}

std::vector<std::vector<float>> FusionFixture::run() {
    for (size_t i = 0; i < graph->inputCount(); ++i) {
        std::shared_ptr<core::Blob> input = graph->getBlobManager().getInput(i);
        const auto count = static_cast<size_t>(input->getShape().elementCount());
        std::vector<float> values(count);
        for (size_t k = 0; k < count; ++k) {
            values[k] = 2.0f * static_cast<float>(std::sin(0.37 * static_cast<double>(k) +
                                                           1.3 * static_cast<double>(i)));
        }
        graph->setInputBlobData(static_cast<uint32_t>(i), values.data(), count * sizeof(float));
    }
    graph->predict();
    std::vector<std::vector<float>> outputs;
    for (const auto& output : graph->getBlobManager().getOutputs()) {
        outputs.push_back(readFloats(*output));
    }
    return outputs;
}

std::vector<std::string> FusionFixture::layerTypes() const {
    std::vector<std::string> types;
    for (const auto& layer : graph->getLayerManager().layers()) {
        auto dnnLayer = std::dynamic_pointer_cast<core::DNNLayerBase>(layer);
        types.push_back(dnnLayer ? dnnLayer->getTypeName() : layer->getDisplayType());
    }
    return types;
}

std::shared_ptr<core::LayerBase> FusionFixture::layer(const std::string& name) const {
    auto& layers = graph->getLayerManager();
    return layers.hasLayer(name) ? layers.getLayer(name) : nullptr;
}

std::shared_ptr<core::Blob> FusionFixture::blob(const std::string& name) const {
    auto& blobs = graph->getBlobManager();
    return blobs.hasBlob(name) ? blobs.getBlob(name) : nullptr;
}

std::vector<std::string> FusionFixture::inputNames(const std::string& layerName) const {
    std::vector<std::string> names;
    std::shared_ptr<core::LayerBase> found = layer(layerName);
    if (!found) return names;
    for (const auto& input : found->getInputs()) names.push_back(input ? input->getName() : "");
    return names;
}

void expectSameOutputs(const std::vector<std::vector<float>>& expected,
                       const std::vector<std::vector<float>>& actual, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size()) << "output count";
    for (size_t o = 0; o < expected.size(); ++o) {
        ASSERT_EQ(actual[o].size(), expected[o].size()) << "output " << o << " element count";
        int reported = 0;
        for (size_t i = 0; i < expected[o].size(); ++i) {
            const double e = expected[o][i];
            const double a = actual[o][i];
            // Equal infinities, and NaN against NaN, agree too.
            if (a == e || (std::isnan(a) && std::isnan(e))) continue;
            if (std::fabs(a - e) <= tolerance * (1.0 + std::fabs(e))) continue;
            if (reported++ < 8) {
                ADD_FAILURE() << "output " << o << " element " << i << ": expected " << e
                              << ", got " << a;
            }
        }
    }
}

}  // namespace nodra::testing
