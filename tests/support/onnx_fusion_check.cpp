/*
 * Builds ONNX fixtures through the graph builder and checks that fusion leaves their results
 * unchanged. Each check builds an unfused and a fused graph of one model, feeds both the same
 * seeded inputs and compares names, shapes and values output by output. The instance travels with
 * its graph in one struct, so it lives as long as the graph that runs on it. Any input shape
 * change must come before the seeded run, which sizes its data from the graph's current shapes.
 */
#include "support/onnx_fusion_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

#include "core/graph/blob.h"
#include "core/graph/graph_builder.h"
#include "core/graph/graph_parameter.h"
#include "support/test_layers.h"
#include "util/blob_data_source.h"
#include "util/model_reader.h"

namespace nodra::testing {

namespace pm = Util::Protobufmodel;

BuiltOnnx buildOnnxFixture(const std::string& directory, const std::string& name, bool fusion,
                           uint32_t threads) {
    return buildOnnxFixture(directory, name, fusion, std::make_shared<NodraInstance>(threads));
}

BuiltOnnx buildOnnxFixture(const std::string& directory, const std::string& name, bool fusion,
                           std::shared_ptr<NodraInstance> instance) {
    const std::string path =
        std::string(NODRA_TEST_DATA_DIR) + "/onnx/" + directory + "/" + name + ".onnx";
    std::ifstream stream(path, std::ios::binary);
    // Not fatal: a function that returns a value cannot use the ASSERT macros, so the reader still
    // runs on a stream that failed to open.
    EXPECT_TRUE(stream.good()) << path;
    core::GraphBuilder builder(pm::readOnnxModel(stream, pm::makeMappedDataSource(path, true)));
    auto parameter = core::makeGraphParameter();
    parameter->fusion = fusion ? 1 : 0;
    BuiltOnnx built;
    built.instance = std::move(instance);
    // Takes the instance from the struct, because the parameter is empty after the move above.
    built.graph = builder.build(built.instance, {}, parameter);
    return built;
}

std::vector<std::string> layerSummary(const core::Graph& graph) {
    std::vector<std::string> summary;
    for (const auto& entry : graph.getLayerManager().layersByName()) {
        summary.push_back(entry.first + ":" + entry.second->getDisplayType());
    }
    // Sorts the joined strings, not the bare names: "conv1:A" comes before "conv:A", as '1' is
    // below ':'.
    std::sort(summary.begin(), summary.end());
    return summary;
}

std::shared_ptr<core::LayerBase> findLayer(const core::Graph& graph, const std::string& name) {
    const auto& layers = graph.getLayerManager().layersByName();
    auto found = layers.find(name);
    EXPECT_NE(found, layers.end()) << "no layer " << name;
    return found == layers.end() ? nullptr : found->second;
}

RunResult runSeeded(core::Graph& graph, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> steps(-8, 8);
    // One generator serves all inputs in turn, so two graphs get equal data only if their inputs
    // agree in order and element count.
    for (uint32_t i = 0; i < graph.inputCount(); ++i) {
        const uint64_t count = graph.getInputShape(i).elementCount();
        std::vector<float> values(count);
        // Steps -8 to 8 give 17 values, all exact in float; an input of more than 17 elements must
        // hold repeats.
        for (float& v : values) v = 0.5f * static_cast<float>(steps(random));
        graph.setInputBlobData(i, values.data(), values.size() * sizeof(float));
    }
    graph.predict();
    RunResult result;
    for (const auto& output : graph.getBlobManager().getOutputs()) {
        result.names.push_back(output->getName());
        result.shapes.push_back(output->getShape().dims());
        result.values.push_back(readFloats(*output));
    }
    return result;
}

namespace {

void expectSameRuns(core::Graph& plain, core::Graph& fused, float tolerance) {
    // The second seed runs on graphs that have already predicted once, so state left over from the
    // first run would show.
    for (uint32_t seed : {1u, 2u}) {
        const RunResult want = runSeeded(plain, seed);
        const RunResult got = runSeeded(fused, seed);
        EXPECT_EQ(got.names, want.names);
        EXPECT_EQ(got.shapes, want.shapes);
        // The expectations above do not stop the test; this keeps the loop below from indexing
        // outputs that one side lacks.
        if (got.values.size() != want.values.size()) continue;
        for (size_t o = 0; o < want.values.size(); ++o) {
            EXPECT_EQ(got.values[o].size(), want.values[o].size()) << "output " << o;
            if (got.values[o].size() != want.values[o].size()) continue;
            for (size_t i = 0; i < want.values[o].size(); ++i) {
                const float w = want.values[o][i];
                // With tolerance 0.001, an expected 0.2 may differ by 0.001 and an expected 50 by
                // 0.05.
                EXPECT_NEAR(got.values[o][i], w, tolerance * std::max(1.0f, std::fabs(w)))
                    << "output " << want.names[o] << " element " << i;
            }
        }
    }
}

}  // namespace

std::vector<std::string> expectFusionKeepsResults(const std::string& directory,
                                                  const std::string& name, float tolerance,
                                                  const core::Shape* inputShape) {
    std::vector<std::string> summary;
    for (uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(name + " on " + std::to_string(threads) + " threads");
        BuiltOnnx plain = buildOnnxFixture(directory, name, false, threads);
        BuiltOnnx fused = buildOnnxFixture(directory, name, true, threads);
        if (threads == 1) summary = layerSummary(*fused.graph);
        // Both graphs need the new shape, or the same seed would give them different inputs.
        if (inputShape) {
            plain.graph->setInputShape(0, *inputShape);
            fused.graph->setInputShape(0, *inputShape);
        }
        expectSameRuns(*plain.graph, *fused.graph, tolerance);
    }
    return summary;
}

std::vector<std::string> expectFusedOnAcceleratorMatchesCpu(
    const std::string& directory, const std::string& name, float tolerance,
    const std::shared_ptr<FakeAcceleratorModule>& module) {
    SCOPED_TRACE(name + " on the accelerator");
    // The baseline stays on a one-thread CPU instance, so a difference can come from fusion or
    // from the module.
    BuiltOnnx plain = buildOnnxFixture(directory, name, false, 1u);
    BuiltOnnx fused = buildOnnxFixture(directory, name, true, makeInstanceWithAccelerator(module));
    expectSameRuns(*plain.graph, *fused.graph, tolerance);
    return layerSummary(*fused.graph);
}

}  // namespace nodra::testing
