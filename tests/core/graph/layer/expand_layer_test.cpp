// nodra:isa-test
// nodra:any-level ExpandLayerCpu
// The Expand layer in a graph: output shapes and values for constant and run-time
// shape inputs, the shared-data case, refusals, and the accelerator path (module
// Expand, transfer, alias and the fallbacks) through the fake module.
#include "core/graph/layer/expand_layer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "support/fake_accelerator_module.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/exceptions.h"

namespace expand_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::ExpandLayer;
using nodra::core::Graph;
using nodra::core::Shape;
using nodra::test::DnnAddLayer;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::readFloats;
using nodra::test::TestGraphBuilder;
using nodra::util::exceptions::NodraException;

using Floats = std::vector<float>;

// Takes the sizes as a list, so a rank of five, a zero extent or a size computed at run time is
// written the same way.
Shape dims(std::vector<int32_t> sizes) { return Shape(sizes); }

// Counts from 1, so no expected element is zero and an output left at zero cannot match. iota(3)
// gives 1, 2, 3, and iota(0) gives an empty list for the empty shapes.
Floats iota(size_t n) {
    Floats values(n);
    for (size_t i = 0; i < n; ++i) values[i] = static_cast<float>(i + 1);
    return values;
}

// x (float32) and the shape input s -> Expand -> out. With `device`, x first passes a
// DnnAddLayer adding 0 on the accelerator.
struct Net {
    // Builds the graph first and sets the inputs afterwards, because setX and setTarget go through
    // the graph. An exception from the build leaves the constructor, which is what the refusal
    // test relies on. With `device`, the instance needs an accelerator module.
    Net(const Shape& input, const Floats& target, std::shared_ptr<NodraInstance> instance,
        bool constantTarget = true, bool device = false, int32_t targetType = 7)
        : b(std::move(instance)) {
        // x is registered before s, which makes it graph input 0. setX and setTarget depend on
        // this order.
        b.input("x", input);
        std::string source = "x";
        // The added zero leaves the values as they were, but the output of this layer is in
        // accelerator memory, so Expand no longer sees a pure host input.
        if (device) {
            b.add("d", std::make_shared<DnnAddLayer>(0.0f), {"x"}, {"dx"});
            source = "dx";
        }
        // The target is a 1-d blob with one entry per axis. An empty target gives a blob of shape
        // (0), which Expand takes as "keep the input's shape".
        const Shape targetShape = dims({static_cast<int32_t>(target.size())});
        if (constantTarget) {
            // The values are passed as floats and the blob is then marked with the datatype: 7 is
            // int64, and the refusal test passes 1 for float32.
            b.weight("s", targetShape, target)->setDatatype(targetType);
        } else {
            b.input("s", targetShape)->setDatatype(targetType);
        }
        // The layer pointer is kept so that tests can ask whether the accelerator was used and
        // read the fallback message.
        layer = b.add("e", std::make_shared<ExpandLayer>(), {source, "s"}, {"out"});
        b.output("out");
        graph = b.build();
        // A shape with a zero extent gets no values. A scalar counts one element and so gets the
        // single value 1.
        setX(iota(input.isEmpty() ? 0 : input.elementCount()));
        // A constant target is a weight and not a graph input, so there is no input 1 to set in
        // that case.
        if (!constantTarget) setTarget(target);
    }
    void setX(const Floats& values) {
        graph->setInputBlobData(0, values.data(), values.size() * sizeof(float));
    }
    void setTarget(const Floats& values) {
        graph->setInputBlobData(1, values.data(), values.size() * sizeof(float));
    }
    // Runs on whatever the inputs hold now, so a test can change x or s between two calls and
    // compare the results.
    Floats run() {
        graph->predict();
        return readFloats(*b.blob("out"));
    }

    // Members are destroyed in reverse order: the graph goes first, then the layer pointer, then
    // the builder.
    TestGraphBuilder b;
    std::shared_ptr<ExpandLayer> layer;
    std::unique_ptr<Graph> graph;
};

// Compares the status and the whole message, not a part of it. An exception of another type is not
// caught here and fails the test through the framework.
void expectFailure(const std::function<void()>& make, int32_t status, const std::string& text) {
    try {
        make();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const NodraException& error) {
        EXPECT_EQ(error.status(), status) << error.text();
        EXPECT_EQ(error.message(), text);
    }
}

