#include "support/fusion_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph_builder.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer_base.h"
#include "util/blob_data_source.h"
#include "util/model_reader.h"

namespace nodra::testing {

std::unique_ptr<core::Graph> buildOnnxFile(const std::string& path,
                                           const std::shared_ptr<NodraInstance>& instance,
                                           bool fusion) {
    namespace pm = Util::Protobufmodel;
    std::ifstream stream(path, std::ios::binary);
    core::GraphBuilder builder(pm::readOnnxModel(stream, pm::makeMappedDataSource(path, true)));
    auto parameter = core::makeGraphParameter();
    parameter->fusion = fusion ? 1 : 0;
    return builder.build(instance, {}, parameter);
}

HarnessOutputs runOnRandomInputs(core::Graph& graph, uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const core::BlobList& inputs = graph.getBlobManager().getInputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::vector<float> values(inputs[i]->getShape().elementCount());
        for (float& v : values) v = uniform(engine);
        graph.setInputBlobData(static_cast<uint32_t>(i), values.data(),
                               values.size() * sizeof(float));
    }
    graph.predict();
    return LayerHarness::readOutputs(graph);
}

LayerTypes layerTypes(core::Graph& graph) {
    LayerTypes types;
    for (const auto& layer : graph.getLayerManager().layers()) {
        types[layer->getName()] = layer->getDisplayType();
    }
    return types;
}

FusionComparison compareFusedToPlain(const std::string& path, const Tolerance& tolerance,
                                     std::vector<std::shared_ptr<NodraInstance>> fusedInstances) {
    SCOPED_TRACE(path);
    if (fusedInstances.empty()) {
        fusedInstances = {std::make_shared<NodraInstance>(1), std::make_shared<NodraInstance>(4)};
    }
    FusionComparison result;
    auto plainInstance = std::make_shared<NodraInstance>(1);
    std::unique_ptr<core::Graph> plain = buildOnnxFile(path, plainInstance, false);
    result.plain = layerTypes(*plain);
    const HarnessOutputs expected = runOnRandomInputs(*plain);
    for (size_t i = 0; i < fusedInstances.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "fused build " << i);
        std::unique_ptr<core::Graph> fused = buildOnnxFile(path, fusedInstances[i], true);
        for (int run = 0; run < 2; ++run) {
            LayerHarness::expectNear(expected, runOnRandomInputs(*fused), tolerance);
        }
        if (i == 0) result.fused = layerTypes(*fused);
    }
    return result;
}

}  // namespace nodra::testing
