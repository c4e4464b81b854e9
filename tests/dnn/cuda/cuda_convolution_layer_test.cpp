// Convolution, deconvolution and pooling layers through the engine on both records of
// the CUDA plug-in's host-emulation variant (HarnessPath::CudaHost, inputs set on the
// module), against the double-precision references: FP32 within 1e-4 and FP16 within
// 1e-2 of the largest sum |w * x| of an output. Asymmetric pads stay on the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/activation_layers.h"
#include "core/graph/layer/relu_layer.h"
#include "support/convolution_reference.h"
#include "support/deconvolution_reference.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "support/pooling_layer_reference.h"

#ifdef NODRA_WITH_CUDA
#include "api/plugins/plugin_probe.h"
#endif

namespace cuda_convolution_layer_test {
namespace {

using namespace nodra::test;
using namespace nodra::test::conv;  // NOLINT: the reference helpers

// Widens the extents for the harness, which takes 64-bit dimensions. The braces pick the
// iterator-range constructor, since iterators do not convert to int64_t.
std::vector<int64_t> dims64(const Dims& dims) { return {dims.begin(), dims.end()}; }

// Builds one ONNX attribute in protobuf text form, where a repeated field is written once per
// value: strides of 2 and 1 become "ints: 2 ints: 1".
std::string ints(const char* name, const Ints& values) {
    std::string text = std::string("attribute { name: \"") + name + "\"";
    for (int32_t v : values) text += " ints: " + std::to_string(v);
    return text + " }\n";
}

// ONNX wants a single pads list with all the begins before all the ends, not pairs per axis.
// Begins (0, 1) and ends (1, 1) are written as 0 1 1 1. The list is built on a copy, so the
// geometry stays as it was.
std::string convAttributes(const Geometry& g) {
    Ints pads = g.padsBegin;
    pads.insert(pads.end(), g.padsEnd.begin(), g.padsEnd.end());
    return ints("kernel_shape", g.kernel) + ints("strides", g.strides) + ints("pads", pads) +
           ints("dilations", g.dilations) +
           "attribute { name: \"group\" i: " + std::to_string(g.group) + " }\n";
}

// Both records at the relative tolerances of sum |w * x| (the largest of the outputs).
HarnessOptions options(double magnitude, bool onModule) {
    // The bounds grow with `magnitude`, and the small constants keep them above zero when it is 0.
    // A magnitude of 27 gives 0.002701 for FP32 and 0.2701 for FP16. `onModule` tells the harness
    // whether the layer is expected to run on the module.
    HarnessOptions o;
    o.paths = {HarnessPath::CpuOneThread};
    o.tolerance = {1e-4 * magnitude + 1e-6, 0.0};
    o.halfTolerance = {1e-2 * magnitude + 1e-4, 0.0};
    return withCudaHost(o, onModule);
}

TEST(CudaConvolutionLayer, ConvolutionsRunOnTheModule) {
    // Each row gives the input, two counts of which the second is the group, then kernel, strides,
    // begin pads, end pads and dilations; a closing false drops the bias. In "k5 s2 d2 group 2"
    // the dilated kernel spans (5 - 1) * 2 + 1 = 9, so height 15 with pads 4 and 4 gives (15 + 8 -
    // 9) / 2 + 1 = 8.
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
        // The bias has to be the third tensor, because the reference below reads it by position,
        // and only when the geometry has one.
        if (g.bias) inputs.push_back(randomTensor("b", {g.m}, -1.0, 1.0, 3));
        // The harness keeps tensor values as doubles while the reference takes Floats, so each
        // operand is converted on the way in.
        const auto floats = [](const std::vector<double>& v) { return Floats(v.begin(), v.end()); };
        // The reference runs once ahead of the harness only to learn the absolute sums. The
        // largest of them sets one tolerance for all outputs of the case, so it must be known
        // before the options are made.
        std::vector<double> magnitude;
        reference(g, floats(inputs[0].values), floats(inputs[1].values),
                  g.bias ? floats(inputs[2].values) : Floats(), &magnitude);
        const double largest = *std::max_element(magnitude.begin(), magnitude.end());
        LayerHarness harness(LayerOp::onnx("Conv", 11, convAttributes(g)), inputs);
        // The harness calls this with its input tensors, so the lambda holds its own copy of the
        // geometry. The absolute sums are an output parameter of the reference and are dropped
        // here. Equal begin and end pads are what decides whether the module is expected to take
        // the layer.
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

// Convolutions with a fused activation (the graph's fusion result) on both records:
// ranks 1 and 2 through the in-place activation handle, rank 3 with ReLU inside
// cuDNN's call and any other activation on the CPU; each run twice (the second
// reuses the handle).
TEST(CudaConvolutionLayer, FusedActivationsRunOnTheModule) {
    namespace act = nodra::core::activation;
    const struct {
        const char* name;
        // A factory and not a shared object, because each case sets its activation up with a new
        // instance.
        std::function<std::shared_ptr<nodra::core::ActivationLayer>()> make;
        // The same function in double precision, applied to the reference's plain convolution
        // result. LeakyRelu uses double(0.1f) so that its slope is exactly the float held by the
        // layer. HardSwish clamps v / 6 + 0.5 to 0..1: v = 1.5 gives 1.5 * 0.75 = 1.125.
        std::function<double(double)> f;
    } activations[] = {
        {"Relu", [] { return std::make_shared<act::ReluLayer>(0.0f); },
         [](double v) { return v > 0 ? v : 0.0; }},
        {"LeakyRelu", [] { return std::make_shared<act::ReluLayer>(0.1f); },
         [](double v) { return v < 0 ? v * double(0.1f) : v; }},
        {"Sigmoid", [] { return std::make_shared<act::SigmoidLayer>(); },
         [](double v) { return 1 / (1 + std::exp(-v)); }},
        {"TanH", [] { return std::make_shared<act::TanHLayer>(); },
         [](double v) { return std::tanh(v); }},
        {"HardSwish", [] { return std::make_shared<act::HardSwishLayer>(); },
         [](double v) { return v * std::min(1.0, std::max(0.0, v / 6 + 0.5)); }},
    };
    // One geometry each of rank 2, 1 and 3, since the rank decides how the fused activation is
    // carried out.
    const Geometry geometries[] = {
        {{1, 3, 9, 8}, 4, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{2, 4, 13}, 6, 2, {3}, {2}, {1}, {1}, {1}},
        {{1, 2, 5, 6, 5}, 3, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
    };
    for (const bool fp16 : {false, true}) {
        std::string why;
        const auto module = cudaHostModule(fp16, why);
        // A skip returns from the whole test, so no later precision is tried after a module that
        // could not be made. `why` carries the reason into the report.
        if (!module) GTEST_SKIP() << why;
        for (const Geometry& g : geometries) {
            for (const auto& a : activations) {
                SCOPED_TRACE(::testing::Message()
                             << (fp16 ? "FP16 " : "FP32 ") << g.kernel.size() << "-D " << a.name);
                // The instance and its graph are new for every case, while the module is shared by
                // all cases of one precision.
                auto instance = makeInstanceWithAccelerator(module);
                TestGraphBuilder b(instance);
                b.input("x", nodra::core::Shape(g.input));
                const Floats w = randomFloats(count(weightDims(g)), 2), bias = randomFloats(g.m, 3),
                             x = randomFloats(count(g.input), 1);
                b.weight("w", nodra::core::Shape(weightDims(g)), w);
                b.weight("b", nodra::core::Shape(g.m), bias);
                const auto activation = a.make();
                // The activation is not added to the graph as a node, so it is set up by hand with
                // the same instance. It is attached before the graph is built, so the convolution
                // already carries it when the build looks at the layer.
                activation->setup("act", 1, instance);
                auto layer = makeLayer(g);
                layer->setFusedActivation(activation);
                b.add("conv", layer, {"x", "w", "b"}, {"y"});
                b.output("y");
                auto graph = b.build();
                std::vector<double> magnitude;
                // This is the convolution before the activation, and `magnitude` holds the
                // absolute sum of each output. The activation's function is applied element by
                // element in the comparison below.
                const Floats expected = reference(g, x, w, bias, &magnitude);
                for (int run = 0; run < 2; ++run) {
                    graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
                    graph->predict();
                    const Floats got = readFloats(*graph->getBlobManager().getOutput(0));
                    ASSERT_EQ(got.size(), expected.size());
                    int reported = 0;
                    for (size_t i = 0; i < got.size(); ++i) {
                        const double want = a.f(expected[i]);
                        // The bound belongs to the single element, not to the largest output as in
                        // the harness tests, so outputs with small sums are held to a tighter
                        // limit.
                        const double tolerance = (fp16 ? 1e-2 : 1e-4) * magnitude[i] + 1e-6;
                        // Written as "not within the bound" so that a NaN counts as a mismatch,
                        // which a plain greater-than would let through. The counter only advances
                        // on a mismatch and stops the messages after five per run.
                        if (!(std::fabs(got[i] - want) <= tolerance) && reported++ < 5)
                            ADD_FAILURE() << "element " << i << ": " << got[i] << " vs " << want;
                    }
                }
                // Only the exact name "Relu" qualifies at rank 3. LeakyRelu is built from the same
                // ReluLayer class but has a slope, so it is expected on the CPU there.
                const bool onModule = g.kernel.size() < 3 || std::string(a.name) == "Relu";
                const std::string display = layer->getDisplayType();
                // The length test comes first because size() - 4 would wrap around for a shorter
                // name and make substr throw. Comparing with `onModule` checks both directions: a
                // layer left on the CPU must not carry the suffix.
                EXPECT_EQ(display.size() > 4 && display.substr(display.size() - 4) == "_DNN",
                          onModule)
                    << display;
            }
        }
    }
}

#ifdef NODRA_WITH_CUDA
// A cuDNN call that fails while the handle is made (the host variant's failure probe)
// leaves the layer on the CPU, with the CPU's results.
TEST(CudaConvolutionLayer, FailingCreationLeavesTheLayerOnTheCpu) {
    const Geometry g{{1, 3, 9, 9}, 4, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
    const std::vector<HarnessTensor> inputs = {
        randomTensor("x", dims64(g.input), -1.0, 1.0, 1),
        randomTensor("w", dims64(weightDims(g)), -1.0, 1.0, 2),
        randomTensor("b", {g.m}, -1.0, 1.0, 3)};
    const auto floats = [](const std::vector<double>& v) { return Floats(v.begin(), v.end()); };
    // The two calls are made to fail one at a time, so each failure is met on its own.
    for (const char* call :
         {"cudnnFindConvolutionForwardAlgorithmEx", "cudnnCreateFilterDescriptor"}) {
        SCOPED_TRACE(call);
        const std::string key = std::string("cuda.fail.") + call;
        // Set before the harness exists, because the failure has to strike while the layer's
        // handle is being made.
        nodra::test::probe::set(key, 3);
        LayerHarness harness(LayerOp::onnx("Conv", 11, convAttributes(g)), inputs);
        // The results must still match the reference, and `false` states that the layer is
        // expected off the module. The 27 is 3 input channels times a 3 by 3 kernel, the number of
        // products in one output, each at most 1 in size.
        harness.check(
            [g, floats](const std::vector<HarnessTensor>& in) {
                std::vector<double> unused;
                const Floats y = reference(g, floats(in[0].values), floats(in[1].values),
                                           floats(in[2].values), &unused);
                return HarnessOutputs{{dims64(outputDims(g)), {y.begin(), y.end()}, 1}};
            },
            options(27.0, false));
        // The probe is set by name and not through the harness, so destroying the harness does not
        // clear it. Without the reset this call would go on failing during the next round and in
        // later tests.
        nodra::test::probe::set(key, 0);
    }
}
#endif

// The same text as ints() builds, for the 64-bit lists that the deconvolution and pooling cases
// use.
std::string ints64(const char* name, const std::vector<int64_t>& values) {
    std::string text = std::string("attribute { name: \"") + name + "\"";
    for (int64_t v : values) text += " ints: " + std::to_string(v);
    return text + " }\n";
}

TEST(CudaConvolutionLayer, DeconvolutionsRunOnTheModule) {
    const struct {
        const char* what;
        // The weight follows ConvTranspose's order: input channels, output channels per group,
        // then the kernel.
        std::vector<int64_t> x, w;
        // Strides, begin pads, end pads, output padding and group, in that order. The first case
        // turns height 5 into (5 - 1) * 2 - 2 + 3 + 1 = 10 and width 4 into 8.
        DeconvGeometry g;
        bool bias, onModule;
    } cases[] = {
        {"2-D k3 s2 pads 1 output padding 1",
         {1, 3, 5, 4},
         {3, 4, 3, 3},
         {{2, 2}, {1, 1}, {1, 1}, {1, 1}, 1},
         true,
         true},
        {"2-D k2 s2 two groups",
         {2, 4, 3, 3},
         {4, 3, 2, 2},
         {{2, 2}, {0, 0}, {0, 0}, {0, 0}, 2},
         false,
         true},
        {"2-D k(4,3) s(1,3) output padding (0,2)",
         {1, 2, 5, 4},
         {2, 3, 4, 3},
         {{1, 3}, {2, 0}, {2, 0}, {0, 2}, 1},
         true,
         true},
        {"1-D k3 s2 pads 1 output padding 1",
         {2, 4, 9},
         {4, 3, 3},
         {{2}, {1}, {1}, {1}, 1},
         true,
         true},
        {"1-D k5 two groups", {1, 4, 7}, {4, 1, 5}, {{1}, {2}, {2}, {0}, 2}, false, true},
        {"2-D asymmetric pads (CPU)",
         {1, 2, 4, 4},
         {2, 2, 3, 3},
         {{2, 2}, {0, 1}, {1, 1}, {0, 0}, 1},
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<HarnessTensor> inputs = {randomTensor("x", c.x, -1.0, 1.0, 1),
                                             randomTensor("w", c.w, -1.0, 1.0, 2)};
        // The weight's second extent counts output channels per group, so the bias needs that
        // times the group: {4, 3, 2, 2} with two groups has 6.
        const int64_t m = c.w[1] * c.g.group;
        if (c.bias) inputs.push_back(randomTensor("b", {m}, -1.0, 1.0, 3));
        std::vector<int64_t> pads = c.g.padsBegin;
        pads.insert(pads.end(), c.g.padsEnd.begin(), c.g.padsEnd.end());
        // All weight extents after the first two, which serves the 1-D and the 2-D cases alike.
        const std::vector<int64_t> kernel(c.w.begin() + 2, c.w.end());
        const std::string attributes =
            ints64("kernel_shape", kernel) + ints64("strides", c.g.strides) + ints64("pads", pads) +
            ints64("output_padding", c.g.outputPadding) +
            "attribute { name: \"group\" i: " + std::to_string(c.g.group) + " }\n";
        // Every |w * x| is at most 1: the sum of an output is at most its term count.
        int64_t terms = c.x[1] / c.g.group + (c.bias ? 1 : 0);
        // The bias is counted before the kernel is multiplied in, so the result is an upper bound
        // and not the exact count. The first case gives (3 + 1) * 3 * 3 = 36, where an output has
        // at most 27 products and one bias.
        for (const int64_t k : kernel) terms *= k;
        LayerHarness harness(LayerOp::onnx("ConvTranspose", 11, attributes), inputs);
        harness.check(deconvReference(c.g), options(double(terms), c.onModule));
    }
}

TEST(CudaConvolutionLayer, PoolingRunsOnTheModule) {
    using nodra::test::pooling::poolReference;
    using nodra::test::pooling::PoolSpec;
    // Changes only the divisor. With a 3x3 kernel and pads of 1, a corner window covers 4 input
    // cells: the sum is divided by 4 without this attribute and by 9 with it.
    const std::string includePad = "attribute { name: \"count_include_pad\" i: 1 }\n";
    const struct {
        const char* what;
        const char* op;
        std::string attributes;
        std::vector<int64_t> input;
        // Begins with 0 for maximum or 1 for average, then kernel, strides, begin pads, end pads
        // and whether pads count in the average. The global cases give no kernel at all.
        PoolSpec spec;
        // Only the spatial extents, without batch and channels. In the ceiling case height 8 gives
        // (8 - 3) / 2 = 2.5, rounded up to 3, plus 1 = 4, where rounding down would give 3. Width
        // 9 divides evenly and is 4 either way.
        std::vector<int64_t> output;
        bool onModule;
    } cases[] = {
        {"MaxPool 2x2 stride 2",
         "MaxPool",
         ints64("kernel_shape", {2, 2}) + ints64("strides", {2, 2}),
         {1, 3, 4, 4},
         {0, {2, 2}, {2, 2}, {0, 0}, {0, 0}},
         {2, 2},
         true},
        {"MaxPool 3x3 stride 2 pads 1",
         "MaxPool",
         ints64("kernel_shape", {3, 3}) + ints64("strides", {2, 2}) + ints64("pads", {1, 1, 1, 1}),
         {2, 2, 7, 6},
         {0, {3, 3}, {2, 2}, {1, 1}, {1, 1}},
         {4, 3},
         true},
        {"AveragePool 3x3 pads 1 without the pads",
         "AveragePool",
         ints64("kernel_shape", {3, 3}) + ints64("pads", {1, 1, 1, 1}),
         {1, 3, 5, 6},
         {1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, false},
         {5, 6},
         true},
        {"AveragePool 3x3 pads 1 counting the pads",
         "AveragePool",
         ints64("kernel_shape", {3, 3}) + ints64("pads", {1, 1, 1, 1}) + includePad,
         {1, 3, 5, 6},
         {1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, true},
         {5, 6},
         true},
        {"AveragePool 1-D k3 s2",
         "AveragePool",
         ints64("kernel_shape", {3}) + ints64("strides", {2}),
         {2, 3, 11},
         {1, {3}, {2}, {0}, {0}},
         {5},
         true},
        {"MaxPool 1-D k2",
         "MaxPool",
         ints64("kernel_shape", {2}),
         {1, 4, 9},
         {0, {2}, {1}, {0}, {0}},
         {8},
         true},
        {"GlobalAveragePool", "GlobalAveragePool", "", {2, 3, 4, 5}, {1}, {1, 1}, true},
        {"GlobalMaxPool", "GlobalMaxPool", "", {2, 3, 4, 5}, {0}, {1, 1}, true},
        {"MaxPool ceiling mode (CPU)",
         "MaxPool",
         ints64("kernel_shape", {3, 3}) + ints64("strides", {2, 2}) +
             "attribute { name: \"ceil_mode\" i: 1 }\n",
         {1, 2, 8, 9},
         {0, {3, 3}, {2, 2}, {0, 0}, {0, 0}},
         {4, 4},
         false},
        {"MaxPool asymmetric pads (CPU)",
         "MaxPool",
         ints64("kernel_shape", {3, 3}) + ints64("pads", {0, 0, 1, 1}),
         {1, 2, 5, 5},
         {0, {3, 3}, {1, 1}, {0, 0}, {1, 1}},
         {4, 4},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(LayerOp::onnx(c.op, 11, c.attributes),
                             {randomTensor("x", c.input, -1.0, 1.0, 4)});
        // The bounds are fixed and not scaled as in options(): a maximum or an average of values
        // between -1 and 1 stays in that range whatever the kernel size.
        HarnessOptions o;
        o.paths = {HarnessPath::CpuOneThread};
        o.tolerance = {1e-6, 1e-6};
        o.halfTolerance = {4e-3, 4e-3};
        harness.check(poolReference(c.spec, c.output), withCudaHost(o, c.onModule));
    }
}

}  // namespace
}  // namespace cuda_convolution_layer_test
