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
#include <memory>
#include <string>
#include <vector>

#include "api/nodra_instance.h"
#include "core/graph/graph.h"
#include "support/fake_accelerator_module.h"

namespace nodra::testing {

enum class FusionPath { CpuOneThread, CpuThreads, Accelerator };

const std::vector<FusionPath>& allFusionPaths();
std::string fusionPathName(FusionPath path);

struct FusionFixture {
    // `file` is relative to tests/data/onnx.
    FusionFixture(const std::string& file, FusionPath path, bool fusion);

    // Feeds every graph input with fixed values of its shape (the same for every
    // fixture object), predicts, and answers the outputs in output order.
    std::vector<std::vector<float>> run();
    // Type names of the layers in execution order (without the accelerator suffix).
    std::vector<std::string> layerTypes() const;
    std::shared_ptr<core::LayerBase> layer(const std::string& name) const;
    std::shared_ptr<core::Blob> blob(const std::string& name) const;
    // Names of a layer's input blobs ("" for an empty slot).
    std::vector<std::string> inputNames(const std::string& layerName) const;

    std::shared_ptr<FakeAcceleratorModule> module;
    std::shared_ptr<NodraInstance> instance;
    std::unique_ptr<core::Graph> graph;
};

// Same output count, element counts and values within abs + rel * |expected| (equal
// infinities and two NaNs agree).
void expectSameOutputs(const std::vector<std::vector<float>>& expected,
                       const std::vector<std::vector<float>>& actual, double tolerance);

}  // namespace nodra::testing
