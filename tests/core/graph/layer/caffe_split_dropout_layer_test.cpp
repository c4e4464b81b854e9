/*
 * Checks two layers that can hand their input on without computing anything, Split and Dropout, by
 * comparing values and by looking at which buffer each output refers to. LayerHarness builds a
 * graph around one layer, feeds it and compares it with a reference function, while buildText
 * takes a whole Caffe net when a preceding layer matters. Dropout is also tested in training,
 * where its output and mask must agree with each other. Views are inspected after a run, and
 * refusals are checked by status and message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer/dropout_layer.h"
#include "core/graph/layer_base.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "util/exceptions.h"

namespace caffe_split_dropout_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::blob::VIEW_MAIN;
using nodra::core::blob::VIEW_READONLY;
using nodra::test::elementwise;
using nodra::test::FakeAcceleratorModule;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessPath;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::makeTensor;
using nodra::test::randomTensor;
using nodra::test::readBlobValues;
using nodra::util::exceptions::NodraException;

// The reference for both layers: Split always passes its input on, and Dropout does so in
// inference.
double identity(double x) { return x; }

// ---- CaffeSplit

TEST(CaffeSplitLayer, OutputsAreReadOnlyViewsOfTheInput) {
    const auto input = randomTensor("data", {2, 3, 5}, -1, 1, 4);
    // The last argument names the outputs, so this Split has three. Without it the harness uses
    // its default outputs.
    LayerHarness harness(LayerOp::caffe("Split"), {input}, {"a", "b", "c"});
    // Every output equals the input, on the CPU and with an accelerator present.
    harness.check([](const std::vector<HarnessTensor>& in) {
        const HarnessOutputs one = elementwise(identity)(in);
        return HarnessOutputs{one[0], one[0], one[0]};
    }, [] {
        HarnessOptions options;
        // Zero tolerance: nothing is calculated, so the values have to match exactly.
        options.tolerance = {0, 0};
        options.onAccelerator = false;  // Split has no accelerator operation
        return options;
    }());

    auto instance = std::make_shared<NodraInstance>(1);
    // A separate graph is built so that its blobs can be inspected after a run.
    auto graph = harness.build(instance);
    harness.run(*graph);
    auto layer = graph->getLayerManager().getLayer("layer");
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->getDisplayType(), "Split");
    const Blob& source = *layer->getInputs()[0];
    ASSERT_EQ(layer->getOutputs().size(), 3u);
    for (const auto& output : layer->getOutputs()) {
        SCOPED_TRACE(output->getName());
        // No buffer of its own: a read-only view of the input's buffer, which it
        // refers to without owning it.
        EXPECT_EQ(output->getCpuView().state(), VIEW_READONLY);
        ASSERT_EQ(output->getCpuView().getBuffer(), source.getCpuView().getBuffer());
        // Three outputs refer to this buffer, yet the count stays at 1. Were they owners, it would
        // be higher.
        EXPECT_EQ(source.getCpuView().getBuffer()->ownerCount(), 1u);
        EXPECT_EQ(output->getShape(), source.getShape());
        EXPECT_EQ(readBlobValues(*output), input.values);
    }
}

TEST(CaffeSplitLayer, AcceleratorDataGivesAcceleratorViews) {
    // A ReLU on the module feeds the Split: its outputs show the module's memory.
    const std::string net = R"(name: "net"
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 2 dim: 8 } } }
layer { name: "relu" type: "ReLU" bottom: "data" top: "r" }
layer { name: "split" type: "Split" bottom: "r" top: "a" top: "b" }
)";
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    auto graph = LayerHarness::buildText(net, instance);
    // This harness is never built. It just holds the input values for the net above and writes
    // them into its graph, so the name and shape must match the net's data input.
    LayerHarness values(LayerOp::caffe("ReLU"), {randomTensor("data", {2, 8}, -1, 1, 6)});
    values.setInputs(*graph);
    graph->predict();
    auto split = graph->getLayerManager().getLayer("split");
    // Split adds nothing, so the expected values are those of the ReLU before it. They can be
    // compared exactly, as ReLU returns either x or 0.
    const auto expected = elementwise([](double x) { return x > 0 ? x : 0.0; })(values.inputs);
    for (const auto& output : split->getOutputs()) {
        SCOPED_TRACE(output->getName());
        EXPECT_EQ(output->getDnnView().state(), VIEW_READONLY);
        EXPECT_EQ(readBlobValues(*output), expected[0].values);
    }
}

TEST(CaffeSplitLayer, TwoInputsRefused) {
    LayerHarness harness(LayerOp::caffe("Split"),
                         {makeTensor("p", {2}, {1, 2}), makeTensor("q", {2}, {3, 4})}, {"a"});
    auto instance = std::make_shared<NodraInstance>(1);
    // Build and run are both inside the try, so the refusal may come from either step.
    try {
        auto graph = harness.build(instance);
        harness.run(*graph);
        // Reached if nothing was thrown. Without this line the test would pass even if two inputs
        // were accepted.
        ADD_FAILURE() << "accepted";
    } catch (const NodraException& e) {
        EXPECT_EQ(e.status(), -10);
        // The whole text is compared, including the layer name "layer" that the harness gives to
        // its Caffe layer.
        EXPECT_EQ(std::string(e.text()),
                  "Layer:layer(Split) Error:Expected 1 input blob, but 2 blobs specified.");
    }
}

// ---- Dropout

HarnessTensor scalarInput(const std::string& name, double value, int32_t datatype = 1) {
    // Empty dimensions with one value make a rank 0 tensor. Datatype 9, ONNX's code for BOOL, is
    // passed for the training flag and the mask.
    return makeTensor(name, {}, {value}, datatype);
}

// Inference: the output is the input, the mask all true, on every path.
TEST(DropoutLayer, InferencePassesThrough) {
    const auto x = randomTensor("x", {3, 4, 50}, -2, 2, 5);
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<HarnessTensor> inputs;
        std::vector<std::string> outputs;
    };
    // Dropping needs both a true training flag and a ratio above 0. The cases leave out one or the
    // other, or give the ratio in a form without a training input, so x must come through
    // unchanged.
    const Case cases[] = {
        {"opset 13 data only", LayerOp::onnx("Dropout", 13), {x}, {"y"}},
        {"opset 13 with mask", LayerOp::onnx("Dropout", 13), {x}, {"y", "mask"}},
        {"opset 13 ratio without training", LayerOp::onnx("Dropout", 13),
         {x, scalarInput("r", 0.5)}, {"y", "mask"}},
        {"training with ratio 0", LayerOp::onnx("Dropout", 13),
         {x, scalarInput("r", 0.0), scalarInput("t", 1, 9)}, {"y", "mask"}},
        {"opset 10 ratio attribute", LayerOp::onnx("Dropout", 10, R"(attribute { name: "ratio" f: 0.3 })"),
         {x}, {"y", "mask"}},
        {"caffe", LayerOp::caffe("Dropout", "dropout_param { dropout_ratio: 0.7 }"),
         {randomTensor("data", {3, 4, 50}, -2, 2, 5)}, {"y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, c.inputs, c.outputs);
        HarnessOptions options;
        options.tolerance = {0, 0};
        options.onAccelerator = false;
        const size_t outputs = c.outputs.size();
        // The output count is captured because the mask is optional: the reference adds it only
        // where the case names a second output.
        harness.check([outputs](const std::vector<HarnessTensor>& in) {
            HarnessOutputs result = elementwise(identity)(in);
            if (outputs == 2) {
                // The mask is true for every element and has the shape of x.
                result.push_back({in[0].dims, std::vector<double>(in[0].values.size(), 1.0), 9});
            }
            return result;
        }, options);
    }
}

// In inference the output shares the input's storage: a read-only view, or the
// input's buffer itself when the output took it over.
TEST(DropoutLayer, InferenceCopiesNothing) {
    LayerHarness harness(LayerOp::onnx("Dropout", 13), {randomTensor("x", {1000}, -1, 1, 2)});
    auto instance = std::make_shared<NodraInstance>(1);
    auto graph = harness.build(instance);
    harness.run(*graph);
    // The harness's ONNX layer is looked up by its output name, the Caffe one above by "layer".
    auto layer = graph->getLayerManager().getLayer("y");
    const Blob& x = *layer->getInputs()[0];
    const Blob& y = *layer->getOutputs()[0];
    EXPECT_EQ(y.getCpuView().state(), VIEW_READONLY);
    ASSERT_EQ(y.getCpuView().getBuffer(), x.getCpuView().getBuffer());
    EXPECT_EQ(x.getCpuView().getBuffer()->ownerCount(), 1u);

    // A Caffe Dropout in place after another layer takes over that layer's buffer.
    const std::string net = R"(name: "net"
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1000 } } }
layer { name: "first" type: "ReLU" bottom: "data" top: "a" relu_param { negative_slope: 1 } }
layer { name: "drop" type: "Dropout" bottom: "a" top: "a" }
)";
    HarnessOptions options;
    options.reuseInPlace = true;
    auto chain = LayerHarness::buildText(net, instance, options);
    LayerHarness values(LayerOp::caffe("ReLU"), {randomTensor("data", {1000}, -1, 1, 3)});
    values.setInputs(*chain);
    chain->predict();
    auto drop = chain->getLayerManager().getLayer("drop");
    const Blob& out = *drop->getOutputs()[0];
    // The main state, and not a read-only view, shows that the output now holds the buffer itself.
    EXPECT_EQ(out.getCpuView().state(), VIEW_MAIN);
    EXPECT_EQ(readBlobValues(*chain->getBlobManager().getOutput(0)), values.inputs[0].values);
}

// Training with a ratio: every element is 0 or x / (1 - r), the mask agrees, a seed
// repeats its mask, and the share of dropped elements is near the ratio.
TEST(DropoutLayer, TrainingProperties) {
    // The values start at 0.5, so a 0 in the output can only come from dropping and never from the
    // input.
    const auto x = randomTensor("x", {20000}, 0.5, 2, 7);
    const double ratio = 0.25;
    const auto train = [&](const std::string& attributes) {
        return LayerHarness(LayerOp::onnx("Dropout", 13, attributes),
                            {x, scalarInput("r", ratio), scalarInput("t", 1, 9)}, {"y", "mask"});
    };
    auto instance = std::make_shared<NodraInstance>(1);
    // For a ratio of 0.25 this is 1 / 0.75, about 1.3333. It is worked out in float so that the
    // products below can be compared exactly.
    const float scale = 1.0f / (1.0f - static_cast<float>(ratio));

    LayerHarness seeded = train(R"(attribute { name: "seed" i: 42 type: INT })");
    auto graph = seeded.build(instance);
    const HarnessOutputs first = seeded.run(*graph);
    // The same graph runs twice: a fixed seed must repeat the mask in each run and not carry on
    // from where the first one stopped.
    const HarnessOutputs second = seeded.run(*graph);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].values, second[0].values);
    EXPECT_EQ(first[1].values, second[1].values);
    size_t dropped = 0;
    for (size_t i = 0; i < x.values.size(); ++i) {
        const double y = first[0].values[i];
        const double kept = first[1].values[i];
        if (kept == 0.0) {
            ++dropped;
            EXPECT_EQ(y, 0.0) << i;
        } else {
            EXPECT_EQ(kept, 1.0) << i;
            // Kept elements are scaled up so that the expected value stays x: 0.75 * 1.3333 * x.
            // The outer cast rounds the product to float.
            EXPECT_EQ(y, static_cast<float>(static_cast<float>(x.values[i]) * scale)) << i;
        }
    }
    // About 5000 of the 20000 elements should be dropped, and the margin allows 4600 to 5400. The
    // standard deviation is about 61, so a sound generator stays well inside.
    EXPECT_NEAR(static_cast<double>(dropped) / x.values.size(), ratio, 0.02);

    // Another seed, and no seed: other masks (with overwhelming probability).
    LayerHarness other = train(R"(attribute { name: "seed" i: 43 type: INT })");
    auto otherGraph = other.build(instance);
    EXPECT_NE(other.run(*otherGraph)[1].values, first[1].values);
    LayerHarness unseeded = train("");
    auto unseededGraph = unseeded.build(instance);
    // One graph runs twice here. The order in which the two operands are evaluated does not
    // matter, as the masks just have to differ.
    EXPECT_NE(unseeded.run(*unseededGraph)[1].values, unseeded.run(*unseededGraph)[1].values);
}

TEST(DropoutLayer, BuilderAndBlobChecks) {
    struct Case {
        const char* what;
        LayerOp op;
        size_t inputs;
        size_t outputs;
        std::string message;  // empty: builds and runs
    };
    // Read with the tests above, the attribute cases mark opset limits: ratio is accepted at 10
    // and refused at 12, seed is accepted at 13 and refused at 11.
    const Case cases[] = {
        {"is_test at opset 6", LayerOp::onnx("Dropout", 6, R"(attribute { name: "is_test" i: 1 type: INT })"),
         1, 1, "Unknown attribute 'is_test' is found."},
        {"ratio at opset 12", LayerOp::onnx("Dropout", 12, R"(attribute { name: "ratio" f: 0.5 })"),
         1, 1, "Unknown attribute 'ratio' is found."},
        {"seed at opset 11", LayerOp::onnx("Dropout", 11, R"(attribute { name: "seed" i: 1 type: INT })"),
         1, 1, "Unknown attribute 'seed' is found."},
        {"opset 0", LayerOp::onnx("Dropout", 0), 1, 1, "Supported opset is 1-24"},
        {"four inputs", LayerOp::onnx("Dropout", 13), 4, 1,
         "Error:Expected 1-3 input blobs, but 4 blobs specified."},
        {"three outputs", LayerOp::onnx("Dropout", 13), 1, 3,
         "Error:Expected 1-2 output blobs, but 3 blobs specified."},
        {"ratio 1 in training", LayerOp::onnx("Dropout", 13), 3, 1,
         "Error:Dropout ratio must be in [0, 1), got 1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<HarnessTensor> inputs{makeTensor("x", {4}, {1, 2, 3, 4})};
        // The extra inputs are added in the order ratio, training flag, surplus. The ratio of 1
        // matters in the three-input case, where training is on and 1 / (1 - ratio) would divide
        // by zero.
        if (c.inputs > 1) inputs.push_back(scalarInput("r", 1.0));
        if (c.inputs > 2) inputs.push_back(scalarInput("t", 1, 9));
        if (c.inputs > 3) inputs.push_back(scalarInput("u", 0));
        std::vector<std::string> outputs{"y", "m", "z"};
        // Cuts the list of names down to the number of outputs the case asks for.
        outputs.resize(c.outputs);
        LayerHarness harness(c.op, inputs, outputs);
        auto instance = std::make_shared<NodraInstance>(1);
        try {
            auto graph = harness.build(instance);
            harness.run(*graph);
            // A case with a message must not get this far. With an empty message, reaching this
            // line is the success.
            EXPECT_TRUE(c.message.empty()) << "accepted";
        } catch (const NodraException& e) {
            EXPECT_EQ(e.status(), -10);
            // A part of the text is enough, since the layer's errors put the layer name before the
            // message.
            EXPECT_NE(std::string(e.text()).find(c.message), std::string::npos) << e.text();
        }
    }
}

}  // namespace
}  // namespace caffe_split_dropout_layer_test
