#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/tensor_op/tensor.h"
#include "support/fake_accelerator_module.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/exceptions.h"

namespace {

using nodra::core::Blob;
using nodra::core::Graph;
using nodra::core::Shape;
using nodra::testing::AddConstantLayer;
using nodra::testing::DnnAddLayer;
using nodra::testing::FakeAcceleratorModule;
using nodra::testing::FakeOp;
using nodra::testing::makeInstanceWithAccelerator;
using nodra::testing::readFloats;
using nodra::testing::TestGraphBuilder;
using nodra::Util::Exceptions::NodraException;
using nodra::Util::Exceptions::NodraInvalidArgument;

using Floats = std::vector<float>;

void setInput(Graph& graph, uint32_t i, const Floats& values) {
    graph.setInputBlobData(i, values.data(), values.size() * sizeof(float));
}

void expectError(const std::function<void()>& call, int32_t status, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no error, expected " << text;
    } catch (const NodraException& error) {
        EXPECT_EQ(error.status(), status);
        EXPECT_EQ(std::string(error.text()), text);
    }
}

// x(2) -> l (+1) -> y
struct SmallGraph {
    explicit SmallGraph(std::shared_ptr<nodra::NodraInstance> instance = nullptr)
        : b(std::move(instance)) {
        b.input("x", Shape(2));
        l = b.add("l", std::make_shared<AddConstantLayer>("Add", 1.0f), {"x"}, {"y"});
        b.output("y");
        graph = b.build();
    }
    TestGraphBuilder b;
    std::shared_ptr<AddConstantLayer> l;
    std::unique_ptr<Graph> graph;
};

TEST(GraphAccess, InputShapes) {
    SmallGraph g;
    Graph& graph = *g.graph;
    const int reshapes = g.l->inferCount;
    graph.setInputShape(0, Shape(2));  // the same shape again
    EXPECT_FALSE(graph.isReshapeNeeded());
    setInput(graph, 0, {1, 2});
    graph.predict();
    EXPECT_EQ(g.l->inferCount, reshapes + 1);  // only the run's own reshape

    graph.setInputShape(0, Shape(3));
    EXPECT_TRUE(graph.isReshapeNeeded());
    EXPECT_EQ(graph.getInputShape(0), Shape(3));
    EXPECT_EQ(graph.getOutputShape(0), Shape(3));
    EXPECT_FALSE(graph.isReshapeNeeded());

    expectError([&] { graph.setInputShape(0, Shape()); }, -1, "shape argument is invalid.");
    expectError([&] { graph.setInputShape(0, Shape::makeEmpty()); }, -1,
                "shape argument is invalid.");
    graph.setInputShape(0, Shape::makeScalar());
    EXPECT_TRUE(graph.getInputShape(0).isScalar());
    expectError([&] { graph.setInputShape(1, Shape(2)); }, -1, "Input index is out of range.");
    EXPECT_FALSE(graph.isInputSequence(0));
    EXPECT_FALSE(graph.isOutputSequence(0));
    EXPECT_EQ(graph.getOutputDatatype(0), 1);
    EXPECT_EQ(graph.inputCount(), 1u);
    EXPECT_EQ(graph.outputCount(), 1u);
}

TEST(GraphAccess, BlobData) {
    SmallGraph g;
    Graph& graph = *g.graph;
    const Floats longer = {1, 2, 3, 4};
    graph.setInputBlobData(0, longer.data(), longer.size() * sizeof(float));  // 8 bytes taken
    graph.predict();

    const uint32_t y = static_cast<uint32_t>(graph.findBlobIndex("y"));
    EXPECT_EQ(graph.getBlobShape(y), Shape(2));
    float out[3] = {-1, -1, -1};
    graph.getBlobData(out, sizeof(float) * 2, y);
    EXPECT_EQ(Floats(out, out + 3), (Floats{2, 3, -1}));
    expectError([&] { graph.getBlobData(out, sizeof(float) * 2 - 1, y); }, -5,
                "Unexpected data length.");

    uint64_t size = 0;
    const float* ref = static_cast<const float*>(graph.refOutputBuffer(0, &size));
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(Floats(ref, ref + 2), (Floats{2, 3}));

    float* in = static_cast<float*>(graph.refInputBuffer(0, &size));
    EXPECT_EQ(size, 8u);
    in[0] = 10;
    in[1] = 20;
    graph.predict();
    EXPECT_EQ(readFloats(*graph.getBlobManager().getOutput(0)), (Floats{11, 21}));
    EXPECT_NE(graph.refInputBuffer(0, nullptr), nullptr);
}