TEST(ExpandLayerCpu, ShapesAndValues) {
    struct Case {
        const char* what;
        Shape input;
        Floats target;
        Shape output;
        Floats values;
        // True when the output must be an alias of x instead of a copy. This holds for the
        // non-empty cases whose element count does not change; the (0,3) to (0,3) case expects no
        // alias although its shape stays the same.
        bool shared;
    };
    // Shapes are aligned at the last axis. For (3,1) to (2,1,6), 1 meets 6 and gives 6, 3 meets 1
    // and gives 3, and the new leading axis gives 2: the output is (2,3,6) with 36 values.
    const Case cases[] = {
        {"(3,1) to (2,1,6)", Shape(3, 1), {2, 1, 6}, Shape(2, 3, 6),
         {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3,
          1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3},
         false},
        {"(3,4) to (4) shares", Shape(3, 4), {4}, Shape(3, 4), iota(12), true},
        {"(3,4) to (1,4) shares", Shape(3, 4), {1, 4}, Shape(3, 4), iota(12), true},
        {"(3,4) to (1,1,3,4) inserts axes", Shape(3, 4), {1, 1, 3, 4}, Shape(1, 1, 3, 4), iota(12),
         true},
        {"-1 keeps the size", Shape(1, 3), {4, -1}, Shape(4, 3), {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3},
         false},
        {"1 in the target keeps the size", Shape(1, 3), {2, 1, 1}, Shape(2, 1, 3),
         {1, 2, 3, 1, 2, 3}, false},
        {"empty target keeps the shape", Shape(2, 2), {}, Shape(2, 2), iota(4), true},
        {"scalar input", Shape::makeScalar(), {2, 2}, Shape(2, 2), {1, 1, 1, 1}, false},
        {"input (0,3) to (0,3)", dims({0, 3}), {0, 3}, dims({0, 3}), {}, false},
        {"input (1,3) to (0,3)", Shape(1, 3), {0, 3}, dims({0, 3}), {}, false},
    };
    for (uint32_t threads : {1u, 4u}) {
        auto instance = std::make_shared<NodraInstance>(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Net net(c.input, c.target, instance);
            EXPECT_EQ(net.run(), c.values);
            EXPECT_EQ(net.graph->getOutputShape(0), c.output);
            // Checks both directions: a sharing case must name x as its source, and a copying case
            // must not.
            EXPECT_EQ(net.b.blob("out")->getAliasSource() == "x", c.shared);
        }
    }
}

// Above 65,535 elements the broadcast copy is split over the pool.
TEST(ExpandLayerCpu, LargeCopy) {
    // 2 * 3 * 120 * 257 is 185,040 elements, well above the limit for splitting, so four threads
    // must give the same result as one.
    for (uint32_t threads : {1u, 4u}) {
        Net net(Shape(3, 1, 257), {2, 3, 120, 257}, std::make_shared<NodraInstance>(threads));
        const Floats out = net.run();
        ASSERT_EQ(out.size(), 2u * 3 * 120 * 257);
        for (size_t i = 0; i < out.size(); ++i) {
            // The row of x repeats 120 times before the next one starts, and the three rows repeat
            // over the outer axis. For i = 30840, c is 1 and i % 257 is 0, so the expected value
            // is 258, the first element of the second row.
            const size_t c = (i / (120 * 257)) % 3;
            ASSERT_EQ(out[i], static_cast<float>(c * 257 + i % 257 + 1)) << i;
        }
    }
}

