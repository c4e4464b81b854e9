// nodra:isa-test
// nodra:any-level InstanceNormalizationLayer
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/graph_builder.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer/group_norm_layer.h"
#include "core/graph/layer/instance_normalization_layer.h"
#include "core/graph/layer/layer_normalization_layer.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "util/blob_data_source.h"
#include "util/model_format/model_reader.h"

namespace normalization_layers_test {
namespace {

using nodra::NodraInstance;
using nodra::core::GroupNormLayer;
using nodra::core::LayerNormalizationLayer;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::HarnessOptions;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;

// Builds one node attribute in protobuf text format; several of these can be joined by plain
// string addition to form a node's attribute list. intAttribute("axis", -1) gives: attribute {
// name: "axis" type: INT i: -1 }. The name is pasted in unescaped, so it must not hold a quote.
std::string intAttribute(const std::string& name, int64_t value) {
    return "attribute { name: \"" + name + "\" type: INT i: " + std::to_string(value) + " }";
}

std::string floatAttribute(const std::string& name, double value) {
    return "attribute { name: \"" + name + "\" type: FLOAT f: " + std::to_string(value) + " }";
}

// No layer of this file has an accelerator path: the fake module must see the CPU
// fallback. Float32 statistics against a double reference.
HarnessOptions cpuOptions(double tolerance = 2e-4) {
    HarnessOptions options;
    options.onAccelerator = false;
    // The one number fills both tolerance members, which matches the {2e-4, 2e-4} pairs that the
    // tests below pass straight to expectNear.
    options.tolerance = {tolerance, tolerance};
    return options;
}

// InstanceNormalization and LayerNormalization up to rank 4 run on the fake module.
HarnessOptions acceleratedOptions(double tolerance = 2e-4) {
    // Starts from the CPU options so that both paths are held to the same tolerance; the expected
    // path is the one difference.
    HarnessOptions options = cpuOptions(tolerance);
    options.onAccelerator = true;
    return options;
}

// Runs f and turns an exception into its text. An empty result means that f came back normally,
// which the refusal tests rely on. Something thrown that does not derive from std::exception
// passes through to gtest.
template <typename F>
std::string thrownMessage(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        // what() points into the exception object, so the text is copied into the returned string
        // before the handler ends and the object goes away.
        return e.what();
    }
    return "";
}

// Multiplies dims[from] up to but not including dims[to]. An empty range gives 1, which the
// references need: axis 0 then makes one row, and a rank 2 input gets a spatial size of 1. For {2,
// 3, 4}, the range 0 to 1 gives 2 and the range 1 to 3 gives 12.
int64_t product(const std::vector<int64_t>& dims, size_t from, size_t to) {
    int64_t p = 1;
    for (size_t i = from; i < to; ++i) p *= dims[i];
    return p;
}

// ---- references

// Y, Mean and InvStdDev of LayerNormalization in double precision.
HarnessOutputs layerNormReference(const std::vector<HarnessTensor>& in, int32_t axis,
                                  double epsilon) {
    // Inputs are read by position: x, scale, then an optional bias.
    const HarnessTensor& x = in[0];
    const auto rank = static_cast<int32_t>(x.dims.size());
    // A negative axis counts from the end: axis -2 of rank 3 becomes 1, and axis -3 becomes 0.
    const size_t a = static_cast<size_t>(axis < 0 ? axis + rank : axis);
    // Data is row-major, so the axes before a number the rows and the axes from a on form one
    // contiguous row. Shape {2, 3, 4} with axis 1 gives 2 rows of 12 values. The row length n must
    // be at least 1, since the mean divides by it.
    const int64_t rows = product(x.dims, 0, a);
    const int64_t n = product(x.dims, a, x.dims.size());
    HarnessOutput y{x.dims, std::vector<double>(x.values.size()), 1};
    // Mean and InvStdDev keep the rank of x, with each normalized axis set to 1: {2, 3, 4} with
    // axis 1 gives {2, 1, 1}. That leaves one element per row, which is what the two push_back
    // calls below supply.
    std::vector<int64_t> reduced = x.dims;
    for (size_t i = a; i < reduced.size(); ++i) reduced[i] = 1;
    HarnessOutput mean{reduced, {}, 1};
    HarnessOutput inv{reduced, {}, 1};
    for (int64_t r = 0; r < rows; ++r) {
        const double* row = &x.values[static_cast<size_t>(r * n)];
        double m = 0.0;
        for (int64_t i = 0; i < n; ++i) m += row[i];
        m /= static_cast<double>(n);
        // The variance takes a second pass around the finished mean instead of subtracting the
        // squared mean from the mean square, which would lose digits when the mean is large. It
        // divides by n, not by n - 1.
        double v = 0.0;
        for (int64_t i = 0; i < n; ++i) v += (row[i] - m) * (row[i] - m);
        v /= static_cast<double>(n);
        // Epsilon is added under the root, so a row of equal values gives a finite factor, and its
        // centred values stay 0 after scaling.
        const double k = 1.0 / std::sqrt(v + epsilon);
        for (int64_t i = 0; i < n; ++i) {
            // Scale and bias are indexed by the position within the row, so both hold n values
            // that all rows share.
            double value = (row[i] - m) * k * in[1].values[static_cast<size_t>(i)];
            // The bias may be missing in two ways: the list is too short, or its entry has an
            // empty name. Either way the scaled value is left as it is.
            if (in.size() > 2 && !in[2].name.empty()) value += in[2].values[static_cast<size_t>(i)];
            y.values[static_cast<size_t>(r * n + i)] = value;
        }
        mean.values.push_back(m);
        inv.values.push_back(k);
    }
    // The order is that of the operator's outputs; callers pick entries by index, for instance 0
    // and 2 when Mean is not requested.
    return {y, mean, inv};
}

// GroupNormalization (InstanceNormalization when groups == C and per channel).
HarnessOutputs groupNormReference(const std::vector<HarnessTensor>& in, int64_t groups,
                                  bool perChannel, double epsilon) {
    // Unlike the layer reference above, scale and bias are both required here, and x needs at
    // least the batch and channel axes.
    const HarnessTensor& x = in[0];
    const int64_t batch = x.dims[0];
    const int64_t channels = x.dims[1];
    const int64_t spatial = product(x.dims, 2, x.dims.size());
    // Groups must divide the channels exactly, because the blocks below are laid end to end: 6
    // channels in 3 groups give 2 channels per group.
    const int64_t perGroup = channels / groups;
    const int64_t block = perGroup * spatial;
    HarnessOutput y{x.dims, std::vector<double>(x.values.size()), x.datatype};
    for (int64_t n = 0; n < batch; ++n) {
        for (int64_t g = 0; g < groups; ++g) {
            // The channels of a group lie next to each other in memory, so batch n and group g own
            // one contiguous block. For {2, 6, 3, 5} and 3 groups, the spatial size is 15 and a
            // block is 30 values; n = 1 and g = 2 start at (1 * 3 + 2) * 30 = 150 of 180.
            const size_t base = static_cast<size_t>((n * groups + g) * block);
            double m = 0.0;
            for (int64_t i = 0; i < block; ++i) m += x.values[base + static_cast<size_t>(i)];
            m /= static_cast<double>(block);
            double v = 0.0;
            for (int64_t i = 0; i < block; ++i) {
                const double d = x.values[base + static_cast<size_t>(i)] - m;
                v += d * d;
            }
            v /= static_cast<double>(block);
            const double k = 1.0 / std::sqrt(v + epsilon);
            for (int64_t i = 0; i < block; ++i) {
                // The absolute channel of element i, while i runs over a whole group. With a
                // spatial size of 15 and 2 channels per group, i = 17 in group 2 is channel 2 * 2
                // + 1 = 5.
                const auto c = static_cast<size_t>(g * perGroup + i / spatial);
                // Statistics belong to the group in both forms; just the weight lookup differs,
                // per channel or per group. When groups equals the channel count, perGroup is 1
                // and both indexes agree, which is the InstanceNormalization case.
                const size_t w = perChannel ? c : static_cast<size_t>(g);
                y.values[base + static_cast<size_t>(i)] =
                    (x.values[base + static_cast<size_t>(i)] - m) * k * in[1].values[w] +
                    in[2].values[w];
            }
        }
    }
    return {y};
}

// ---- LayerNormalization

TEST(LayerNormalizationLayer, MatchesReferenceOverAxesAndRowLengths) {
    // The axis is kept as it is written into the attribute, negative or not; bias tells whether a
    // third input is passed.
    struct Case {
        std::vector<int64_t> dims;
        int32_t axis;
        bool bias;
    };
    std::vector<Case> cases;
    // Lengths just beside a power of two leave a remainder for vector loops of 4, 8 or 16
    // elements, so the tail handling is exercised as well as the full steps. With n = 1 the
    // variance is 0 and the output is the bias alone.
    for (int64_t n : {1, 3, 7, 15, 17, 33, 65}) cases.push_back({{5, n}, -1, true});
    cases.push_back({{2, 3, 4}, 1, true});   // R-2 as a non-negative axis
    cases.push_back({{2, 3, 4}, 2, false});
    cases.push_back({{2, 3, 4}, 0, true});   // one row
    // Axis -3 of rank 3 is axis 0 again, so this is the same single row of 24 values, spelled the
    // other way and without a bias.
    cases.push_back({{2, 3, 4}, -3, false});
    // Axis -2 resolves to 3, giving 6 rows of 10 values. The rank also switches the expected path
    // to the CPU at the end of the loop.
    cases.push_back({{1, 2, 3, 5, 2}, -2, true});  // rank 5
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "rank " << c.dims.size() << " last " << c.dims.back()
                                          << " axis " << c.axis);
        const auto rank = static_cast<int32_t>(c.dims.size());
        const size_t a = static_cast<size_t>(c.axis < 0 ? c.axis + rank : c.axis);
        // Scale and bias take the shape of x from the axis on: {2, 3, 4} with axis 1 needs {3, 4}.
        const std::vector<int64_t> normalized(c.dims.begin() + static_cast<int64_t>(a),
                                              c.dims.end());
        std::vector<HarnessTensor> inputs{randomTensor("x", c.dims, -3.0, 5.0, 3),
                                          randomTensor("scale", normalized, 0.5, 2.0, 4)};
        if (c.bias) inputs.push_back(randomTensor("bias", normalized, -1.0, 1.0, 5));
        // All three outputs are named, so Mean and InvStdDev are compared along with Y.
        LayerHarness harness(LayerOp::onnx("LayerNormalization", 17,
                                           intAttribute("axis", c.axis) +
                                               floatAttribute("epsilon", 0.001)),
                             inputs, {"y", "mean", "invstd"});
        harness.check(
            [&](const std::vector<HarnessTensor>& in) {
                // An ONNX FLOAT attribute is 32 bits wide, so the reference starts from the same
                // rounded epsilon, 0.001f, and widens that instead of using the double 0.001.
                return layerNormReference(in, c.axis, static_cast<double>(0.001f));
            },
            // Rank 5 and more stays on the CPU.
            c.dims.size() >= 5 ? cpuOptions() : acceleratedOptions());
    }
}

