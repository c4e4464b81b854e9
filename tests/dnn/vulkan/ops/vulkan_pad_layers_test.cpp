// Pad layers on both Vulkan records against the same layer on the CPU, bit for bit
// (values exact in half precision): constant, reflect and edge over ranks 1 to 4 with
// pads on every axis, crops and pads longer than the axis, the FP16 constant as the
// engine's float-to-half conversion stores it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/layer_harness.h"
#include "support/vulkan_layer_check.h"
#include "util/half.h"

namespace vulkan_pad_layers_test {
namespace {

using namespace nodra::test;

TEST(VulkanPadLayers, EveryModeOverRanksOneToFourIsExact) {
    struct Case {
        std::vector<int64_t> input;
        std::vector<double> pads;  // begins, then ends
    };
    const Case cases[] = {
        {{7}, {2, 3}},
        {{7}, {-2, 1}},
        {{4}, {5, 6}},  // pads longer than the axis: reflection keeps mirroring
        {{3, 4}, {1, -1, 2, 2}},
        {{2, 3, 4}, {1, 0, -1, 0, 2, 1}},
        {{2, 3, 3, 4}, {1, 1, 1, 1, 1, 1, 1, 1}},
        {{2, 3, 3, 4}, {-1, 1, 0, -2, 0, -1, 2, 1}},
    };
    // Not exact in half precision: the FP16 record holds the engine's conversion.
    const float constant = 0.1f;
    uint16_t half = 0;
    nodra::util::convertFloatToHalf(&half, &constant, 1);
    const double stored = nodra::util::halfToFloat(half);
    const auto storedConstant = [&](HarnessOutputs& outputs) {
        for (double& v : outputs.front().values)
            if (v == double(constant)) v = stored;
    };
    for (const char* mode : {"constant", "reflect", "edge"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode) + " " + ::testing::PrintToString(c.input) + " pads " +
                         ::testing::PrintToString(c.pads));
            std::vector<HarnessTensor> inputs = {randomTensor("x", c.input, -8.0, 8.0, 9)};
            roundForHalf(inputs);
            inputs.push_back(ints64("pads", c.pads));
            HarnessTensor value = makeTensor("v", {}, {double(constant)});
            value.constant = true;
            inputs.push_back(value);
            const std::string attributes =
                std::string("attribute { name: \"mode\" s: \"") + mode + "\" type: STRING }";
            checkAgainstCpu(LayerHarness(LayerOp::onnx("Pad", 13, attributes), inputs), 0.0, 0.0,
                            false, true, storedConstant);
        }
}

}  // namespace
}  // namespace vulkan_pad_layers_test
