// nodra:isa-test
// SoftmaxLayer: builders, the axis rules (the flattened view of ONNX before opset
// 13), the CPU path against a double reference on 1 and 4 threads, the checks, and
// the accelerator path through the fake module (what the module is told, handle
// reuse, the rank-above-4 fallback).
#include "core/graph/layer/softmax_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer_dispatch.h"
#include "support/fake_accelerator_module.h"
#include "support/node_tree.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"

namespace {

using nodra::core::Blob;
using nodra::core::Shape;
using nodra::core::SoftmaxLayer;
using nodra::testing::DnnAddLayer;
using nodra::testing::expectNodraError;
using nodra::testing::FakeAcceleratorModule;
using nodra::testing::FakeOp;
using nodra::testing::makeInstanceWithAccelerator;
using nodra::testing::NodeTree;
using nodra::testing::readFloats;
using nodra::testing::TestGraphBuilder;

using Dims = std::vector<uint32_t>;
using Floats = std::vector<float>;

Floats randomFloats(size_t n, uint32_t seed, float low = -8.0f, float high = 8.0f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> distribution(low, high);
    Floats values(n);
    for (float& v : values) v = distribution(random);
    return values;
}

// Softmax over [outer, length, inner] in double precision.
Floats reference(const Floats& x, uint64_t outer, uint64_t length, uint64_t inner, bool log) {
    Floats y(x.size());
    for (uint64_t o = 0; o < outer; ++o) {
        for (uint64_t i = 0; i < inner; ++i) {
            const uint64_t base = o * length * inner + i;
            double maximum = -INFINITY;
            for (uint64_t a = 0; a < length; ++a) maximum = std::max<double>(maximum, x[base + a * inner]);
            double sum = 0.0;
            for (uint64_t a = 0; a < length; ++a) sum += std::exp(x[base + a * inner] - maximum);
            for (uint64_t a = 0; a < length; ++a) {
                const double shifted = x[base + a * inner] - maximum;
                y[base + a * inner] =
                    static_cast<float>(log ? shifted - std::log(sum) : std::exp(shifted) / sum);
            }
        }
    }
    return y;
}

void expectNear(const Floats& actual, const Floats& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], 2e-6 + 2e-6 * std::fabs(expected[i])) << "at " << i;
    }
}

uint64_t product(const Dims& d, size_t first, size_t last) {
    uint64_t p = 1;
    for (size_t i = first; i < last; ++i) p *= d[i];
    return p;
}

// ---- builders

TEST(SoftmaxBuilders, OnnxDefaultsAndAttributes) {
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
        EXPECT_EQ(builder.axis, c.axis);
        EXPECT_EQ(builder.mode, c.mode);
        auto layer = std::dynamic_pointer_cast<SoftmaxLayer>(builder.build(nullptr));
        ASSERT_TRUE(layer);
        EXPECT_EQ(layer->getAxis(), c.axis);
        EXPECT_EQ(layer->isLegacy(), c.opset < 13);
        EXPECT_EQ(layer->getTypeName(), c.op);
        EXPECT_EQ(layer->getDisplayType(), std::string(c.op) + "_DNN");
    }
    NodeTree plain(R"(input: "x" output: "y")");
    NodeTree extra(R"(input: "x" output: "y" attribute { name: "axes" ints: 1 })");
    expectNodraError([&] { SoftmaxLayer::OnnxBuilder(*plain, "Hardmax", 13); }, -10,
                     "Unexpected op_name=Hardmax");
    expectNodraError([&] { SoftmaxLayer::OnnxBuilder(*plain, "Softmax", 25); }, -10,
                     "Supported opset is 1-24");
    expectNodraError([&] { SoftmaxLayer::OnnxBuilder(*extra, "LogSoftmax", 13); }, -10,
                     "Unknown attribute 'axes' is found.");
    expectNodraError([] { SoftmaxLayer(13, 1, 2); }, -10, "Unexpected softmax mode");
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
    EXPECT_FALSE(layer->isLegacy());
    EXPECT_EQ(layer->getOpset(), 0);

    NodeTree axis(R"(name: "p" type: "Softmax" bottom: "x" top: "y"
        softmax_param { engine: CAFFE axis: 2 })");
    EXPECT_EQ(SoftmaxLayer::CaffeBuilder(*axis).axis, 2);
    NodeTree bad(R"(name: "p" type: "Softmax" bottom: "x" top: "y"
        softmax_param { dim: 2 })");
    expectNodraError([&] { SoftmaxLayer::CaffeBuilder b(*bad); }, -4,
                     "An unsupported keyword is present in the subtree: dim");
    EXPECT_TRUE(std::dynamic_pointer_cast<SoftmaxLayer::CaffeBuilder>(
        nodra::core::createCaffeLayerBuilder(*plain).layer));
}

