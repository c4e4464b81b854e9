// nodra:isa-test
// The convolution layer on the CPU: parameter resolution from the weight, automatic
// padding, the blob checks with their texts, degenerate geometry, results against a
// double-precision reference on 1 and 4 threads (this file runs once per
// instruction-set level), algorithm reuse, dropped trailing axes and the fused Add.
#include "core/graph/layer/convolution_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/graph_builder.h"
#include "core/graph/cpu_weight_buffer.h"
#include "core/graph/graph_parameter.h"
#include "core/simd/conv.h"
#include "runtime/nodra_instance.h"
#include "support/convolution_reference.h"
#include "support/float_blob.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/blob_data_source.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/model_format/model_reader.h"

namespace convolution_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::ConvolutionLayer;
using nodra::core::Graph;
using nodra::core::Shape;
using nodra::test::readFloats;
using nodra::test::TestGraphBuilder;
using nodra::util::exceptions::NodraException;
using namespace nodra::test::conv;  // NOLINT: the reference helpers

// Kernels 1 to 7, strides 1 to 3, asymmetric pads, dilations 1 and 2, groups 1, 2 and
// C, widths that are not multiples of 8, batches 1 and 3.
const NamedGeometry kGeometries[] = {
    {"1-D k3 asymmetric pads", {{1, 3, 37}, 5, 1, {3}, {1}, {1}, {2}, {1}}},
    {"1-D k7 s3 d2 group 2 batch 3", {{3, 4, 50}, 6, 2, {7}, {3}, {3}, {0}, {2}}},
    {"1-D k1 without bias", {{1, 8, 13}, 4, 1, {1}, {1}, {0}, {0}, {1}}},
    {"2-D 3x3", {{1, 3, 13, 11}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}},
    {"2-D 5x3 s2x1 d1x2 group 2 batch 3",
     {{3, 4, 10, 17}, 4, 2, {5, 3}, {2, 1}, {2, 0}, {1, 1}, {1, 2}}},
    {"2-D depthwise 3x3 s2", {{1, 8, 15, 9}, 8, 8, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}}},
    {"2-D depthwise multiplier 2 dilated",
     {{1, 4, 12, 12}, 8, 4, {3, 3}, {1, 1}, {2, 2}, {2, 2}, {2, 2}}},
    {"2-D 1x1 batch 3", {{3, 16, 7, 9}, 12, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}}},
    {"2-D 1x1 on one position", {{3, 6, 1, 1}, 5, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}}},
    {"2-D 7x7 s2 stem", {{1, 3, 23, 19}, 4, 1, {7, 7}, {2, 2}, {3, 3}, {3, 3}, {1, 1}}},
    {"2-D 1x1 s2", {{1, 6, 9, 9}, 5, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {1, 1}}},
    {"2-D 6x4 s3 end pads", {{1, 2, 20, 13}, 3, 1, {6, 4}, {3, 3}, {0, 0}, {2, 2}, {1, 1}}},
    {"2-D 3x3 s1 Winograd-sized", {{1, 5, 17, 14}, 7, 1, {3, 3}, {1, 1}, {1, 0}, {0, 1}, {1, 1}}},
    {"3-D 3x3x3", {{1, 2, 6, 7, 9}, 4, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
    {"3-D 2x3x1 group 2 batch 3",
     {{3, 4, 5, 6, 7}, 6, 2, {2, 3, 1}, {1, 2, 1}, {0, 1, 0}, {1, 0, 0}, {2, 1, 1}}},
    {"3-D group C", {{1, 3, 4, 5, 6}, 3, 3, {3, 1, 2}, {1, 1, 2}, {1, 0, 1}, {1, 0, 0}, {1, 1, 1}}},
    {"2-D with a trailing unit axis",
     {{1, 16, 32, 1}, 8, 1, {3, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}}},
    {"3-D with a trailing unit axis",
     {{1, 2, 8, 5, 1}, 3, 1, {3, 3, 1}, {1, 2, 1}, {1, 1, 0}, {1, 0, 0}, {1, 1, 1}}},
};

// Each geometry is run twice on the same graph: the first run chooses the algorithm and packs the
// weights, the second works from what was kept. The output shape is checked before any run, since
// it is already known once the graph is built.
TEST(ConvolutionLayerCompute, MatchesReferenceOnOneAndFourThreads) {
    for (const NamedGeometry& c : kGeometries) {
        for (uint32_t threads : {1u, 4u}) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            ConvGraph conv(c.g, threads);
            EXPECT_EQ(conv.graph->getOutputShape(0).dims(), outputDims(c.g));
            std::vector<double> magnitude;
            const Floats expected = conv.expected(&magnitude);
            expectNear(conv.run(), expected, magnitude);
            // The cached algorithm with its packed weights gives the same result.
            expectNear(conv.run(), expected, magnitude);
        }
    }
}

// Compares exactly, without the tolerance of expectNear, so splitting the work among threads may
// not change how sums are formed. The geometry mixes groups, dilation and stride: height gives 19
// + 1 - 5 + 1 = 16 and width (21 + 3 - 5) / 2 + 1 = 10, for an output of 3 x 16 x 16 x 10 to be
// divided among the threads.
TEST(ConvolutionLayerCompute, ResultDoesNotDependOnThreadCount) {
    const Geometry g = {{3, 8, 19, 21}, 16, 2, {3, 5}, {1, 2}, {1, 2}, {0, 1}, {2, 1}};
    ConvGraph one(g, 1);
    ConvGraph four(g, 4);
    EXPECT_EQ(one.run(), four.run());
}

