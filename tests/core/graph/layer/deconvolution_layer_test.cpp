// nodra:isa-test
// nodra:any-level DeconvolutionLayerTest.RefusesWhatItCannotCompute
// ONNX "ConvTranspose" and Caffe "Deconvolution" models built through the real graph
// builder and checked against a double-precision transposed convolution on one and
// several threads, each twice in a row; the builders' and checks' refusals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/deconvolution_layer.h"
#include "runtime/nodra_instance.h"
#include "support/deconvolution_reference.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"

namespace deconvolution_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::expectRefused;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;

using nodra::test::deconvReference;
using nodra::test::DeconvGeometry;
using Ints = std::vector<int64_t>;

// Builds one attribute in protobuf text form: ints("pads", {1, 2}) gives attribute { name: "pads"
// ints: 1 ints: 2 }. The closing newline lets callers join several attributes with + into one
// string. An empty list still yields the attribute, with a name and no values.
std::string ints(const char* name, const Ints& values) {
    std::string text = std::string("attribute { name: \"") + name + "\"";
    // A repeated field in protobuf text takes its key again before each value, hence one "ints:"
    // per element.
    for (int64_t v : values) text += " ints: " + std::to_string(v);
    return text + " }\n";
}

// The scalar counterpart of ints(): it writes the single field "i", which "group" needs, instead
// of the repeated "ints".
std::string intAttribute(const char* name, int64_t value) {
    return std::string("attribute { name: \"") + name + "\" i: " + std::to_string(value) + " }\n";
}

// Makes the data tensor "x" and the weight "w", in that order; the tests later replace the weight
// through index 1. The weight dims are input channels, output channels per group, then the kernel:
// {4, 3, 4} in two groups takes 4 channels, gives 6 and has a kernel of 4. The weight uses seed +
// 1 so that its values don't repeat those of the data.
std::vector<HarnessTensor> operands(const Ints& x, const Ints& w, bool constant, uint32_t seed) {
    std::vector<HarnessTensor> t = {randomTensor("x", x, -1.0, 1.0, seed),
                                    randomTensor("w", w, -1.0, 1.0, seed + 1)};
    for (HarnessTensor& operand : t) {
        // Only the operands other than "x" follow the flag: true makes the weight a constant of
        // the model, false leaves it a graph input that may change between runs.
        if (operand.name != "x") operand.constant = constant;
    }
    return t;
}

// One model together with the geometry the reference needs to compute the same result.
struct LayerCase {
    const char* what;
    LayerOp op;
    std::vector<HarnessTensor> inputs;
    // Written by hand in the order strides, pads at the begin, pads at the end, output padding,
    // group. It holds the resolved values, so a case that gives output_shape has to state here the
    // pads the layer should derive from it.
    DeconvGeometry geometry;
};

// The name "b" and the range are fixed here, so a test can swap the bias for one with other values
// by changing the seed alone.
HarnessTensor biasOf(int64_t n, uint32_t seed) { return randomTensor("b", {n}, -1.0, 1.0, seed); }

// Appends the bias as the third operand, index 2. A valid n is the full count of output channels,
// that is the weight's second dim times the group: a weight of {4, 2, 3, 3} in two groups needs 4.
// The list is taken by value, so the caller's tensors stay as they are.
std::vector<HarnessTensor> withBias(std::vector<HarnessTensor> t, int64_t n, bool constant) {
    t.push_back(biasOf(n, 99));
    // operands() has set its flags before the bias exists, so the bias needs its own.
    t.back().constant = constant;
    return t;
}