TEST(LayerNormalizationLayer, DefaultsAndOptionalOutputs) {
    const HarnessTensor x = randomTensor("x", {3, 8}, -2.0, 2.0, 7);
    const HarnessTensor scale = randomTensor("scale", {8}, 0.5, 1.5, 8);
    // No attributes: the last axis, epsilon 1e-5; only Y and InvStdDev requested.
    LayerHarness harness(LayerOp::onnx("LayerNormalization", 24), {x, scale}, {"y", "", "invstd"});
    harness.check(
        [](const std::vector<HarnessTensor>& in) {
            // The empty output name leaves Mean out of the results, so the comparison list is
            // packed from entries 0 and 2 of the full reference.
            HarnessOutputs all = layerNormReference(in, -1, static_cast<double>(1e-5f));
            return HarnessOutputs{all[0], all[2]};
        },
        acceleratedOptions());

    // A second graph, with all three outputs named, gives access to the layer object itself and to
    // its output blobs.
    auto instance = std::make_shared<NodraInstance>(1);
    LayerHarness full(LayerOp::onnx("LayerNormalization", 17), {x, scale}, {"y", "mean", "invstd"});
    auto graph = full.build(instance);
    auto layer = std::dynamic_pointer_cast<LayerNormalizationLayer>(
        graph->getLayerManager().getLayer("y"));
    ASSERT_NE(layer, nullptr);
    // The default axis is reported as -1, not as the resolved index 1 of this rank 2 input.
    EXPECT_EQ(layer->getAxis(), -1);
    EXPECT_FLOAT_EQ(layer->getEpsilon(), 1e-5f);
    EXPECT_EQ(layer->getOutputs()[1]->getDatatype(), 1);
    // Normalizing the last axis of {3, 8} leaves one value per row, hence {3, 1}. Comparing the
    // printed shapes makes a mismatch readable.
    EXPECT_EQ(layer->getOutputs()[2]->getShape().toString(),
              nodra::core::Shape(std::vector<int64_t>{3, 1}).toString());
}

