// WhereLayer: builder, broadcasting of the three inputs (against a reference on 1
// and 4 threads, including rows long and short enough to change the grain), the
// checks, and the accelerator path through the fake module.
#include "core/graph/layer/where_layer.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/layer_dispatch.h"
#include "runtime/nodra_instance.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "support/node_tree.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"

namespace where_layer_test {
namespace {

using nodra::core::Blob;
using nodra::core::Shape;
using nodra::core::WhereLayer;
using nodra::test::DnnAddLayer;
using nodra::test::expectNodraError;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::NodeTree;
using nodra::test::readFloats;
using nodra::test::TestGraphBuilder;

using Dims = std::vector<uint32_t>;
using Floats = std::vector<float>;

// An empty list stands for a scalar, so `{}` in the case tables has to go through makeScalar()
// rather than become a shape built from an empty vector.
Shape dims(const Dims& extents) {
    if (extents.empty()) return Shape::makeScalar();
    return Shape(std::vector<int64_t>(extents.begin(), extents.end()));
}

// The empty product is 1, so a scalar counts one element and its value buffer is never empty.
uint64_t count(const Dims& d) {
    uint64_t n = 1;
    for (uint32_t e : d) n *= e;
    return n;
}

// Element `index` (in `out` coordinates) of a tensor of extents `in`, broadcast.
float at(const Floats& values, const Dims& in, const Dims& out, uint64_t index) {
    uint64_t offset = 0;
    uint64_t stride = 1;
    uint64_t rest = index;
    // Shapes are aligned at their last axis, and shift is how many leading axes of `out` the
    // tensor lacks. The rank of `in` must not exceed that of `out`, or the unsigned subtraction
    // wraps.
    const size_t shift = out.size() - in.size();
    // Peels coordinates off the flat index from the innermost axis outwards. With in {2,1}, out
    // {2,3} and index 4, the last axis gives c = 1, dropped because its extent is 1, then the
    // first gives c = 1 with stride 1, so values[1] is read.
    for (size_t k = out.size(); k-- > 0;) {
        const uint64_t c = rest % out[k];
        rest /= out[k];
        if (k >= shift) {
            const uint32_t extent = in[k - shift];
            // An axis of extent 1 repeats its single element, so its coordinate must not move the
            // offset.
            if (extent != 1) offset += c * stride;
            stride *= extent;
        }
    }
    return values[offset];
}

// Computes the expected result element by element, without any notion of rows or chunks, so it
// shares no splitting logic with the layer. For a scalar output the loop runs once and at()
// returns values[0].
Floats reference(const Floats& c, const Dims& cd, const Floats& x, const Dims& xd, const Floats& y,
                 const Dims& yd, const Dims& out) {
    Floats result(count(out));
    for (uint64_t i = 0; i < result.size(); ++i) {
        result[i] = at(c, cd, out, i) > 0.5f ? at(x, xd, out, i) : at(y, yd, out, i);
    }
    return result;
}

// The seed is fixed and `%` is used instead of a standard distribution, whose results differ
// between libraries, so a seed gives the same values everywhere. Conditions are 0 or 1 and other
// values are whole numbers from 0 to 999, all exact in float32.
Floats randomFloats(uint64_t n, uint32_t seed, bool condition = false) {
    std::mt19937 random(seed);
    Floats values(n);
    for (float& v : values) {
        v = condition ? static_cast<float>(random() % 2) : static_cast<float>(random() % 1000);
    }
    return values;
}

TEST(WhereBuilder, OpsetsAndAttributes) {
    NodeTree node(R"(input: "c" input: "x" input: "y" output: "z")");
    WhereLayer::OnnxBuilder builder(*node, 9);
    EXPECT_TRUE(std::dynamic_pointer_cast<WhereLayer>(builder.build(nullptr)));
    // Opset 8 is just below the lowest one accepted, and it is refused by the constructor, before
    // build() is called.
    expectNodraError([&] { WhereLayer::OnnxBuilder(*node, 8); }, -10, "Supported opset is 9-24");
    // Opset 16 is within the accepted range, so the refusal can only come from the attribute.
    NodeTree attribute(R"(input: "c" output: "z" attribute { name: "axis" i: 0 })");
    expectNodraError([&] { WhereLayer::OnnxBuilder(*attribute, 16); }, -10,
                     "Unknown attribute 'axis' is found.");
    // The dispatch by operator name has to arrive at the same builder class as the direct
    // construction above.
    EXPECT_TRUE(std::dynamic_pointer_cast<WhereLayer::OnnxBuilder>(
        nodra::core::createOnnxLayerBuilder(*node, "Where", 16)));
}

// Holds a graph with a single Where node fed by three graph inputs. The constructor only declares
// it; building waits for run() or a direct b.build(), so a test can still change the datatypes of
// the blobs in between.
struct WhereGraph {
    WhereGraph(const Dims& c, const Dims& x, const Dims& y,
               std::shared_ptr<nodra::NodraInstance> instance)
        : b(std::move(instance)) {
        // 9 is bool in the ONNX numbering of element types, which the layer demands for its
        // condition.
        b.input("c", dims(c))->setDatatype(9);
        b.input("x", dims(x));
        b.input("y", dims(y));
        layer = b.add("where", std::make_shared<WhereLayer>(), {"c", "x", "y"}, {"z"});
        b.output("z");
    }
    Floats run(const Floats& c, const Floats& x, const Floats& y) {
        // Built on the first call and kept for later ones. A test that calls b.build() itself
        // leaves this pointer null.
        if (!graph) graph = b.build();
        // The input indices follow the order of the input() calls in the constructor. Buffers are
        // passed as floats whatever datatype the blob declares, including the bool condition.
        graph->setInputBlobData(0, c.data(), c.size() * sizeof(float));
        graph->setInputBlobData(1, x.data(), x.size() * sizeof(float));
        graph->setInputBlobData(2, y.data(), y.size() * sizeof(float));
        graph->predict();
        return readFloats(*b.blobs.at("z"));
    }
    TestGraphBuilder b;
    std::shared_ptr<WhereLayer> layer;
    // Declared after the builder, so it is destroyed before it.
    std::unique_ptr<nodra::core::Graph> graph;
};

// The parameter is the thread count handed to the instance.
class WhereCpu : public ::testing::TestWithParam<uint32_t> {};

TEST_P(WhereCpu, BroadcastsTheThreeInputs) {
    struct Case {
        Dims c, x, y, out;
    };
    // Each `out` is the right-aligned broadcast of the three inputs: {4,1,5}, {3,1} and {1,1,5}
    // give {4,3,5}, where the 3 comes from the second input alone.
    const Case cases[] = {
        {{2, 1}, {1, 3}, {}, {2, 3}},
        {{}, {}, {}, {}},
        {{4, 1, 5}, {3, 1}, {1, 1, 5}, {4, 3, 5}},
        {{7}, {5, 7}, {5, 1}, {5, 7}},
        {{2, 1, 3, 1, 2}, {1, 4, 1, 5, 1}, {2, 4, 3, 5, 2}, {2, 4, 3, 5, 2}},
        {{1}, {300, 70}, {1, 70}, {300, 70}},       // rows of 70: grain 936
        {{100000}, {2, 100000}, {1}, {2, 100000}},  // long rows: grain 1
        {{600, 1}, {600, 130}, {130}, {600, 130}},  // many short rows over the threads
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(dims(c.out).toString());
        WhereGraph g(c.c, c.x, c.y, std::make_shared<nodra::NodraInstance>(GetParam()));
        const Floats cv = randomFloats(count(c.c), 1, true);
        const Floats xv = randomFloats(count(c.x), 2);
        Floats yv = randomFloats(count(c.y), 3);
        // Maps 0..999 to -1..-1000, so no y value equals an x value and an element taken from the
        // wrong branch cannot match by chance.
        for (float& v : yv) v = -v - 1.0f;
        const Floats z = g.run(cv, xv, yv);
        // The shape is compared separately because the float vector carries only an element count;
        // {2,3} and {3,2} would look alike there.
        EXPECT_EQ(g.b.blobs.at("z")->getShape().dims(), c.out);
        EXPECT_EQ(g.b.blobs.at("z")->getShape().isScalar(), c.out.empty());
        // Exact equality is right here, since the operator copies elements and does no arithmetic
        // on them.
        EXPECT_EQ(z, reference(cv, c.c, xv, c.x, yv, c.y, c.out));
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, WhereCpu, ::testing::Values(1u, 4u),
                         [](const auto& info) { return std::to_string(info.param) + "threads"; });

// The figures fit 65536 divided by the row length, rounded down but at least 1: 65536 / 16 = 4096,
// while 65536 / 100000 would be 0 and becomes 1.
TEST(WhereGrain, AboutSixtyFiveThousandElementsPerChunk) {
    EXPECT_EQ(WhereLayer::rowGrain(100000), 1u);
    EXPECT_EQ(WhereLayer::rowGrain(16), 4096u);
    EXPECT_EQ(WhereLayer::rowGrain(1), 65536u);
}

TEST(WhereChecks, Refusals) {
    {
        // The last axes are 3 and 2 and neither is 1, so x cannot broadcast against the condition.
        // The error comes from building the graph, before any data is set.
        WhereGraph g({2, 3}, {3, 2}, {1}, nullptr);
        expectNodraError(
            [&] { g.b.build(); }, -10,
            "Unacceptable broadcast size pair [output:(2,3) (stride:(3,1)) vs input:(3,2) "
            "(stride:(2,1))].");
    }
    {
        WhereGraph g({2}, {2}, {2}, nullptr);
        g.b.blobs.at("c")->setDatatype(1);
        expectNodraError([&] { g.b.build(); }, -10,
                         "Unexpected input[0] datatype. Expected is bool, but actual is float32 .");
    }
    {
        WhereGraph g({2}, {2}, {2}, nullptr);
        // Types other than float32 are accepted for the values, but y must have the type of x: x
        // is int64 (7), y is int32 (6), and the error names input 2.
        g.b.blobs.at("x")->setDatatype(7);
        g.b.blobs.at("y")->setDatatype(6);
        expectNodraError([&] { g.b.build(); }, -10,
                         "Unexpected input[2] datatype. Expected is int64 but actual is int32 .");
    }
    {
        TestGraphBuilder b;
        b.input("c", Shape(2u))->setDatatype(9);
        b.input("x", Shape(2u));
        b.add("where", std::make_shared<WhereLayer>(), {"c", "x"}, {"z"});
        expectNodraError([&] { b.build(); }, -10,
                         "Expected 3 input and 1output blobs, but 2 input and 1 output blobs "
                         "specified.");
    }
    {
        // int64 values pass through float32.
        WhereGraph g({1}, {2}, {2}, nullptr);
        g.b.blobs.at("x")->setDatatype(7);
        g.b.blobs.at("y")->setDatatype(7);
        // Float32 holds every whole number only up to 2^24, so 16777217 becomes 16777216 while 3
        // is kept. The single condition 1 broadcasts over both elements and selects x for each.
        EXPECT_EQ(g.run({1}, {16777217.0f, 3}, {0, 0}), (Floats{16777216.0f, 3}));
    }
}

// ---- accelerator

TEST(WhereAccelerator, RunsOnTheModuleAndReusesItsHandle) {
    auto module = FakeAcceleratorModule::create();
    TestGraphBuilder b(makeInstanceWithAccelerator(module));
    b.input("c", Shape(2, 1))->setDatatype(9);
    b.input("x", Shape(1, 3));
    b.input("y", Shape(2, 3));
    // Adding 0 leaves the values alone but makes xa the output of a layer on the module. With host
    // inputs only, the Where layer would go to the CPU, as HostOnlyInputsFallBack shows.
    b.add("add", std::make_shared<DnnAddLayer>(0.0f), {"x"}, {"xa"});
    auto layer = b.add("where", std::make_shared<WhereLayer>(), {"c", "xa", "y"}, {"z"});
    b.output("z");
    auto graph = b.build();
    const Floats c = {1, 0};
    const Floats x = {1, 2, 3};
    const Floats y = {-1, -2, -3, -4, -5, -6};
    // Two predictions on one graph tell creating the handle, expected once, from running it,
    // expected twice.
    for (int run = 0; run < 2; ++run) {
        graph->setInputBlobData(0, c.data(), c.size() * sizeof(float));
        graph->setInputBlobData(1, x.data(), x.size() * sizeof(float));
        graph->setInputBlobData(2, y.data(), y.size() * sizeof(float));
        graph->predict();
        // The condition has shape (2,1): its 1 selects the broadcast x for the first row and its 0
        // selects the second row of y.
        EXPECT_EQ(readFloats(*b.blobs.at("z")), (Floats{1, 2, 3, -4, -5, -6}));
    }
    EXPECT_TRUE(layer->isDnnEnabled()) << layer->getLogText();
    EXPECT_EQ(module->calls(FakeOp::createWhereHandle), 1);
    EXPECT_EQ(module->calls(FakeOp::runWhere), 2);
    // Output plus three inputs make four shapes. This is an ASSERT because the next lines index
    // the list.
    ASSERT_EQ(module->lastQuery().shapes.size(), 4u);
    EXPECT_EQ(module->lastQuery().shapes[0].dims.count, 6);  // output first
    EXPECT_EQ(module->lastQuery().shapes[1].dims.x, 1);      // then condition
}

TEST(WhereAccelerator, HostOnlyInputsFallBack) {
    auto module = FakeAcceleratorModule::create();
    WhereGraph g({2}, {2}, {2}, makeInstanceWithAccelerator(module));
    // The values must be right although the module is not used: condition 1 takes 1 from x and
    // condition 0 takes 4 from y.
    EXPECT_EQ(g.run({1, 0}, {1, 2}, {3, 4}), (Floats{1, 4}));
    EXPECT_EQ(g.layer->getLogText(),
              "cpu fallback:Force execution on cpu due to all input blob is cpu memory. DNN "
              "Layer:Where");
    EXPECT_EQ(module->calls(FakeOp::createWhereHandle), 0);
}

TEST(WhereAccelerator, RankAboveFourNeedsMatchingOuterAxes) {
    struct Case {
        Dims x;
        Dims out;
        bool supported;
    };
    // Condition and y have the full output shape, so only x decides. In both refused cases x
    // broadcasts along one of the two outermost axes: 1 against 2 in the first, 1 against 3 in the
    // second.
    const Case cases[] = {
        {{1, 1, 2, 3, 4}, {1, 1, 2, 3, 4}, true},
        {{2, 3, 2, 3, 4}, {2, 3, 2, 3, 4}, true},
        {{1, 3, 2, 3, 4}, {2, 3, 2, 3, 4}, false},
        {{2, 1, 2, 3, 4}, {2, 3, 2, 3, 4}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(dims(c.x).toString());
        auto module = FakeAcceleratorModule::create();
        WhereGraph g(c.out, c.x, c.out, makeInstanceWithAccelerator(module));
        // Building is enough to settle whether the module supports the shapes, so no input data is
        // set.
        auto graph = g.b.build();
        EXPECT_EQ(g.layer->isDnnSupported(), c.supported);
    }
}

// The broadcast table through the graph builder on both Vulkan records: the
// condition is a constant (placed on the module) and the value inputs of rank 1 or
// more reach the layer from layers on the module; the layer runs there, or on the
// CPU beside it where the module refuses the shapes, with the CPU's values (integers
// below 2048, exact in half precision).
// The all-scalar case has no input on the module (an all-constant layer is computed
// once on the CPU while the graph is built) and is left to the CPU checks.
TEST(WhereAccelerator, BroadcastTableOnTheVulkanRecords) {
    using nodra::test::HarnessOptions;
    using nodra::test::HarnessOutputs;
    using nodra::test::HarnessPath;
    using nodra::test::HarnessTensor;
    using nodra::test::LayerHarness;
    using nodra::test::LayerOp;
    using nodra::test::makeTensor;
    struct Case {
        Dims c, x, y, out;
        bool onVulkan = true;
    };
    const Case cases[] = {
        {{2, 1}, {1, 3}, {}, {2, 3}},
        {{}, {}, {}, {}},
        {{4, 1, 5}, {3, 1}, {1, 1, 5}, {4, 3, 5}},
        {{7}, {5, 7}, {5, 1}, {5, 7}},
        // Rank 5 with different outer axes: the module refuses it and the layer runs on
        // the CPU beside it.
        {{2, 1, 3, 1, 2}, {1, 4, 1, 5, 1}, {2, 4, 3, 5, 2}, {2, 4, 3, 5, 2}, false},
        {{1}, {300, 70}, {1, 70}, {300, 70}},
        {{600, 1}, {600, 130}, {130}, {600, 130}},
    };
    const auto tensor = [](const char* name, const Dims& d, const Floats& v, int32_t type) {
        return makeTensor(name, std::vector<int64_t>(d.begin(), d.end()),
                          std::vector<double>(v.begin(), v.end()), type);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(dims(c.out).toString());
        // Same seeds and same negation as in the CPU test, which again keeps the x and y values
        // apart.
        Floats yv = randomFloats(count(c.y), 3);
        for (float& v : yv) v = -v - 1.0f;
        LayerHarness harness(
            LayerOp::onnx("Where", 16),
            {tensor("c", c.c, randomFloats(count(c.c), 1, true), 9),
             tensor("x", c.x, randomFloats(count(c.x), 2), 1), tensor("y", c.y, yv, 1)},
            {"z"});
        HarnessOptions options;
        // A false return means the case has nothing to run through the module, so it is skipped.
        if (!nodra::test::routeInputsThroughModule(harness, options)) continue;
        // The layer only copies values, so no rounding is allowed for in either precision.
        options.tolerance = {0, 0};
        options.halfTolerance = {0, 0};
        options.paths = {HarnessPath::VulkanFp32, HarnessPath::VulkanFp16};
        options.onVulkan = c.onVulkan;
        // The callback captures this copy by value and so holds no reference to the loop variable.
        const Case k = c;
        harness.check(
            [k](const std::vector<HarnessTensor>& in) {
                const auto floats = [](const HarnessTensor& t) {
                    return Floats(t.values.begin(), t.values.end());
                };
                const Floats z =
                    reference(floats(in[0]), k.c, floats(in[1]), k.x, floats(in[2]), k.y, k.out);
                return HarnessOutputs{{std::vector<int64_t>(k.out.begin(), k.out.end()),
                                       std::vector<double>(z.begin(), z.end()), 1}};
            },
            options);
    }
}

}  // namespace
}  // namespace where_layer_test