// Each case is run through the harness and compared with the reference for its geometry. The ONNX
// cases cover explicit pads, pads derived from output_shape, groups and one to three spatial axes;
// the Caffe cases cover the square and the per-axis kernel keys.
TEST(DeconvolutionLayerTest, MatchesReference) {
    const auto onnx = [](const std::string& attributes) {
        return LayerOp::onnx("ConvTranspose", 11, attributes);
    };
    // Per axis the output is (input - 1) * stride + kernel - pad begin - pad end + output padding.
    // The first case gives 4 * 2 + 3 - 1 - 1 + 1 = 10 rows and 5 * 2 + 3 - 0 - 2 + 1 = 12 columns.
    // With output_shape the formula is solved for the total padding, and an odd total puts the
    // larger half at the end: 9 from an input of 4 at stride 3 leaves 12 - 9 = 3, so 1 and 2. A
    // pads list of three values has a half of 1, so 1 is the begin and 2 the end.
    const std::vector<LayerCase> cases = {
        {"2-D k3 s2, pads and output padding, bias",
         onnx(ints("strides", {2, 2}) + ints("pads", {1, 0, 1, 2}) +
              ints("output_padding", {1, 1})),
         withBias(operands({2, 3, 5, 6}, {3, 2, 3, 3}, true, 1), 2, true),
         {{2, 2}, {1, 0}, {1, 2}, {1, 1}, 1}},
        {"1-D k4 s2, two groups, no bias",
         onnx(ints("kernel_shape", {4}) + ints("strides", {2}) + ints("pads", {1, 1}) +
              intAttribute("group", 2)),
         operands({1, 4, 11}, {4, 3, 4}, true, 2),
         {{2}, {1}, {1}, {0}, 2}},
        {"3-D k2 s2 with bias",
         onnx(ints("strides", {2, 2, 2})),
         withBias(operands({1, 2, 3, 2, 4}, {2, 3, 2, 2, 2}, true, 3), 3, true),
         {{2, 2, 2}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 1}},
        {"no attributes: kernel from the weight, stride 1",
         onnx(""),
         operands({1, 2, 4, 5}, {2, 2, 3, 2}, true, 4),
         {{1, 1}, {0, 0}, {0, 0}, {0, 0}, 1}},
        {"depthwise, weights and bias as graph inputs",
         onnx(ints("strides", {2, 2}) + ints("pads", {1, 1, 1, 1}) + intAttribute("group", 3)),
         withBias(operands({2, 3, 4, 9}, {3, 1, 4, 4}, false, 5), 3, false),
         {{2, 2}, {1, 1}, {1, 1}, {0, 0}, 3}},
        // total padding 3 + 9 - 10 = 2: one at each end; the spatial-only form agrees.
        {"output_shape with N and C",
         onnx(ints("strides", {3, 3}) + ints("output_shape", {1, 2, 10, 10})),
         operands({1, 1, 4, 4}, {1, 2, 3, 3}, true, 6),
         {{3, 3}, {1, 1}, {1, 1}, {0, 0}, 1}},
        {"spatial output_shape, odd total",
         onnx(ints("strides", {3, 3}) + ints("output_shape", {9, 9})),
         operands({1, 1, 4, 4}, {1, 2, 3, 3}, true, 7),
         {{3, 3}, {1, 1}, {2, 2}, {0, 0}, 1}},
        {"output_shape and output_padding",
         onnx(ints("strides", {2, 2}) + ints("output_shape", {8, 9}) +
              ints("output_padding", {1, 1})),
         operands({1, 1, 4, 4}, {1, 2, 3, 3}, true, 8),
         {{2, 2}, {1, 0}, {1, 1}, {1, 1}, 1}},
        // Larger than the natural 9 x 7: pads_begin 0, the extra row and column at the
        // end hold the bias.
        {"output_shape beyond the natural size",
         onnx(ints("strides", {3, 2}) + ints("output_shape", {10, 8})),
         withBias(operands({1, 1, 3, 3}, {1, 2, 3, 3}, true, 9), 2, true),
         {{3, 2}, {0, 0}, {-1, -1}, {0, 0}, 1}},
        {"odd pads list drops its last value",
         onnx(ints("strides", {2}) + ints("pads", {1, 2, 7})),
         operands({1, 2, 9}, {2, 2, 3}, true, 10),
         {{2}, {1}, {2}, {0}, 1}},
        {"caffe 3x3 stride 2 pad 1, two groups",
         LayerOp::caffe(
             "Deconvolution",
             "convolution_param { num_output: 4 kernel_size: 3 stride: 2 pad: 1 group: 2 }"),
         withBias(operands({1, 4, 5, 6}, {4, 2, 3, 3}, false, 11), 4, false),
         {{2, 2}, {1, 1}, {1, 1}, {0, 0}, 2}},
        {"caffe kernel 3x5 without bias",
         LayerOp::caffe("Deconvolution",
                        "convolution_param { num_output: 2 kernel_h: 3 kernel_w: 5 stride: 1 }"),
         operands({1, 3, 4, 6}, {3, 2, 3, 5}, false, 12),
         {{1, 1}, {0, 0}, {0, 0}, {0, 0}, 1}},
    };
    for (const LayerCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The output name depends on the format: "out" for Caffe models, "y" for ONNX ones.
        LayerHarness harness(c.op, c.inputs, {c.op.isCaffe ? "out" : "y"});
        // The rank tested below includes N and C, so a rank of 4 means two spatial axes.
        HarnessOptions options;
        options.tolerance = {1e-5, 1e-5};
        // The accelerator takes one and two spatial axes; three stay on the CPU.
        options.onAccelerator = c.inputs[0].dims.size() <= 4;
        harness.check(deconvReference(c.geometry), options);
    }
}