// The code is a single bit counted from the last axis: 1 shifted left by rank - 1 - axis. Axis 0
// of rank 4 gives 1 << 3 = 8, axis 0 of rank 2 gives 1 << 1 = 2, and axis 2 of rank 3 gives 1.
// Rank 5 has no code and gives 0, in line with it staying on the CPU.
TEST(LayerNormalizationLayer, AxisCode) {
    EXPECT_EQ(LayerNormalizationLayer::axisCode(-1, 4), 1);
    EXPECT_EQ(LayerNormalizationLayer::axisCode(-4, 4), 8);
    EXPECT_EQ(LayerNormalizationLayer::axisCode(0, 4), 8);
    EXPECT_EQ(LayerNormalizationLayer::axisCode(0, 2), 2);
    EXPECT_EQ(LayerNormalizationLayer::axisCode(2, 3), 1);
    EXPECT_EQ(LayerNormalizationLayer::axisCode(0, 5), 0);
}

TEST(LayerNormalizationLayer, AcceleratorReceivesAbsentOperands) {
    // Only Y requested and no Bias: absent descriptors and empty memories.
    LayerHarness harness(LayerOp::onnx("LayerNormalization", 17, intAttribute("axis", -4)),
                         {randomTensor("x", {2, 3, 2, 4}, -1, 1, 61),
                          randomTensor("scale", {2, 3, 2, 4}, 0.5, 1.5, 62)});
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    auto graph = harness.build(instance);
    const HarnessOutputs out = harness.run(*graph);
    // Axis -4 of rank 4 takes the whole tensor as one row of 48 values. The first reference entry
    // is the only one compared, as Y is the only output.
    LayerHarness::expectNear({layerNormReference(harness.inputs, -4, 1e-5)[0]}, out,
                             {2e-4, 2e-4});
    // The _DNN suffix shows that the accelerator ran the layer; without this check a CPU fallback
    // would pass the numeric comparison unnoticed.
    EXPECT_EQ(graph->getLayerManager().getLayer("y")->getDisplayType(),
              "LayerNormalization_DNN");
    EXPECT_EQ(module->calls(FakeOp::runLayerNormalization), 1);
    const auto& query = module->lastQuery();
    // An absent operand keeps its slot in the list, so the size stays at six and positions keep
    // their meaning. The size is asserted first because the lines below index up to 5.
    ASSERT_EQ(query.shapes.size(), 6u);
    EXPECT_FALSE(query.shapes[0].absent);
    EXPECT_TRUE(query.shapes[1].absent);
    EXPECT_TRUE(query.shapes[2].absent);
    EXPECT_TRUE(query.shapes[5].absent);
    EXPECT_EQ(query.axisMask, 8);  // axis -4
    EXPECT_TRUE(module->lastCreate().inputAbsent);  // no Bias memory
}

