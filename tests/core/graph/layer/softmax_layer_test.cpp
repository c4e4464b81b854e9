// nodra:isa-test
// SoftmaxLayer: builders, the axis rules (the flattened view of ONNX before opset
// 13) against a double reference on every path of the layer harness, the checks,
// and the accelerator path through the fake module (what the module is told, handle
// reuse, the rank-above-4 fallback).
#include "core/graph/layer/softmax_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/build/layer_dispatch.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "support/node_tree.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/datatype.h"

namespace softmax_layer_test {
namespace {

using nodra::core::Blob;
using nodra::core::Shape;
using nodra::core::SoftmaxLayer;
using nodra::test::DnnAddLayer;
using nodra::test::expectNodraError;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessPath;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::makeTensor;
using nodra::test::NodeTree;
using nodra::test::randomTensor;
using nodra::test::readFloats;
using nodra::test::TestGraphBuilder;

using Dims = std::vector<uint32_t>;
using Floats = std::vector<float>;

// The fixed seed makes a failure repeatable. With the default range two values differ by at most
// 16, so the smallest term exp(x - maximum) stays near 1.1e-7 and no softmax output in these tests
// vanishes in float32.
Floats randomFloats(size_t n, uint32_t seed, float low = -8.0f, float high = 8.0f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> distribution(low, high);
    Floats values(n);
    for (float& v : values) v = distribution(random);
    return values;
}

// Softmax over [outer, length, inner] in double precision.
Floats reference(const Floats& x, uint64_t outer, uint64_t length, uint64_t inner, bool log) {
    // The caller must pass an x of exactly outer * length * inner values, since the loops below
    // index by those three numbers and check nothing.
    Floats y(x.size());
    for (uint64_t o = 0; o < outer; ++o) {
        for (uint64_t i = 0; i < inner; ++i) {
            // The line starts at base and its elements lie inner apart. With [2, 3, 4] split as
            // outer 2, length 3, inner 4, the position o = 1, i = 2 gives base 14 and the elements
            // 14, 18 and 22.
            const uint64_t base = o * length * inner + i;
            // Shifting by the line's maximum makes the largest exponent 0: exp cannot overflow,
            // and the sum is at least 1, so neither the division nor the logarithm meets a zero.
            double maximum = -INFINITY;
            for (uint64_t a = 0; a < length; ++a)
                maximum = std::max<double>(maximum, x[base + a * inner]);
            double sum = 0.0;
            for (uint64_t a = 0; a < length; ++a) sum += std::exp(x[base + a * inner] - maximum);
            for (uint64_t a = 0; a < length; ++a) {
                const double shifted = x[base + a * inner] - maximum;
                // The log form subtracts log(sum) from the shifted value instead of taking the
                // logarithm of the quotient, so it stays finite where exp(shifted) underflows to
                // 0. Narrowing to float comes last, after all sums are done in double.
                y[base + a * inner] =
                    static_cast<float>(log ? shifted - std::log(sum) : std::exp(shifted) / sum);
            }
        }
    }
    return y;
}

// A failed ASSERT leaves only this helper, not the calling test. The size check has to come first,
// because the loop reads both vectors by the index of the first.
void expectNear(const Floats& actual, const Floats& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        // The bound has an absolute and a relative part: an expected 0.5 allows 3e-6, an expected
        // log value of -16 allows 3.4e-5. The absolute part keeps tiny probabilities from
        // demanding more than float32 arithmetic gives.
        ASSERT_NEAR(actual[i], expected[i], 2e-6 + 2e-6 * std::fabs(expected[i])) << "at " << i;
    }
}

// ---- builders

TEST(SoftmaxBuilders, OnnxDefaultsAndAttributes) {
    // The attributes are protobuf text appended to the node's text; axis and mode are what the
    // builder must read from it. Mode 0 is Softmax and 1 is LogSoftmax.
    struct Case {
        const char* op;
        int32_t opset;
        std::string attributes;
        int32_t axis;
        int32_t mode;
    };
    const Case cases[] = {
        {"Softmax", 11, "", 1, 0},
        {"Softmax", 13, "", -1, 0},
        {"LogSoftmax", 1, "", 1, 1},
        {"LogSoftmax", 24, R"(attribute { name: "axis" i: 0 })", 0, 1},
        {"Softmax", 12, R"(attribute { name: "axis" i: -2 })", -2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.opset));
        NodeTree node(std::string(R"(input: "x" output: "y" )") + c.attributes);
        SoftmaxLayer::OnnxBuilder builder(*node, c.op, c.opset);
        // With no attribute the axis is 1 before opset 13 and -1 from 13 on. A given negative axis
        // such as -2 is kept as it is, because the rank of the input is not known to the builder.
        EXPECT_EQ(builder.axis, c.axis);
        EXPECT_EQ(builder.mode, c.mode);
        auto layer = std::dynamic_pointer_cast<SoftmaxLayer>(builder.build(nullptr));
        ASSERT_TRUE(layer);
        EXPECT_EQ(layer->getAxis(), c.axis);
        // Opset 13 is the border: the cases with 1, 11 and 12 must be legacy, those with 13 and 24
        // must not.
        EXPECT_EQ(layer->isLegacy(), c.opset < 13);
        EXPECT_EQ(layer->getTypeName(), c.op);
        EXPECT_EQ(layer->getDisplayType(), std::string(c.op) + "_DNN");
    }
    NodeTree plain(R"(input: "x" output: "y")");
    // The name "axes" differs from the accepted "axis" by one letter, so this shows that an
    // attribute the builder does not know is refused and not skipped.
    NodeTree extra(R"(input: "x" output: "y" attribute { name: "axes" ints: 1 })");
    expectNodraError([&] { SoftmaxLayer::OnnxBuilder(*plain, "Hardmax", 13); }, -10,
                     "Unexpected op_name=Hardmax");
    expectNodraError([&] { SoftmaxLayer::OnnxBuilder(*plain, "Softmax", 25); }, -10,
                     "Supported opset is 1-24");
    expectNodraError([&] { SoftmaxLayer::OnnxBuilder(*extra, "LogSoftmax", 13); }, -10,
                     "Unknown attribute 'axes' is found.");
    // Here the constructor itself refuses, with no builder involved: modes other than 0 and 1
    // cannot get in by making the layer directly.
    expectNodraError([] { SoftmaxLayer(13, 1, 2); }, -10, "Unexpected softmax mode");
    // Both operator names must lead the general ONNX dispatch to this one builder class.
    for (const char* op : {"Softmax", "LogSoftmax"}) {
        EXPECT_TRUE(std::dynamic_pointer_cast<SoftmaxLayer::OnnxBuilder>(
            nodra::core::createOnnxLayerBuilder(*plain, op, 13)));
    }
}

