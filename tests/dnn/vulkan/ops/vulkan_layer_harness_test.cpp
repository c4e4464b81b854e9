// Networks through the engine on a Vulkan module (FP32 and FP16 records), by the
// shared layer harness, against the same references as the CPU paths; the random
// layers against the device's hash stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/layer_harness.h"

#ifdef NODRA_WITH_VULKAN
#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "dnn/vulkan/ops/random.h"
#include "dnn/vulkan/runtime/queue_thread.h"
#include "support/fake_accelerator_module.h"
#include "support/vulkan_module_fixture.h"
#include "util/exceptions.h"
#endif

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
        // module, as it does with the fake module. An input computed on the module
        // (deviceInputs) keeps the layer there, on the input's memory.
        for (const bool onModule : {false, true}) {
            SCOPED_TRACE(std::string(c.what) +
                         (onModule ? ", input on the module" : ", graph input"));
            LayerHarness harness(c.op, {randomTensor("data", c.input, -8.0, 8.0, 0)}, {"out"});
            // Values exact in half precision, so both records give them back unchanged.
            for (double& v : harness.inputs[0].values)
                v = static_cast<double>(static_cast<int>(v * 4)) / 4;
            const std::vector<int64_t> output = c.output;
            HarnessOptions options;
            options.tolerance = {0.0, 0.0};
            if (onModule) routeInputsThroughModule(harness, options);
            options.paths = {HarnessPath::CpuOneThread, HarnessPath::Accelerator,
                             HarnessPath::VulkanFp32, HarnessPath::VulkanFp16};
            options.onAccelerator = onModule;
            harness.check(
                [output](const std::vector<HarnessTensor>& in) {
                    return HarnessOutputs{{output, in[0].values, 1}};
                },
                options);
        }
    }
}

#ifdef NODRA_WITH_VULKAN
// The one-node model text with a Relu inserted before the node, from x into act;
// empty for a text of another form.
std::string afterRelu(std::string text) {
    const std::string node = "node { input: \"x\"";
    const size_t at = text.find(node);
    if (at == std::string::npos) return {};
    text.replace(at, node.size(),
                 "node { input: \"x\" output: \"act\" op_type: \"Relu\" }\n  node { input: "
                 "\"act\"");
    return text;
}

// On the module a reshaping layer's output is a view of its input: x -> Relu (on the
// module) -> act -> Flatten (a Reshape of axis 2) -> out, and the memories of act and out are
// distinct objects over one device buffer (no copy), with the input's values in order. Empty when
// the record exists; else the reason.
template <typename T>
std::string expectReshapeAliasesItsInput() {
    using nodra::dnn::vulkan::VulkanModule;
    const std::string key = vulkanRecordKey(std::is_same<T, unsigned short>::value);
    if (key.empty() || nodra::dnn::vulkan::acceleratorCount() == 0) return "no device record";
    nodra::dnn::vulkan::setCachePath(NODRA_VULKAN_SHADER_CACHE);
    std::shared_ptr<nodra::dnn::DnnAcceleratorModule> module(
        nodra::dnn::vulkan::createModule(key.c_str()), nodra::dnn::vulkan::destroyModule);
    LayerHarness harness(LayerOp::onnx("Flatten", 13, R"(attribute { name: "axis" i: 2 })"),
                         {randomTensor("x", {2, 3, 4}, 0.0, 8.0, 0)}, {"out"});
    // Values exact in half precision and not changed by the Relu.
    for (double& v : harness.inputs[0].values) v = static_cast<double>(static_cast<int>(v * 4)) / 4;
    const std::string text = afterRelu(harness.modelText());
    if (text.empty()) return "unexpected model text";
    auto instance = makeInstanceWithAccelerator(module, 1);
    std::unique_ptr<nodra::core::Graph> graph = LayerHarness::buildText(text, instance);
    const HarnessOutputs outputs = harness.run(*graph);
    EXPECT_EQ(outputs.at(0).dims, (std::vector<int64_t>{6, 4}));
    EXPECT_EQ(outputs.at(0).values, harness.inputs[0].values);
    for (const auto& layer : graph->getLayerManager().layers())
        EXPECT_NE(layer->getDisplayType().find("_DNN"), std::string::npos)
            << layer->getName() << " ran as " << layer->getDisplayType();
    const auto act = graph->getBlobManager().getBlob("act");
    const auto out = graph->getBlobManager().getBlob("out");
    const auto input = VulkanModule<T>::lockVulkanMemory(act->getDnnMemoryForRead());
    const auto output = VulkanModule<T>::lockVulkanMemory(out->getDnnMemoryForRead());
    EXPECT_TRUE(input && output);
    if (input && output) {
        EXPECT_NE(input, output);
        EXPECT_EQ(input->plain.buffer, output->plain.buffer);
        EXPECT_EQ(output->elementCount(), 24);
    }
    return {};
}