TEST(LayerNormalizationLayer, RefusesBadShapesOpsetsAndAttributes) {
    const HarnessTensor x = randomTensor("x", {2, 3, 4}, -1.0, 1.0);
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<HarnessTensor> inputs;
        const char* message;  // empty: accepted
    };
    const LayerOp plain = LayerOp::onnx("LayerNormalization", 17);
    // x is {2, 3, 4} and the default axis is the last, so a scale of 4 values is wanted. A leading
    // 1 as in [1,4] is accepted, while [4,1] has the right count in the wrong shape, and [5] has
    // the wrong length. In the same way a flat [12] does not stand in for [3,4].
    const Case cases[] = {
        {"scale [1,4]", plain, {x, randomTensor("scale", {1, 4}, 1, 2)}, ""},
        {"scale [4,1]", plain, {x, randomTensor("scale", {4, 1}, 1, 2)}, "Invalid scale shape."},
        {"scale [5]", plain, {x, randomTensor("scale", {5}, 1, 2)}, "Invalid scale length."},
        {"bias [3]",
         plain,
         {x, randomTensor("scale", {4}, 1, 2), randomTensor("bias", {3}, 1, 2)},
         "Invalid bias length."},
        {"bias [2,2]",
         plain,
         {x, randomTensor("scale", {4}, 1, 2), randomTensor("bias", {2, 2}, 1, 2)},
         "Invalid bias shape."},
        {"axis 1 wants [3,4]",
         LayerOp::onnx("LayerNormalization", 17, intAttribute("axis", 1)),
         {x, randomTensor("scale", {12}, 1, 2)},
         "Invalid scale shape."},
        {"axis 3",
         LayerOp::onnx("LayerNormalization", 17, intAttribute("axis", 3)),
         {x, randomTensor("scale", {4}, 1, 2)},
         "axis 3 is not in range(-3..2)."},
        {"no scale", plain, {x}, "Operand 1 is left out, but the layer needs it."},
        {"opset 16",
         LayerOp::onnx("LayerNormalization", 16),
         {x, randomTensor("scale", {4}, 1, 2)},
         "Supported opset is 17-24"},
        {"opset 25",
         LayerOp::onnx("LayerNormalization", 25),
         {x, randomTensor("scale", {4}, 1, 2)},
         "Supported opset is 17-24"},
        {"unknown attribute",
         LayerOp::onnx("LayerNormalization", 17, intAttribute("axes", 1)),
         {x, randomTensor("scale", {4}, 1, 2)},
         "Unknown attribute 'axes' is found."},
        {"integer stash type",
         LayerOp::onnx("LayerNormalization", 17, intAttribute("stash_type", 6)),
         {x, randomTensor("scale", {4}, 1, 2)},
         "invalid stash type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, c.inputs);
        auto instance = std::make_shared<NodraInstance>(1);
        // Build and run share one lambda because a refusal may come from either step; the test
        // does not depend on which.
        const std::string message = thrownMessage([&] { harness.run(*harness.build(instance)); });
        // The accepted case needs its own branch: searching for an empty string succeeds in any
        // text, so the find below would let an unexpected error pass.
        if (*c.message == '\0') {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
    }
}

// ---- InstanceNormalization

TEST(InstanceNormalizationLayer, MatchesReference) {
    // Ranks 4, 3 and 5, with one to three spatial axes and odd sizes among them.
    const std::vector<std::vector<int64_t>> shapes{{2, 3, 5, 4}, {1, 4, 17}, {3, 2, 2, 3, 2}};
    for (const std::vector<int64_t>& dims : shapes) {
        SCOPED_TRACE(dims.size());
        const int64_t channels = dims[1];
        LayerHarness harness(
            LayerOp::onnx("InstanceNormalization", 6, floatAttribute("epsilon", 0.01)),
            {randomTensor("x", dims, -4.0, 6.0, 11), randomTensor("scale", {channels}, 0.5, 2, 12),
             randomTensor("bias", {channels}, -1, 1, 13)});
        harness.check(
            [&](const std::vector<HarnessTensor>& in) {
                // With as many groups as channels each group is one channel, which turns the group
                // reference into instance normalization. Epsilon is the float 0.01 widened, as the
                // attribute stores it.
                return groupNormReference(in, channels, true, static_cast<double>(0.01f));
            },
            acceleratedOptions());
    }
}

TEST(InstanceNormalizationLayer, TwoDimensionalInputGivesBias) {
    // Spatial size 1: every instance is one value, its variance 0.
    LayerHarness harness(LayerOp::onnx("InstanceNormalization", 24),
                         {randomTensor("x", {2, 3}, -4.0, 4.0), makeTensor("scale", {1, 3}, {1, 2, 3}),
                          makeTensor("bias", {3}, {0.5, -1.5, 2.5})});
    // Each value equals its own mean, so the centred value is 0 and the scale has no effect. What
    // remains is the bias, repeated for both batch entries; the inputs are therefore ignored. The
    // scale is given as {1, 3} and is accepted next to a bias of {3}.
    harness.check(
        [](const std::vector<HarnessTensor>&) {
            return HarnessOutputs{HarnessOutput{{2, 3}, {0.5, -1.5, 2.5, 0.5, -1.5, 2.5}, 1}};
        },
        acceleratedOptions());
}

TEST(InstanceNormalizationLayer, FoldedShape) {
    using nodra::core::InstanceNormalizationLayer;
    using nodra::core::Shape;
    // Batch and channels stay, and the spatial axes become two with the same product: 4 * 3 * 2 =
    // 24 = 2 * 12, and below 5 * 1 * 7 * 2 = 70 = 1 * 70. Each channel's statistics run over all
    // of its spatial positions, so regrouping these axes does not change the result.
    EXPECT_EQ(InstanceNormalizationLayer::foldedShape(Shape(std::vector<int64_t>{1, 2, 4, 3, 2})),
              Shape(std::vector<int64_t>{1, 2, 2, 12}));
    EXPECT_EQ(
        InstanceNormalizationLayer::foldedShape(Shape(std::vector<int64_t>{2, 3, 5, 1, 7, 2})),
        Shape(std::vector<int64_t>{2, 3, 1, 70}));
    // A rank 3 shape needs no folding and comes back unchanged.
    EXPECT_EQ(InstanceNormalizationLayer::foldedShape(Shape(std::vector<int64_t>{2, 3, 5})),
              Shape(std::vector<int64_t>{2, 3, 5}));
}

TEST(InstanceNormalizationLayer, AcceleratorSeesFoldedMemoriesAndRestoresThem) {
    const std::vector<int64_t> dims{1, 2, 4, 3, 2};
    for (bool constantWeights : {false, true}) {
        SCOPED_TRACE(constantWeights);
        HarnessTensor scale = makeTensor("scale", {2}, {1.5, 0.5});
        HarnessTensor bias = makeTensor("bias", {2}, {0.25, -1});
        // The flags must be set before the input list below copies both tensors into the harness.
        scale.constant = constantWeights;
        bias.constant = constantWeights;
        LayerHarness harness(LayerOp::onnx("InstanceNormalization", 6),
                             {randomTensor("x", dims, -2.0, 2.0, 51), scale, bias});
        auto module = FakeAcceleratorModule::create();
        auto instance = makeInstanceWithAccelerator(module);
        auto graph = harness.build(instance);
        // Two runs of one graph are needed to tell a handle that is kept from one that is created
        // again, and to see that the second run still finds usable shapes.
        for (int run = 0; run < 2; ++run) {
            const HarnessOutputs out = harness.run(*graph);
            LayerHarness::expectNear(
                groupNormReference(harness.inputs, 2, true, static_cast<double>(1e-5f)), out,
                {2e-4, 2e-4});
        }
        auto layer = graph->getLayerManager().getLayer("y");
        EXPECT_EQ(layer->getDisplayType(), "InstanceNormalization_DNN");
        ASSERT_EQ(module->instanceNormalizationRunShapes.size(), 2u);
        // The folded shape {1, 2, 2, 12} maps to w, z, y, x in that order, so x is the last and
        // fastest axis.
        for (const nodra::core::DimXYZW& shape : module->instanceNormalizationRunShapes) {
            EXPECT_EQ(shape.w, 1);
            EXPECT_EQ(shape.z, 2);
            EXPECT_EQ(shape.y, 2);
            EXPECT_EQ(shape.x, 12);
        }
        // Per run: Y and X folded, then Y and X restored to their own records.
        const auto& reshapes = module->memoryReshapes();
        // Four reshapes per run over two runs make eight. Asserting the count keeps the pattern
        // below aligned with the runs.
        ASSERT_EQ(reshapes.size(), 8u);
        const nodra::core::DimXYZW own =
            nodra::core::Shape(std::vector<int64_t>{1, 2, 4, 3, 2}).toDimXYZW();
        for (size_t i = 0; i < reshapes.size(); ++i) {
            SCOPED_TRACE(i);
            // The first two of each group of four are the folds: indexes 0, 1, 4 and 5 are folded,
            // while 2, 3, 6 and 7 are back to the shape of their own. Without the second pair, Y
            // and X would keep the folded shape after the run.
            const bool folded = i % 4 < 2;
            EXPECT_EQ(reshapes[i].merged, folded);
            EXPECT_EQ(reshapes[i].shape.x, folded ? 12 : own.x);
            EXPECT_EQ(reshapes[i].shape.y, folded ? 2 : own.y);
            EXPECT_EQ(reshapes[i].shape.z, folded ? 2 : own.z);
            EXPECT_EQ(reshapes[i].shape.w, folded ? 1 : own.w);
        }
        // A handle survives between runs only while both weights are constants.
        EXPECT_EQ(module->calls(FakeOp::createInstanceNormalizationHandle),
                  constantWeights ? 1 : 2);
        // The number of runs does not depend on how often the handle was created.
        EXPECT_EQ(module->calls(FakeOp::runInstanceNormalization), 2);
    }
}

TEST(InstanceNormalizationLayer, RefusesBadBlobsAndOpsets) {
    const HarnessTensor x = randomTensor("x", {2, 3, 4}, -1.0, 1.0);
    const HarnessTensor scale = randomTensor("scale", {3}, 1, 2);
    const HarnessTensor bias = randomTensor("bias", {3}, 1, 2);
    struct Case {
        const char* what;
        int32_t opset;
        std::vector<HarnessTensor> inputs;
        std::vector<std::string> outputs;
        const char* message;
    };
    // x has 3 channels, so weights of 4 or 2 do not fit. The rank 1 input has no channel axis at
    // all, and opsets 5 and 25 lie just outside the supported range on either side.
    const Case cases[] = {
        {"scale of 4", 6, {x, randomTensor("scale", {4}, 1, 2), bias}, {"y"},
         "Invalid weight(var) shape."},
        {"bias of 2", 6, {x, scale, randomTensor("bias", {2}, 1, 2)}, {"y"}, "Invalid bias shape."},
        {"two inputs", 6, {x, scale}, {"y"}, "Expected 3 input blobs, but 2 blobs specified."},
        {"two outputs", 6, {x, scale, bias}, {"y", "z"},
         "Expected 1 output blob, but 2 blobs specified."},
        {"rank 1", 6, {randomTensor("x", {3}, -1, 1), scale, bias}, {"y"}, "Axis is out of range."},
        {"opset 5", 5, {x, scale, bias}, {"y"}, "Supported opset is 6-24"},
        {"opset 25", 25, {x, scale, bias}, {"y"}, "Supported opset is 6-24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(LayerOp::onnx("InstanceNormalization", c.opset), c.inputs, c.outputs);
        auto instance = std::make_shared<NodraInstance>(1);
        const std::string message = thrownMessage([&] { harness.run(*harness.build(instance)); });
        // No case here is accepted. If nothing is thrown, the message is empty, the search finds
        // nothing and the test fails as it should.
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// ---- GroupNormalization

TEST(GroupNormLayer, PerGroupAndPerChannelScale) {
    // Six channels in three groups give two channels per group, so per-group and per-channel
    // weights have different lengths and cannot be mixed up.
    const HarnessTensor x = randomTensor("x", {2, 6, 3, 5}, -3.0, 4.0, 21);
    struct Case {
        int32_t opset;
        int64_t weights;
        bool perChannel;
    };
    // The weight layout changes at opset 21. Opsets 18 and 20 take 3 weights, one per group; 21
    // and 24 take 6, one per channel. Both sides of the change and the ends of the supported range
    // are covered.
    for (const Case& c : {Case{18, 3, false}, Case{20, 3, false}, Case{21, 6, true},
                          Case{24, 6, true}}) {
        SCOPED_TRACE(c.opset);
        LayerHarness harness(
            LayerOp::onnx("GroupNormalization", c.opset,
                          intAttribute("num_groups", 3) + floatAttribute("epsilon", 0.001)),
            {x, randomTensor("scale", {c.weights}, 0.5, 2, 22),
             randomTensor("bias", {c.weights}, -1, 1, 23)});
        harness.check(
            [&](const std::vector<HarnessTensor>& in) {
                return groupNormReference(in, 3, c.perChannel, static_cast<double>(0.001f));
            },
            cpuOptions());
    }
}

std::string fixture(const std::string& name) {
    return std::string(NODRA_TEST_DATA_DIR) + "/onnx/group_norm/" + name;
}

// One keyed line ("x", "scale", "bias" or "y") of a fixture's text file.
std::vector<double> readValues(const std::string& name, const std::string& key) {
    // A file that cannot be opened yields no lines, so it ends in the same failure below as a
    // missing key.
    std::ifstream in(fixture(name + ".txt"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        // The whole first word is compared, so the key x does not match a longer word that starts
        // with x. The first matching line wins.
        if (first != key) continue;
        std::vector<double> values;
        double v;
        while (fields >> v) values.push_back(v);
        return values;
    }
    // Records the failure without throwing and hands back an empty vector; the caller's size
    // assertion on y then stops before any comparison.
    ADD_FAILURE() << "no " << key << " in " << name;
    return {};
}

// Models written by the onnx package (tools/make_group_norm_fixtures.py) against
// numpy's double-precision results, on 1 and 4 threads.
TEST(GroupNormLayer, OnnxFixturesMatchTheirReference) {
    struct Case {
        const char* name;
        int64_t weights;
        int32_t stashType;
    };
    const Case cases[] = {
        {"group_norm_opset18", 3, 11},
        {"group_norm_opset21", 6, 1},
        {"group_norm_opset21_stash11", 6, 11},
    };
    namespace pm = nodra::util::protobuf_model;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int64_t> dims{2, 6, 3, 4};
        // This harness only supplies the input values. The graph that runs comes from the .onnx
        // file, so the operator and opset named here are not built.
        LayerHarness values(LayerOp::onnx("GroupNormalization", 21),
                            {makeTensor("x", dims, readValues(c.name, "x")),
                             makeTensor("scale", {c.weights}, readValues(c.name, "scale")),
                             makeTensor("bias", {c.weights}, readValues(c.name, "bias"))});
        const HarnessOutputs expected{{dims, readValues(c.name, "y"), 1}};
        // 2 * 6 * 3 * 4 = 144 values; a shortened or unreadable y line stops here.
        ASSERT_EQ(expected[0].values.size(), 144u);
        for (uint32_t threads : {1u, 4u}) {
            auto instance = std::make_shared<NodraInstance>(threads);
            const std::string path = fixture(std::string(c.name) + ".onnx");
            // Binary mode keeps the bytes of the serialized model untouched on platforms that
            // translate line ends.
            std::ifstream stream(path, std::ios::binary);
            nodra::core::GraphBuilder builder(
                pm::readOnnxModel(stream, pm::makeMappedDataSource(path, true)));
            auto parameter = nodra::core::makeGraphParameter();
            parameter->fusion = 0;
            auto graph = builder.build(instance, {}, parameter);
            // The tolerance is ten times tighter than the 2e-4 used with the references above.
            LayerHarness::expectNear(expected, values.run(*graph), {2e-5, 2e-5});
            auto layer =
                std::dynamic_pointer_cast<GroupNormLayer>(graph->getLayerManager().getLayer("y"));
            ASSERT_NE(layer, nullptr);
            EXPECT_EQ(layer->getStashType(), c.stashType);
        }
    }
}

TEST(GroupNormLayer, StashTypeChoosesTheStatisticsCore) {
    const HarnessTensor x = randomTensor("x", {1, 4, 9}, -1.0, 1.0, 31);
    struct Case {
        int32_t opset;
        int32_t stashType;  // 0: not given
        bool wide;
    };
    // Without the attribute, opset 18 reports 11 (double) and opset 21 reports 1 (float32). The
    // last two cases give the attribute and reverse each default, which shows that it wins over
    // the opset.
    for (const Case& c : {Case{18, 0, true}, Case{21, 0, false}, Case{21, 11, true},
                          Case{18, 1, false}}) {
        SCOPED_TRACE(::testing::Message() << c.opset << " " << c.stashType);
        // Four channels in two groups: one weight per channel from opset 21 on, one per group
        // before.
        const int64_t weights = c.opset >= 21 ? 4 : 2;
        std::string attributes = intAttribute("num_groups", 2);
        if (c.stashType != 0) attributes += intAttribute("stash_type", c.stashType);
        LayerHarness harness(LayerOp::onnx("GroupNormalization", c.opset, attributes),
                             {x, randomTensor("scale", {weights}, 0.5, 2, 32),
                              randomTensor("bias", {weights}, -1, 1, 33)});
        auto instance = std::make_shared<NodraInstance>(1);
        auto graph = harness.build(instance);
        harness.run(*graph);
        auto layer =
            std::dynamic_pointer_cast<GroupNormLayer>(graph->getLayerManager().getLayer("y"));
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->getStashType(), c.wide ? 11 : 1);
        const std::string core = layer->getKernelName();
        // Kernel names may mark double statistics in either of two ways, so one match is enough.
        // The comparison below works in both directions: a double core in a float32 case fails
        // too.
        const bool wideCore = core.find("I64F") != std::string::npos ||
                              core.find("<double>") != std::string::npos;
        EXPECT_EQ(wideCore, c.wide) << core;
    }
}

TEST(GroupNormLayer, RefusesBadAttributesAndBlobs) {
    const HarnessTensor x = randomTensor("x", {2, 6, 4}, -1.0, 1.0);
    const HarnessTensor three = randomTensor("w", {3}, 1, 2);
    const HarnessTensor six = randomTensor("w", {6}, 1, 2);
    // Takes the tensor by value and renames the copy, so one set of values can serve as both scale
    // and bias under different names.
    auto named = [](HarnessTensor t, const char* name) {
        t.name = name;
        return t;
    };
    struct Case {
        const char* what;
        int32_t opset;
        std::string attributes;
        std::vector<HarnessTensor> inputs;
        const char* message;
    };
    const std::string groups3 = intAttribute("num_groups", 3);
    // x has 6 channels. Four groups leave a remainder of 2, and zero groups cannot divide at all.
    // The two weight cases swap the layouts: 3 values where opset 21 wants one per channel, and 6
    // where opset 18 wants one per group.
    const Case cases[] = {
        {"no num_groups", 18, "", {x, named(three, "s"), named(three, "b")},
         "num_groups must require"},
        {"stash type 2", 18, groups3 + intAttribute("stash_type", 2),
         {x, named(three, "s"), named(three, "b")}, "invalid stash type"},
        {"opset 17", 17, groups3, {x, named(three, "s"), named(three, "b")},
         "Supported opset is 18-24"},
        {"unknown attribute", 18, groups3 + intAttribute("axis", 1),
         {x, named(three, "s"), named(three, "b")}, "Unknown attribute 'axis' is found."},
        {"opset 21 bias of 3", 21, groups3, {x, named(six, "s"), named(three, "b")},
         "Invalidate weight(bias) shape."},
        {"opset 18 scale of 6", 18, groups3, {x, named(six, "s"), named(three, "b")},
         "Invalidate weight(scale) shape."},
        {"zero groups", 18, intAttribute("num_groups", 0), {x, named(three, "s"), named(three, "b")},
         "must be positive and divide"},
        {"4 groups of 6 channels", 21, intAttribute("num_groups", 4),
         {x, named(six, "s"), named(six, "b")}, "must be positive and divide"},
        {"int32 input", 18, groups3,
         {randomTensor("x", {2, 6, 4}, 0, 5, 1, 6), randomTensor("s", {3}, 0, 5, 1, 6),
          randomTensor("b", {3}, 0, 5, 1, 6)},
         "Unexpected input[1] datatype. Expected is float32|float64|float16|bfloat16, but actual "
         "is int32 ."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(LayerOp::onnx("GroupNormalization", c.opset, c.attributes), c.inputs);
        auto instance = std::make_shared<NodraInstance>(1);
        const std::string message = thrownMessage([&] { harness.run(*harness.build(instance)); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// ---- shared numerics

TEST(NormalizationLayers, LargeMeanSmallVarianceStaysFinite) {
    // 1e4 plus noise of 1e-3: the one-pass variance cancels to about zero or below.
    HarnessTensor x = randomTensor("x", {2, 4, 16}, -1e-3, 1e-3, 41);
    // In float32, neighbouring values near 1e4 are about 0.001 apart, so the noise survives as a
    // step or so. Their squares are near 1e8, where the spacing is 8, far more than the true
    // variance.
    for (double& v : x.values) v += 1e4;
    x.values[0] = 1e4;  // keep one row constant exactly in part
    const HarnessTensor s4 = makeTensor("scale", {4}, {1, 1, 1, 1});
    const HarnessTensor b4 = makeTensor("bias", {4}, {0, 0, 0, 0});
    // The first two operators use the four channel weights, while LayerNormalization normalizes
    // the last axis and so needs 16 values each for scale and bias.
    const std::vector<std::pair<LayerOp, std::vector<HarnessTensor>>> ops{
        {LayerOp::onnx("InstanceNormalization", 6), {x, s4, b4}},
        {LayerOp::onnx("GroupNormalization", 21, intAttribute("num_groups", 2)), {x, s4, b4}},
        {LayerOp::onnx("LayerNormalization", 17),
         {x, randomTensor("scale", {16}, 1, 1.0001), randomTensor("bias", {16}, 0, 0.0001)}},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.first.type);
        LayerHarness harness(op.first, op.second);
        for (uint32_t threads : {1u, 4u}) {
            auto instance = std::make_shared<NodraInstance>(threads);
            const HarnessOutputs out = harness.run(*harness.build(instance));
            ASSERT_EQ(out.size(), 1u);
            // Finiteness is the whole claim here: a variance that came out below minus epsilon
            // would put a negative number under the root and give NaN. No accuracy is asserted for
            // such input.
            for (double v : out[0].values) ASSERT_TRUE(std::isfinite(v)) << v;
        }
    }
}

}  // namespace
}  // namespace normalization_layers_test