TEST(SoftmaxBuilders, Caffe) {
    NodeTree plain(R"(name: "p" type: "Softmax" bottom: "x" top: "y")");
    SoftmaxLayer::CaffeBuilder defaults(*plain);
    EXPECT_EQ(defaults.axis, 1);
    auto layer = std::dynamic_pointer_cast<SoftmaxLayer>(defaults.build(nullptr));
    ASSERT_TRUE(layer);
    // Opset 0 marks a Caffe layer. Although 0 is below 13, the layer must not be legacy: its axis
    // 1 means that axis alone, so {2, 3, 4} gives lines of 3 and not rows of 12.
    EXPECT_FALSE(layer->isLegacy());
    EXPECT_EQ(layer->getOpset(), 0);

    NodeTree axis(R"(name: "p" type: "Softmax" bottom: "x" top: "y"
        softmax_param { engine: CAFFE axis: 2 })");
    EXPECT_EQ(SoftmaxLayer::CaffeBuilder(*axis).axis, 2);
    NodeTree bad(R"(name: "p" type: "Softmax" bottom: "x" top: "y"
        softmax_param { dim: 2 })");
    // The builder needs the name b. Without it the statement would parse as the declaration of a
    // pointer called bad, and no constructor would run. Note the code -4 for a bad keyword, where
    // the ONNX refusals give -10.
    expectNodraError([&] { SoftmaxLayer::CaffeBuilder b(*bad); }, -4,
                     "An unsupported keyword is present in the subtree: dim");
    EXPECT_TRUE(std::dynamic_pointer_cast<SoftmaxLayer::CaffeBuilder>(
        nodra::core::createCaffeLayerBuilder(*plain).layer));
}

// ---- every path against the reference (harness: 1 and 4 threads, fake module)