// x -> Relu (on the module) -> act -> RandomUniformLike or RandomNormalLike -> out: the
// random layer runs on the module, and its two runs give the device's hash stream from
// the seed the layer passes (a uniform run advances it by n, a normal one by 2n).
// Empty when the record exists; else the reason.
template <typename T>
std::string expectRandomLikeRunsOnTheModule(bool normal) {
    using nodra::dnn::vulkan::randomHash;
    using nodra::dnn::vulkan::randomUnitOpen;
    std::string why;
    const auto module = vulkanModule(std::is_same<T, unsigned short>::value, why);
    if (!module) return why;
    const float first = normal ? 1.0f : -2.0f, second = normal ? 0.5f : 3.0f;
    const std::string attributes =
        std::string(R"(attribute { name: "seed" f: 17 } attribute { name: ")") +
        (normal ? "mean" : "low") + "\" f: " + std::to_string(first) + R"( } attribute { name: ")" +
        (normal ? "scale" : "high") + "\" f: " + std::to_string(second) + " }";
    LayerHarness harness(
        LayerOp::onnx(normal ? "RandomNormalLike" : "RandomUniformLike", 13, attributes),
        {randomTensor("x", {2, 3, 4}, 0.0, 8.0, 0)}, {"out"});
    const std::string text = afterRelu(harness.modelText());
    if (text.empty()) return "unexpected model text";
    auto instance = makeInstanceWithAccelerator(module, 1);
    std::unique_ptr<nodra::core::Graph> graph = LayerHarness::buildText(text, instance);
    const uint32_t n = 24;
    for (uint32_t run = 0; run < 2; ++run) {
        const HarnessOutputs outputs = harness.run(*graph);
        const uint32_t start = 17u + run * (normal ? 2 * n : n);
        for (uint32_t i = 0; i < n; ++i) {
            double e = first + randomUnitOpen(randomHash(i + start)) * (second - first);
            if (normal) {
                const double x = randomUnitOpen(randomHash(i + start));
                const double y = randomUnitOpen(randomHash(i + start + n));
                e = first + std::sqrt(-2.0 * std::log(x)) * std::cos(2 * M_PI * y) * second;
            }
            EXPECT_NEAR(outputs.at(0).values.at(i), e, 2e-3 * (1 + std::fabs(e)))
                << "run " << run << " at " << i;
        }
    }
    for (const auto& layer : graph->getLayerManager().layers())
        EXPECT_NE(layer->getDisplayType().find("_DNN"), std::string::npos)
            << layer->getName() << " ran as " << layer->getDisplayType();
    return {};
}