// Weights that are graph inputs are packed again at every run: a second run with
// other weights gives the new result.
TEST(DeconvolutionLayerTest, RepacksWeightsThatAreGraphInputs) {
    // Both the weight and the bias are graph inputs here, so neither may be taken from the first
    // run.
    LayerHarness harness(LayerOp::onnx("ConvTranspose", 11, ints("strides", {2, 2})),
                         withBias(operands({1, 2, 3, 4}, {2, 2, 3, 3}, false, 21), 2, false));
    const DeconvGeometry g = {{2, 2}, {0, 0}, {0, 0}, {0, 0}, 1};
    auto instance = std::make_shared<NodraInstance>(2);
    // The graph is built once and serves both runs; building it again would hide a layer that
    // keeps stale weights.
    auto graph = harness.build(instance);
    LayerHarness::expectNear(deconvReference(g)(harness.inputs), harness.run(*graph), {1e-5, 1e-5});
    // The new tensors keep the name and dims of the old ones, so only values change and no shape
    // has to be inferred anew. The reference reads the same harness inputs, so a layer still using
    // the weights it packed first would miss the second expected result.
    harness.inputs[1] = randomTensor("w", {2, 2, 3, 3}, -2.0, 2.0, 31);
    harness.inputs[2] = biasOf(2, 32);
    LayerHarness::expectNear(deconvReference(g)(harness.inputs), harness.run(*graph), {1e-5, 1e-5});
}

// The kernel object (and its packed weights) is kept across runs while the weight
// and bias are constant, and made again at every run while they are graph inputs.
TEST(DeconvolutionLayerTest, KeepsTheKernelForConstantWeights) {
    // The two rounds differ only in the constant flag of the weight and the bias, so a difference
    // in kernel reuse can come from nothing else.
    for (bool constant : {true, false}) {
        SCOPED_TRACE(constant ? "constant weights" : "weights as graph inputs");
        LayerHarness harness(
            LayerOp::onnx("ConvTranspose", 11, ints("strides", {2, 2})),
            withBias(operands({1, 2, 3, 4}, {2, 2, 3, 3}, constant, 91), 2, constant));
        auto instance = std::make_shared<NodraInstance>(1);
        auto graph = harness.build(instance);
        std::shared_ptr<nodra::core::DeconvolutionLayer> layer;
        // The graph is built from an operator, not from a layer object, so the layer is found by
        // its type among those the graph holds. The model has a single operator, hence at most one
        // match is expected.
        for (const auto& candidate : graph->getLayerManager().layers()) {
            if (auto d = std::dynamic_pointer_cast<nodra::core::DeconvolutionLayer>(candidate)) {
                layer = d;
            }
        }
        // The layer is dereferenced below. A fatal assertion leaves the whole test, so the second
        // round is then not run either.
        ASSERT_TRUE(layer);
        harness.run(*graph);
        // Taken after the first run, as the kernel is compared between two runs and not between
        // build and run.
        const auto first = layer->getKernel();
        ASSERT_TRUE(first);
        harness.run(*graph);
        // One comparison checks both directions: with constant weights the kernel must be the same
        // object, and with graph inputs a kernel that is the same object fails the test.
        EXPECT_EQ(layer->getKernel() == first, constant);
    }
}

