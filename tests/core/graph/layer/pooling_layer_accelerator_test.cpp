// Pooling layer on an accelerator module (the fake module, which pools on host
// memory): the arguments the module receives for one- and two-dimensional pooling,
// the handle kept between runs, the layers that never ask the module, and the
// fallback to the CPU.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer/pooling_layer.h"
#include "support/fake_accelerator_module.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/exceptions.h"

namespace pooling_layer_accelerator_test {
namespace {

using nodra::core::Graph;
using nodra::core::PoolingLayer;
using nodra::core::Shape;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::FakePoolingCall;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::readFloats;
using nodra::test::TestGraphBuilder;
using nodra::util::exceptions::NodraDnnError;

// The four lists run over the spatial axes, height before width in the 2-D cases. makeLayer passes
// on only the length of kernel, so the other three need as many entries.
struct Attributes {
    std::vector<int32_t> kernel, strides, padsBegin, padsEnd;
    // The tests pair 0 with MaxPool, 1 with AvgPool, and 2 and 3 with LpPool at p = 1 and p = 2.
    int32_t mode = 0;
    bool countIncludePad = false;
};

std::shared_ptr<PoolingLayer> makeLayer(const Attributes& a) {
    return std::make_shared<PoolingLayer>(static_cast<uint32_t>(a.kernel.size()), a.kernel.data(),
                                          a.strides.data(), a.padsBegin.data(), a.padsEnd.data(),
                                          a.mode, false, 0, false, a.countIncludePad, false);
}

// The values depend only on the index, so an accelerated run and a CPU run of equal size get
// identical input. The sine rises and falls within -3 to 3, so the maximum is not always at the
// same corner of a window.
std::vector<float> ramp(size_t count) {
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = std::sin(static_cast<float>(i) * 0.7f) * 3;
    return values;
}

// Keeps the module and the layer reachable beside the graph, so a test can run the graph and then
// inspect the recorded calls, the display type and the log text.
struct DnnPoolGraph {
    DnnPoolGraph(const Attributes& a, const Shape& input, size_t outputs = 1,
                 FakeAcceleratorModule::Options options = {})
        : module(FakeAcceleratorModule::create(options)),
          builder(makeInstanceWithAccelerator(module)),
          layer(makeLayer(a)),
          inputShape(input) {
        builder.input("x", input);
        std::vector<std::string> names = {"y"};
        if (outputs == 2) names.push_back("i");
        builder.add("pool", layer, {"x"}, names);
        // Registered in the order of names, which keeps "y" as output 0, the one run() reads even
        // when "i" exists.
        for (const std::string& name : names) builder.output(name);
        graph = builder.build();
    }
    std::vector<float> run() {
        const std::vector<float> x = ramp(inputShape.elementCount());
        graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
        graph->predict();
        return readFloats(*graph->getBlobManager().getOutput(0));
    }

