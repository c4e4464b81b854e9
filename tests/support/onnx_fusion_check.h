// Fusion pass checks on small ONNX files: the same model built through the graph
// builder with fusion on and off, run on the same inputs, and the layers that are
// left.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/nodra_instance.h"
#include "core/graph/graph.h"
#include "support/fake_accelerator_module.h"

namespace nodra::testing {

struct BuiltOnnx {
    std::shared_ptr<NodraInstance> instance;
    std::unique_ptr<core::Graph> graph;
};

// The file under tests/data/onnx/<directory>/<name>.onnx, built on a CPU instance with
// that many threads.
BuiltOnnx buildOnnxFixture(const std::string& directory, const std::string& name, bool fusion,
                           uint32_t threads);
// The same on the given instance (an accelerator's, for instance).
BuiltOnnx buildOnnxFixture(const std::string& directory, const std::string& name, bool fusion,
                           std::shared_ptr<NodraInstance> instance);

// "name:type" of every layer, sorted by name.
std::vector<std::string> layerSummary(const core::Graph& graph);

// The layer of that name; fails the test (and answers null) when it is missing.
std::shared_ptr<core::LayerBase> findLayer(const core::Graph& graph, const std::string& name);

struct RunResult {
    std::vector<std::string> names;
    std::vector<std::vector<uint32_t>> shapes;
    std::vector<std::vector<float>> values;
};

// Sets every graph input to values in [-4, 4] on a half-unit grid (ties for the
// index searches), the same for one seed, and runs the graph.
RunResult runSeeded(core::Graph& graph, uint32_t seed);

// Builds the model with fusion off and on, on one and four threads, runs each twice
// with different inputs and expects the same output names, shapes and values (within
// `tolerance`, relative above 1). The layer summary of the fused one-thread build is
// returned. With `inputShape`, input 0 takes that shape before the runs (the model was
// built for another one).
std::vector<std::string> expectFusionKeepsResults(const std::string& directory,
                                                  const std::string& name, float tolerance,
                                                  const core::Shape* inputShape = nullptr);

// Builds the model with fusion on an instance of the fake accelerator module and
// expects the outputs of the unfused one-thread CPU build. Answers the fused layer
// summary.
std::vector<std::string> expectFusedOnAcceleratorMatchesCpu(
    const std::string& directory, const std::string& name, float tolerance,
    const std::shared_ptr<FakeAcceleratorModule>& module);

}  // namespace nodra::testing