// A model that must be refused, with the error it must give.
struct Refusal {
    const char* what;
    LayerOp op;
    std::vector<HarnessTensor> inputs;
    // May hold just a part of the text: "are not divisible by group 3." is the end of a sentence
    // whose start names the channels.
    std::string message;
    int32_t status;
};

// The message is checked along with the status because nearly all the refusals share the status
// -10; without the text, a case could pass by being refused for another reason.
TEST(DeconvolutionLayerTest, RefusesWhatItCannotCompute) {
    const auto onnx = [](const std::string& attributes) {
        return LayerOp::onnx("ConvTranspose", 11, attributes);
    };
    const auto caffe = [](const std::string& params) {
        return LayerOp::caffe("Deconvolution", "convolution_param { " + params + " }");
    };
    // One seed serves all the ONNX cases, since the refusals depend on shapes and attributes and
    // not on values. The weight is constant, so its shape is known when the model is built.
    const auto plain = [](Ints x, Ints w) { return operands(x, w, true, 41); };
    // Some cases turn on arithmetic. Six pads halve to three per end, one more than the two axes.
    // An input of 2 with a kernel of 2, stride 1 and pads of 2 at both ends gives 1 + 2 - 2 - 2 =
    // -1. A num_output of 3 in two groups has no whole count per group and is reported as a wrong
    // weight shape. The dilation key is the one case with status -4 instead of -10.
    const std::vector<Refusal> cases = {
        {"auto_pad SAME_UPPER", onnx("attribute { name: \"auto_pad\" s: \"SAME_UPPER\" }"),
         plain({1, 1, 3, 3}, {1, 1, 3, 3}), "Currently, auto_pad attribute is not supported.", -10},
        {"auto_pad VALID", onnx("attribute { name: \"auto_pad\" s: \"VALID\" }"),
         plain({1, 1, 3, 3}, {1, 1, 3, 3}), "Currently, auto_pad attribute is not supported.", -10},
        {"dilations 2", onnx(ints("dilations", {1, 2})), plain({1, 1, 3, 3}, {1, 1, 3, 3}),
         "Currently, only accepts 1 as the dilations attribute value.", -10},
        {"unknown attribute", onnx(intAttribute("axis", 1)), plain({1, 1, 3, 3}, {1, 1, 3, 3}),
         "Unknown attribute 'axis' is found.", -10},
        {"opset 25", LayerOp::onnx("ConvTranspose", 25), plain({1, 1, 3, 3}, {1, 1, 3, 3}),
         "Supported opset is 1-24", -10},
        {"strides longer than the rank", onnx(ints("strides", {2, 2, 2})),
         plain({1, 1, 3, 3}, {1, 1, 3, 3}), "Unexpected STRIDE size.", -10},
        {"kernel_shape of another rank", onnx(ints("kernel_shape", {3, 3, 3})),
         plain({1, 1, 3, 3}, {1, 1, 3, 3}), "Unexpected FILTER_SHAPE size.", -10},
        {"three pads per end for two axes", onnx(ints("pads", {1, 1, 1, 1, 1, 1})),
         plain({1, 1, 3, 3}, {1, 1, 3, 3}), "Unexpected PADDING_START size.", -10},
        {"output_padding longer than the rank", onnx(ints("output_padding", {0, 0, 0})),
         plain({1, 1, 3, 3}, {1, 1, 3, 3}), "Unexpected OUTPUT_PADDING size.", -10},
        {"weight of rank 2", onnx(""), plain({1, 1, 3}, {1, 1}), "invalid weight dimension(2).",
         -10},
        {"weight channels differ from the input's", onnx(""), plain({1, 2, 3, 3}, {3, 1, 3, 3}),
         "Invalid weight shape.", -10},
        {"kernel_shape differs from the constant weight", onnx(ints("kernel_shape", {2, 2})),
         plain({1, 1, 3, 3}, {1, 1, 3, 3}), "Invalid weight shape.", -10},
        {"input rank differs from the weight's", onnx(""), plain({1, 1, 3, 3, 3}, {1, 1, 3, 3}),
         "Invalid input dim.", -10},
        {"bias of another count", onnx(""), withBias(plain({1, 1, 3, 3}, {1, 2, 3, 3}), 3, true),
         "Invalid bias shape.", -10},
        {"group 0", onnx(intAttribute("group", 0)), plain({1, 2, 3, 3}, {2, 1, 3, 3}),
         "Invalid group(0).", -10},
        {"group -1", onnx(intAttribute("group", -1)), plain({1, 2, 3, 3}, {2, 1, 3, 3}),
         "Invalid group(-1).", -10},
        {"channels not divisible by group", onnx(intAttribute("group", 3)),
         plain({1, 4, 3, 3}, {4, 1, 3, 3}), "are not divisible by group 3.", -10},
        {"output_shape shorter than the rank", onnx(ints("output_shape", {7})),
         plain({1, 1, 3, 3}, {1, 1, 3, 3}), "Unexpected OUTPUT_SHAPE size(1).", -10},
        {"output size below 1", onnx(ints("pads", {2, 2, 2, 2})), plain({1, 1, 2, 2}, {1, 1, 2, 2}),
         "Invalid output size -1 on spatial axis 0.", -10},
        {"caffe asymmetric pad", caffe("num_output: 1 kernel_size: 3 pad_h: 1 pad_w: 2"),
         operands({1, 1, 3, 3}, {1, 1, 3, 3}, false, 42), "Unsupported asymmetric pad/stride.",
         -10},
        {"caffe asymmetric stride", caffe("num_output: 1 kernel_size: 3 stride_h: 1 stride_w: 2"),
         operands({1, 1, 3, 3}, {1, 1, 3, 3}, false, 43), "Unsupported asymmetric pad/stride.",
         -10},
        {"caffe dilation key", caffe("num_output: 1 kernel_size: 3 dilation: 2"),
         operands({1, 1, 3, 3}, {1, 1, 3, 3}, false, 44),
         "An unsupported keyword is present in the subtree: dilation", -4},
        {"caffe num_output not divisible by group", caffe("num_output: 3 kernel_size: 3 group: 2"),
         operands({1, 2, 3, 3}, {2, 1, 3, 3}, false, 45), "Invalid weight shape.", -10},
        {"caffe weight of another kernel", caffe("num_output: 2 kernel_size: 3"),
         operands({1, 1, 3, 3}, {1, 2, 2, 2}, false, 46), "Invalid weight shape.", -10},
        {"caffe bias of another count", caffe("num_output: 2 kernel_size: 3"),
         withBias(operands({1, 1, 3, 3}, {1, 2, 3, 3}, false, 47), 3, false), "Invalid bias shape.",
         -10},
        {"caffe group 0", caffe("num_output: 2 kernel_size: 3 group: 0"),
         operands({1, 1, 3, 3}, {1, 2, 3, 3}, false, 48), "Invalid group(0).", -10},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, c.inputs, {c.op.isCaffe ? "out" : "y"});
        expectRefused(harness, c.message, c.status);
    }
}