// Follows the layer's cached algorithm through the four events that matter: a repeated run keeps
// it, while a new input shape, clearCache and a weight that isn't constant each make it go.
// Results are checked next to the identity, since keeping a stale algorithm would show as wrong
// numbers.
TEST(ConvolutionLayerCompute, AlgorithmIsKeptForConstantWeightsAndRemadeOtherwise) {
    const Geometry g = {{1, 4, 9, 9}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
    ConvGraph constant(g, 1);
    constant.run();
    auto first = constant.layer->getSimdConvolution();
    ASSERT_TRUE(first);
    constant.run();
    EXPECT_EQ(constant.layer->getSimdConvolution(), first);
    EXPECT_EQ(first->getPlanCount(), 1u);  // equal shapes reuse the plan

    // A new input shape: the graph clears the layer's cache, so a new algorithm is
    // chosen for the new shape and makes its own plan.
    constant.graph->setInputShape(0, Shape(Dims{1, 4, 12, 7}));
    // The helper's geometry has to follow the graph by hand, because both the size of x (4 * 12 *
    // 7 = 336 values) and the reference are computed from it.
    constant.g.input = {1, 4, 12, 7};
    constant.x = randomFloats(count(constant.g.input), 7);
    std::vector<double> magnitude;
    const Floats expected = constant.expected(&magnitude);
    expectNear(constant.run(), expected, magnitude);
    ASSERT_TRUE(constant.layer->getSimdConvolution());
    // The count starts again at 1 because it belongs to the new algorithm. A 2 here would mean
    // that the old one had survived the change of shape and planned a second time.
    EXPECT_EQ(constant.layer->getSimdConvolution()->getPlanCount(), 1u);
    auto second = constant.layer->getSimdConvolution();
    expectNear(constant.run(), expected, magnitude);
    EXPECT_EQ(constant.layer->getSimdConvolution(), second);
    EXPECT_EQ(second->getPlanCount(), 1u);

    // clearCache drops the algorithm.
    constant.layer->clearCache();
    EXPECT_FALSE(constant.layer->getSimdConvolution());

    // A weight that is not constant is packed again on every run, with its new values.
    ConvGraph variable(g, 1, true);
    variable.run();
    // Remembered so that the run with new weights can be shown to use another algorithm; the same
    // one would still hold the packed values of the old weights.
    auto before = variable.layer->getSimdConvolution();
    variable.w = randomFloats(variable.w.size(), 11);
    const Floats expected2 = variable.expected(&magnitude);
    expectNear(variable.run(), expected2, magnitude);
    EXPECT_NE(variable.layer->getSimdConvolution(), before);
}

// Checks which algorithm the layer ends up with for a geometry, and that its numbers are right as
// well. The names must hold at whichever instruction-set level the test is run, so rows belong
// here only if the choice doesn't depend on the level.
TEST(ConvolutionLayerCompute, SelectionThroughTheLayer) {
    struct Case {
        const char* what;
        Geometry g;
        const char* algorithm;
    };
    // Neighbouring rows differ in the property that turns the choice. A 5x5 kernel goes to
    // LargeKernel with 8 channels on 16x16, to BlockWinograd with 32 channels on 28x28 and to
    // Im2Col2D with 4 channels on 9x9; a 1x1 kernel goes to SingleND rather than PointwiseND when
    // the image is one position. When the selection rules change, these sizes may need to move
    // with them.
    const Case cases[] = {
        {"3x3 s1", {{1, 4, 9, 9}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}, "Winograd"},
        {"1x1", {{1, 4, 9, 9}, 8, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}}, "PointwiseND"},
        {"1x1 on one position",
         {{1, 4, 1, 1}, 8, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
         "SingleND"},
        {"3x3 s2 depthwise",
         {{1, 8, 9, 9}, 8, 8, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
         "Depthwise"},
        {"5x5 s1", {{1, 8, 16, 16}, 8, 1, {5, 5}, {1, 1}, {2, 2}, {2, 2}, {1, 1}}, "LargeKernel"},
        {"5x5 s1 from 32 channels on 28x28",
         {{1, 32, 28, 28}, 8, 1, {5, 5}, {1, 1}, {2, 2}, {2, 2}, {1, 1}},
         "BlockWinograd"},
        {"5x5 s1 on 9x9", {{1, 4, 9, 9}, 8, 1, {5, 5}, {1, 1}, {2, 2}, {2, 2}, {1, 1}}, "Im2Col2D"},
        {"1-D k3", {{1, 4, 20}, 8, 1, {3}, {1}, {1}, {1}, {1}}, "Im2ColND"},
        {"3-D",
         {{1, 2, 4, 4, 4}, 2, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
         "IndirectConvolutionND"},
        {"3-D 3x3x3, two groups",
         {{2, 4, 4, 5, 4}, 6, 2, {3, 3, 3}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}},
         "IndirectConvolutionND"},
        {"3-D 3x3x3 on 8x8 frames",
         {{1, 4, 4, 8, 8}, 6, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
         "FrameWinograd"},
        {"3-D 3x3x2",
         {{1, 2, 4, 4, 4}, 2, 1, {3, 3, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
         "Im2ColND"},
        {"k x 1 over H x 1 runs one-dimensional",
         {{1, 16, 32, 1}, 8, 1, {3, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
         "Im2ColND"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConvGraph conv(c.g, 1);
        std::vector<double> magnitude;
        const Floats expected = conv.expected(&magnitude);
        // The run has to come before the name is read, since the algorithm is chosen when the
        // layer first computes and not when the graph is built.
        expectNear(conv.run(), expected, magnitude);
        ASSERT_TRUE(conv.layer->getSimdConvolution());
        EXPECT_STREQ(conv.layer->getSimdConvolution()->getAlgorithmName(), c.algorithm);
    }
}

// A trailing axis can be dropped when input and kernel both have extent 1 there and it has no
// padding and a stride of 1, because it then contributes nothing to the result. For the 3x1 kernel
// over 32x1 one axis goes, one spatial axis is left, and the layer no longer counts as
// two-dimensional.
TEST(ConvolutionLayerShape, TrailingUnitAxes) {
    ConvGraph kx1({{1, 16, 32, 1}, 8, 1, {3, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}}, 1);
    EXPECT_EQ(kx1.layer->countTrailingUnitDims(), 1);
    EXPECT_FALSE(kx1.layer->isTwoDimensional());
    ConvGraph square({{1, 4, 9, 9}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}, 1);
    EXPECT_EQ(square.layer->countTrailingUnitDims(), 0);
    EXPECT_TRUE(square.layer->isTwoDimensional());
    // The first axis never counts; a padded or strided trailing axis does not either.
    ConvGraph first({{1, 2, 1, 5}, 2, 1, {1, 3}, {1, 1}, {0, 0}, {0, 0}, {1, 1}}, 1);
    // Here the unit axis is the leading one, with 1x3 over 1x5. Counting starts at the end and
    // stops at the 5, so nothing is dropped.
    EXPECT_EQ(first.layer->countTrailingUnitDims(), 0);
    ConvGraph padded({{1, 2, 5, 1}, 2, 1, {3, 1}, {1, 1}, {0, 1}, {0, 0}, {1, 1}}, 1);
    // One unit of padding in front makes the last axis 1 + 1 - 1 + 1 = 2 positions wide in the
    // output, so dropping it would lose half of the result.
    EXPECT_EQ(padded.layer->countTrailingUnitDims(), 0);
}

// With zero outputs, rank 0 and null lists the layer has to derive everything from the weight of
// shape 8 x 3 x 3 x 3: eight output channels from the first axis, a 3x3 kernel from the last two,
// and neutral strides, dilations and pads of matching length. The output extent is then 10 - 3 + 1
// = 8.
TEST(ConvolutionLayerShape, OnnxParametersComeFromTheWeight) {
    // "Conv" without attributes: the builder passes rank 0 and no lists.
    TestGraphBuilder b;
    b.input("x", Shape(Dims{1, 3, 10, 10}));
    b.weight("w", Shape(Dims{8, 3, 3, 3}), Floats(8 * 27, 0.5f));
    auto layer = b.add(
        "conv",
        std::make_shared<ConvolutionLayer>(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 0),
        {"x", "w"}, {"y"});
    b.output("y");
    auto graph = b.build();
    // The getters are read after the build, because the lists are filled when the layer meets its
    // weight and not in its constructor.
    EXPECT_EQ(layer->getKernelShape(), (Ints{3, 3}));
    EXPECT_EQ(layer->getStrides(), (Ints{1, 1}));
    EXPECT_EQ(layer->getDilations(), (Ints{1, 1}));
    EXPECT_EQ(layer->getPadsBegin(), (Ints{0, 0}));
    EXPECT_EQ(layer->getPadsEnd(), (Ints{0, 0}));
    EXPECT_EQ(layer->getOutputChannels(), 8);
    EXPECT_EQ(graph->getOutputShape(0).dims(), (Dims{1, 8, 8, 8}));
    EXPECT_EQ(layer->getTypeName(), "Conv2d");
    EXPECT_EQ(layer->getDisplayType(), "Conv2d");
}

// For the SAME modes the output extent is the input divided by the stride, rounded up, and the
// padding is whatever the dilated kernel then lacks, never below zero. With input 4, kernel 3 and
// stride 2 the output is 2 and the padding (2 - 1) * 2 + 3 - 4 = 1; SAME_UPPER puts that odd unit
// at the end, SAME_LOWER at the beginning.
TEST(ConvolutionLayerShape, AutomaticPadding) {
    struct Case {
        const char* what;
        // The code handed to the layer's constructor: in these rows 1 is VALID, 2 SAME_UPPER and 3
        // SAME_LOWER.
        int32_t autoPad;
        uint32_t x;
        int32_t kernel, stride, dilation;
        int32_t padBegin, padEnd;
        uint32_t output;
    };
    // The k1 s2 row has a negative need, (2 - 1) * 2 + 1 - 4 = -1, which must become 0 and not a
    // negative pad. The dilated row spans 5 positions with its kernel of 3, so it needs 4 + 5 - 5
    // = 4 units, two on each side. For k4 on 7 the need is 6 + 4 - 7 = 3, split 2 and 1 by
    // SAME_LOWER.
    const Case cases[] = {
        {"SAME_UPPER 5 k3 s2", 2, 5, 3, 2, 1, 1, 1, 3},
        {"SAME_LOWER 5 k3 s2", 3, 5, 3, 2, 1, 1, 1, 3},
        {"SAME_UPPER 4 k3 s2: odd unit at the end", 2, 4, 3, 2, 1, 0, 1, 2},
        {"SAME_LOWER 4 k3 s2: odd unit at the beginning", 3, 4, 3, 2, 1, 1, 0, 2},
        {"SAME_UPPER 4 k1 s2: no padding", 2, 4, 1, 2, 1, 0, 0, 2},
        {"SAME_UPPER 5 k3 d2 s1", 2, 5, 3, 1, 2, 2, 2, 5},
        {"SAME_LOWER 7 k4 s1", 3, 7, 4, 1, 1, 2, 1, 7},
        {"VALID keeps the pads", 1, 7, 3, 2, 1, 0, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both spatial axes alike.
        const Geometry g = {{1, 2, c.x, c.x},     3,      1,      {c.kernel, c.kernel},
                            {c.stride, c.stride}, {0, 0}, {0, 0}, {c.dilation, c.dilation}};
        TestGraphBuilder b;
        b.input("x", Shape(g.input));
        b.weight("w", Shape(weightDims(g)), randomFloats(count(weightDims(g)), 5));
        // The geometry itself carries zero pads, so any padding the getters report afterwards was
        // worked out by the layer.
        auto layer = b.add("conv", makeLayer(g, c.autoPad), {"x", "w"}, {"y"});
        b.output("y");
        auto graph = b.build();
        EXPECT_EQ(layer->getPadsBegin(), (Ints{c.padBegin, c.padBegin}));
        EXPECT_EQ(layer->getPadsEnd(), (Ints{c.padEnd, c.padEnd}));
        EXPECT_EQ(graph->getOutputShape(0).dims(), (Dims{1, 3, c.output, c.output}));
    }
}

// A batch of 0 is valid input and not an error: the shape is still inferred, with 0 in front and
// 10 - 3 + 1 = 8 for each spatial axis, and predict returns without choosing an algorithm. The
// graph is built with a batch of 1 first, so the empty shape arrives as a change on a working
// layer.
TEST(ConvolutionLayerShape, EmptyInputGivesAnEmptyOutput) {
    const Geometry g = {{1, 3, 10, 10}, 8, 1, {3, 3}, {1, 1}, {0, 0}, {0, 0}, {1, 1}};
    ConvGraph conv(g, 1);
    conv.graph->setInputShape(0, Shape(std::vector<int32_t>{0, 3, 10, 10}));
    conv.graph->predict();
    EXPECT_EQ(conv.graph->getOutputShape(0).dims(), (Dims{0, 8, 8, 8}));
    EXPECT_FALSE(conv.layer->getSimdConvolution());  // nothing was computed
}

// ---- checks, with the layer wired by hand

struct Wired {
    // Connects a layer to its blobs without a graph, so that reshape can be called on combinations
    // that a graph might not let through. The format given to setup selects the rules for the
    // inputs: the cases below use 1 for ONNX and 0 for Caffe. Outputs are named y0, y1 and so on;
    // more than one is wanted just for the check of their number.
    Wired(std::shared_ptr<ConvolutionLayer> l, int32_t format,
          std::vector<std::shared_ptr<Blob>> in, size_t outputs = 1)
        : layer(std::move(l)) {
        layer->setup("conv", format, instance);
        layer->getInputs() = std::move(in);
        for (size_t i = 0; i < outputs; ++i) {
            layer->getOutputs().push_back(
                std::make_shared<Blob>("y" + std::to_string(i), instance));
        }
    }
    // Declared before the layer on purpose: it exists when the constructor body hands it to setup,
    // and members are destroyed in reverse order, so the layer's own reference goes first.
    std::shared_ptr<NodraInstance> instance = std::make_shared<NodraInstance>(1);
    std::shared_ptr<ConvolutionLayer> layer;
};

// Values don't matter, since these tests reshape the layer or infer shapes and never compute. The
// type is set after the blob has been filled with floats, which is enough for a check that
// compares declared types.
std::shared_ptr<Blob> blob(const std::string& name, const Dims& dims,
                           int32_t type = nodra::util::kDatatypeFloat32) {
    auto b = nodra::test::makeFloatBlob(name, Shape(dims), Floats(count(dims), 0.25f));
    b->setDatatype(type);
    return b;
}

// The text is searched for within the message, so wording around it may change, while the status
// must match exactly. An exception of another type isn't caught here and fails the test by itself.
// Failures print the actual message, which shows at once when an earlier check fired instead of
// the intended one.
void expectReshapeFailure(Wired& wired, int32_t status, const std::string& text) {
    try {
        wired.layer->reshape();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const NodraException& error) {
        EXPECT_EQ(error.status(), status) << error.text();
        EXPECT_NE(std::string(error.text()).find(text), std::string::npos) << error.text();
    }
}

// The layer's rank is the kernel's length, and the other lists are passed as bare pointers, so
// each must have at least as many entries as the kernel. The vectors are parameters of this
// function, which makes the pointers good only during the constructor call. The leading 0 leaves
// the number of outputs to the weight, and the final 0 asks for no automatic padding.
std::shared_ptr<ConvolutionLayer> onnxLayer(Ints kernel, Ints strides, Ints padsBegin, Ints padsEnd,
                                            Ints dilations, int32_t group = 1) {
    return std::make_shared<ConvolutionLayer>(0, static_cast<uint32_t>(kernel.size()),
                                              kernel.data(), strides.data(), padsBegin.data(),
                                              padsEnd.data(), dilations.data(), group, 0);
}

// Each case breaks one rule and keeps the rest of the wiring valid as far as it can, because the
// checks run in an order and the first one that fails decides the message. When adding a case,
// make sure that no other check can catch it earlier.
TEST(ConvolutionLayerChecks, FailuresWithTheirTexts) {
    using Make = std::function<Wired()>;
    // The plain 2-D layer that most cases start from: kernel 3x3, stride 1, no padding. It fits an
    // input of 1 x 3 x 5 x 5 with a weight of 2 x 3 x 3 x 3, and the cases change one blob of that
    // pair.
    const auto l2 = [] { return onnxLayer({3, 3}, {1, 1}, {0, 0}, {0, 0}, {1, 1}); };
    struct Case {
        const char* what;
        // A factory instead of a finished object, so that a case's layer and blobs are made when
        // its turn comes, inside its own trace, and are shared with no other case.
        Make make;
        int32_t status;
        std::string text;
    };
    const Case cases[] = {
        {"one input",
         [&] {
             return Wired(l2(), 1, {blob("x", {1, 3, 5, 5})});
         },
         -10, "Expected 2-3 input blobs, but 1 blobs specified."},
        {"four inputs",
         [&] {
             return Wired(l2(), 1,
                          {blob("x", {1, 3, 5, 5}), blob("w", {2, 3, 3, 3}), blob("b", {2}),
                           blob("z", {2})});
         },
         -10, "Expected 2-3 input blobs, but 4 blobs specified."},
        {"weight of rank 2",
         [&] {
             // A rank of 2 leaves just output and input channels, with no axis for a kernel.
             return Wired(l2(), 1, {blob("x", {1, 3, 5, 5}), blob("w", {2, 3})});
         },
         -10, "invalid weight dimension(2)."},
        {"input rank differs from the kernel's",
         [&] {
             // The message is matched as the layer writes it, including the space before the full
             // stop.
             return Wired(l2(), 1, {blob("x", {1, 3, 5}), blob("w", {2, 3, 3, 3})});
         },
         -10, "Invalid input dim ."},
        {"group 2 with 3 input channels",
         [&] {
             // The weight is given 1 input channel, which is 3 / 2 in integer arithmetic, so a
             // check of the weight's shape alone would accept it. The remainder of 3 by 2 is what
             // has to be noticed.
             return Wired(onnxLayer({3, 3}, {1, 1}, {0, 0}, {0, 0}, {1, 1}, 2), 1,
                          {blob("x", {1, 3, 5, 5}), blob("w", {2, 1, 3, 3})});
         },
         -10, "Invalid group size."},
        {"group 0",
         [&] {
             // Zero must be caught before the channels are divided by the group count.
             return Wired(onnxLayer({3, 3}, {1, 1}, {0, 0}, {0, 0}, {1, 1}, 0), 1,
                          {blob("x", {1, 3, 5, 5}), blob("w", {2, 3, 3, 3})});
         },
         -10, "Invalid group size."},
        {"weight channels differ",
         [&] {
             // With one group the weight's second axis must equal the input's 3 channels; it is 2
             // here.
             return Wired(l2(), 1, {blob("x", {1, 3, 5, 5}), blob("w", {2, 2, 3, 3})});
         },
         -10, "Invalid weight shape."},
        {"bias count differs",
         [&] {
             // The bias needs one value per output channel, so 2 for this weight, and gets 3.
             return Wired(l2(), 1,
                          {blob("x", {1, 3, 5, 5}), blob("w", {2, 3, 3, 3}), blob("b", {3})});
         },
         -10, "Invalid bias shape."},
        {"weight type differs",
         [&] {
             return Wired(
                 l2(), 1,
                 {blob("x", {1, 3, 5, 5}), blob("w", {2, 3, 3, 3}, nodra::util::kDatatypeFloat16)});
         },
         -10, "Unexpected input[1] datatype. Expected is float32 but actual is float16 ."},
        {"bias type differs",
         [&] {
             return Wired(l2(), 1,
                          {blob("x", {1, 3, 5, 5}), blob("w", {2, 3, 3, 3}),
                           blob("b", {2}, nodra::util::kDatatypeInt32)});
         },
         -10, "Unexpected input[2] datatype. Expected is float32 but actual is int32 ."},
        {"two outputs",
         [&] {
             return Wired(l2(), 1, {blob("x", {1, 3, 5, 5}), blob("w", {2, 3, 3, 3})}, 2);
         },
         -10, "Expected 1 output blob, but 2 blobs specified."},
        {"lists longer than the weight's kernel",
         [&] {
             // Input and weight agree on one spatial axis, so the rank checks pass. What remains
             // wrong is the layer's own lists, which have two entries each.
             return Wired(l2(), 1, {blob("x", {1, 3, 5}), blob("w", {2, 3, 3})});
         },
         -10, "Invalid pad start dim."},
        {"stride 0",
         [&] {
             return Wired(onnxLayer({3, 3}, {1, 0}, {0, 0}, {0, 0}, {1, 1}), 1,
                          {blob("x", {1, 3, 5, 5}), blob("w", {2, 3, 3, 3})});
         },
         -10, "Invalid convolution stride."},
        {"dilation 0",
         [&] {
             return Wired(onnxLayer({3, 3}, {1, 1}, {0, 0}, {0, 0}, {0, 1}), 1,
                          {blob("x", {1, 3, 5, 5}), blob("w", {2, 3, 3, 3})});
         },
         -10, "Invalid convolution dilation."},
        {"negative pad",
         [&] {
             return Wired(onnxLayer({3, 3}, {1, 1}, {0, -1}, {0, 0}, {1, 1}), 1,
                          {blob("x", {1, 3, 5, 5}), blob("w", {2, 3, 3, 3})});
         },
         -10, "Invalid convolution padding."},
        {"stride of 2^32-1 from the model",
         [&] {
             // A value of 2^32 - 1 read into a signed 32-bit integer becomes -1, so it must be
             // refused as a negative stride and not treated as a very large one.
             return Wired(onnxLayer({3, 3}, {1, -1}, {0, 0}, {0, 0}, {1, 1}), 1,
                          {blob("x", {1, 3, 5, 5}), blob("w", {2, 3, 3, 3})});
         },
         -10, "Invalid convolution stride."},
        {"stride 0 with SAME_UPPER does not divide by zero",
         [&] {
             // Automatic padding divides the input extent by the stride, 5 / 0 in this case, so
             // the stride has to be checked before the padding is worked out. The last constructor
             // argument, 2, selects SAME_UPPER.
             Ints k = {3, 3}, s = {0, 1}, p = {0, 0}, d = {1, 1};
             return Wired(std::make_shared<ConvolutionLayer>(0, 2, k.data(), s.data(), p.data(),
                                                             p.data(), d.data(), 1, 2),
                          1, {blob("x", {1, 3, 5, 5}), blob("w", {2, 3, 3, 3})});
         },
         -10, "Invalid convolution stride."},
        {"kernel larger than the padded input",
         [&] {
             // The height gives 2 - 3 + 1 = 0 positions. The width alone would be fine, so each
             // axis has to be checked.
             return Wired(l2(), 1, {blob("x", {1, 3, 2, 5}), blob("w", {2, 3, 3, 3})});
         },
         -10, "Invalid convolution output size."},
        {"dilated kernel larger than the padded input",
         [&] {
             // The undilated kernel would fit. With dilation 3 it spans (3 - 1) * 3 + 1 = 7 rows,
             // one more than the 6 available.
             return Wired(onnxLayer({3, 3}, {1, 1}, {0, 0}, {0, 0}, {3, 1}), 1,
                          {blob("x", {1, 3, 6, 5}), blob("w", {2, 3, 3, 3})});
         },
         -10, "Invalid convolution output size."},
        {"output extent beyond 32 bits",
         [&] {
             // The padded width is 5 + 2 * 2147483647 = 4294967299, which is 2^32 + 3. Cut to 32
             // bits it would be a harmless-looking 3, so the extent must be computed in a wider
             // type and compared before it is narrowed.
             return Wired(onnxLayer({1, 1}, {1, 1}, {0, 2147483647}, {0, 2147483647}, {1, 1}), 1,
                          {blob("x", {1, 3, 5, 5}), blob("w", {2, 3, 1, 1})});
         },
         -10, "Invalid convolution output size."},
        {"input of rank 2",
         [&] {
             return Wired(l2(), 1, {blob("x", {3, 5}), blob("w", {2, 3, 3, 3})});
         },
         -10, "Invalid input dim ."},
        {"Caffe: five inputs",
         [&] {
             Ints k = {1, 1}, s = {1, 1}, p = {0, 0}, d = {1, 1};
             auto l = std::make_shared<ConvolutionLayer>(2, 2, k.data(), s.data(), p.data(),
                                                         p.data(), d.data(), 1, 0);
             return Wired(l, 0,
                          {blob("x", {1, 3, 5, 5}), blob("w", {2, 3, 1, 1}), blob("b", {2}),
                           blob("c", {2})});
         },
         -10, "Expected 1-3 input blobs, but 4 blobs specified."},
        {"Caffe: weight shape",
         [&] {
             Ints k = {1, 1}, s = {1, 1}, p = {0, 0}, d = {1, 1};
             // Here the number of outputs is given to the constructor as 2 and not taken from the
             // weight, so a weight whose first axis is 4 contradicts it.
             auto l = std::make_shared<ConvolutionLayer>(2, 2, k.data(), s.data(), p.data(),
                                                         p.data(), d.data(), 1, 0);
             return Wired(l, 0, {blob("x", {1, 3, 5, 5}), blob("w", {4, 3, 1, 1})});
         },
         -10, "Invalid weight shape."},
        {"Caffe 1-D with unequal kernel",
         [&] {
             // An input of rank 3 asks for a 1-D convolution, but the lists hold a value for
             // height and one for width. They can be folded into one axis when the two are equal,
             // which 3 and 1 are not.
             Ints k = {3, 1}, s = {1, 1}, p = {0, 0}, d = {1, 1};
             auto l = std::make_shared<ConvolutionLayer>(2, 2, k.data(), s.data(), p.data(),
                                                         p.data(), d.data(), 1, 0);
             return Wired(l, 0, {blob("x", {1, 3, 5}), blob("w", {2, 3, 3})});
         },
         -10, "Convolution1D: *_h/*_w parameter must be same for 1D Convolution."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The layer is built here, outside expectReshapeFailure, so an exception from construction
        // or setup isn't mistaken for the expected one from reshape.
        Wired wired = c.make();
        expectReshapeFailure(wired, c.status, c.text);
    }
}

// Asking whether a shape can be inferred must work even for an input that is too small; the
// complaint comes from the inference itself. The kernel and the weight are valid for a 1-D
// convolution, so the input's rank of 2 is the one thing wrong.
TEST(ConvolutionLayerChecks, ShapeOfRankBelowThree) {
    Wired wired(onnxLayer({3}, {1}, {0}, {0}, {1}), 1, {blob("x", {3, 5}), blob("w", {2, 3, 3})});
    EXPECT_NO_THROW(wired.layer->canInferOutputShape());
    try {
        wired.layer->inferOutputShapes();
        ADD_FAILURE();
    } catch (const NodraException& error) {
        // The expected text stops where the actual shape would be printed, so the test doesn't
        // depend on how a shape is formatted.
        EXPECT_NE(std::string(error.text()).find("x's shape should be rank>=3. (actual shape "),
                  std::string::npos)
            << error.text();
    }
}

// New pads replace the old ones when their number equals the layer's spatial axes, two in this
// case. The layer has not been set up or wired at that point, so setPadding must work from the
// constructor's lists alone.
TEST(ConvolutionLayerChecks, SetPadding) {
    auto layer = onnxLayer({3, 3}, {1, 1}, {0, 0}, {0, 0}, {1, 1});
    layer->setPadding({1, 2}, {3, 4});
    EXPECT_EQ(layer->getPadsBegin(), (Ints{1, 2}));
    EXPECT_EQ(layer->getPadsEnd(), (Ints{3, 4}));
    try {
        layer->setPadding({1, 2, 3}, {1, 2, 3});
        ADD_FAILURE();
    } catch (const NodraException& error) {
        // The status is -1, unlike the -10 that the checks in reshape report.
        EXPECT_EQ(error.status(), -1);
        EXPECT_STREQ(error.text(), "Padding size must be same as the convolution padding size.");
    }
    // The size is checked before anything is stored, so the begin pads of the earlier, accepted
    // call are still there.
    EXPECT_EQ(layer->getPadsBegin(), (Ints{1, 2}));
}

// Two-entry lists meet an input with one spatial axis. Since height and width agree in each list,
// the layer folds them into a single entry and runs as 1-D.
TEST(ConvolutionLayerCaffe, RankThreeInputRunsOneDimensional) {
    Ints k = {3, 3}, s = {2, 2}, p = {1, 1}, d = {1, 1};
    // The same convolution written as 1-D, for the reference: (11 + 2 - 3) / 2 + 1 = 6 output
    // positions.
    const Geometry g = {{1, 3, 11}, 4, 1, {3}, {2}, {1}, {1}, {1}};
    TestGraphBuilder b;
    b.input("x", Shape(g.input));
    const Floats w = randomFloats(count(weightDims(g)), 2);
    const Floats bias = randomFloats(4, 3);
    b.weight("w", Shape(weightDims(g)), w);
    b.weight("b", Shape(4u), bias);
    auto layer = b.add("conv",
                       std::make_shared<ConvolutionLayer>(4, 2, k.data(), s.data(), p.data(),
                                                          p.data(), d.data(), 1, 0),
                       {"x", "w", "b"}, {"y"});
    // Sets the format to 0, for Caffe, after the layer has been added and before the graph is
    // built, because the build reshapes the layer and the folding of the lists depends on the
    // format.
    layer->setup("conv", 0, b.instance);
    b.output("y");
    auto graph = b.build();
    EXPECT_EQ(layer->getKernelShape(), (Ints{3}));
    const Floats x = randomFloats(count(g.input), 1);
    graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
    graph->predict();
    std::vector<double> magnitude;
    const Floats expected = reference(g, x, w, bias, &magnitude);
    expectNear(readFloats(*graph->getBlobManager().getOutput(0)), expected, magnitude);
    // The name follows the rank found during reshape and not the rank of 2 given to the
    // constructor.
    EXPECT_EQ(layer->getTypeName(), "Conv1d");
}

// ---- fused Add

struct AddCase {
    const char* what;
    Geometry g;
    // The addend's own shape, before broadcasting. It may have fewer axes than the convolution's
    // output, more axes, or extents of 1.
    Dims addend;
    Dims output;  // the layer's output shape
};

// The fused layer must give what a convolution followed by a separate Add with broadcasting gives.
// The expected values are therefore made in two steps: the reference convolution, then an addition
// that aligns both shapes at their last axis.
TEST(ConvolutionLayerFusedAdd, MatchesConvolutionThenAdd) {
    // Broadcasting works in both directions. In most rows the addend is stretched to the
    // convolution's shape, but in the widening row the convolution gives 1 x 8 x 1 x 8 and is
    // itself stretched to the addend's 8 rows. In the row of higher rank 1 x 3 x 6 becomes 2 x 1 x
    // 3 x 6.
    const AddCase cases[] = {
        {"same shape",
         {{1, 4, 8, 8}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
         {1, 8, 8, 8},
         {1, 8, 8, 8}},
        {"addend with unit axes",
         {{3, 4, 8, 8}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
         {1, 8, 1, 8},
         {3, 8, 8, 8}},
        {"addend of lower rank",
         {{1, 4, 9, 7}, 6, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
         {9, 7},
         {1, 6, 9, 7}},
        {"addend broadcast along the last axis",
         {{1, 4, 9, 7}, 6, 2, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
         {1, 6, 9, 1},
         {1, 6, 9, 7}},
        {"addend widens the result",
         {{1, 8, 3, 8}, 8, 1, {3, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
         {1, 8, 8, 8},
         {1, 8, 8, 8}},
        {"addend of higher rank",
         {{1, 2, 6}, 3, 1, {3}, {1}, {1}, {1}, {1}},
         {2, 1, 3, 6},
         {2, 1, 3, 6}},
        {"1-D through dropped trailing axis",
         {{1, 16, 12, 1}, 8, 1, {3, 1}, {1, 1}, {1, 0}, {1, 0}, {1, 1}},
         {1, 8, 12, 1},
         {1, 8, 12, 1}},
    };
    for (const AddCase& c : cases) {
        for (uint32_t threads : {1u, 3u}) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            TestGraphBuilder b(std::make_shared<NodraInstance>(threads));
            b.input("x", Shape(c.g.input));
            const Floats w = randomFloats(count(weightDims(c.g)), 2);
            const Floats bias = randomFloats(c.g.m, 3);
            const Floats addend = randomFloats(count(c.addend), 4);
            b.weight("w", Shape(weightDims(c.g)), w);
            b.weight("b", Shape(c.g.m), bias);
            b.weight("a", Shape(c.addend), addend);
            auto layer = makeLayer(c.g);
            layer->fusedAdd = true;
            b.add("conv", layer, {"x", "w", "b", "a"}, {"y"});
            b.output("y");
            auto graph = b.build();
            ASSERT_EQ(graph->getOutputShape(0).dims(), c.output);
            EXPECT_EQ(layer->getTypeName(),
                      "Conv" + std::to_string(c.g.kernel.size()) + "d/Add[FUSED]");

            const Floats x = randomFloats(count(c.g.input), 1);
            std::vector<double> magnitude;
            // This is the convolution alone, with its bias and without the addend, in the
            // convolution's own shape.
            const Floats conv = reference(c.g, x, w, bias, &magnitude);
            // conv -> add, with right-aligned broadcasting of both operands.
            const Dims convDims = outputDims(c.g);
            Floats expected(count(c.output));
            std::vector<double> expectedMagnitude(expected.size());
            const size_t rank = c.output.size();
            for (size_t i = 0; i < expected.size(); ++i) {
                // rest is what remains of the flat output index while coordinates are split off
                // from the last axis. ci and ai build the matching positions in the convolution
                // and the addend, and cs and as are the distances between neighbours on the
                // current axis. For the addend 1 x 8 x 1 x 8, output index 668 has the coordinates
                // 1, 2, 3, 4 and gives ai = 4 + 0 + 2 * 8 + 0 = 20.
                size_t rest = i, ci = 0, ai = 0, cs = 1, as = 1;
                for (size_t axis = rank; axis-- > 0;) {
                    const size_t index = rest % c.output[axis];
                    rest /= c.output[axis];
                    // Axes are matched by their distance from the end. An operand with fewer axes
                    // has no entry for the leading ones, and its position stays as it is there.
                    const size_t fromEnd = rank - 1 - axis;
                    if (fromEnd < convDims.size()) {
                        const uint32_t d = convDims[convDims.size() - 1 - fromEnd];
                        // An extent of 1 is repeated along the output's axis, so the coordinate is
                        // ignored and the position doesn't move.
                        ci += (d == 1 ? 0 : index) * cs;
                        // Multiplying by an extent of 1 leaves the distance unchanged, so the next
                        // real axis still steps correctly.
                        cs *= d;
                    }
                    if (fromEnd < c.addend.size()) {
                        const uint32_t d = c.addend[c.addend.size() - 1 - fromEnd];
                        ai += (d == 1 ? 0 : index) * as;
                        as *= d;
                    }
                }
                expected[i] = conv[ci] + addend[ai];
                // The size of the addend joins the magnitude, so that the tolerance also covers
                // the rounding of this last addition.
                expectedMagnitude[i] = magnitude[ci] + std::fabs(addend[ai]);
            }
            // The second run goes through the kept algorithm with the addend applied again; an
            // addend added into a leftover of the first output would show here.
            for (int run = 0; run < 2; ++run) {
                graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
                graph->predict();
                expectNear(readFloats(*graph->getBlobManager().getOutput(0)), expected,
                           expectedMagnitude);
            }
            // A separate buffer is needed when the convolution's result has another shape than the
            // layer's output. What counts is the output, not the addend: an addend of 1 x 6 x 9 x
            // 1 is broadcast, yet the output keeps the convolution's shape and no internal blob is
            // expected.
            const bool broadcasts = c.output != convDims;
            EXPECT_EQ(static_cast<bool>(layer->getInternalOutput()), broadcasts);
            if (layer->getInternalOutput()) {
                // The internal blob is named after its layer, here conv.
                EXPECT_EQ(layer->getInternalOutput()->getName(), "conv_internal_conv_output");
            }
        }
    }
}

namespace weights_from_the_model {

namespace pm = nodra::util::protobuf_model;
using nodra::core::GraphBuilder;
using nodra::core::blob::CpuWeightBuffer;

// Opens and reads the model anew at each call, so two graphs loaded this way don't share converted
// weights and one can serve as an untouched reference for the other.
std::unique_ptr<Graph> load(const std::shared_ptr<NodraInstance>& instance) {
    const std::string path =
        std::string(NODRA_TEST_DATA_DIR) + "/onnx/layers/conv_dynamic_width.onnx";
    std::ifstream stream(path, std::ios::binary);
    GraphBuilder builder(pm::readOnnxModel(stream, pm::makeMappedDataSource(path, true)));
    return builder.build(instance, {}, nodra::core::makeGraphParameter());
}

// The generator is seeded with the width, so calls with the same width feed identical values. That
// is what allows the long-lived graph and a fresh one to be compared exactly. The shape is set
// before the data, since the 18 * width values have to fit it.
std::vector<float> run(Graph& graph, uint32_t width) {
    std::vector<float> x(3 * 6 * width);
    std::mt19937 random(width);
    std::uniform_real_distribution<float> values(-1.0f, 1.0f);
    for (float& v : x) v = values(random);
    graph.setInputShape(0, Shape(1, 3, 6, width));
    graph.setInputBlobData(0, x.data(), x.size() * sizeof(float));
    graph.predict();
    return readFloats(*graph.getBlobManager().getOutput(0));
}

// Gives null when the blob's buffer is of another kind. The pointer doesn't own the buffer and is
// fetched again for every check instead of being kept over a run.
CpuWeightBuffer* weightsOf(Graph& graph, const char* name) {
    return dynamic_cast<CpuWeightBuffer*>(
        graph.getBlobManager().getBlob(name)->getCpuView().getReadonlyBuffer().get());
}

// Raw weight and bias of a mapped model are converted when read; once the algorithm
// has packed them the layer gives the converted copies up. A width change between 1
// (the trailing axis left out) and more makes a new algorithm that reads them again
// from the model: every result is bit for bit that of a fresh graph at that width.
TEST(ConvolutionLayerWeights, ModelCopiesGoOnceTheAlgorithmHasPackedThem) {
    for (uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        auto instance = std::make_shared<NodraInstance>(threads);
        std::unique_ptr<Graph> graph = load(instance);
        for (const char* name : {"w", "b"}) {
            // Stops the test on null, as the lines below use the pointer without looking.
            ASSERT_NE(weightsOf(*graph, name), nullptr) << name;
            EXPECT_TRUE(weightsOf(*graph, name)->isConverted()) << name;
        }
        // The sequence goes from 1 to more, back to 1 and up again, so the trailing axis is
        // dropped and restored. It ends with 8 to 5, a change of width that keeps the number of
        // axes, and 5 is visited a second time from another starting point.
        for (uint32_t width : {1u, 5u, 1u, 8u, 5u}) {
            SCOPED_TRACE(width);
            const std::vector<float> got = run(*graph, width);
            std::unique_ptr<Graph> fresh = load(instance);
            // Exact equality is possible because both graphs choose their algorithm for the same
            // shape and read the same weights; weights read back wrongly from the model would show
            // at once.
            EXPECT_EQ(got, run(*fresh, width));
            for (const char* name : {"w", "b"}) {
                // Checked after each width, so a copy that is made again for a new algorithm must
                // also be released again.
                EXPECT_FALSE(weightsOf(*graph, name)->hasConvertedData()) << name;
                // The fresh graph's copies went the same way.
                EXPECT_FALSE(weightsOf(*fresh, name)->hasConvertedData()) << name;
            }
        }
    }
}

}  // namespace weights_from_the_model

}  // namespace
}  // namespace convolution_layer_test
