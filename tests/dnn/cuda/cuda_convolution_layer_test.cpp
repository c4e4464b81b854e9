// Convolution, deconvolution and pooling layers through the engine on both records of
// the CUDA plug-in's host-emulation variant (HarnessPath::CudaHost, inputs set on the
// module), against the double-precision references: FP32 within 1e-4 and FP16 within
// 1e-2 of the largest sum |w * x| of an output. Asymmetric pads stay on the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/convolution_reference.h"
#include "support/layer_harness.h"

namespace cuda_convolution_layer_test {
namespace {

using namespace nodra::test;
using namespace nodra::test::conv;  // NOLINT: the reference helpers

std::vector<int64_t> dims64(const Dims& dims) { return {dims.begin(), dims.end()}; }

std::string ints(const char* name, const Ints& values) {
    std::string text = std::string("attribute { name: \"") + name + "\"";
    for (int32_t v : values) text += " ints: " + std::to_string(v);
    return text + " }\n";
}

std::string convAttributes(const Geometry& g) {
    Ints pads = g.padsBegin;
    pads.insert(pads.end(), g.padsEnd.begin(), g.padsEnd.end());
    return ints("kernel_shape", g.kernel) + ints("strides", g.strides) + ints("pads", pads) +
           ints("dilations", g.dilations) +
           "attribute { name: \"group\" i: " + std::to_string(g.group) + " }\n";
}

// Both records at the relative tolerances of sum |w * x| (the largest of the outputs).
HarnessOptions options(double magnitude, bool onModule) {
    HarnessOptions o;
    o.paths = {HarnessPath::CpuOneThread};
    o.tolerance = {1e-4 * magnitude + 1e-6, 0.0};
    o.halfTolerance = {1e-2 * magnitude + 1e-4, 0.0};
    return withCudaHost(o, onModule);
}

TEST(CudaConvolutionLayer, ConvolutionsRunOnTheModule) {
    const NamedGeometry cases[] = {
        {"2-D k3 pads 1", {{2, 3, 11, 10}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}},
        {"2-D k1", {{1, 6, 7, 7}, 4, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}, false}},
        {"2-D k5 s2 d2 group 2",
         {{1, 4, 15, 14}, 6, 2, {5, 5}, {2, 2}, {4, 4}, {4, 4}, {2, 2}, false}},
        {"2-D k7 s3 pads 3", {{1, 3, 16, 17}, 4, 1, {7, 7}, {3, 3}, {3, 3}, {3, 3}, {1, 1}}},
        {"2-D depthwise k3 s(1,2)", {{2, 6, 9, 9}, 6, 6, {3, 3}, {1, 2}, {1, 1}, {1, 1}, {1, 1}}},
        {"2-D k(2,4) pads (0,2)", {{1, 2, 8, 9}, 3, 1, {2, 4}, {1, 1}, {0, 2}, {0, 2}, {1, 2}}},
        {"1-D k5 s2 d2 group 2", {{3, 4, 29}, 6, 2, {5}, {2}, {2}, {2}, {2}, false}},
        {"1-D k3 depthwise", {{1, 4, 20}, 4, 4, {3}, {1}, {1}, {1}, {1}}},
        {"3-D k3 pads 1",
         {{1, 2, 5, 6, 5}, 3, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
        {"3-D k2 s2 group 2",
         {{1, 4, 6, 6, 4}, 4, 2, {2, 2, 2}, {2, 2, 1}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}, false}},
        {"2-D asymmetric pads (CPU)", {{1, 2, 7, 7}, 3, 1, {3, 3}, {1, 1}, {0, 1}, {1, 1}, {1, 1}}},
    };
    for (const NamedGeometry& c : cases) {
        SCOPED_TRACE(c.what);
        const Geometry g = c.g;
        std::vector<HarnessTensor> inputs = {
            randomTensor("x", dims64(g.input), -1.0, 1.0, 1),
            randomTensor("w", dims64(weightDims(g)), -1.0, 1.0, 2)};
        if (g.bias) inputs.push_back(randomTensor("b", {g.m}, -1.0, 1.0, 3));
        const auto floats = [](const std::vector<double>& v) { return Floats(v.begin(), v.end()); };
        std::vector<double> magnitude;
        reference(g, floats(inputs[0].values), floats(inputs[1].values),
                  g.bias ? floats(inputs[2].values) : Floats(), &magnitude);
        const double largest = *std::max_element(magnitude.begin(), magnitude.end());
        LayerHarness harness(LayerOp::onnx("Conv", 11, convAttributes(g)), inputs);
        harness.check(
            [g, floats](const std::vector<HarnessTensor>& in) {
                std::vector<double> unused;
                const Floats y = reference(g, floats(in[0].values), floats(in[1].values),
                                           g.bias ? floats(in[2].values) : Floats(), &unused);
                HarnessOutput out;
                out.dims = dims64(outputDims(g));
                out.values.assign(y.begin(), y.end());
                return HarnessOutputs{out};
            },
            options(largest, g.padsBegin == g.padsEnd));
    }
}

}  // namespace
}  // namespace cuda_convolution_layer_test
