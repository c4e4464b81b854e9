// nodra:isa-test
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/activation_layer.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "util/exceptions.h"

namespace relu_layer_test {

namespace {

using nodra::test::elementwise;
using nodra::test::HarnessOptions;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;

// The test x > 0 is false for negative values, for both zeros and for NaN, so all of these give
// 0.0. The plain Relu tests below pass this function to elementwise to compute the expected output
// apart from the layer.
double relu(double x) { return x > 0 ? x : 0.0; }

TEST(ReluLayer, MatchesReferenceOnEveryPath) {
    // 3 * 5 * 4099 elements: more than one grain of the loop, a partial last block.
    struct Case {
        const char* what;
        LayerOp op;
        double alpha;  // 0: plain Relu
    };
    // The default LeakyRelu case sets no attribute and the first Caffe case sets no slope, so the
    // expected 0.01 and 0.0 must come from the layer's own defaults. The other slopes show that a
    // given value is read.
    const Case cases[] = {
        {"onnx Relu", LayerOp::onnx("Relu", 14), 0.0},
        {"onnx Relu at opset 6", LayerOp::onnx("Relu", 6), 0.0},
        {"onnx LeakyRelu default", LayerOp::onnx("LeakyRelu", 16), 0.01},
        {"onnx LeakyRelu alpha", LayerOp::onnx("LeakyRelu", 16, R"(attribute { name: "alpha" f: 0.25 })"),
         0.25},
        {"caffe ReLU", LayerOp::caffe("ReLU"), 0.0},
        {"caffe ReLU slope", LayerOp::caffe("ReLU", "relu_param { negative_slope: 0.5 }"), 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The range spans zero, so both branches of the function are taken. The 61485 elements are
        // 60 blocks of 1024 and a rest of 45.
        LayerHarness harness(c.op, {randomTensor("x", {3, 5, 4099}, -3.0, 3.0, 7)});
        // The slope is rounded to float first, so the reference multiplies by a float slope. 0.01
        // has no exact float form, and the double value would add a small difference of its own;
        // 0.25 and 0.5 are exact.
        const float alpha = static_cast<float>(c.alpha);
        harness.check(elementwise([alpha](double x) { return x < 0 ? x * alpha : x; }),
                      nodra::test::withVulkan(HarnessOptions{{0.0, 1e-7}}));
    }
}

TEST(ReluLayer, SmallAndSpecialValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    LayerHarness harness(LayerOp::onnx("Relu", 14),
                         {makeTensor("x", {7}, {-inf, -1.5, -0.0, 0.0, 2.5, inf, nan})});
    // A NaN input gives 0.
    harness.check(elementwise([](double x) { return std::isnan(x) ? 0.0 : relu(x); }),
                  nodra::test::withVulkan({}));
}

// A zero dimension gives 2 * 0 * 3 = 0 elements, so the value list is empty while the tensor still
// has three dimensions.
TEST(ReluLayer, EmptyInputGivesEmptyOutput) {
    LayerHarness harness(LayerOp::onnx("Relu", 14), {makeTensor("x", {2, 0, 3}, {})});
    // The empty input never changes, so the second run computes the layer while folding,
    // on the CPU.
    harness.check(elementwise(relu), nodra::test::cpuOnlyOptions());
}

}  // namespace

namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::HarnessPath;
using nodra::test::makeInstanceWithAccelerator;
using nodra::util::exceptions::NodraDnnError;

// A Caffe ReLU whose top is its bottom, after another layer and with in-place buffer
// reuse on: 3 * 4099 * 3 floats (over 32 KiB, not a multiple of the 1024-element
// block) computed in place equal the out-of-place result, on one and on several
// threads.
TEST(ReluLayer, CaffeInPlaceMatchesOutOfPlace) {
    // The tensor is named "data" like the Input layer's top in the nets below. Its 36891 elements
    // are 36 blocks of 1024 and a rest of 27.
    const auto input = randomTensor("data", {3, 4099, 3}, -2.0, 2.0, 3);
    const auto net = [](const char* second) {
        // "first" copies the input (slope 1), "second" works on its result.
        return std::string(R"(name: "net"
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 3 dim: 4099 dim: 3 } } }
layer { name: "first" type: "ReLU" bottom: "data" top: "a" relu_param { negative_slope: 1 } }
)") + second;
    };
    const std::string inPlace =
        net(R"(layer { name: "second" type: "ReLU" bottom: "a" top: "a" relu_param { negative_slope: 0.125 } })");
    const std::string separate =
        net(R"(layer { name: "second" type: "ReLU" bottom: "a" top: "b" relu_param { negative_slope: 0.125 } })");
    // This harness builds no graph here. It holds the input for the reference, for setInputs and
    // for run, while the graphs come from buildText.
    LayerHarness values(LayerOp::caffe("ReLU"), {input});
    // 0.125 is a power of two, so scaling a float by it does not round: -1.5 becomes exactly
    // -0.1875. That is why the comparisons below can use zero tolerances.
    const auto expected =
        elementwise([](double x) { return x < 0 ? x * 0.125 : x; })(values.inputs);
    HarnessOptions options;
    options.reuseInPlace = true;
    for (uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        auto instance = std::make_shared<NodraInstance>(threads);
        auto graph = LayerHarness::buildText(inPlace, instance, options);
        auto second = graph->getLayerManager().getLayer("second");
        ASSERT_NE(second, nullptr);
        // The net text calls both the bottom and the top "a". The graph must give the second
        // layer's input a name of its own, "a#1", to tell the value before the layer from the
        // value after it.
        ASSERT_EQ(second->getInputs()[0]->getName(), "a#1");
        values.setInputs(*graph);
        graph->predict();
        const auto inPlaceOutputs = LayerHarness::readOutputs(*graph);
        LayerHarness::expectNear(expected, inPlaceOutputs, {0.0, 0.0});

        // The same options are used here, so reuse stays on and the nets differ just in the second
        // layer's top, "b" instead of "a".
        auto separateGraph = LayerHarness::buildText(separate, instance, options);
        LayerHarness::expectNear(inPlaceOutputs, values.run(*separateGraph), {0.0, 0.0});
    }
}

