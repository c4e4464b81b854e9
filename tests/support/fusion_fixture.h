// ONNX model files built through the real graph builder with the fusion passes on or
// off, run on random inputs, for the tests of the fusion passes.
//
//   auto instance = std::make_shared<NodraInstance>(4);
//   auto plain = buildOnnxFile(path, instance, false);
//   auto fused = buildOnnxFile(path, instance, true);
//   LayerHarness::expectNear(runOnRandomInputs(*plain), runOnRandomInputs(*fused), {1e-5, 1e-5});
//   EXPECT_EQ(layerTypes(*fused), (LayerTypes{{"mm", "MatMul/Mul[FUSED]"}, {"x", "ReLU"}}));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/nodra_instance.h"
#include "core/graph/graph.h"
#include "support/layer_harness.h"

namespace nodra::testing {

// Builds the model at `path` on the instance (the graph keeps only a weak reference:
// keep the instance alive).
std::unique_ptr<core::Graph> buildOnnxFile(const std::string& path,
                                           const std::shared_ptr<NodraInstance>& instance,
                                           bool fusion);

// Fills every float32 graph input with values uniform in [-1, 1) from the seed,
// predicts and answers the graph's outputs in output order.
HarnessOutputs runOnRandomInputs(core::Graph& graph, uint32_t seed = 11);

// Layer name -> display type of every layer in the graph's execution list.
using LayerTypes = std::map<std::string, std::string>;
LayerTypes layerTypes(core::Graph& graph);

// The layer types of one model built without and with the fusion passes.
struct FusionComparison {
    LayerTypes plain;
    LayerTypes fused;
};

// Builds the model without fusion on a CPU instance of one thread and with fusion on
// `fusedInstances` (CPU instances of 1 and 4 threads when empty), runs each build
// twice on the same random inputs and expects the fused outputs near the plain ones
// (gtest failures). Answers the layer types of the plain build and of the first
// fused build.
FusionComparison compareFusedToPlain(
    const std::string& path, const Tolerance& tolerance,
    std::vector<std::shared_ptr<NodraInstance>> fusedInstances = {});

}  // namespace nodra::testing