// Softmax over the axes [split, last) of x, each (outer, inner) position one line.
nodra::test::Reference softmaxReference(size_t split, size_t last, bool log) {
    // The lambda captures by value because the harness calls it after this function has returned.
    return [split, last, log](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& x = in[0];
        // Starting from 1 covers the empty products: split 0 leaves outer at 1, and last equal to
        // the rank leaves inner at 1.
        uint64_t outer = 1, length = 1, inner = 1;
        // Each extent goes into one of three products by its position. For {2, 3, 4}, split 1 and
        // last 3 give 2, 12, 1 (the flattened view), while split 1 and last 2 give 2, 3, 4 (one
        // axis).
        for (size_t i = 0; i < x.dims.size(); ++i) {
            const auto d = static_cast<uint64_t>(x.dims[i]);
            (i < split ? outer : i < last ? length : inner) *= d;
        }
        std::vector<double> y(x.values.size());
        for (uint64_t o = 0; o < outer; ++o) {
            for (uint64_t k = 0; k < inner; ++k) {
                const uint64_t base = o * length * inner + k;
                double maximum = -INFINITY;
                for (uint64_t a = 0; a < length; ++a) {
                    maximum = std::max(maximum, x.values[base + a * inner]);
                }
                double sum = 0.0;
                for (uint64_t a = 0; a < length; ++a)
                    sum += std::exp(x.values[base + a * inner] - maximum);
                for (uint64_t a = 0; a < length; ++a) {
                    const double d = x.values[base + a * inner] - maximum;
                    y[base + a * inner] = log ? d - std::log(sum) : std::exp(d) / sum;
                }
            }
        }
        // The expected output takes the shape and the datatype of the input, so a float16 input
        // also demands a float16 output.
        return HarnessOutputs{{x.dims, y, x.datatype}};
    };
}

TEST(SoftmaxLayer, MatchesReferenceOnEveryPath) {
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<int64_t> dims;
        // A half-open range of axes. Legacy cases set last to the rank, since every axis from
        // split on is normalised together; the others set last to split + 1.
        size_t split, last;  // the reference's softmax axes
        bool log;
        // False only for the rank 5 case, where the accelerator configuration must end up on the
        // CPU.
        bool onAccelerator;
    };
    const auto axis = [](int32_t a) {
        return "attribute { name: \"axis\" i: " + std::to_string(a) + " }";
    };
    // The lengths 19, 37 and 1031 are prime, so no vector width of 4, 8 or 16 divides them and a
    // remainder is left over. The middle and first axis cases have inner extents above 1, so the
    // elements of a line are not adjacent.
    const Case cases[] = {
        {"opset 11 default: rows of 12",
         LayerOp::onnx("Softmax", 11),
         {2, 3, 4},
         1,
         3,
         false,
         true},
        {"opset 11 axis -1: [6,4]",
         LayerOp::onnx("Softmax", 11, axis(-1)),
         {2, 3, 4},
         2,
         3,
         false,
         true},
        {"opset 11 axis 0: [1,24]",
         LayerOp::onnx("LogSoftmax", 11, axis(0)),
         {2, 3, 4},
         0,
         3,
         true,
         true},
        {"opset 13 last axis, tails", LayerOp::onnx("Softmax", 13), {5, 7, 19}, 2, 3, false, true},
        {"opset 13 middle axis",
         LayerOp::onnx("Softmax", 13, axis(1)),
         {3, 37, 9},
         1,
         2,
         false,
         true},
        {"opset 13 first axis",
         LayerOp::onnx("LogSoftmax", 13, axis(0)),
         {33, 5, 3},
         0,
         1,
         true,
         true},
        {"log, long split rows", LayerOp::onnx("LogSoftmax", 24), {40, 1031}, 1, 2, true, true},
        {"rank 5 stays on the cpu",
         LayerOp::onnx("Softmax", 13, axis(2)),
         {2, 3, 5, 2, 3},
         2,
         3,
         false,
         false},
        {"caffe axis 1", LayerOp::caffe("Softmax"), {2, 3, 4}, 1, 2, false, true},
        {"caffe axis 2",
         LayerOp::caffe("Softmax", "softmax_param { axis: 2 }"),
         {2, 3, 4},
         2,
         3,
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, {randomTensor("x", c.dims, -8.0, 8.0, 5)});
        HarnessOptions options;
        options.tolerance = {2e-6, 2e-5};
        options.onAccelerator = c.onAccelerator;
        harness.check(softmaxReference(c.split, c.last, c.log), options);
    }
}