TEST(ExpandLayerCpu, RunTimeShapeInputIsReadEachRun) {
    auto instance = std::make_shared<NodraInstance>(1);
    Net net(Shape(1, 3), {2, 3}, instance, false);
    EXPECT_EQ(net.run(), (Floats{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(net.graph->getOutputShape(0), Shape(2, 3));
    net.setX({4, 5, 6});
    // The target keeps its two entries, as the blob was declared with that size. The 1 keeps the
    // input's extent of 3, so the output grows from (2,3) to (3,3) between the runs.
    net.setTarget({3, 1});
    EXPECT_EQ(net.run(), (Floats{4, 5, 6, 4, 5, 6, 4, 5, 6}));
    EXPECT_EQ(net.graph->getOutputShape(0), Shape(3, 3));
}

TEST(ExpandLayerChecks, Refusals) {
    auto instance = std::make_shared<NodraInstance>(1);
    // 2 meets 3 and neither is 1. No run is needed: constructing the net already throws for a
    // constant target.
    expectFailure([&] { Net(Shape(2, 3), {3, 3}, instance); }, -10, "Broadcast unavailable.");
    // An extent of 0 does not stretch to 2. Only 1 broadcasts, which is why (1,3) to (0,3) is
    // accepted above.
    expectFailure([&] { Net(dims({0, 3}), {2, 3}, instance); }, -10, "Broadcast unavailable.");
    expectFailure([&] { Net(Shape(2, 3), {2, 3}, instance, true, false, 1); }, -10,
                  "Unexpected input[1] datatype. Expected is int64 but actual is float32 .");
    expectFailure(
        [&] {
            // Built by hand, because Net always connects two inputs.
            TestGraphBuilder b(instance);
            b.input("x", Shape(2));
            b.add("e", std::make_shared<ExpandLayer>(), {"x"}, {"out"});
            b.output("out");
            b.build();
        },
        -10, "Expected 2 input and 1output blobs, but 1 input and 1 output blobs specified.");
    expectFailure(
        [&] {
            // Net always makes a 1-d target, so the scalar one is built here. It has no axis to
            // read the length from and fails with status -128, unlike the other refusals.
            TestGraphBuilder b(instance);
            b.input("x", Shape(2));
            b.weight("s", Shape::makeScalar(), {2})->setDatatype(7);
            b.add("e", std::make_shared<ExpandLayer>(), {"x", "s"}, {"out"});
            b.output("out");
            b.build();
        },
        -128, "Axis is out of range.");
}

// ---- accelerator

TEST(ExpandLayerDnn, ModuleExpandTransferAndAlias) {
    struct Case {
        const char* what;
        Shape input;
        Floats target;
        int runs;       // runExpand calls
        int transfers;  // transferMemory calls by the layer
    };
    // The repeating cases need the module's Expand. (3,4) to (1,3,4) has 12 elements on both sides
    // and needs just a transfer, while an unchanged shape needs neither.
    const Case cases[] = {
        {"repeat inside the outer count", dims({2, 3, 1, 5, 6}), {2, 3, 4, 5, 6}, 1, 0},
        {"plain 2-d repeat", Shape(3, 1), {3, 4}, 1, 0},
        {"same count", Shape(3, 4), {1, 3, 4}, 0, 1},
        {"same shape", Shape(3, 4), {3, 4}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new module for each case starts its call counters at zero.
        auto module = FakeAcceleratorModule::create();
        Net net(c.input, c.target, makeInstanceWithAccelerator(module), true, true);
        Net reference(c.input, c.target, std::make_shared<NodraInstance>(1));
        net.graph->predict();
        // Baseline after the first run. The last check subtracts it and so counts the transfers
        // from here on: one for "same count", none for the others.
        const int transfers = module->calls(FakeOp::transferMemory);
        EXPECT_TRUE(net.layer->isDnnEnabled());
        EXPECT_EQ(module->calls(FakeOp::runExpand), c.runs);
        EXPECT_EQ(module->calls(FakeOp::createExpandHandle), c.runs);
        EXPECT_EQ(readFloats(*net.b.blob("out")), reference.run());
        // The next run with the same memories keeps the handle.
        net.setX(iota(c.input.elementCount()));
        net.graph->predict();
        // The counter adds up over both runs, while the handle count below stays at that of the
        // first run.
        EXPECT_EQ(module->calls(FakeOp::runExpand), 2 * c.runs);
        EXPECT_EQ(module->calls(FakeOp::createExpandHandle), c.runs);
        EXPECT_EQ(module->calls(FakeOp::transferMemory) - transfers, c.transfers);
    }
}

TEST(ExpandLayerDnn, Fallbacks) {
    {
        // Without `device`, x is host memory, so the layer stays on the CPU although a module is
        // present.
        auto module = FakeAcceleratorModule::create();
        Net net(Shape(1, 3), {2, 3}, makeInstanceWithAccelerator(module));
        EXPECT_EQ(net.run(), (Floats{1, 2, 3, 1, 2, 3}));
        EXPECT_EQ(net.layer->getLogText(),
                  "cpu fallback:Force execution on cpu due to all input blob is cpu memory. DNN "
                  "Layer:Expand");
    }
    {
        // Here the repeat is on the outermost of five axes, which is not offered to the module.
        // The five-axis case of the previous test repeats its third axis and is served.
        auto module = FakeAcceleratorModule::create();
        Net net(dims({1, 3, 4, 5, 6}), {2, 3, 4, 5, 6}, makeInstanceWithAccelerator(module), true,
                true);
        Net reference(dims({1, 3, 4, 5, 6}), {2, 3, 4, 5, 6}, std::make_shared<NodraInstance>(1));
        EXPECT_EQ(net.run(), reference.run());
        EXPECT_EQ(net.layer->getLogText(),
                  "cpu fallback:Force execution on cpu due to unsupported tensor shape. DNN "
                  "Layer:Expand");
        EXPECT_EQ(module->calls(FakeOp::runExpand), 0);
    }
    {
        auto module = FakeAcceleratorModule::create();
        // The option is changed before the net is built, so the layer meets a module without
        // Expand from the start.
        module->options().expandSupported = false;
        Net net(Shape(3, 1), {3, 2}, makeInstanceWithAccelerator(module), true, true);
        EXPECT_EQ(net.run(), (Floats{1, 1, 2, 2, 3, 3}));
        EXPECT_EQ(net.layer->getLogText(),
                  "cpu fallback:current dnn module is not supported this layer.");
    }
}

}  // namespace
}  // namespace expand_layer_test
