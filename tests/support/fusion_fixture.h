// ONNX models for tests of single fusion passes (tools/make_eltwise_fusion_fixtures.py
// writes them under tests/data/onnx/eltwise_fusion/): built through the graph builder
// with fusion on or off, run on seeded random inputs, and compared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/nodra_instance.h"
#include "core/graph/fuse/fusion_driver.h"
#include "core/graph/graph.h"
#include "core/graph/layer_dispatch.h"

namespace nodra::testing {

struct FusionFixture {
    std::shared_ptr<NodraInstance> instance;
    std::unique_ptr<core::Graph> graph;

    // The layer of that name, or null.
    std::shared_ptr<core::LayerBase> layer(const std::string& name) const;
    // Names of the layers in the built graph's list, sorted.
    std::vector<std::string> layerNames() const;
    // The name of the layer that writes the blob, empty when none.
    std::string writerOf(const std::string& blob) const;
};

// Builds tests/data/onnx/eltwise_fusion/<name>.onnx with the default passes, or
// without fusion.
FusionFixture loadFusionFixture(const std::string& name, bool fusion);
// The same with only the given passes.
FusionFixture loadFusionFixtureWith(const std::string& name,
                                    const std::vector<core::fuse::FuserFactory>& passes);

// Output names and float32 values after one run on inputs drawn from the seed
// (uniform in [-4, 4], so every sign and both sides of the usual bounds occur).
struct FixtureRun {
    std::vector<std::string> names;
    std::vector<std::vector<float>> values;
};
FixtureRun runFusionFixture(core::Graph& graph, uint32_t seed);

// Builds the model with and without fusion, runs both on the same inputs and expects
// the same output names and bit-identical values (NaN matching NaN). Answers the
// fused build.
FusionFixture expectFusionKeepsResults(const std::string& name);

// Registers, while alive, the op type FusionTestHolder: a layer holding the sub-graph
// of its "body" attribute, which reads blobs of the enclosing graph; the layer takes
// those blobs as inputs and writes their sum.
core::dispatch_testing::ScopedExtraRows fusionTestHolderRows();

// Every blob that the sub-graph of a FusionTestHolder layer reads from the enclosing
// graph is still that graph's blob of the name, written by a layer or a graph input.
void expectHolderReadsAreWritten(const FusionFixture& fixture);

}  // namespace nodra::testing