// A weight of another element type than the data is refused for both formats.
TEST(DeconvolutionLayerTest, RefusesWeightOfAnotherType) {
    // The shapes fit each other, so the element type given as the last argument for "w" is the
    // only thing left to refuse.
    std::vector<HarnessTensor> inputs = {randomTensor("x", {1, 1, 3, 3}, -1.0, 1.0, 51),
                                         randomTensor("w", {1, 1, 3, 3}, -1.0, 1.0, 52, 11)};
    inputs[1].constant = true;
    LayerHarness harness(LayerOp::onnx("ConvTranspose", 11), inputs);
    expectRefused(harness, "Unexpected input[1] datatype.", -10);
}

// An empty input gives an output of the inferred shape without computing, on the CPU
// and on the accelerator.
TEST(DeconvolutionLayerTest, EmptyInputGivesInferredShape) {
    // Only the batch size is 0. The spatial axes and the weight are ordinary, so the other output
    // dims can still be worked out.
    LayerHarness harness(LayerOp::onnx("ConvTranspose", 11, ints("strides", {2, 2})),
                         operands({0, 1, 3, 3}, {1, 2, 3, 3}, true, 61));
    // Ignores its arguments and states the shape alone: N stays 0, the weight gives 2 channels,
    // and each spatial axis is 2 * 2 + 3 = 7. With N at 0 there are no elements, so no values are
    // filled in.
    const auto reference = [](const std::vector<HarnessTensor>&) {
        HarnessOutput y;
        y.dims = {0, 2, 7, 7};
        return HarnessOutputs{y};
    };
    // The empty input never changes, so the second run computes the layer while folding,
    // on the CPU.
    harness.check(reference, nodra::test::cpuOnlyOptions());
}