// In the first row the maximum is 0 and the sum about 1, so the results are about 0, -100, -200
// and -1000. Taking log(exp(-1000)) would give minus infinity even in double; only the subtracting
// form passes. In the second row -80 lies 130 below the maximum 50, where a float32 exp is already
// 0.
TEST(SoftmaxLayer, LogFormFarBelowTheMaximum) {
    LayerHarness harness(
        LayerOp::onnx("LogSoftmax", 13),
        {makeTensor("x", {2, 5}, {0.0, -100.0, -200.0, -1000.0, 50.0, 1.0, 2.0, 3.0, 4.0, -80.0})});
    HarnessOptions options;
    options.tolerance = {1e-5, 1e-6};
    harness.check(softmaxReference(1, 2, true), options);
}

TEST(SoftmaxLayer, HalfPrecisionInputComputesInFloat32) {
    LayerHarness harness(LayerOp::onnx("Softmax", 13),
                         {randomTensor("x", {4, 6}, -2.0, 2.0, 9, nodra::util::kDatatypeFloat16)});
    // The output keeps float16: the reference rounds through it.
    HarnessOptions options;
    // Float16 keeps 11 significant bits: between 0.5 and 1 its values are about 4.9e-4 apart, so
    // rounding alone costs up to 2.4e-4. The tolerance of the float32 tests would fail here.
    options.tolerance = {1e-3, 1e-3};
    options.paths = {HarnessPath::CpuOneThread, HarnessPath::CpuThreads};
    harness.check(softmaxReference(1, 2, false), options);
}

TEST(SoftmaxLayer, InPlaceCaffeLayer) {
    LayerOp op = LayerOp::caffe("Softmax");
    op.inPlace = true;
    // The tensor and the last argument share the name "data", as a Caffe layer running in place
    // gives its bottom and its top one name.
    LayerHarness harness(op, {randomTensor("data", {3, 50}, -4.0, 4.0, 2)}, {"data"});
    HarnessOptions options;
    options.tolerance = {2e-6, 2e-5};
    options.reuseInPlace = true;
    harness.check(softmaxReference(1, 2, false), options);
}

// x -> softmax -> y, the layer made directly (format 1 ONNX, 0 Caffe).
struct SoftmaxGraph {
    // The blob x has to exist before the layer that names it is added. The constructor stops short
    // of build(), so that a test can still change a blob's datatype and then catch what build()
    // throws.
    SoftmaxGraph(std::shared_ptr<SoftmaxLayer> made, const Dims& input, int32_t format,
                 std::shared_ptr<nodra::NodraInstance> instance)
        : b(std::move(instance)), layer(std::move(made)) {
        b.input("x", Shape(input));
        b.add("softmax", layer, {"x"}, {"y"});
        layer->setup("softmax", format, b.instance);
        b.output("y");
    }
    TestGraphBuilder b;
    std::shared_ptr<SoftmaxLayer> layer;
};

