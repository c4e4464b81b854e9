/*
 * Exercises reading and writing a built graph from outside: input shapes, raw input and output
 * bytes, tensors, sequences, blob copies between graphs, and which layers are forced to the CPU.
 * Most tests build a tiny graph around layers that add a constant, so a wrong copy shows up as a
 * wrong sum after predict(). The usual path is to set a shape or data, run predict() and read the
 * output blob back. Calls that must be refused go through one helper that checks both status code
 * and message text, so changing either in the runtime breaks these tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/base/tensor.h"
#include "support/fake_accelerator_module.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/exceptions.h"

namespace graph_access_test {

namespace {

using nodra::core::Blob;
using nodra::core::Graph;
using nodra::core::Shape;
using nodra::test::AddConstantLayer;
using nodra::test::DnnAddLayer;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::readFloats;
using nodra::test::TestGraphBuilder;
using nodra::util::exceptions::NodraException;
using nodra::util::exceptions::NodraInvalidArgument;

using Floats = std::vector<float>;

// The length goes to the graph in bytes, not elements, hence the multiplication by sizeof(float).
void setInput(Graph& graph, uint32_t i, const Floats& values) {
    graph.setInputBlobData(i, values.data(), values.size() * sizeof(float));
}

// Passes only if the call throws a NodraException with exactly this status and text. An exception
// of another type is not caught here and fails the test through gtest, while a call that returns
// normally reaches ADD_FAILURE.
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
    // The builder stays a member so that tests can reach the instance behind the graph through
    // b.instance, and the layer stays reachable through l so that its inferCount can be read.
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
    // Building the graph may already have inferred shapes, so the test counts from this baseline
    // and not from zero.
    const int reshapes = g.l->inferCount;
    graph.setInputShape(0, Shape(2));  // the same shape again
    EXPECT_FALSE(graph.isReshapeNeeded());
    setInput(graph, 0, {1, 2});
    graph.predict();
    EXPECT_EQ(g.l->inferCount, reshapes + 1);  // only the run's own reshape

    graph.setInputShape(0, Shape(3));
    EXPECT_TRUE(graph.isReshapeNeeded());
    EXPECT_EQ(graph.getInputShape(0), Shape(3));
    // Asking for the output shape carries out the pending reshape: it already answers 3, and the
    // flag is clear on the next line without a predict(). The flag must therefore be checked
    // before this call.
    EXPECT_EQ(graph.getOutputShape(0), Shape(3));
    EXPECT_FALSE(graph.isReshapeNeeded());

    expectError([&] { graph.setInputShape(0, Shape()); }, -1, "shape argument is invalid.");
    expectError([&] { graph.setInputShape(0, Shape::makeEmpty()); }, -1,
                "shape argument is invalid.");
    // A scalar has no dimensions either, yet it is accepted as an input shape, unlike the
    // default-constructed and the empty shape above.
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
    // One slot more than the output has. The last -1 must survive, which shows that the copy stops
    // after the 8 bytes of y.
    float out[3] = {-1, -1, -1};
    graph.getBlobData(out, sizeof(float) * 2, y);
    EXPECT_EQ(Floats(out, out + 3), (Floats{2, 3, -1}));
    // The buffer length is 7 bytes against the 8 that y holds: a destination that is too short is
    // refused, not filled in part.
    expectError([&] { graph.getBlobData(out, sizeof(float) * 2 - 1, y); }, -5,
                "Unexpected data length.");

    uint64_t size = 0;
    const float* ref = static_cast<const float*>(graph.refOutputBuffer(0, &size));
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(Floats(ref, ref + 2), (Floats{2, 3}));

    // Values written straight into the input buffer are picked up by the next predict() with no
    // further call: 10 and 20 come out as 11 and 21.
    float* in = static_cast<float*>(graph.refInputBuffer(0, &size));
    EXPECT_EQ(size, 8u);
    in[0] = 10;
    in[1] = 20;
    graph.predict();
    EXPECT_EQ(readFloats(*graph.getBlobManager().getOutput(0)), (Floats{11, 21}));
    // The size pointer is optional.
    EXPECT_NE(graph.refInputBuffer(0, nullptr), nullptr);
}

// Large inputs are copied in 64-byte lines on the instance's threads: every element
// arrives, also of a last line cut short and of a copy shorter than the input.
TEST(GraphAccess, InputDataCopiedOnThreads) {
    struct Case {
        uint32_t elements;  // of the input
        uint32_t given;     // elements passed
        uint32_t threads;
    };
    // The sizes cover whole and cut lines of 16 floats. 65536 floats fill exactly 4096 lines;
    // 100003 fill 6250 and leave 3 floats over; the short copy of 70001 fills 4375 and leaves 1;
    // that of 131077 fills 8192 and leaves 5.
    const Case cases[] = {
        {2, 2, 1},          {65536, 65536, 4},   {100003, 100003, 1}, {100003, 100003, 4},
        {100003, 70001, 4}, {262147, 262147, 8}, {262147, 131077, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.elements << " elements, " << c.given << " given, "
                                        << c.threads << " threads");
        TestGraphBuilder b(std::make_shared<nodra::NodraInstance>(c.threads));
        b.input("x", Shape(c.elements));
        b.add("l", std::make_shared<AddConstantLayer>("Add", 1.0f), {"x"}, {"y"});
        b.output("y");
        std::unique_ptr<Graph> graph = b.build();
        Floats values(c.given);
        // The values are whole numbers from -17 to 9955, which a float holds exactly, so the
        // output can be compared with == after adding 1. They repeat every 9973 elements, which is
        // no multiple of the 16 floats in a line, so a line copied to a nearby wrong place is
        // noticed.
        for (uint32_t i = 0; i < c.given; ++i) values[i] = static_cast<float>(i % 9973) - 17.0f;
        graph->setInputBlobData(0, values.data(), values.size() * sizeof(float));
        const Floats in = readFloats(*graph->getBlobManager().getInput(0));
        ASSERT_EQ(in.size(), c.elements);
        // Compares just the elements that were passed; nothing is asserted about the rest of a
        // longer input.
        EXPECT_TRUE(std::equal(values.begin(), values.end(), in.begin()));
        // After a short copy the tail of the input has no expected value, so the run is left out.
        if (c.given != c.elements) continue;
        graph->predict();
        const Floats out = readFloats(*graph->getBlobManager().getOutput(0));
        ASSERT_EQ(out.size(), c.elements);
        for (uint32_t i = 0; i < c.elements; ++i) {
            if (out[i] != values[i] + 1.0f) {
                ADD_FAILURE() << "output " << i << ": " << out[i];
                // One report is enough; a misplaced block would otherwise print thousands of
                // failures.
                break;
            }
        }
    }
}

TEST(GraphAccess, EmptyAndRemovedBlobs) {
    TestGraphBuilder b;
    b.weight("w", Shape(2), {1, 2});
    b.input("e", Shape(std::vector<int32_t>{0}));
    b.input("x", Shape(2));
    // Its sole input is a weight, so the result is constant and can be computed at build time.
    // That folding is what releases the data of w.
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
    // The name matches the prefix, but the layer reads only a weight and is folded, so forcing
    // must pass it over.
    auto folded = b.add("conv3", std::make_shared<DnnAddLayer>(), {"w"}, {"d"});
    auto sum = b.add("sum", std::make_shared<DnnAddLayer>(0.0f, 2), {"c", "d"}, {"out"});
    b.output("out");
    auto graph = b.build();
    graph->setForceCpuByPrefix("conv");
    EXPECT_TRUE(conv1->isForceCpu());
    EXPECT_TRUE(conv2->isForceCpu());
    // The prefix match is case-sensitive: "Conv1" does not start with "conv".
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

// Follows {1, 2} through two graphs: the first adds 1 and leaves {2, 3} on the device, the second
// adds 1 again and gives {3, 4}. The count of transferMemory calls tells a device copy from one
// through the host.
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

    // A second instance on the same module: sharing the module is enough for the device copy, the
    // instance need not be the same.
    auto second = makeInstanceWithAccelerator(module);
    SmallGraph g(second);
    g.graph->copyBlobData(0, y);
    EXPECT_EQ(module->calls(FakeOp::transferMemory), 1);
    g.graph->predict();
    EXPECT_EQ(readFloats(*g.graph->getBlobManager().getOutput(0)), (Floats{3, 4}));

    // A CPU network copies through the host.
    SmallGraph cpu;
    cpu.graph->copyBlobData(0, y);
    // Still 1, the call made for the accelerator graph, so this copy did not use the device
    // transfer.
    EXPECT_EQ(module->calls(FakeOp::transferMemory), 1);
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
    nodra::core::ConstTensor tensor(values.data(), Shape(2), 1, g.b.instance);
    g.graph->setInputTensor(0, tensor);
    g.graph->predict();
    EXPECT_EQ(readFloats(*g.graph->getBlobManager().getOutput(0)), (Floats{5, 6}));

    // Holds the same two elements as the input but with shape 1x2. The dimensions must match, not
    // just the element count.
    nodra::core::ConstTensor wrong(values.data(), Shape(1, 2), 1, g.b.instance);
    expectError([&] { g.graph->setInputTensor(0, wrong); }, -1, "Unexpected tensor shape.");
}

}  // namespace

namespace {

// Datatype and shape come before the write because they determine how many bytes the blob holds;
// finishUpdate() follows once the values are in.
std::shared_ptr<Blob> floatBlob(const std::string& name,
                                const std::shared_ptr<nodra::NodraInstance>& instance,
                                const Shape& shape, const Floats& values) {
    auto blob = std::make_shared<Blob>(name, instance);
    blob->setDatatype(1);
    blob->setShape(shape);
    nodra::test::writeFloats(*blob, values);
    blob->finishUpdate();
    return blob;
}

// The declared shapes are taken from the elements themselves, in the same order, so the two agree
// when the blobs are appended. The elements must be float blobs, since the sequence gets the same
// datatype as floatBlob sets.
std::shared_ptr<Blob> sequenceOf(const std::string& name,
                                 const std::shared_ptr<nodra::NodraInstance>& instance,
                                 const std::vector<std::shared_ptr<Blob>>& elements) {
    auto sequence = std::make_shared<Blob>(name, instance);
    sequence->setDatatype(1);
    std::vector<Shape> shapes;
    for (const auto& element : elements) shapes.push_back(element->getShape());
    sequence->makeSequenceWithShapes(shapes);
    for (const auto& element : elements) sequence->appendSequenceBlob(element);
    return sequence;
}

// The sequence input is wired by hand: the blob gets its graphInput flag and is added to the
// builder's inputs. No layer is added, so what is set on the input is read back as the output.
TEST(GraphAccess, SequenceInputs) {
    TestGraphBuilder b;
    auto s = b.blob("s");
    s->makeSequenceWithShapes({Shape(2)});
    s->getFlags().graphInput = 1;
    b.inputs.push_back(s);
    b.output("s");  // the input is also output 0
    auto graph = b.build();
    EXPECT_TRUE(graph->isInputSequence(0));
    EXPECT_TRUE(graph->isOutputSequence(0));
    EXPECT_EQ(graph->getInputSequenceShapes(0), std::vector<Shape>{Shape(2)});

    graph->setInputSequenceShapes(0, {Shape(2)});
    EXPECT_FALSE(graph->isReshapeNeeded());

    auto source = sequenceOf("src", b.instance, {floatBlob("e1", b.instance, Shape(2), {1, 2})});
    graph->setInputSequence(0, source);
    graph->predict();
    EXPECT_EQ(graph->getOutputSequenceShapes(0), std::vector<Shape>{Shape(2)});
    ASSERT_EQ(s->getSequenceBlobs().size(), 1u);
    EXPECT_EQ(readFloats(*s->getSequenceBlobs()[0]), (Floats{1, 2}));

    auto other =
        sequenceOf("other", b.instance, {floatBlob("e2", b.instance, Shape(3), {1, 2, 3})});
    // The element has 3 values where the input still declares 2. The data does not change the
    // declared shapes; that takes the setInputSequenceShapes() call below, which may also change
    // the number of elements, here from one to two.
    expectError([&] { graph->setInputSequence(0, other); }, -1, "Unexpected sequence shape.");
    graph->setInputSequenceShapes(0, {Shape(3), Shape(1)});
    EXPECT_TRUE(graph->isReshapeNeeded());
    EXPECT_EQ(graph->getInputSequenceShapes(0), (std::vector<Shape>{Shape(3), Shape(1)}));
}

// The built graph serves only as a holder for the blob manager and is never run. The test swaps in
// a sequence output that shares a buffer with an own blob and checks who holds the data after
// detaching.
TEST(GraphAccess, DetachSequenceOutputs) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("l", std::make_shared<AddConstantLayer>("Add", 0.0f), {"x"}, {"y"});
    b.output("y");
    auto graph = b.build();

    // An own blob whose buffer an element of a sequence output also holds.
    auto e = floatBlob("e", b.instance, Shape(2), {7, 8});
    graph->getBlobManager().editOwnBlobs()["e"] = e;
    auto element = std::make_shared<Blob>("el", b.instance);
    element->setDatatype(1);
    element->reuseBufferOf(*e);
    element->finishUpdate();
    auto keep = floatBlob("keep", b.instance, Shape(2), {1, 1});
    graph->getBlobManager().editOwnBlobs()["keep"] = keep;

    auto seq = sequenceOf("seq", b.instance, {element});
    nodra::core::graph::BlobManager& blobs = graph->getBlobManager();
    // Replaces the manager's content in place, with seq as the only output. The own blobs are read
    // from the old manager, so e and keep must have been added before this.
    blobs = nodra::core::graph::BlobManager(blobs.ownBlobs(), blobs.getInputs(), {seq},
                                            blobs.outerScopeBlobs());
    graph->detachSequenceOutputs();
    // The own blob that shared the buffer gives up its data, the unrelated one keeps its own, and
    // the output element still reads {7, 8}.
    EXPECT_FALSE(e->hasCpuData());
    EXPECT_TRUE(keep->hasCpuData());
    EXPECT_EQ(readFloats(*element), (Floats{7, 8}));
}

}  // namespace

}  // namespace graph_access_test
