// nodra:isa-test
// ONNX "Conv" models built through the real graph builder (dispatch, builder, wiring)
// and checked against the double-precision reference on one and several CPU threads
// and through the fake accelerator module, each twice in a row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/convolution_reference.h"
#include "support/layer_harness.h"

namespace convolution_harness_test {
namespace {

using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::randomTensor;
using namespace nodra::test::conv;  // NOLINT: the reference helpers

std::vector<int64_t> dims64(const Dims& dims) { return {dims.begin(), dims.end()}; }

Floats toFloats(const std::vector<double>& values) { return {values.begin(), values.end()}; }

std::string ints(const char* name, const Ints& values) {
    std::string text = std::string("attribute { name: \"") + name + "\"";
    for (int32_t v : values) text += " ints: " + std::to_string(v);
    return text + " }\n";
}

// The attributes that state the geometry (pads as begin values, then end values).
std::string attributesOf(const Geometry& g) {
    Ints pads = g.padsBegin;
    pads.insert(pads.end(), g.padsEnd.begin(), g.padsEnd.end());
    return ints("kernel_shape", g.kernel) + ints("strides", g.strides) + ints("pads", pads) +
           ints("dilations", g.dilations) +
           "attribute { name: \"group\" i: " + std::to_string(g.group) + " }\n";
}

struct Case {
    const char* what;
    Geometry g;
};

void checkCase(const Case& c, const std::string& attributes, bool onAccelerator) {
    SCOPED_TRACE(c.what);
    std::vector<HarnessTensor> inputs = {randomTensor("x", dims64(c.g.input), -1.0, 1.0, 1),
                                         randomTensor("w", dims64(weightDims(c.g)), -1.0, 1.0, 2)};
    // Weight and bias are graph inputs: the harness's initializers reach the graph
    // without their values (text models carry no weight data for the builder). The
    // constant-weight paths are covered by convolution_layer_test and
    // convolution_layer_dnn_test.
    if (c.g.bias) inputs.push_back(randomTensor("b", {c.g.m}, -1.0, 1.0, 3));
    LayerHarness harness(LayerOp::onnx("Conv", 11, attributes), inputs);
    const Geometry g = c.g;
    HarnessOptions options;
    options.tolerance = {2e-5, 2e-5};
    options.onAccelerator = onAccelerator;
    harness.check(
        [g](const std::vector<HarnessTensor>& in) {
            std::vector<double> magnitude;
            const Floats bias = g.bias ? toFloats(in[2].values) : Floats();
            const Floats y =
                reference(g, toFloats(in[0].values), toFloats(in[1].values), bias, &magnitude);
            HarnessOutput out;
            out.dims = dims64(outputDims(g));
            out.values.assign(y.begin(), y.end());
            return HarnessOutputs{out};
        },
        options);
}

TEST(ConvolutionHarness, OnnxConvOnEveryPath) {
    const Case cases[] = {
        {"2-D 3x3 pads 1", {{2, 3, 11, 10}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}},
        {"1-D k5 s2 d2 group 2 without bias", {{3, 4, 29}, 6, 2, {5}, {2}, {2}, {1}, {2}, false}},
        {"3-D asymmetric pads",
         {{1, 2, 5, 6, 7}, 4, 1, {3, 2, 3}, {1, 2, 1}, {1, 0, 2}, {0, 1, 1}, {1, 1, 2}}},
        {"2-D depthwise s2", {{1, 6, 13, 9}, 6, 6, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}}},
        {"2-D 1x1", {{2, 8, 5, 7}, 4, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}}},
        {"2-D 7x7 s2", {{1, 3, 20, 17}, 5, 1, {7, 7}, {2, 2}, {3, 3}, {2, 3}, {1, 1}}},
    };
    for (const Case& c : cases) checkCase(c, attributesOf(c.g), true);
}

TEST(ConvolutionHarness, AutoPadSameLower) {
    // Input 9, kernel 4, stride 2: total padding 3, begin 2, end 1 (odd unit first).
    const Case c = {"SAME_LOWER", {{1, 2, 9, 9}, 3, 1, {4, 4}, {2, 2}, {2, 2}, {1, 1}, {1, 1}}};
    checkCase(c,
              ints("kernel_shape", c.g.kernel) + ints("strides", c.g.strides) +
                  "attribute { name: \"auto_pad\" s: \"SAME_LOWER\" }\n",
              true);
}

TEST(ConvolutionHarness, FourDimensionalKernelStaysOnTheCpu) {
    const Case c = {"4-D kernel",
                    {{1, 2, 3, 4, 5, 6},
                     2,
                     1,
                     {2, 2, 3, 3},
                     {1, 1, 1, 2},
                     {0, 0, 1, 1},
                     {1, 0, 1, 0},
                     {1, 1, 1, 1}}};
    checkCase(c, attributesOf(c.g), false);
}

}  // namespace
}  // namespace convolution_harness_test
