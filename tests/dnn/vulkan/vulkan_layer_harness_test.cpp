// Networks through the engine on a Vulkan module (FP32 and FP16 records), by the
// shared layer harness, against the same references as the CPU paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/layer_harness.h"

namespace vulkan_layer_harness_test {
namespace {

using namespace nodra::test;

TEST(VulkanLayerHarness, ReshapeAndFlattenKeepTheValuesInOrder) {
    const struct {
        const char* what;
        LayerOp op;
        std::vector<int64_t> input;
        std::vector<int64_t> output;
    } cases[] = {
        {"Reshape",
         LayerOp::onnx("Reshape", 1, R"(attribute { name: "shape" ints: 6 ints: -1 })"),
         {2, 3, 4},
         {6, 4}},
        {"Flatten",
         LayerOp::onnx("Flatten", 13, R"(attribute { name: "axis" i: 2 })"),
         {2, 3, 4},
         {6, 4}},
        {"Flatten default", LayerOp::onnx("Flatten", 9), {2, 3, 5}, {2, 15}},
    };
    for (const auto& c : cases) {
        // A graph input lives in host memory: the layer stays on the CPU beside the
        // module, as it does with the fake module. A constant input is placed on the
        // module, and the layer runs there on the input's memory.
        for (const bool constant : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (constant ? ", constant input" : ", graph input"));
            LayerHarness harness(c.op, {randomTensor("data", c.input, -8.0, 8.0, 0)}, {"out"});
            harness.inputs[0].constant = constant;
            // Values exact in half precision, so both records give them back unchanged.
            for (double& v : harness.inputs[0].values)
                v = static_cast<double>(static_cast<int>(v * 4)) / 4;
            const std::vector<int64_t> output = c.output;
            HarnessOptions options;
            options.tolerance = {0.0, 0.0};
            options.paths = {HarnessPath::CpuOneThread, HarnessPath::Accelerator,
                             HarnessPath::VulkanFp32, HarnessPath::VulkanFp16};
            options.onAccelerator = constant;
            harness.check(
                [output](const std::vector<HarnessTensor>& in) {
                    return HarnessOutputs{{output, in[0].values, 1}};
                },
                options);
        }
    }
}

}  // namespace
}  // namespace vulkan_layer_harness_test