TEST(VulkanLayerHarness, RandomLikeLayersRunOnTheModuleWithTheirSeed) {
    std::string skipped;
    for (const bool normal : {false, true}) {
        SCOPED_TRACE(normal ? "RandomNormalLike" : "RandomUniformLike");
        {
            SCOPED_TRACE("FP32");
            skipped += expectRandomLikeRunsOnTheModule<float>(normal);
        }
        {
            SCOPED_TRACE("FP16");
            skipped += expectRandomLikeRunsOnTheModule<unsigned short>(normal);
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(VulkanLayerHarness, ReshapeOutputAliasesTheInputMemory) {
    std::string skipped;
    {
        SCOPED_TRACE("FP32");
        skipped += expectReshapeAliasesItsInput<float>();
    }
    {
        SCOPED_TRACE("FP16");
        skipped += expectReshapeAliasesItsInput<unsigned short>();
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}
// A prediction whose wait for the queue times out (every submission held by the queue
// thread's submission seam, on a thread with a 1-s limit in place of the module's own,
// its waits shortened to 0.1 s; a first prediction has made the handles and memories)
// fails with its status (the engine's reading of a device output gives -128 with the
// module's text); destroying its network returns normally although the release waits
// give up as well, and once the device moves again (the module's own thread back) a
// new network on the same module predicts correctly.
TEST(VulkanLayerHarness, TimedOutPredictionLeavesTheModuleUsable) {
    using namespace nodra::dnn::vulkan;
    const std::string key = vulkanRecordKey(false);
    if (key.empty() || acceleratorCount() == 0) GTEST_SKIP() << "no device record";
    setCachePath(NODRA_VULKAN_SHADER_CACHE);
    std::shared_ptr<nodra::dnn::DnnAcceleratorModule> module(createModule(key.c_str()),
                                                             destroyModule);
    LayerHarness harness(LayerOp::onnx("Relu", 14), {randomTensor("x", {2, 3, 4}, -4.0, 4.0)});
    HarnessOptions options;
    options.deviceInputs = true;
    auto instance = makeInstanceWithAccelerator(module, 1);
    const auto expectRelu = [&harness](nodra::core::Graph& graph) {
        const HarnessOutputs outputs = harness.run(graph);
        ASSERT_EQ(outputs.size(), 1u);
        ASSERT_EQ(outputs[0].values.size(), harness.inputs[0].values.size());
        for (size_t i = 0; i < outputs[0].values.size(); ++i)
            EXPECT_NEAR(outputs[0].values[i], std::max(0.0, harness.inputs[0].values[i]), 1e-6)
                << i;
        for (const auto& layer : graph.getLayerManager().layers())
            EXPECT_NE(layer->getDisplayType().find("_DNN"), std::string::npos)
                << layer->getName() << " ran as " << layer->getDisplayType();
    };
    std::unique_ptr<nodra::core::Graph> graph = harness.build(instance, options);
    expectRelu(*graph);

    VulkanContext& context = static_cast<VulkanModule<float>&>(*module).context();
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    QueueThreadSettings settings;
    settings.timeout = std::chrono::seconds(1);
    settings.shortenedTimeout = std::chrono::milliseconds(100);
    settings.spinPhase = std::chrono::milliseconds(1);
    settings.waitStep = std::chrono::milliseconds(10);
    settings.submit = [opened, resource = context.resource](VkQueue queue, uint32_t count,
                                                            const VkSubmitInfo* info) {
        opened.wait();
        return resource->vkQueueSubmit(queue, count, info, VK_NULL_HANDLE);
    };
    context.queueThread->stop();
    context.queueThread = std::make_unique<VulkanQueueThread>(&context, VK_NULL_HANDLE, settings);
    try {
        harness.run(*graph);
        ADD_FAILURE() << "the prediction returned on a stalled queue";
    } catch (const nodra::util::exceptions::NodraException& e) {
        EXPECT_EQ(e.status(), -128);
        EXPECT_NE(e.message().find("detail: vulkan queue thread timeout (1sec "), std::string::npos)
            << e.message();
    }
    graph.reset();
    gate.set_value();
    context.queueThread->stop();
    context.queueThread = std::make_unique<VulkanQueueThread>(&context, VK_NULL_HANDLE);

    graph = harness.build(instance, options);
    expectRelu(*graph);
}
#endif

// Activation layers whose input comes from a layer on the module run there ("_DNN")
// and give the reference values; the inputs are multiples of 1/64, exact in half
// precision, so both records start from the reference's inputs.
TEST(VulkanLayerHarness, ActivationLayersRunOnTheModule) {
    const auto clamp = [](double v, double lo, double hi) { return std::min(std::max(v, lo), hi); };
    const struct {
        const char* what;
        LayerOp op;
        std::function<double(double)> f;
    } cases[] = {
        {"Relu", LayerOp::onnx("Relu", 14), [](double v) { return std::max(v, 0.0); }},
        {"LeakyRelu", LayerOp::onnx("LeakyRelu", 16, R"(attribute { name: "alpha" f: 0.125 })"),
         [](double v) { return v < 0 ? v * 0.125 : v; }},
        {"Elu", LayerOp::onnx("Elu", 6, R"(attribute { name: "alpha" f: 0.5 })"),
         [](double v) { return v < 0 ? 0.5 * (std::exp(v) - 1) : v; }},
        {"Selu", LayerOp::onnx("Selu", 6),
         [](double v) {
             return v < 0 ? double(1.67326319217681884765625f * 1.05070102214813232421875f) *
                                (std::exp(v) - 1)
                          : v * double(1.05070102214813232421875f);
         }},
        {"Celu", LayerOp::onnx("Celu", 12, R"(attribute { name: "alpha" f: 2.0 })"),
         [](double v) { return std::max(v, 0.0) + std::min(2.0 * (std::exp(v / 2.0) - 1), 0.0); }},
        {"Sigmoid", LayerOp::onnx("Sigmoid", 13), [](double v) { return 1 / (1 + std::exp(-v)); }},
        {"Tanh", LayerOp::onnx("Tanh", 13), [](double v) { return std::tanh(v); }},
        {"Softplus", LayerOp::onnx("Softplus", 1),
         [](double v) { return std::log1p(std::exp(v)); }},
        {"Softsign", LayerOp::onnx("Softsign", 1), [](double v) { return v / (1 + std::fabs(v)); }},
        {"HardSigmoid", LayerOp::onnx("HardSigmoid", 6),
         [clamp](double v) { return clamp(0.2 * v + 0.5, 0.0, 1.0); }},
        {"HardSwish", LayerOp::onnx("HardSwish", 14),
         [clamp](double v) { return v * clamp(v / 6 + 0.5, 0.0, 1.0); }},
        {"ThresholdedRelu",
         LayerOp::onnx("ThresholdedRelu", 10, R"(attribute { name: "alpha" f: 0.5 })"),
         [](double v) { return v > 0.5 ? v : 0.0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, {randomTensor("x", {2, 3, 5}, -6.0, 6.0, 3)}, {"y"});
        for (double& v : harness.inputs[0].values) v = std::round(v * 64) / 64;
        for (const bool fp16 : {false, true}) {
            HarnessOptions options;
            options.paths = {fp16 ? HarnessPath::VulkanFp16 : HarnessPath::VulkanFp32};
            routeInputsThroughModule(harness, options);
            options.tolerance = fp16 ? Tolerance{4e-3, 4e-3} : Tolerance{2e-5, 2e-5};
            harness.check(elementwise(c.f), options);
        }
    }
}

// Binary element-wise layers whose inputs come from layers on the module run there,
// broadcasting included; inputs are multiples of 1/8 (exact in half precision, and
// equal values occur for the comparisons).
TEST(VulkanLayerHarness, EltwiseLayersRunOnTheModule) {
    const struct {
        const char* op;
        std::function<double(double, double)> f;
    } ops[] = {
        {"Add", [](double a, double b) { return a + b; }},
        {"Sub", [](double a, double b) { return a - b; }},
        {"Mul", [](double a, double b) { return a * b; }},
        {"Div", [](double a, double b) { return a / b; }},
        {"Max", [](double a, double b) { return std::max(a, b); }},
        {"Min", [](double a, double b) { return std::min(a, b); }},
    };
    const struct {
        std::vector<int64_t> a, b, out;
    } shapes[] = {{{2, 3}, {2, 3}, {2, 3}}, {{2, 1}, {1, 3}, {2, 3}}, {{2, 3, 4}, {4}, {2, 3, 4}}};
    for (const auto& o : ops)
        for (const auto& sh : shapes) {
            SCOPED_TRACE(std::string(o.op) + " " + std::to_string(sh.out.size()));
            LayerHarness harness(
                LayerOp::onnx(o.op, 13),
                {randomTensor("a", sh.a, 0.5, 4.0, 5), randomTensor("b", sh.b, 0.5, 4.0, 6)},
                {"y"});
            for (HarnessTensor& t : harness.inputs)
                for (double& v : t.values) v = std::round(v * 8) / 8;
            const auto a = sh.a, b = sh.b, out = sh.out;
            const auto f = o.f;
            const auto reference = [a, b, out, f](const std::vector<HarnessTensor>& in) {
                // Row-major broadcast of both inputs (right-aligned) to `out`.
                const auto at = [&out](const std::vector<int64_t>& d, size_t flat) {
                    size_t index = 0, stride = 1, rest = flat;
                    std::vector<int64_t> coord(out.size());
                    for (size_t k = out.size(); k-- > 0;) {
                        coord[k] = static_cast<int64_t>(rest % out[k]);
                        rest /= out[k];
                    }
                    for (size_t k = d.size(); k-- > 0;) {
                        const int64_t c = coord[k + out.size() - d.size()];
                        index += (d[k] == 1 ? 0 : c) * stride;
                        stride *= d[k];
                    }
                    return index;
                };
                size_t total = 1;
                for (int64_t e : out) total *= static_cast<size_t>(e);
                HarnessOutput result;
                result.dims = out;
                for (size_t i = 0; i < total; ++i)
                    result.values.push_back(f(in[0].values[at(a, i)], in[1].values[at(b, i)]));
                return HarnessOutputs{result};
            };
            for (const bool fp16 : {false, true}) {
                HarnessOptions options;
                options.paths = {fp16 ? HarnessPath::VulkanFp16 : HarnessPath::VulkanFp32};
                routeInputsThroughModule(harness, options);
                options.tolerance = fp16 ? Tolerance{4e-3, 4e-3} : Tolerance{1e-5, 1e-5};
                harness.check(reference, options);
            }
        }
}

// The unary layers that map to the module's one-source operations run there on an
// input computed on the module (both signs; positive for Log and Sqrt), shape 3x5x2
// so that the work group has a tail.
TEST(VulkanLayerHarness, UnaryLayersRunOnTheModule) {
    const struct {
        const char* op;
        bool positive;
        std::function<double(double)> f;
    } ops[] = {
        {"Exp", false, [](double v) { return std::exp(v); }},
        {"Log", true, [](double v) { return std::log(v); }},
        {"Sqrt", true, [](double v) { return std::sqrt(v); }},
        {"Cos", false, [](double v) { return std::cos(v); }},
        {"Sin", false, [](double v) { return std::sin(v); }},
        {"Abs", false, [](double v) { return std::fabs(v); }},
        {"Neg", false, [](double v) { return -v; }},
    };
    for (const auto& o : ops) {
        SCOPED_TRACE(o.op);
        LayerHarness harness(LayerOp::onnx(o.op, 13),
                             {randomTensor("x", {3, 5, 2}, o.positive ? 0.25 : -3.0, 3.0, 7)},
                             {"y"});
        // Multiples of 1/64: exact in half precision, so both records start from the
        // reference's inputs.
        for (double& v : harness.inputs[0].values) v = std::round(v * 64) / 64;
        const auto f = o.f;
        for (const bool fp16 : {false, true}) {
            HarnessOptions options;
            options.paths = {fp16 ? HarnessPath::VulkanFp16 : HarnessPath::VulkanFp32};
            routeInputsThroughModule(harness, options);
            options.tolerance = fp16 ? Tolerance{2e-3, 2e-3} : Tolerance{2e-5, 1e-6};
            options.onAccelerator = true;
            harness.check(
                [f](const std::vector<HarnessTensor>& in) {
                    HarnessOutput out{in[0].dims, {}, 1};
                    for (double v : in[0].values) out.values.push_back(f(v));
                    return HarnessOutputs{out};
                },
                options);
        }
    }
}

// Cast to integer and bool targets and Where with a constant condition run on the
// module with the CPU's values exactly, the float inputs computed on the module.
TEST(VulkanLayerHarness, CastAndWhereLayersRunOnTheModule) {
    const struct {
        int32_t to;
        std::function<double(double)> f;
    } casts[] = {
        {6, [](double v) { return std::trunc(v); }},
        // The low 8 bits of the truncation.
        {2, [](double v) { return double(static_cast<int32_t>(std::trunc(v)) & 0xff); }},
        {9, [](double v) { return v != 0 ? 1.0 : 0.0; }},
    };
    for (const auto& c : casts) {
        SCOPED_TRACE(c.to);
        LayerHarness harness(
            LayerOp::onnx("Cast", 13, "attribute { name: \"to\" i: " + std::to_string(c.to) + " }"),
            {randomTensor("x", {2, 3, 5}, -300.0, 300.0, 9)}, {"y"});
        for (double& v : harness.inputs[0].values) v = std::round(v * 4) / 4;
        harness.inputs[0].values[0] = 0;
        const auto f = c.f;
        const int32_t to = c.to;
        for (const bool fp16 : {false, true}) {
            HarnessOptions options;
            options.paths = {fp16 ? HarnessPath::VulkanFp16 : HarnessPath::VulkanFp32};
            routeInputsThroughModule(harness, options);
            options.tolerance = {0.0, 0.0};
            harness.check(
                [f, to](const std::vector<HarnessTensor>& in) {
                    HarnessOutput out;
                    out.dims = in[0].dims;
                    out.datatype = to;
                    for (double v : in[0].values) out.values.push_back(f(v));
                    return HarnessOutputs{out};
                },
                options);
        }
    }
    LayerHarness where(LayerOp::onnx("Where", 16),
                       {makeTensor("c", {2, 1}, {1, 0}, 9), randomTensor("a", {1, 3}, -4, 4, 1),
                        randomTensor("b", {2, 3}, -4, 4, 2)},
                       {"y"});
    for (HarnessTensor& t : where.inputs)
        for (double& v : t.values) v = std::round(v * 8) / 8;
    for (const bool fp16 : {false, true}) {
        HarnessOptions options;
        options.paths = {fp16 ? HarnessPath::VulkanFp16 : HarnessPath::VulkanFp32};
        options.tolerance = {0.0, 0.0};
        routeInputsThroughModule(where, options);
        where.check(
            [](const std::vector<HarnessTensor>& in) {
                HarnessOutput out;
                out.dims = {2, 3};
                for (int r = 0; r < 2; ++r)
                    for (int k = 0; k < 3; ++k)
                        out.values.push_back(in[0].values[r] != 0 ? in[1].values[k]
                                                                  : in[2].values[r * 3 + k]);
                return HarnessOutputs{out};
            },
            options);
    }
}

}  // namespace
}  // namespace vulkan_layer_harness_test
