// Graph inputs on the device: with the instance's preload flag, float data written
// through Graph::setInputBlobData (as nodraSetInputBlobData and nodraPredict write it)
// goes to the accelerator at once, so the layers that read only graph inputs run
// there; integer and bool inputs stay in host memory. Checked on the fake module
// against the same model on a CPU instance.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "runtime/nodra_instance.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "util/datatype.h"

namespace input_preload_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::Graph;
using nodra::test::FakeAcceleratorModule;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::makeTensor;
using nodra::test::randomTensor;

constexpr int32_t kInt64 = nodra::util::kDatatypeInt64;
constexpr int32_t kBool = nodra::util::kDatatypeBool;
constexpr int32_t kFloat64 = nodra::util::kDatatypeFloat64;

bool isFloat(int32_t type) {
    return type == nodra::util::kDatatypeFloat32 || type == nodra::util::kDatatypeFloat16 ||
           type == kFloat64;
}

// Writes every graph input as float32 values, as the network interface does.
void feed(const LayerHarness& h, Graph& graph) {
    for (uint32_t i = 0; i < graph.inputCount(); ++i) {
        const std::shared_ptr<Blob> blob = graph.getBlobManager().getInput(i);
        for (const HarnessTensor& t : h.inputs) {
            if (t.name != blob->getName() || t.constant) continue;
            graph.setInputShape(i, t.shape());
            const std::vector<float> values(t.values.begin(), t.values.end());
            graph.setInputBlobData(i, values.data(), values.size() * sizeof(float));
        }
    }
}

HarnessOutputs runOn(const LayerHarness& h, Graph& graph) {
    feed(h, graph);
    graph.predict();
    return LayerHarness::readOutputs(graph);
}

struct Row {
    const char* name;
    LayerOp op;
    std::vector<HarnessTensor> inputs;
    // Whether the layer runs on the module with the flag (its inputs are float).
    bool onDeviceWithFlag;
};

TEST(InputPreload, FloatInputsGoToTheDeviceWithTheFlag) {
    HarnessTensor shape = makeTensor("shape", {3}, {2, 3, 4}, kInt64);
    shape.constant = true;
    const Row rows[] = {
        {"Add",
         LayerOp::onnx("Add", 14),
         {randomTensor("a", {2, 3}, -2, 2, 1), randomTensor("b", {3}, -2, 2, 2)},
         true},
        {"Concat",
         LayerOp::onnx("Concat", 13, nodra::test::intAttribute("axis", 1)),
         {randomTensor("a", {2, 3}, -2, 2, 3), randomTensor("b", {2, 2}, -2, 2, 4)},
         true},
        // The bool condition stays in host memory; the float operands put it on the
        // device.
        {"Where",
         LayerOp::onnx("Where", 16),
         {makeTensor("c", {2, 3}, {1, 0, 0, 1, 1, 0}, kBool), randomTensor("x", {2, 3}, -2, 2, 5),
          randomTensor("z", {3}, -2, 2, 6)},
         true},
        {"Expand", LayerOp::onnx("Expand", 13), {randomTensor("x", {3, 1}, -2, 2, 7), shape}, true},
        // Float64 data arrives as float32 values: it goes to the device too.
        {"Add",
         LayerOp::onnx("Add", 14),
         {randomTensor("a", {5}, -2, 2, 8, kFloat64), randomTensor("b", {5}, -2, 2, 9, kFloat64)},
         true},
        // Integer inputs stay in host memory: the layer that reads them runs on the CPU.
        {"Add",
         LayerOp::onnx("Add", 14),
         {makeTensor("a", {4}, {1, -7, 40000, 3}, kInt64),
          makeTensor("b", {4}, {2, 5, -1, 9}, kInt64)},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " of type " + std::to_string(row.inputs[1].datatype));
        LayerHarness h(row.op, row.inputs);
        auto cpuInstance = std::make_shared<NodraInstance>(1);
        const HarnessOutputs expected = runOn(h, *h.build(cpuInstance));

        auto module = FakeAcceleratorModule::create();
        auto instance = makeInstanceWithAccelerator(module);
        for (const uint8_t flag : {1, 0}) {
            SCOPED_TRACE(flag ? "with the flag" : "flag cleared");
            instance->setDnnPreloadFlag(flag);
            std::unique_ptr<Graph> graph = h.build(instance);
            const bool device = flag != 0 && row.onDeviceWithFlag;
            for (int run = 0; run < 2; ++run) {
                feed(h, *graph);
                for (uint32_t i = 0; i < graph->inputCount(); ++i) {
                    const std::shared_ptr<Blob> input = graph->getBlobManager().getInput(i);
                    const bool onDevice = flag != 0 && isFloat(input->getDatatype());
                    EXPECT_EQ(input->hasDnnData(), onDevice) << input->getName();
                    EXPECT_EQ(input->hasCpuData(), !onDevice) << input->getName();
                }
                graph->predict();
                const HarnessOutputs actual = LayerHarness::readOutputs(*graph);
                ASSERT_EQ(actual.size(), expected.size());
                EXPECT_EQ(actual[0].dims, expected[0].dims);
                EXPECT_EQ(actual[0].values, expected[0].values);
            }
            const auto& layer = graph->getLayerManager().layers().front();
            EXPECT_EQ(layer->getDisplayType(), std::string(row.name) + (device ? "_DNN" : ""));
            if (!device) {
                EXPECT_NE(layer->getLogText().find("all input blob is cpu memory"),
                          std::string::npos)
                    << layer->getLogText();
            }
        }
    }
}

}  // namespace
}  // namespace input_preload_test
