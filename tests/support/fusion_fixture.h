// Runs ONNX fixture models built through the real graph builder with the fusion
// passes on and off, on a CPU instance with one or several threads or on the fake
// accelerator module, so that tests of fusion passes can compare the two graphs'
// outputs and inspect the fused graph.
//
//   FusionFixture fused("conv_fusion/act_relu.onnx", FusionPath::CpuThreads, true);
//   FusionFixture plain("conv_fusion/act_relu.onnx", FusionPath::CpuThreads, false);
//   expectSameOutputs(plain.run(), fused.run(), 1e-5);
//   EXPECT_EQ(fused.layerTypes(), (std::vector<std::string>{"Conv2d/Relu[FUSED]"}));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/fuse/fusion_driver.h"
#include "core/graph/graph.h"
#include "core/graph/build/layer_dispatch.h"
#include "support/fake_accelerator_module.h"

namespace nodra::test {

enum class FusionPath { CpuOneThread, CpuThreads, Accelerator };

const std::vector<FusionPath>& allFusionPaths();
std::string fusionPathName(FusionPath path);

struct FusionFixture {
    // `file` is relative to tests/data/onnx.
    FusionFixture(const std::string& file, FusionPath path, bool fusion);
    // On an instance the test prepared (a provider id set, say); `module` is the fake
    // the instance runs on, if any.
    FusionFixture(const std::string& file, std::shared_ptr<NodraInstance> instance,
                  std::shared_ptr<FakeAcceleratorModule> module, bool fusion);
    // Fusion with only the passes listed (see fuseWithPasses).
    FusionFixture(const std::string& file, FusionPath path,
                  const std::vector<core::fuse::FuserFactory>* passes);

    // Feeds every graph input with fixed values of its shape (the same for every
    // fixture object), predicts, and answers the outputs in output order.
    std::vector<std::vector<float>> run();
    // Type names of the layers in execution order (without the accelerator suffix).
    std::vector<std::string> layerTypes() const;
    std::shared_ptr<core::LayerBase> layer(const std::string& name) const;
    std::shared_ptr<core::Blob> blob(const std::string& name) const;
    // Names of a layer's input blobs ("" for an empty slot).
    std::vector<std::string> inputNames(const std::string& layerName) const;
    // Layer name -> type name (as layerTypes) of every layer in execution order.
    std::map<std::string, std::string> layerTypesByName() const;
    // Names of the layers, sorted.
    std::vector<std::string> layerNames() const;
    // The name of the layer that writes the blob; empty when none does.
    std::string writerOf(const std::string& blobName) const;
    // Shapes of the graph outputs, in output order (after a run: settled).
    std::vector<std::vector<uint32_t>> outputShapes() const;

    std::shared_ptr<FakeAcceleratorModule> module;
    std::shared_ptr<NodraInstance> instance;
    std::unique_ptr<core::Graph> graph;
};

// Builds the model with fusion by only these passes. (A braced list handed to the
// constructor would pick the bool form.)
FusionFixture fuseWithPasses(const std::string& file, FusionPath path,
                             const std::vector<core::fuse::FuserFactory>& passes);

// Same output count, element counts and values within abs + rel * |expected|; equal
// infinities match, and a NaN matches a NaN.
// The layer types of the model built without fusion on one CPU thread.
std::vector<std::string> unfusedLayerTypes(const std::string& file);

// The strings in sorted order: layer lists compared whatever the execution order.
std::vector<std::string> sortedStrings(std::vector<std::string> strings);

void expectSameOutputs(const std::vector<std::vector<float>>& expected,
                       const std::vector<std::vector<float>>& actual, double tolerance);

// For every path: builds the model with fusion off and on, expects the same output
// names, runs each graph twice and expects the same output shapes and values within
// the tolerance (0: equal values; gtest failures, traced by path). With `inputShape`,
// input 0 takes that shape before the runs (the model was made for another one).
// Answers the fused build on the first path.
FusionFixture expectFusionKeepsOutputs(const std::string& file, double tolerance = 0.0,
                                       const std::vector<FusionPath>& paths = allFusionPaths(),
                                       const core::Shape* inputShape = nullptr);

// Registers, while alive, the op type FusionTestHolder: a layer holding the sub-graph
// of its "body" attribute, which reads blobs of the enclosing graph; the layer takes
// those blobs as inputs and writes their sum.
core::dispatch_testing::ScopedExtraRows fusionTestHolderRows();

// Every blob that the sub-graph of a FusionTestHolder layer reads from the enclosing
// graph is still that graph's blob of the name, written by a layer or a graph input.
void expectHolderReadsAreWritten(const FusionFixture& fixture);

}  // namespace nodra::test