TEST(SoftmaxChecks, Refusals) {
    struct Case {
        const char* what;
        int32_t opset;
        int32_t axis;
        Dims input;
        int32_t type;
        std::string message;
    };
    // The valid range is -rank..rank-1. At rank 0 it is empty, which the text shows as 0..-1, so
    // even axis 0 is refused. Type 1 is float32 and 7 is int64.
    const Case cases[] = {
        {"axis = rank", 13, 3, {2, 3, 4}, 1, "axis 3 is not in range(-3..2)."},
        {"axis below -rank", 11, -4, {2, 3, 4}, 1, "axis -4 is not in range(-3..2)."},
        {"rank 0", 13, 0, {}, 1, "axis 0 is not in range(0..-1)."},
        {"onnx int64",
         13,
         -1,
         {2, 3},
         7,
         "Unexpected input[0] datatype. Expected is float32|float64|float16|bfloat16, but actual "
         "is int64 ."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SoftmaxGraph g(std::make_shared<SoftmaxLayer>(c.opset, c.axis, 0), c.input, 1, nullptr);
        // The datatype must be set before build(), which is where the check runs and the error is
        // expected.
        g.b.blobs.at("x")->setDatatype(c.type);
        expectNodraError([&] { g.b.build(); }, -10, c.message);
    }
    // The same int64 input from a Caffe description passes.
    SoftmaxGraph caffe(std::make_shared<SoftmaxLayer>(0, 1, 0), {2, 3}, 0, nullptr);
    // Only the format passed to setup() (0 here, 1 above) separates this graph from the refused
    // one in how types are judged. The graph is built but not run, so the test says nothing about
    // computing on int64 data.
    caffe.b.blobs.at("x")->setDatatype(7);
    EXPECT_NO_THROW(caffe.b.build());

    TestGraphBuilder two;
    two.input("x", Shape(2u));
    // Axis -1 is valid for this rank 1 input, so the second output is the only thing wrong with
    // the layer.
    two.add("s", std::make_shared<SoftmaxLayer>(13, -1, 0), {"x"}, {"y", "z"});
    expectNodraError([&] { two.build(); }, -10,
                     "Expected 1 input and 1 output blobs, but 1 input and 2 output blobs "
                     "specified.");
}

TEST(SoftmaxInPlace, DeclaresThePairAndComputesOverItsInput) {
    auto instance = std::make_shared<nodra::NodraInstance>(4);
    TestGraphBuilder b(instance);
    b.input("x", Shape(3, 50));
    auto layer = b.add("s", std::make_shared<SoftmaxLayer>(13, -1, 0), {"x"}, {"y"});
    b.output("y");
    auto graph = b.build();
    const auto map = layer->getInplaceBlobMap();
    // The size is asserted before begin() is dereferenced. The map leads from the input blob to
    // the output blob that may take its buffer.
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first, b.blobs.at("x"));
    EXPECT_EQ(map.begin()->second, b.blobs.at("y"));
    // The output takes over the input's buffer: the kernel reads and writes one buffer.
    const Floats x = randomFloats(150, 3);
    std::shared_ptr<Blob> y = b.blobs.at("y");
    nodra::test::writeFloats(*b.blobs.at("x"), x);
    b.blobs.at("x")->finishUpdate();
    y->reuseBufferOf(*b.blobs.at("x"));
    // Without this check the test could pass on two separate buffers and would prove nothing about
    // computing in place.
    ASSERT_TRUE(Blob::sharesMainBuffer(*b.blobs.at("x"), *y));
    layer->computeCpu();
    // The expected values come from the local vector x, because the blob's own input has been
    // overwritten by the result at this point.
    expectNear(readFloats(*y), reference(x, 3, 50, 1, false));
}

// ---- accelerator

// x -> add 1 (accelerator) -> a -> softmax -> y
struct DnnSoftmaxGraph {
    // The add layer in front leaves the softmax input on the accelerator side. Members are
    // initialised in the order of their declaration, so module must stay declared before b, whose
    // instance is made from it.
    DnnSoftmaxGraph(std::shared_ptr<SoftmaxLayer> made, const Dims& input,
                    FakeAcceleratorModule::Options options = {}, int32_t format = 1)
        : module(FakeAcceleratorModule::create(options)),
          b(makeInstanceWithAccelerator(module)),
          layer(std::move(made)) {
        b.input("x", Shape(input));
        b.add("add", std::make_shared<DnnAddLayer>(1.0f), {"x"}, {"a"});
        b.add("softmax", layer, {"a"}, {"y"});
        layer->setup("softmax", format, b.instance);
        b.output("y");
        graph = b.build();
    }
    // The vector must hold as many values as the current input shape; after setInputShape() that
    // is the new shape's count.
    Floats run(const Floats& x) {
        graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
        graph->predict();
        return readFloats(*b.blobs.at("y"));
    }
    std::shared_ptr<FakeAcceleratorModule> module;
    TestGraphBuilder b;
    std::shared_ptr<SoftmaxLayer> layer;
    std::unique_ptr<nodra::core::Graph> graph;
};

// Works on a copy, so the caller keeps its x. A constant shift leaves softmax unchanged in exact
// arithmetic, but x + 1 rounds in float32, and the reference should see the same rounded values as
// the layer.
Floats plusOne(Floats x) {
    for (float& v : x) v += 1.0f;
    return x;
}