TEST(GraphAccess, EmptyAndRemovedBlobs) {
    TestGraphBuilder b;
    b.weight("w", Shape(2), {1, 2});
    b.input("e", Shape(std::vector<int32_t>{0}));
    b.input("x", Shape(2));
    b.add("k", std::make_shared<AddConstantLayer>("Add", 1.0f), {"w"}, {"kw"});
    b.add("s", std::make_shared<AddConstantLayer>("Add", 0.0f, 2), {"x", "kw"}, {"y"});
    b.output("y");
    auto graph = b.build();
    // The weight was read only by a permanently folded layer and lost its data.
    expectError([&] { graph->getBlobData(nullptr, 0, graph->findBlobIndex("w")); }, -19,
                "This blob is removed.");
    // An empty blob copies nothing, whatever the size.
    graph->getBlobData(nullptr, 0, graph->findBlobIndex("e"));
}

TEST(GraphAccess, ForceCpuByPrefix) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    TestGraphBuilder b(instance);
    b.input("x", Shape(2));
    b.weight("w", Shape(2), {1, 2});
    auto conv1 = b.add("conv1", std::make_shared<DnnAddLayer>(), {"x"}, {"a"});
    auto conv2 = b.add("conv_2", std::make_shared<DnnAddLayer>(), {"a"}, {"b"});
    auto upper = b.add("Conv1", std::make_shared<DnnAddLayer>(), {"b"}, {"c"});
    auto folded = b.add("conv3", std::make_shared<DnnAddLayer>(), {"w"}, {"d"});
    auto sum = b.add("sum", std::make_shared<DnnAddLayer>(0.0f, 2), {"c", "d"}, {"out"});
    b.output("out");
    auto graph = b.build();
    graph->setForceCpuByPrefix("conv");
    EXPECT_TRUE(conv1->isForceCpu());
    EXPECT_TRUE(conv2->isForceCpu());
    EXPECT_FALSE(upper->isForceCpu());
    EXPECT_FALSE(folded->isForceCpu());
    EXPECT_FALSE(sum->isForceCpu());
    EXPECT_FALSE(conv1->isDnnEnabled());
    EXPECT_TRUE(upper->isDnnEnabled());

    graph->setForceCpuByPrefix("");
    EXPECT_TRUE(upper->isForceCpu());
    EXPECT_TRUE(sum->isForceCpu());
    EXPECT_FALSE(folded->isForceCpu());
}

TEST(GraphAccess, CopyBlobDataStaysOnTheDeviceBetweenNetworksOfOneModule) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    TestGraphBuilder first(instance);
    first.input("x", Shape(2));
    first.add("l", std::make_shared<DnnAddLayer>(1.0f), {"x"}, {"y"});
    first.output("y");
    auto source = first.build();
    setInput(*source, 0, {1, 2});
    source->predict();
    auto y = source->getBlobManager().getOutput(0);
    ASSERT_TRUE(y->hasDnnData());

    auto second = makeInstanceWithAccelerator(module);
    SmallGraph g(second);
    g.graph->copyBlobData(0, y);
    EXPECT_EQ(module->calls(FakeOp::TransferMemory), 1);
    g.graph->predict();
    EXPECT_EQ(readFloats(*g.graph->getBlobManager().getOutput(0)), (Floats{3, 4}));

    // A CPU network copies through the host.
    SmallGraph cpu;
    cpu.graph->copyBlobData(0, y);
    EXPECT_EQ(module->calls(FakeOp::TransferMemory), 1);
    cpu.graph->predict();
    EXPECT_EQ(readFloats(*cpu.graph->getBlobManager().getOutput(0)), (Floats{3, 4}));

    auto wrong = std::make_shared<Blob>("wrong", instance);
    wrong->setDatatype(1);
    wrong->setShape(Shape(3));
    expectError([&] { cpu.graph->copyBlobData(0, wrong); }, -1, "Unexpected tensor shape.");
}

TEST(GraphAccess, SetInputTensor) {
    SmallGraph g;
    Floats values = {4, 5};
    nodra::core::tensor_op::ConstTensor tensor(values.data(), Shape(2), 1, g.b.instance);
    g.graph->setInputTensor(0, tensor);
    g.graph->predict();
    EXPECT_EQ(readFloats(*g.graph->getBlobManager().getOutput(0)), (Floats{5, 6}));

    nodra::core::tensor_op::ConstTensor wrong(values.data(), Shape(1, 2), 1, g.b.instance);
    expectError([&] { g.graph->setInputTensor(0, wrong); }, -1, "Unexpected tensor shape.");
}

}  // namespace
