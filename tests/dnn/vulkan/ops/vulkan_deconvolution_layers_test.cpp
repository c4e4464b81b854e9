// ConvTranspose layers on both Vulkan records against the same layer on the CPU:
// kernels 1 to 5, strides 1 to 3, begin and end pads, output padding, groups 1, 2 and
// one per channel, with and without a bias, within 1e-4 on FP32 and 1e-2 on FP16
// (inputs exact in half precision; the products are summed in 32-bit float on both);
// a one-dimensional transposed convolution stays on the CPU. On the module: the path each
// group layout takes, and a col2im handle recorded once, then again (with the same
// results) after the shared scratch memory was replaced under it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "support/layer_harness.h"
#include "support/vulkan_layer_check.h"
#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/ops/deconvolution.h"
#include "dnn/vulkan/runtime/module.h"
#include "support/vulkan_module_fixture.h"
#endif

namespace vulkan_deconvolution_layers_test {
namespace {

using namespace nodra::test;

// Each case builds one ConvTranspose layer on a 5 x 4 input and hands it to checkAgainstCpu. Per
// axis the output extent is stride * (input - 1) + kernel - begin pad - end pad + output padding.
TEST(VulkanDeconvolutionLayers, MatchTheCpu) {
    struct Case {
        const char* what;
        // The channel counts must divide evenly by group, because the weight shape is built from
        // outputs / group.
        int64_t channels, outputs, group, kernel, stride;
        // Pads are ordered top, left, bottom, right and output padding height, width. For the
        // stride 2 case with pads {1, 0, 1, 2}, the height is 2 * 4 + 3 - 2 + 1 = 10 and the width
        // 2 * 3 + 3 - 2 + 1 = 8.
        std::vector<int64_t> pads, outputPadding;
        bool bias;
    };
    // In the last case stride 3 exceeds kernel 2, so some output rows and columns are reached by
    // no input element and hold the bias alone.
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
            randomTensor("w", {c.channels, c.outputs / c.group, c.kernel, c.kernel}, -1.0, 1.0,
                         22)};
        // The optional bias goes last, so inputs[2] exists only when c.bias is set.
        if (c.bias) inputs.push_back(randomTensor("b", {c.outputs}, -1.0, 1.0, 23));
        // Rounding has to come before the harness is built from these tensors, so that both sides
        // of the comparison start from the same values.
        roundForHalf(inputs);
        // The weight and bias are marked constant while x stays a runtime input.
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
    // A rank-3 input with a rank-3 weight gives one spatial axis: 2 channels of length 7, 3 output
    // channels and a kernel of 3.
    std::vector<HarnessTensor> inputs = {randomTensor("x", {1, 2, 7}, -1.0, 1.0, 31),
                                         randomTensor("w", {2, 3, 3}, -1.0, 1.0, 32)};
    roundForHalf(inputs);
    inputs[1].constant = true;
    checkAgainstCpu(
        LayerHarness(LayerOp::onnx("ConvTranspose", 11, intsAttribute("strides", {2})), inputs),
        1e-5, 1e-2, false, false);
}

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;

template <typename T>
class VulkanDeconvolutionModule : public VulkanModuleTest<T> {};
using ElementTypes = ::testing::Types<float, unsigned short>;
TYPED_TEST_SUITE(VulkanDeconvolutionModule, ElementTypes);

TYPED_TEST(VulkanDeconvolutionModule, PathsAndTheRecordingAfterTheScratchGrew) {
    auto& m = *this->module;
    struct Case {
        int32_t channels, outputs, group;
        const char* path;
    };
    // The direct cases have one input channel per group, with one or two outputs each; the col2im
    // cases have two and three input channels per group.
    const Case cases[] = {
        {4, 4, 4, "direct"}, {3, 6, 3, "direct"}, {4, 6, 2, "col2im"}, {3, 5, 1, "col2im"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, groups " + std::to_string(c.group));
        // 2 x C x 4 x 5 input, 3 x 3 kernel, stride 2, pads 1: 2 x M x 7 x 9 output.
        const int32_t cg = c.outputs / c.group, kg = c.channels / c.group;
        // Extents are given innermost first. The output is (5 - 1) * 2 + 3 - 2 = 9 wide and (4 -
        // 1) * 2 + 3 - 2 = 7 high.
        const DimXYZW in = vulkanDims(5, 4, c.channels, 2), out = vulkanDims(9, 7, c.outputs, 2);
        // The input channel is the outermost weight axis and the output channel within its group
        // the next, which the reference's weight index relies on.
        const DimXYZW wd = vulkanDims(3, 3, cg, c.channels);
        const std::vector<float> x = randomStored<TypeParam>(size_t(in.count), -1, 1, 41);
        const std::vector<float> w = randomStored<TypeParam>(size_t(wd.count), -1, 1, 42);
        const std::vector<float> b = randomStored<TypeParam>(size_t(c.outputs), -1, 1, 43);
        const DnnMemoryRef src = this->upload(in, x), weight = this->upload(wd, w);
        const DnnMemoryRef bias = this->upload(vulkanDims(c.outputs, 1, 1, 1, 1), b);
        const DnnMemoryRef dst = this->make(out);
        const DnnHandleRef handle =
            m.createDeconvolution2dHandle(dst, src, weight, bias, 1, 1, 0, 0, 2, 2, c.group);
        // The path can be read before the first run, since it is settled when the handle is
        // created.
        EXPECT_EQ(vulkanDeconvolutionPath<TypeParam>(handle), c.path);
        // The reference and the bound 1e-4 (FP32) or 1e-2 (FP16) x sum |w x| per output.
        std::vector<double> expected(size_t(out.count)), scale(size_t(out.count));
        for (int32_t n = 0; n < 2; ++n)
            for (int32_t co = 0; co < c.outputs; ++co)
                for (int32_t oy = 0; oy < 7; ++oy)
                    for (int32_t ox = 0; ox < 9; ++ox) {
                        const size_t o = size_t(((n * c.outputs + co) * 7 + oy) * 9 + ox);
                        // Both sums start from the bias, so an output that no product reaches
                        // still has a correct expectation.
                        double sum = b[size_t(co)], magnitude = std::fabs(b[size_t(co)]);
                        // An output channel sees only its own group's inputs. With 4 channels, 6
                        // outputs and 2 groups, cg is 3 and kg is 2, so output 4 is in group 1,
                        // reads inputs 2 and 3, and uses weight column 4 % 3 = 1.
                        const int32_t g = co / cg;
                        for (int32_t ci = g * kg; ci < (g + 1) * kg; ++ci)
                            for (int32_t iy = 0; iy < 4; ++iy)
                                for (int32_t ix = 0; ix < 5; ++ix) {
                                    // This inverts the scatter: input iy lands on output 2 * iy -
                                    // 1 + ky. For oy = 3, iy = 1 gives ky = 2 and iy = 2 gives ky
                                    // = 0, while iy = 0 and iy = 3 give 4 and -2 and are skipped.
                                    const int32_t ky = oy + 1 - 2 * iy, kx = ox + 1 - 2 * ix;
                                    if (ky < 0 || ky >= 3 || kx < 0 || kx >= 3) continue;
                                    const double p =
                                        double(w[size_t(((ci * cg + co % cg) * 3 + ky) * 3 + kx)]) *
                                        x[size_t(((n * c.channels + ci) * 4 + iy) * 5 + ix)];
                                    sum += p;
                                    magnitude += std::fabs(p);
                                }
                        expected[o] = sum;
                        scale[o] = magnitude;
                    }
        const double bound = std::is_same<TypeParam, float>::value ? 1e-4 : 1e-2;
        // The lambda reads dst afresh on each call, so the same expectation serves before and
        // after the scratch memory changes.
        const auto check = [&]() {
            const std::vector<float> got = this->read(dst, size_t(out.count));
            size_t wrong = 0;
            // The tolerance follows the summed magnitudes rather than the result, so terms that
            // cancel to nearly zero still get a fair bound. The floor of 1.0 keeps it from
            // shrinking for tiny sums.
            for (size_t i = 0; i < got.size(); ++i)
                wrong += std::fabs(got[i] - expected[i]) > bound * std::max(scale[i], 1.0);
            EXPECT_EQ(wrong, 0u);
        };
        m.runDeconvolution(handle);
        // The second run must overwrite the first result: a col2im that added onto the old output
        // would fail the check.
        m.runDeconvolution(handle);
        check();
        const bool col2im = std::string(c.path) == "col2im";
        // Two runs leave a count of one for col2im, so the second replayed the first recording;
        // the direct path counts none.
        EXPECT_EQ(vulkanDeconvolutionRecordings<TypeParam>(handle), col2im ? 1u : 0u);
        // Doubling and adding 4096 asks for more than the current size even if that is zero.
        if (col2im) {
            // Another user replaces the scratch memory by a larger one.
            m.context().growScratchMemory(m.context().workMemorySize * 2 + 4096);
            m.runDeconvolution(handle);
            check();
            // Exactly one further recording is expected, made because the old one referred to the
            // replaced scratch memory.
            EXPECT_EQ(vulkanDeconvolutionRecordings<TypeParam>(handle), 2u);
        }
        // The handle goes first, so no live handle refers to destroyed memory.
        m.destroyHandle(handle);
        for (const DnnMemoryRef& memory : {src, weight, bias, dst}) m.destroyMemory(memory);
    }
}
#endif

}  // namespace
}  // namespace vulkan_deconvolution_layers_test