TEST(SoftmaxAccelerator, TellsTheModuleModeMaskAndLegacyFlag) {
    struct Case {
        int32_t opset;
        int32_t axis;
        int32_t mode;
        // One bit for each axis, counted from the last: at rank 3 axis 2 is 1, axis 1 is 2 and
        // axis 0 is 4. The legacy case with axis 1 also sends 2, and only the flag tells the
        // module to normalise 12 values instead of 3.
        int32_t mask;
        bool legacy;
        uint64_t outer, length, inner;
    };
    const Case cases[] = {
        {13, -1, 0, 1, false, 6, 4, 1},
        {13, 1, 1, 2, false, 2, 3, 4},
        {13, 0, 0, 4, false, 1, 2, 12},
        {11, 1, 0, 2, true, 2, 12, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.opset) + " axis " + std::to_string(c.axis));
        DnnSoftmaxGraph g(std::make_shared<SoftmaxLayer>(c.opset, c.axis, c.mode), {2, 3, 4});
        const Floats x = randomFloats(24, 11);
        const Floats y = g.run(x);
        EXPECT_TRUE(g.layer->isDnnEnabled()) << g.layer->getLogText();
        EXPECT_EQ(g.module->lastQuery().mode, c.mode);
        EXPECT_EQ(g.module->lastQuery().axisMask, c.mask);
        EXPECT_EQ(g.module->lastQuery().legacy, c.legacy);
        EXPECT_EQ(g.module->lastCreate().mode, c.mode);
        EXPECT_EQ(g.module->lastCreate().axisMask, c.mask);
        // The CPU fallback would give the same numbers, so the call count is what shows that the
        // module did the work.
        EXPECT_EQ(g.module->calls(FakeOp::runSoftmax), 1);
        expectNear(y, reference(plusOne(x), c.outer, c.length, c.inner, c.mode == 1));
    }
}

TEST(SoftmaxAccelerator, ReusesTheHandleWhileTheShapeStays) {
    DnnSoftmaxGraph g(std::make_shared<SoftmaxLayer>(13, -1, 0), {2, 8});
    g.run(randomFloats(16, 1));
    g.run(randomFloats(16, 2));
    // The counters add up over the life of the module: the first run creates the handle, the
    // second only updates it. The new shape below needs another one, which brings the creations to
    // 2.
    EXPECT_EQ(g.module->calls(FakeOp::createSoftmaxHandle), 1);
    EXPECT_EQ(g.module->calls(FakeOp::updateSoftmaxHandle), 1);
    g.graph->setInputShape(0, Shape(4, 8));
    const Floats x = randomFloats(32, 3);
    expectNear(g.run(x), reference(plusOne(x), 4, 8, 1, false));
    EXPECT_EQ(g.module->calls(FakeOp::createSoftmaxHandle), 2);
    // A softmax handle left over from the old shape would make this 3.
    EXPECT_EQ(g.module->liveHandles(), 2u);  // the add layer's and the softmax's
}

TEST(SoftmaxAccelerator, RankAboveFour) {
    const Dims input = {2, 1, 3, 2, 4};
    const Floats x = randomFloats(48, 5);
    // Opset 13: never offered to the module.
    DnnSoftmaxGraph modern(std::make_shared<SoftmaxLayer>(13, -1, 0), input);
    expectNear(modern.run(x), reference(plusOne(x), 12, 4, 1, false));
    // The layer rules itself out from the rank alone, before asking the module whether it supports
    // the operation.
    EXPECT_EQ(modern.module->calls(FakeOp::isSoftmaxSupported), 0);
    EXPECT_EQ(modern.layer->getLogText(),
              "cpu fallback:current dnn module is not supported this layer.");
    // Opset 12: offered, refused at compute, computed on the CPU.
    DnnSoftmaxGraph legacy(std::make_shared<SoftmaxLayer>(12, 1, 0), input);
    // The legacy axis 1 flattens {2, 1, 3, 2, 4} to 2 rows of 1 * 3 * 2 * 4 = 24 values, while the
    // opset 13 graph above has 12 lines of 4.
    expectNear(legacy.run(x), reference(plusOne(x), 2, 24, 1, false));
    // The refusal comes before a handle is made. Afterwards the layer is switched off for the
    // accelerator, and its log text names the reason.
    EXPECT_EQ(legacy.module->calls(FakeOp::createSoftmaxHandle), 0);
    EXPECT_EQ(legacy.layer->getLogText(), "cpu fallback:Unsupported ND softmax. DNN Layer:Softmax");
    EXPECT_FALSE(legacy.layer->isDnnEnabled());
}

}  // namespace
}  // namespace softmax_layer_test
