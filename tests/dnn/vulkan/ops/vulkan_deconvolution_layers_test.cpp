// ConvTranspose layers on both Vulkan records against the same layer on the CPU:
// kernels 1 to 5, strides 1 to 3, begin and end pads, output padding, groups 1, 2 and
// one per channel, with and without a bias, within 1e-4 on FP32 and 1e-2 on FP16
// (inputs exact in half precision; the products are summed in 32-bit float on both);
// a one-dimensional transposed convolution stays on the CPU.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/layer_harness.h"
#include "support/vulkan_layer_check.h"

namespace vulkan_deconvolution_layers_test {
namespace {

using namespace nodra::test;

TEST(VulkanDeconvolutionLayers, MatchTheCpu) {
    struct Case {
        const char* what;
        int64_t channels, outputs, group, kernel, stride;
        std::vector<int64_t> pads, outputPadding;
        bool bias;
    };
    const Case cases[] = {
        {"1x1 kernel", 3, 4, 1, 1, 1, {0, 0, 0, 0}, {0, 0}, true},
        {"2x2 stride 2", 4, 3, 1, 2, 2, {0, 0, 0, 0}, {0, 0}, false},
        {"3x3 stride 1 pads", 3, 5, 1, 3, 1, {1, 1, 1, 1}, {0, 0}, true},
        {"3x3 stride 2 output padding", 2, 3, 1, 3, 2, {1, 0, 1, 2}, {1, 1}, true},
        {"4x4 stride 3, groups 2", 4, 6, 2, 4, 3, {0, 1, 2, 0}, {0, 2}, false},
        {"5x5 stride 2, groups 2", 6, 4, 2, 5, 2, {2, 2, 2, 2}, {1, 0}, true},
        {"3x3 stride 2, one group per channel", 4, 4, 4, 3, 2, {1, 1, 1, 1}, {1, 1}, true},
        {"stride past the kernel", 2, 2, 1, 2, 3, {0, 0, 0, 0}, {0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<HarnessTensor> inputs = {
            randomTensor("x", {2, c.channels, 5, 4}, -1.0, 1.0, 21),
            randomTensor("w", {c.channels, c.outputs / c.group, c.kernel, c.kernel}, -1.0, 1.0, 22)};
        if (c.bias) inputs.push_back(randomTensor("b", {c.outputs}, -1.0, 1.0, 23));
        roundForHalf(inputs);
        inputs[1].constant = true;
        if (c.bias) inputs[2].constant = true;
        const std::string attributes =
            intsAttribute("kernel_shape", {c.kernel, c.kernel}) +
            intsAttribute("strides", {c.stride, c.stride}) + intsAttribute("pads", c.pads) +
            intsAttribute("output_padding", c.outputPadding) + intAttribute("group", c.group);
        checkAgainstCpu(LayerHarness(LayerOp::onnx("ConvTranspose", 11, attributes), inputs), 1e-4,
                        1e-2);
    }
}

TEST(VulkanDeconvolutionLayers, OneDimensionalStaysOnTheCpu) {
    std::vector<HarnessTensor> inputs = {randomTensor("x", {1, 2, 7}, -1.0, 1.0, 31),
                                         randomTensor("w", {2, 3, 3}, -1.0, 1.0, 32)};
    roundForHalf(inputs);
    inputs[1].constant = true;
    checkAgainstCpu(LayerHarness(LayerOp::onnx("ConvTranspose", 11,
                                               intsAttribute("strides", {2})),
                                 inputs),
                    1e-5, 1e-2, false, false);
}

}  // namespace
}  // namespace vulkan_deconvolution_layers_test