// The module's queries receive the layer's records and lists (pads at the end only
// in the query), the creation the values; the second run rebinds the handle; a
// three-dimensional layer never asks the module.
TEST(DeconvolutionAccelerator, ModuleReceivesTheLayerRecords) {
    // Holds only the attribute text, as the operator and opset are the same for each case.
    struct Case {
        const char* what;
        std::string attributes;
        std::vector<HarnessTensor> inputs;
        DeconvGeometry geometry;
    };
    // In the 2-D case the two axes differ in strides, in pads at each end and in output padding,
    // so swapped axes or swapped ends would show up in the records. Its output is 3 * 2 + 3 - 1 -
    // 2 + 1 = 7 by 4 * 3 + 4 - 0 - 1 + 2 = 17.
    const std::vector<Case> cases = {
        {"2-D with bias",
         ints("strides", {2, 3}) + ints("pads", {1, 0, 2, 1}) + ints("output_padding", {1, 2}),
         withBias(operands({1, 2, 4, 5}, {2, 3, 3, 4}, true, 71), 3, true),
         {{2, 3}, {1, 0}, {2, 1}, {1, 2}, 1}},
        {"1-D in two groups without bias",
         ints("strides", {2}) + ints("pads", {1, 2}) + intAttribute("group", 2),
         operands({1, 4, 9}, {4, 2, 4}, true, 72),
         {{2}, {1}, {2}, {0}, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new module for each case, because the exact counts checked below must cover this
        // case's two runs and nothing before them.
        auto module = FakeAcceleratorModule::create();
        auto instance = makeInstanceWithAccelerator(module);
        LayerHarness h(LayerOp::onnx("ConvTranspose", 11, c.attributes), c.inputs);
        auto graph = h.build(instance);
        // Computed once for both runs, as the inputs stay the same.
        const HarnessOutputs expected = deconvReference(c.geometry)(h.inputs);
        LayerHarness::expectNear(expected, h.run(*graph), {1e-5, 1e-5});
        // This run is needed for the counts below: it must reuse the handle of the first run and
        // still give the right result.
        LayerHarness::expectNear(expected, h.run(*graph), {1e-5, 1e-5});

        const size_t r = c.geometry.strides.size();
        // The module's records hold 32-bit lists while the geometry holds 64-bit ones, and vectors
        // of different element types can't be compared directly.
        const auto asInt32 = [](const Ints& v) { return std::vector<int32_t>(v.begin(), v.end()); };
        // Calling back() on an empty vector is undefined, so this has to stop the test and not
        // merely report.
        ASSERT_FALSE(module->deconvolutionQueries.empty());
        // The last query is examined; how many were made is left open.
        const FakeAcceleratorModule::DeconvolutionCall& asked = module->deconvolutionQueries.back();
        EXPECT_EQ(asked.spatial, static_cast<int>(r));
        EXPECT_EQ(asked.padsBegin, asInt32(c.geometry.padsBegin));
        EXPECT_EQ(asked.padsEnd, asInt32(c.geometry.padsEnd));
        EXPECT_EQ(asked.outputPadding, asInt32(c.geometry.outputPadding));
        EXPECT_EQ(asked.strides, asInt32(c.geometry.strides));
        EXPECT_EQ(asked.group, c.geometry.group);
        // Three operands mean that a bias was given, so its record must be present; with two it
        // must be marked absent.
        EXPECT_EQ(asked.bias.absent, c.inputs.size() == 3 ? 0 : 1);
        EXPECT_EQ(asked.output.absent, 0);

        // Exactly one creation over two runs shows that the handle was kept. The assertion also
        // guards the index 0 below.
        ASSERT_EQ(module->deconvolutionCreations.size(), 1u);
        const FakeAcceleratorModule::DeconvolutionCall& made = module->deconvolutionCreations[0];
        EXPECT_EQ(made.spatial, static_cast<int>(r));
        EXPECT_EQ(made.padsBegin, asInt32(c.geometry.padsBegin));
        // The pads at the end take part in the query only, so the creation must come without them,
        // even though both cases have nonzero ones.
        EXPECT_TRUE(made.padsEnd.empty());
        EXPECT_EQ(made.outputPadding, asInt32(c.geometry.outputPadding));
        EXPECT_EQ(made.strides, asInt32(c.geometry.strides));
        EXPECT_EQ(made.bias.absent, c.inputs.size() == 3 ? 0 : 1);
        // The first run creates the handle and the second updates it, which gives one update for
        // two executions.
        EXPECT_EQ(module->deconvolutionUpdates, 1);
        EXPECT_EQ(module->calls(FakeOp::runDeconvolution), 2);
    }

    // The three-dimensional model gets its own module too, so a count of zero really means that it
    // was not asked.
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    LayerHarness h(LayerOp::onnx("ConvTranspose", 11, ints("strides", {2, 1, 2})),
                   operands({1, 2, 2, 3, 3}, {2, 2, 2, 2, 3}, true, 73));
    auto graph = h.build(instance);
    // The result is still compared, which shows that the layer computed it without the module. The
    // output is 2 + 2 = 4, 2 + 2 = 4 and 4 + 3 = 7 on the three axes.
    LayerHarness::expectNear(
        deconvReference({{2, 1, 2}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 1})(h.inputs), h.run(*graph),
        {1e-5, 1e-5});
    // Both support queries are checked, since a layer that asked about a lower rank and was turned
    // down would also end with no execution.
    EXPECT_EQ(module->calls(FakeOp::isDeconvolution2dSupported), 0);
    EXPECT_EQ(module->calls(FakeOp::isDeconvolution1dSupported), 0);
    EXPECT_EQ(module->calls(FakeOp::runDeconvolution), 0);
}

// Weights that change between runs make a new handle with the new weight memory.
TEST(DeconvolutionAccelerator, WeightsThatAreGraphInputsMakeANewHandle) {
    // The counterpart of the handle reuse above: the model has no bias, and its weight is a graph
    // input.
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    LayerHarness h(LayerOp::onnx("ConvTranspose", 11, ints("strides", {2, 2})),
                   operands({1, 2, 3, 4}, {2, 2, 3, 3}, false, 81));
    const DeconvGeometry g = {{2, 2}, {0, 0}, {0, 0}, {0, 0}, 1};
    auto graph = h.build(instance);
    LayerHarness::expectNear(deconvReference(g)(h.inputs), h.run(*graph), {1e-5, 1e-5});
    // Same name and dims, other values: the only reason for a new handle is that the weight may
    // have changed.
    h.inputs[1] = randomTensor("w", {2, 2, 3, 3}, -2.0, 2.0, 82);
    LayerHarness::expectNear(deconvReference(g)(h.inputs), h.run(*graph), {1e-5, 1e-5});
    // One creation per run, where constant weights give a single creation and an update.
    EXPECT_EQ(module->deconvolutionCreations.size(), 2u);
    EXPECT_EQ(module->calls(FakeOp::runDeconvolution), 2);
}

}  // namespace
}  // namespace deconvolution_layer_test