    // Members are initialized in declaration order, so module has to stay above builder, whose
    // initializer uses it.
    std::shared_ptr<FakeAcceleratorModule> module;
    TestGraphBuilder builder;
    std::shared_ptr<PoolingLayer> layer;
    Shape inputShape;
    std::unique_ptr<Graph> graph;
};

// The same pooling on an instance without accelerator.
std::vector<float> onCpu(const Attributes& a, const Shape& input, size_t outputs = 1) {
    // A default builder and a fresh layer, so nothing is shared with the accelerated graph under
    // comparison.
    TestGraphBuilder builder;
    builder.input("x", input);
    std::vector<std::string> names = {"y"};
    if (outputs == 2) names.push_back("i");
    builder.add("pool", makeLayer(a), {"x"}, names);
    for (const std::string& name : names) builder.output(name);
    std::unique_ptr<Graph> graph = builder.build();
    const std::vector<float> x = ramp(input.elementCount());
    graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
    graph->predict();
    return readFloats(*graph->getBlobManager().getOutput(0));
}

void expectNear(const std::vector<float>& actual, const std::vector<float>& expected) {
    // A size mismatch leaves this helper before the loop can index past the shorter vector; the
    // calling test itself goes on.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        // The tolerance is absolute up to magnitude 1 and relative above it: an expected 0.2
        // allows 1e-5, an expected 3 allows 3e-5.
        EXPECT_NEAR(actual[i], expected[i], 1e-5f * std::max(1.0f, std::fabs(expected[i]))) << i;
    }
}

// Pads are grouped by axis here, as {begin, end}, while Attributes groups them by side. padsBegin
// {1, 0} with padsEnd {0, 2} means height {1, 0} and width {0, 2}.
void expectCall(const FakePoolingCall& call, int32_t mode, int32_t kH, int32_t kW,
                std::vector<int32_t> padsH, std::vector<int32_t> padsW, int32_t sH, int32_t sW,
                bool countIncludePad) {
    EXPECT_EQ(call.mode, mode);
    EXPECT_EQ(call.kernelH, kH);
    EXPECT_EQ(call.kernelW, kW);
    // Copied into vectors so that the two elements are compared, not addresses.
    EXPECT_EQ(std::vector<int32_t>(call.padsH, call.padsH + 2), padsH);
    EXPECT_EQ(std::vector<int32_t>(call.padsW, call.padsW + 2), padsW);
    EXPECT_EQ(call.strideH, sH);
    EXPECT_EQ(call.strideW, sW);
    EXPECT_EQ(call.countIncludePad, countIncludePad);
}

TEST(PoolingAccelerator, TwoDimensionalArgumentsAndHandleReuse) {
    // Height and width differ in stride, pads and input size, so exchanging the axes would show up
    // in the checks.
    const Attributes a{{3, 3}, {2, 1}, {1, 0}, {0, 2}, 0, false};
    DnnPoolGraph g(a, Shape(1, 2, 7, 8));
    const std::vector<float> y = g.run();
    EXPECT_EQ(g.layer->getDisplayType(), "MaxPool_DNN");
    // Asked at every reshape, always with the same arguments.
    ASSERT_FALSE(g.module->poolingQueries().empty());
    for (const FakePoolingCall& call : g.module->poolingQueries()) {
        expectCall(call, 0, 3, 3, {1, 0}, {0, 2}, 2, 1, false);
    }
    const FakePoolingCall& query = g.module->poolingQueries().back();
    // Input 1 x 2 x 7 x 8, output 1 x 2 x 3 x 8.
    EXPECT_EQ(query.input.x, 8);
    EXPECT_EQ(query.input.y, 7);
    EXPECT_EQ(query.input.z, 2);
    EXPECT_EQ(query.output.x, 8);
    // Height: (7 + 1 + 0 - 3) / 2 + 1 = 3, the division rounding down. Width: (8 + 0 + 2 - 3) / 1
    // + 1 = 8.
    EXPECT_EQ(query.output.y, 3);
    EXPECT_EQ(query.output.z, 2);
    EXPECT_EQ(query.output.count, 48);
    ASSERT_EQ(g.module->poolingCreations().size(), 1u);
    expectCall(g.module->poolingCreations()[0], 0, 3, 3, {1, 0}, {0, 2}, 2, 1, false);
    expectNear(y, onCpu(a, Shape(1, 2, 7, 8)));

    // The second run updates the handle instead of creating one.
    g.run();
    EXPECT_EQ(g.module->calls(FakeOp::createPoolingHandle), 1);
    // One update attempt per run, the first run included; the single creation above shows that the
    // second attempt was accepted.
    EXPECT_EQ(g.module->calls(FakeOp::updatePoolingHandle), 2);
    EXPECT_EQ(g.module->calls(FakeOp::runPooling), 2);
    EXPECT_EQ(g.module->liveHandles(), 1u);
    EXPECT_EQ(g.layer->getKernelCache(), nullptr);  // the CPU never ran
}

TEST(PoolingAccelerator, OneDimensionalIsAOneRowWindow) {
    const Attributes a{{3}, {2}, {1}, {1}, 1, true};
    DnnPoolGraph g(a, Shape(1, 3, 9));
    const std::vector<float> y = g.run();
    EXPECT_EQ(g.layer->getDisplayType(), "AvgPool_DNN");
    ASSERT_FALSE(g.module->poolingQueries().empty());
    for (const FakePoolingCall& call : g.module->poolingQueries()) {
        // The missing height axis is filled with neutral values: kernel 1, pads 0, stride 1. The
        // 1-D attributes all land on the width.
        expectCall(call, 1, 1, 3, {0, 0}, {1, 1}, 1, 2, true);
    }
    // The three channels become the rows of the image, and a window one row high keeps them from
    // mixing.
    EXPECT_EQ(g.module->poolingQueries().back().input.y, 3);
    // (9 + 1 + 1 - 3) / 2 + 1 = 5.
    EXPECT_EQ(g.module->poolingQueries().back().output.x, 5);
    ASSERT_EQ(g.module->poolingCreations().size(), 1u);
    expectCall(g.module->poolingCreations()[0], 1, 1, 3, {0, 0}, {1, 1}, 1, 2, true);
    expectNear(y, onCpu(a, Shape(1, 3, 9)));
}

TEST(PoolingAccelerator, LayersThatNeverAskTheModule) {
    struct Case {
        const char* what;
        Attributes a;
        Shape input;
        size_t outputs;
        const char* type;
    };
    // Each case has a trait that keeps it on the CPU: an Lp mode, a third spatial axis, or a
    // second output. The last is otherwise an ordinary 2-D max pooling.
    const Case cases[] = {
        {"LpPool p = 2", {{2, 2}, {1, 1}, {0, 0}, {0, 0}, 3, false}, Shape(1, 2, 4, 4), 1,
         "LpPool"},
        {"LpPool p = 1", {{2}, {1}, {0}, {0}, 2, false}, Shape(1, 2, 4), 1, "LpPool"},
        {"3-D pooling", {{2, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, 0, false},
         Shape(std::vector<uint32_t>{1, 2, 3, 4, 5}), 1, "MaxPool"},
        {"MaxPool with indices", {{2, 2}, {2, 2}, {0, 0}, {0, 0}, 0, false}, Shape(1, 2, 4, 4),
         2, "MaxPool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DnnPoolGraph g(c.a, c.input, c.outputs);
        const std::vector<float> y = g.run();
        // Stricter than a declined query: the support question itself must not be asked.
        EXPECT_EQ(g.module->calls(FakeOp::isPoolingSupported), 0);
        EXPECT_EQ(g.module->calls(FakeOp::createPoolingHandle), 0);
        EXPECT_EQ(g.module->calls(FakeOp::runPooling), 0);
        EXPECT_EQ(g.layer->getDisplayType(), c.type);
        EXPECT_EQ(g.layer->getLogText(),
                  "cpu fallback:current dnn module is not supported this layer.");
        expectNear(y, onCpu(c.a, c.input, c.outputs));
    }
}

TEST(PoolingAccelerator, FallsBackToTheCpu) {
    // The output is 3 x 3, since (5 + 0 + 1 - 2) / 2 + 1 = 3. The last window on each axis reaches
    // into the padding, and as padding is not counted, the corner window averages a single
    // element.
    const Attributes a{{2, 2}, {2, 2}, {0, 0}, {1, 1}, 1, false};
    const Shape input(1, 3, 5, 5);
    const std::vector<float> expected = onCpu(a, input);

    FakeAcceleratorModule::Options declining;
    declining.poolingSupported = false;
    DnnPoolGraph declined(a, input, 1, declining);
    expectNear(declined.run(), expected);
    // A lower bound, because the query is repeated at every reshape.
    EXPECT_GE(declined.module->calls(FakeOp::isPoolingSupported), 1);
    EXPECT_EQ(declined.module->calls(FakeOp::createPoolingHandle), 0);
    EXPECT_EQ(declined.layer->getDisplayType(), "AvgPool");
    EXPECT_NE(declined.layer->getKernelCache(), nullptr);  // the CPU path took the kernel

    DnnPoolGraph failing(a, input);
    // Armed after the graph is built and before it runs, so the error strikes during execution,
    // when a handle already exists to be released.
    failing.module->failNext(FakeOp::runPooling, [] { throw NodraDnnError("device lost"); });
    // The exception does not leave predict(); the same call still delivers the CPU result.
    expectNear(failing.run(), expected);
    EXPECT_EQ(failing.layer->getDisplayType(), "AvgPool");
    EXPECT_EQ(failing.layer->getLogText(), "cpu fallback:device lost");
    EXPECT_EQ(failing.module->liveHandles(), 0u);  // released with the fallback
    expectNear(failing.run(), expected);
    // Only one failure was armed, so another attempt on the module would have raised this to 2.
    // The layer stays on the CPU after a failed run.
    EXPECT_EQ(failing.module->calls(FakeOp::runPooling), 1);
}

// A module that answers the support query but makes no handle.
class HandlelessModule : public FakeAcceleratorModule {
public:
    nodra::dnn::DnnHandleRef createPoolingHandle(nodra::dnn::DnnMemoryRef, nodra::dnn::DnnMemoryRef,
                                                 int32_t, int32_t, int32_t, const int32_t*,
                                                 const int32_t*, int32_t, int32_t,
                                                 bool) override {
        // An empty reference reports the failure without throwing, so the layer has to check what
        // it receives.
        return {};
    }
};

TEST(PoolingAccelerator, NoHandleFallsBackToTheCpu) {
    const Attributes a{{2, 2}, {2, 2}, {0, 0}, {0, 0}, 0, false};
    // DnnPoolGraph makes its own plain fake module, so this graph is assembled by hand around the
    // derived one.
    auto module = std::make_shared<HandlelessModule>();
    TestGraphBuilder builder(makeInstanceWithAccelerator(module));
    builder.input("x", Shape(1, 1, 4, 4));
    auto layer = builder.add("pool", makeLayer(a), {"x"}, {"y"});
    builder.output("y");
    std::unique_ptr<Graph> graph = builder.build();
    const std::vector<float> x = ramp(16);
    graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
    graph->predict();
    // The message carries the accelerated type name, with its _DNN suffix, although the result
    // comes from the CPU.
    EXPECT_EQ(layer->getLogText(),
              "cpu fallback:Cannot create pooling handle. DNN Layer:MaxPool_DNN");
    expectNear(readFloats(*graph->getBlobManager().getOutput(0)), onCpu(a, Shape(1, 1, 4, 4)));
}

TEST(PoolingAccelerator, RefusedUpdateMakesANewHandle) {
    FakeAcceleratorModule::Options options;
    options.poolingUpdates = false;
    const Attributes a{{3, 3}, {1, 1}, {1, 1}, {1, 1}, 0, false};
    DnnPoolGraph g(a, Shape(1, 1, 6, 6), 1, options);
    g.run();
    // The second result is the one compared, since it comes from the replacement handle.
    const std::vector<float> y = g.run();
    // One creation per run: the second run's update is refused, so it creates again.
    EXPECT_EQ(g.module->calls(FakeOp::createPoolingHandle), 2);
    EXPECT_EQ(g.module->liveHandles(), 1u);  // the old one was destroyed
    expectNear(y, onCpu(a, Shape(1, 1, 6, 6)));
}

}  // namespace
}  // namespace pooling_layer_accelerator_test
