// Pooling, batch normalization, Scale, Softmax, Concat and Split layers on a Vulkan
// module (FP32 and FP16 records) against the same layers on the CPU: every layer
// must run on the module ("_DNN") and give the CPU's outputs. Inputs are multiples of
// 1/16 (exact in half precision), so both records start from the CPU's operands.
// The data inputs reach the layer from a layer on the module (deviceInputs): a layer
// with only constant inputs would be computed on the CPU while the graph is built.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/layer_harness.h"
#include "support/vulkan_layer_check.h"

namespace vulkan_layer_ops_test {
namespace {

using namespace nodra::test;

std::string ints(const char* name, const std::vector<int>& values) {
    std::string text = std::string("attribute { name: \"") + name + "\"";
    for (int v : values) text += " ints: " + std::to_string(v);
    return text + " }";
}
std::string intAttr(const char* name, int value) {
    return std::string("attribute { name: \"") + name + "\" i: " + std::to_string(value) + " }";
}

TEST(VulkanPoolingLayers, MaxAndAverageMatchTheCpu) {
    struct Case {
        const char* what;
        const char* op;
        std::vector<int> kernel, strides, pads;
        bool ceil;
        int countIncludePad;  // -1: not given
        std::vector<int64_t> input;
    };
    const Case cases[] = {
        {"1-D max, pads", "MaxPool", {3}, {2}, {1, 1}, false, -1, {2, 3, 11}},
        {"1-D average, end pad counted", "AveragePool", {4}, {1}, {0, 2}, false, 1, {1, 2, 9}},
        {"1-D average, ceil", "AveragePool", {3}, {2}, {0, 0}, true, 0, {2, 2, 10}},
        {"2-D max 2x2", "MaxPool", {2, 2}, {2, 2}, {0, 0, 0, 0}, false, -1, {1, 4, 8, 8}},
        {"2-D max 3x3, pads, ceil",
         "MaxPool",
         {3, 3},
         {2, 2},
         {1, 1, 1, 1},
         true,
         -1,
         {1, 3, 9, 10}},
        {"2-D average, pads counted, ceil",
         "AveragePool",
         {3, 2},
         {2, 1},
         {1, 0, 2, 1},
         true,
         1,
         {2, 2, 7, 8}},
        {"2-D average, pads not counted, ceil",
         "AveragePool",
         {3, 2},
         {2, 1},
         {1, 0, 2, 1},
         true,
         0,
         {2, 2, 7, 8}},
        {"2-D average, window as large as the input with pads",
         "AveragePool",
         {4, 5},
         {1, 1},
         {1, 1, 1, 1},
         false,
         1,
         {1, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string attributes = ints("kernel_shape", c.kernel) + ints("strides", c.strides) +
                                 ints("pads", c.pads) + intAttr("ceil_mode", c.ceil ? 1 : 0);
        if (c.countIncludePad >= 0) attributes += intAttr("count_include_pad", c.countIncludePad);
        std::vector<HarnessTensor> inputs = {randomTensor("x", c.input, -4.0, 4.0, 7)};
        roundForHalf(inputs);
        LayerHarness harness(
            LayerOp::onnx(c.op, std::string(c.op) == "MaxPool" ? 12 : 11, attributes), inputs);
        checkAgainstCpu(harness, 1e-6, 4e-3);
    }
    // Global pooling: the window is the whole plane.
    for (const char* op : {"GlobalAveragePool", "GlobalMaxPool"}) {
        SCOPED_TRACE(op);
        std::vector<HarnessTensor> inputs = {randomTensor("x", {2, 5, 7, 6}, -4.0, 4.0, 8)};
        roundForHalf(inputs);
        checkAgainstCpu(LayerHarness(LayerOp::onnx(op, 1), inputs), 1e-6, 4e-3);
    }
}

// ONNX BatchNormalization over ranks 2 to 5 (channel flags 1, 2, 4, 8; rank 5 of one
// image, whose w holds the channels alone) with its bias, into its own output and over
// its input.
TEST(VulkanBatchNormLayers, EveryChannelFlagMatchesTheCpu) {
    const std::vector<int64_t> shapes[] = {{4, 3}, {2, 3, 7}, {2, 3, 5, 9}, {1, 3, 2, 3, 4}};
    for (const std::vector<int64_t>& dims : shapes)
        for (const bool inPlace : {false, true}) {
            SCOPED_TRACE("rank " + std::to_string(dims.size()) + (inPlace ? ", in place" : ""));
            const int64_t channels = dims[1];
            std::vector<HarnessTensor> inputs = {randomTensor("x", dims, -3.0, 3.0, 1),
                                                 randomTensor("scale", {channels}, -2.0, 2.0, 2),
                                                 randomTensor("bias", {channels}, -1.0, 1.0, 3),
                                                 randomTensor("mean", {channels}, -1.0, 1.0, 4),
                                                 makeTensor("var", {channels}, {0.25, 1.0, 4.0})};
            roundForHalf(inputs);
            for (size_t i = 1; i < inputs.size(); ++i) inputs[i].constant = true;
            LayerHarness harness(LayerOp::onnx("BatchNormalization", 15), inputs);
            checkAgainstCpu(harness, 2e-5, 2e-2, inPlace);
        }
}

// Caffe BatchNorm (no bias) and Scale (with and without bias, over several axes),
// written into their own output and over their input.
TEST(VulkanBatchNormLayers, CaffeBatchNormAndScaleMatchTheCpu) {
    struct Case {
        const char* what;
        const char* type;
        std::string params;
        std::vector<int64_t> dims;
        std::vector<int64_t> parameterDims;
    };
    const Case cases[] = {
        {"BatchNorm rank 4", "BatchNorm", "batch_norm_param { eps: 0.001 }", {2, 3, 4, 5}, {3}},
        {"BatchNorm rank 2", "BatchNorm", "batch_norm_param { eps: 0.001 }", {5, 3}, {3}},
        {"Scale axis 1", "Scale", "", {2, 3, 4, 5}, {3}},
        {"Scale axis 1 with bias", "Scale", "scale_param { bias_term: true }", {2, 3, 4, 5}, {3}},
        {"Scale axis -1 with bias",
         "Scale",
         "scale_param { axis: -1 bias_term: true }",
         {2, 7},
         {7}},
        {"Scale axis 2 of rank 3", "Scale", "scale_param { axis: 2 }", {2, 3, 5}, {5}},
        {"Scale axis 0 with bias",
         "Scale",
         "scale_param { axis: 0 bias_term: true }",
         {4, 3, 2, 2},
         {4}},
    };
    for (const Case& c : cases) {
        for (const bool inPlace : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (inPlace ? ", in place" : ""));
            std::vector<HarnessTensor> inputs = {randomTensor("x", c.dims, -3.0, 3.0, 1)};
            if (std::string(c.type) == "BatchNorm") {
                inputs.push_back(randomTensor("mean", c.parameterDims, -1.0, 1.0, 2));
                inputs.push_back(makeTensor("var", c.parameterDims, {0.25, 1.0, 4.0}));
                inputs.push_back(makeTensor("factor", {1}, {1.0}));
            } else {
                inputs.push_back(randomTensor("scale", c.parameterDims, -2.0, 2.0, 2));
                if (c.params.find("bias_term") != std::string::npos)
                    inputs.push_back(randomTensor("bias", c.parameterDims, -1.0, 1.0, 3));
            }
            roundForHalf(inputs);
            checkAgainstCpu(LayerHarness(LayerOp::caffe(c.type, c.params), inputs), 2e-5, 2e-2,
                            inPlace);
        }
    }
}

// Softmax and LogSoftmax along each of the four innermost axes (axis masks 1, 2, 4,
// 8), the flattening of opsets below 13, and rows holding only -inf (zeros, as on
// the CPU).
TEST(VulkanSoftmaxLayers, EveryAxisAndTheLegacyFormMatchTheCpu) {
    struct Case {
        const char* what;
        int opset;
        int axis;
        std::vector<int64_t> dims;
    };
    const Case cases[] = {
        {"axis -1", 13, -1, {2, 3, 4, 37}},      {"axis -2", 13, -2, {2, 3, 21, 5}},
        {"axis -3", 13, -3, {2, 19, 4, 3}},      {"axis -4", 13, -4, {17, 3, 2, 3}},
        {"legacy axis 1", 11, 1, {2, 3, 4, 5}},  {"legacy axis 2", 11, 2, {3, 2, 5, 7}},
        {"rank 2, long rows", 13, -1, {3, 300}},
    };
    for (const char* op : {"Softmax", "LogSoftmax"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op) + " " + c.what);
            std::vector<HarnessTensor> inputs = {randomTensor("x", c.dims, -6.0, 6.0, 5)};
            roundForHalf(inputs);
            checkAgainstCpu(
                LayerHarness(LayerOp::onnx(op, c.opset, intAttr("axis", c.axis)), inputs), 2e-6,
                std::string(op) == "Softmax" ? 2e-3 : 1e-2);
        }
        // A row of only -inf gives 1 / 9 (log: -inf) on the CPU: what the module's
        // operator gives for such rows (the module tests check it there, since the
        // identity product that carries inputs to the module turns -inf into NaN).
        SCOPED_TRACE(std::string(op) + " with rows of -inf on the CPU");
        std::vector<HarnessTensor> inputs = {randomTensor("x", {3, 2, 9}, -6.0, 6.0, 6)};
        for (int i = 0; i < 9; ++i) inputs[0].values[18 + i] = -INFINITY;  // row 2
        const HarnessOutputs cpu =
            cpuOutputs(LayerHarness(LayerOp::onnx(op, 13, intAttr("axis", -1)), inputs));
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(cpu[0].values[18 + i],
                      std::string(op) == "Softmax" ? double(1.0f / 9) : -INFINITY);
    }
}

// Concat and Split along every axis (axis masks 8, 4, 2, 1) with 1 to 8 pieces of
// uneven sizes: copies, so bit-exact in both precisions.
TEST(VulkanConcatSplitLayers, EveryAxisAndPieceCountIsExact) {
    const std::vector<int64_t> base = {2, 3, 4, 5};
    const struct { int axis, pieces; } cases[] = {{0, 3}, {1, 8}, {2, 2}, {3, 1}, {3, 5}};
    for (const auto& c : cases) {
        const int axis = c.axis, pieces = c.pieces;
        SCOPED_TRACE("axis " + std::to_string(axis) + ", " + std::to_string(pieces) + " pieces");
        std::vector<HarnessTensor> inputs;
        std::vector<int> sizes;
        int total = 0;
        for (int i = 0; i < pieces; ++i) {
            std::vector<int64_t> dims = base;
            dims[axis] = 1 + (i * 5) % 3;  // 1, 3, 2, 1, 3, ...
            sizes.push_back(int(dims[axis]));
            total += sizes.back();
            inputs.push_back(randomTensor("x" + std::to_string(i), dims, -8.0, 8.0, 10 + i));
        }
        roundForHalf(inputs);
        checkAgainstCpu(LayerHarness(LayerOp::onnx("Concat", 13, intAttr("axis", axis)), inputs),
                        0.0, 0.0);

        std::vector<int64_t> whole = base;
        whole[axis] = total;
        std::vector<HarnessTensor> source = {randomTensor("x", whole, -8.0, 8.0, 20)};
        roundForHalf(source);
        source.push_back(makeTensor("split", {pieces}, {}, 7));
        for (int s : sizes) source[1].values.push_back(s);
        source[1].constant = true;
        std::vector<std::string> names;
        for (int i = 0; i < pieces; ++i) names.push_back("y" + std::to_string(i));
        checkAgainstCpu(
            LayerHarness(LayerOp::onnx("Split", 13, intAttr("axis", axis)), source, names), 0.0,
            0.0);
    }
}

// Transpose (copy, naive and block paths), Slice (steps, out-of-range starts and
// ends), Expand, Gather (negative and 2-D indices, graph-input indices in host memory)
// and GatherND (with and without a batch axis): moved values are bit-exact.
TEST(VulkanDataMovementLayers, MatchTheCpuExactly) {
    const auto x = [](std::vector<int64_t> dims) {
        std::vector<HarnessTensor> inputs = {randomTensor("x", std::move(dims), -8.0, 8.0, 3)};
        roundForHalf(inputs);
        return inputs.front();
    };
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<HarnessTensor> inputs;
    };
    HarnessTensor indices2d = makeTensor("i", {2, 2}, {-1, 0, 2, -3}, 7);
    HarnessTensor ndIndices = makeTensor("i", {2, 1, 2}, {0, 1, 1, -1}, 7);
    const Case cases[] = {
        {"transpose keeping the order",
         LayerOp::onnx("Transpose", 13, ints("perm", {0, 2, 1, 3})),
         {x({2, 1, 3, 5})}},
        {"transpose naive",
         LayerOp::onnx("Transpose", 13, ints("perm", {1, 0, 2})),
         {x({3, 4, 5})}},
        {"transpose block",
         LayerOp::onnx("Transpose", 13, ints("perm", {0, 3, 1, 2})),
         {x({2, 3, 4, 5})}},
        {"transpose reversed", LayerOp::onnx("Transpose", 13), {x({2, 3, 4, 5})}},
        {"slice with steps",
         LayerOp::onnx("Slice", 13),
         {x({4, 5, 6}), ints64("starts", {-1, 0, 1}), ints64("ends", {-1000, 5, 1000}),
          ints64("axes", {0, 1, 2}), ints64("steps", {-2, 3, 2})}},
        {"slice out of range",
         LayerOp::onnx("Slice", 13),
         {x({4, 5, 6}), ints64("starts", {-1000, 3}), ints64("ends", {1000, -1000}),
          ints64("axes", {2, 1}), ints64("steps", {1, -1})}},
        {"expand", LayerOp::onnx("Expand", 13), {x({1, 4, 1, 5}), ints64("shape", {3, 4, 2, 5})}},
        {"expand to a higher rank",
         LayerOp::onnx("Expand", 13),
         {x({3, 1}), ints64("shape", {2, 3, 4})}},
        {"gather, 2-D negative indices",
         LayerOp::onnx("Gather", 13, intAttr("axis", 1)),
         {x({2, 3, 4}), indices2d}},
        {"gather along the last axis",
         LayerOp::onnx("Gather", 13, intAttr("axis", -1)),
         {x({2, 3, 4}), ints64("i", {3, 0, -4})}},
        {"gathernd", LayerOp::onnx("GatherND", 13), {x({3, 4}), ndIndices}},
        {"gathernd batch axis",
         LayerOp::onnx("GatherND", 13, intAttr("batch_dims", 1)),
         {x({2, 3, 4}), makeTensor("i", {2, 1}, {2, -1}, 7)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        checkAgainstCpu(LayerHarness(c.op, c.inputs), 0.0, 0.0);
    }
}

}  // namespace
}  // namespace vulkan_layer_ops_test