TEST(ReluLayer, AcceleratorHandleCreatedOnceThenUpdated) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    LayerHarness harness(LayerOp::onnx("LeakyRelu", 16, R"(attribute { name: "alpha" f: 0.5 })"),
                         {randomTensor("x", {4, 33}, -1.0, 1.0)});
    auto graph = harness.build(instance);
    auto layer = graph->getLayerManager().getLayer("y");
    ASSERT_NE(layer, nullptr);

    const auto reference = elementwise([](double x) { return x < 0 ? 0.5 * x : x; });
    LayerHarness::expectNear(reference(harness.inputs), harness.run(*graph), {});
    // The "_DNN" suffix shows that the layer ran on the accelerator. Without this check a CPU
    // result with the same values would also pass.
    EXPECT_EQ(layer->getDisplayType(), "LeakyRelu_DNN");
    EXPECT_EQ(module->calls(FakeOp::createActivationHandle), 1);
    EXPECT_EQ(module->createdActivationKinds().back(), "LeakyRelu");
    EXPECT_EQ(module->liveHandles(), 1u);

    // New values in the same {4, 33} shape: the existing handle must serve them, and the output
    // must follow the new input.
    harness.inputs[0] = randomTensor("x", {4, 33}, -1.0, 1.0, 9);
    LayerHarness::expectNear(reference(harness.inputs), harness.run(*graph), {});
    EXPECT_EQ(module->calls(FakeOp::createActivationHandle), 1);
    // Two runs give two updates, so the first run also updates the handle it has just created.
    EXPECT_EQ(module->calls(FakeOp::updateActivationHandle), 2);
    EXPECT_EQ(module->calls(FakeOp::runActivation), 2);
    // The update's argument object was handed back at once: one object stays, the
    // one the handle was made with.
    EXPECT_EQ(module->liveActivationArgs(), 1u);
    EXPECT_EQ(module->liveHandles(), 1u);

    // The local pointer shares ownership of the layer, so it must go as well as the graph before
    // the layer can release its handle and argument object. The module outlives both, which keeps
    // its counters readable.
    layer.reset();
    graph.reset();
    EXPECT_EQ(module->liveActivationArgs(), 0u);
    EXPECT_EQ(module->liveHandles(), 0u);
}