// ---- CPU

class SoftmaxCpu : public ::testing::TestWithParam<uint32_t> {};

// x -> softmax -> y on an instance of GetParam() threads.
struct SoftmaxGraph {
    SoftmaxGraph(std::shared_ptr<SoftmaxLayer> made, const Dims& input, int32_t format,
                 std::shared_ptr<nodra::NodraInstance> instance)
        : b(std::move(instance)), layer(std::move(made)) {
        b.input("x", Shape(input));
        b.add("softmax", layer, {"x"}, {"y"});
        layer->setup("softmax", format, b.instance);
        b.output("y");
    }
    Floats run(const Floats& x) {
        if (!graph) graph = b.build();
        graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
        graph->predict();
        return readFloats(*b.blobs.at("y"));
    }
    TestGraphBuilder b;
    std::shared_ptr<SoftmaxLayer> layer;
    std::unique_ptr<nodra::core::Graph> graph;
};

TEST_P(SoftmaxCpu, MatchesReferenceForEveryAxisReading) {
    struct Case {
        const char* what;
        int32_t opset;  // 0: Caffe
        int32_t axis;
        int32_t mode;
        Dims input;
        size_t split;   // the reference's [outer | length...] boundary
        size_t last;    // end of the softmax axes
    };
    const Case cases[] = {
        {"opset 11 default: rows of 12", 11, 1, 0, {2, 3, 4}, 1, 3},
        {"opset 11 axis -1: [6,4]", 11, -1, 0, {2, 3, 4}, 2, 3},
        {"opset 11 axis 0: [1,24]", 11, 0, 1, {2, 3, 4}, 0, 3},
        {"opset 13 last axis", 13, -1, 0, {5, 7, 19}, 2, 3},
        {"opset 13 middle axis", 13, 1, 0, {3, 37, 9}, 1, 2},
        {"opset 13 first axis", 13, 0, 1, {33, 5, 3}, 0, 1},
        {"opset 13 log, long lines", 13, -1, 1, {4, 1031}, 1, 2},
        {"rank 5", 13, 2, 0, {2, 3, 5, 2, 3}, 2, 3},
        {"caffe axis 1 keeps the shape", 0, 1, 0, {2, 3, 4}, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SoftmaxGraph g(std::make_shared<SoftmaxLayer>(c.opset, c.axis, c.mode), c.input,
                       c.opset == 0 ? 0 : 1, std::make_shared<nodra::NodraInstance>(GetParam()));
        const uint64_t count = product(c.input, 0, c.input.size());
        const Floats x = randomFloats(count, 7 + static_cast<uint32_t>(count));
        const Floats expected =
            reference(x, product(c.input, 0, c.split), product(c.input, c.split, c.last),
                      product(c.input, c.last, c.input.size()), c.mode == 1);
        expectNear(g.run(x), expected);
    }
}

TEST_P(SoftmaxCpu, LogFormFarBelowTheMaximum) {
    SoftmaxGraph g(std::make_shared<SoftmaxLayer>(13, -1, 1), {2, 5}, 1,
                   std::make_shared<nodra::NodraInstance>(GetParam()));
    const Floats x = {0.0f, -100.0f, -200.0f, -1000.0f, 50.0f, 1.0f, 2.0f, 3.0f, 4.0f, -80.0f};
    const Floats y = g.run(x);
    expectNear(y, reference(x, 2, 5, 1, true));
    EXPECT_NEAR(y[3], -1050.0f, 1e-3f);  // finite, not -inf
}

INSTANTIATE_TEST_SUITE_P(Threads, SoftmaxCpu, ::testing::Values(1u, 4u),
                         [](const auto& info) { return std::to_string(info.param) + "threads"; });

TEST(SoftmaxChecks, Refusals) {
    struct Case {
        const char* what;
        int32_t opset;
        int32_t axis;
        Dims input;
        int32_t type;
        std::string message;
    };
    const Case cases[] = {
        {"axis = rank", 13, 3, {2, 3, 4}, 1, "axis 3 is not in range(-3..2)."},
        {"axis below -rank", 11, -4, {2, 3, 4}, 1, "axis -4 is not in range(-3..2)."},
        {"rank 0", 13, 0, {}, 1, "axis 0 is not in range(0..-1)."},
        {"onnx int64", 13, -1, {2, 3}, 7,
         "Unexpected input[0] datatype. Expected is float32|float64|float16|bfloat16, but actual "
         "is int64 ."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SoftmaxGraph g(std::make_shared<SoftmaxLayer>(c.opset, c.axis, 0), c.input, 1, nullptr);
        g.b.blobs.at("x")->setDatatype(c.type);
        expectNodraError([&] { g.b.build(); }, -10, c.message);
    }
    // The same int64 input from a Caffe description passes.
    SoftmaxGraph caffe(std::make_shared<SoftmaxLayer>(0, 1, 0), {2, 3}, 0, nullptr);
    caffe.b.blobs.at("x")->setDatatype(7);
    EXPECT_NO_THROW(caffe.b.build());

    TestGraphBuilder two;
    two.input("x", Shape(2u));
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
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first, b.blobs.at("x"));
    EXPECT_EQ(map.begin()->second, b.blobs.at("y"));
    // The output takes over the input's buffer: the kernel reads and writes one buffer.
    const Floats x = randomFloats(150, 3);
    std::shared_ptr<Blob> y = b.blobs.at("y");
    nodra::testing::writeFloats(*b.blobs.at("x"), x);
    b.blobs.at("x")->finishUpdate();
    y->reuseBufferOf(*b.blobs.at("x"));
    ASSERT_TRUE(Blob::sharesMainBuffer(*b.blobs.at("x"), *y));
    layer->computeCpu();
    expectNear(readFloats(*y), reference(x, 3, 50, 1, false));
}

// ---- accelerator

// x -> add 1 (accelerator) -> a -> softmax -> y
struct DnnSoftmaxGraph {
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

Floats plusOne(Floats x) {
    for (float& v : x) v += 1.0f;
    return x;
}

TEST(SoftmaxAccelerator, TellsTheModuleModeMaskAndLegacyFlag) {
    struct Case {
        int32_t opset;
        int32_t axis;
        int32_t mode;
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
        EXPECT_EQ(g.module->calls(FakeOp::RunSoftmax), 1);
        expectNear(y, reference(plusOne(x), c.outer, c.length, c.inner, c.mode == 1));
    }
}

TEST(SoftmaxAccelerator, ReusesTheHandleWhileTheShapeStays) {
    DnnSoftmaxGraph g(std::make_shared<SoftmaxLayer>(13, -1, 0), {2, 8});
    g.run(randomFloats(16, 1));
    g.run(randomFloats(16, 2));
    EXPECT_EQ(g.module->calls(FakeOp::CreateSoftmaxHandle), 1);
    EXPECT_EQ(g.module->calls(FakeOp::UpdateSoftmaxHandle), 1);
    g.graph->setInputShape(0, Shape(4, 8));
    const Floats x = randomFloats(32, 3);
    expectNear(g.run(x), reference(plusOne(x), 4, 8, 1, false));
    EXPECT_EQ(g.module->calls(FakeOp::CreateSoftmaxHandle), 2);
    EXPECT_EQ(g.module->liveHandles(), 2u);  // the add layer's and the softmax's
}

TEST(SoftmaxAccelerator, RankAboveFour) {
    const Dims input = {2, 1, 3, 2, 4};
    const Floats x = randomFloats(48, 5);
    // Opset 13: never offered to the module.
    DnnSoftmaxGraph modern(std::make_shared<SoftmaxLayer>(13, -1, 0), input);
    expectNear(modern.run(x), reference(plusOne(x), 12, 4, 1, false));
    EXPECT_EQ(modern.module->calls(FakeOp::IsSoftmaxSupported), 0);
    EXPECT_EQ(modern.layer->getLogText(), "cpu fallback:current dnn module is not supported this layer.");
    // Opset 12: offered, refused at compute, computed on the CPU.
    DnnSoftmaxGraph legacy(std::make_shared<SoftmaxLayer>(12, 1, 0), input);
    expectNear(legacy.run(x), reference(plusOne(x), 2, 24, 1, false));
    EXPECT_EQ(legacy.module->calls(FakeOp::CreateSoftmaxHandle), 0);
    EXPECT_EQ(legacy.layer->getLogText(),
              "cpu fallback:Unsupported ND softmax. DNN Layer:Softmax");
    EXPECT_FALSE(legacy.layer->isDnnEnabled());
}

}  // namespace