// The two cases fail at different stages: "create" before any handle exists, "run" when one has
// already been made and must be released.
TEST(ReluLayer, ModuleErrorFallsBackToTheCpuForGood) {
    struct Case {
        const char* what;
        FakeOp op;
    };
    for (const Case& c :
         {Case{"create", FakeOp::createActivationHandle}, Case{"run", FakeOp::runActivation}}) {
        SCOPED_TRACE(c.what);
        auto module = FakeAcceleratorModule::create();
        auto instance = makeInstanceWithAccelerator(module);
        LayerHarness harness(LayerOp::onnx("Relu", 14), {randomTensor("x", {2, 50}, -1.0, 1.0)});
        auto graph = harness.build(instance);
        auto layer = graph->getLayerManager().getLayer("y");
        // The failure is armed after the build, so it strikes during the first run. That same run
        // must still return correct values.
        module->failNext(c.op, [] { throw NodraDnnError("device lost"); });
        const auto reference = elementwise(relu);
        LayerHarness::expectNear(reference(harness.inputs), harness.run(*graph), {});
        // rfind with position 0 can match only at the start of the text, so this is a prefix
        // check.
        EXPECT_EQ(layer->getLogText().rfind("cpu fallback:", 0), 0u) << layer->getLogText();
        EXPECT_EQ(layer->getDisplayType(), "Relu");
        // The count is read here instead of being fixed, as the cases fail at different calls.
        // What matters is that the next run adds nothing to it.
        const int runs = module->calls(FakeOp::runActivation);
        LayerHarness::expectNear(reference(harness.inputs), harness.run(*graph), {});
        EXPECT_EQ(module->calls(FakeOp::runActivation), runs);
        // The layer and graph are still alive here, so the fallback itself must have released the
        // handle and its arguments.
        EXPECT_EQ(module->liveHandles(), 0u);
        EXPECT_EQ(module->liveActivationArgs(), 0u);
    }
}

}  // namespace

namespace {

using nodra::test::HarnessOutputs;

// The kernel object is made once per input shape.
TEST(ReluLayer, KernelKeptForTheSameShapeRemadeForANewOne) {
    auto instance = std::make_shared<NodraInstance>(1);
    LayerHarness harness(LayerOp::onnx("Relu", 14), {randomTensor("x", {2, 10}, -1, 1)});
    auto graph = harness.build(instance);
    auto layer = std::dynamic_pointer_cast<nodra::core::ActivationLayer>(
        graph->getLayerManager().getLayer("y"));
    ASSERT_NE(layer, nullptr);
    harness.run(*graph);
    const auto first = layer->getSimdActivation();
    ASSERT_NE(first, nullptr);
    harness.run(*graph);
    EXPECT_EQ(layer->getSimdActivation(), first);

    // The tensor and the graph's input shape must change together. Going from {2, 10} to {3, 10}
    // also changes the element count from 20 to 30.
    harness.inputs[0] = randomTensor("x", {3, 10}, -1, 1);
    graph->setInputShape(0, harness.inputs[0].shape());
    LayerHarness::expectNear(elementwise(relu)(harness.inputs), harness.run(*graph), {});
    EXPECT_NE(layer->getSimdActivation(), first);
}

TEST(ReluLayer, BlobCountChecked) {
    LayerHarness harness(LayerOp::onnx("Relu", 14),
                         {makeTensor("x", {2}, {1, 2}), makeTensor("w", {2}, {1, 2})});
    auto instance = std::make_shared<NodraInstance>(1);
    // Both build and run are inside the try, so the test accepts the exception from either step.
    try {
        auto graph = harness.build(instance);
        harness.run(*graph);
        ADD_FAILURE() << "accepted";
    } catch (const nodra::util::exceptions::NodraException& e) {
        EXPECT_EQ(e.status(), -10);
        EXPECT_NE(std::string(e.text()).find(
                      "Expected 1 input and 1 output blobs, but 2 input and 1 output blobs "
                      "specified."),
                  std::string::npos)
            << e.text();
    }
}

}  // namespace

namespace {

// In place on the accelerator: the second ReLU takes over the first one's memory
// and its handle gets no input memory.
TEST(ReluLayer, AcceleratorInPlaceHandleHasNoInputMemory) {
    // The slopes differ so that a skipped second layer would show: -0.8 becomes -0.4 in "first"
    // and 0 in "second". Positive values pass through both, so plain relu of the input is the
    // expected result.
    const std::string net = R"(name: "net"
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 4 dim: 300 } } }
layer { name: "first" type: "ReLU" bottom: "data" top: "a" relu_param { negative_slope: 0.5 } }
layer { name: "second" type: "ReLU" bottom: "a" top: "a" }
)";
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    HarnessOptions options;
    options.reuseInPlace = true;
    auto graph = LayerHarness::buildText(net, instance, options);
    LayerHarness values(LayerOp::caffe("ReLU"), {randomTensor("data", {4, 300}, -1, 1, 12)});
    values.setInputs(*graph);
    graph->predict();
    LayerHarness::expectNear(elementwise(relu)(values.inputs), LayerHarness::readOutputs(*graph),
                             {0, 0});
    auto second = std::dynamic_pointer_cast<nodra::core::DNNLayerBase>(
        graph->getLayerManager().getLayer("second"));
    ASSERT_NE(second, nullptr);
    // The right values alone could also come from the CPU fallback, so the display type confirms
    // the accelerator path before the handle is examined.
    EXPECT_EQ(second->getDisplayType(), "Relu_DNN");
    EXPECT_TRUE(module->handleInPlace(second->getDnnHandle()));
}

}  // namespace

}  // namespace relu_layer_test
