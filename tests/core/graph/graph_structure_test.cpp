/*
 * Builds tiny graphs with TestGraphBuilder and checks the order in which their layers are placed,
 * how blobs are indexed, how edges follow edits, and what a blob depends on. Inputs, layers and
 * outputs are declared on the builder first. A test then either calls build and inspects the
 * graph's managers, or copies the builder's layers and calls Graph::sortLayers directly, which is
 * how the cycles are tested. Results are compared as names, because names stay the same between
 * the builder and the graph. No test here runs a prediction.
 */
#include "core/graph/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph_edit.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/exceptions.h"

namespace graph_structure_test {
namespace {

using nodra::core::Blob;
using nodra::core::Graph;
using nodra::core::LayerBase;
using nodra::core::Shape;
using nodra::core::graph::LayerManager;
using nodra::test::AddConstantLayer;
using nodra::test::DnnAddLayer;
using nodra::test::IdentityLayer;
using nodra::test::InplaceReluLayer;
using nodra::test::TestGraphBuilder;
using nodra::util::exceptions::NodraBroken;
using nodra::util::exceptions::NodraException;
using nodra::util::exceptions::NodraInternalLogicError;
using nodra::util::exceptions::NodraInvalidArgument;
using nodra::util::exceptions::NodraNotFound;

using Names = std::vector<std::string>;

// Reads the ordered list only. A layer that the sort dropped is absent here even though getLayer
// may still find it by name.
Names order(const LayerManager& layers) {
    Names names;
    for (const auto& layer : layers.layers()) names.push_back(layer->getName());
    return names;
}

// A name that is absent yields names.size(), which compares greater than every real position.
// Callers that compare two positions must therefore check the list size first.
size_t position(const Names& names, const std::string& name) {
    return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

std::shared_ptr<IdentityLayer> identity() { return std::make_shared<IdentityLayer>(); }

// Two input slots and a constant of 0, for tests that need a layer with more than one reading
// slot.
std::shared_ptr<AddConstantLayer> add2() {
    return std::make_shared<AddConstantLayer>("Add", 0.0f, 2);
}

// Exception can't be deduced from the arguments, so each caller names it. An exception of an
// unrelated type isn't caught here and leaves through the caller, where gtest reports it.
template <typename Exception>
void expectText(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        // Reached only when the call returned normally. The failure is recorded without ending the
        // test, so later checks still run.
        ADD_FAILURE() << "no error, expected " << text;
    } catch (const Exception& error) {
        EXPECT_EQ(std::string(error.what()), text);
    }
}

TEST(GraphSort, TwoChainsFromOneInputAreKept) {
    for (bool rebuild : {false, true}) {
        TestGraphBuilder b;
        b.input("x", Shape(2));
        // a2 is added before a1, which produces its input, so keeping the order of the add calls
        // would fail the checks below.
        b.add("a2", identity(), {"a1_out"}, {"out1"});
        b.add("b1", identity(), {"x"}, {"b1_out"});
        b.add("a1", identity(), {"x"}, {"a1_out"});
        b.add("b2", identity(), {"b1_out"}, {"out2"});
        b.output("out1");
        b.output("out2");
        auto graph = b.build(rebuild);
        const Names names = order(graph->getLayerManager());
        // Has to stop the test on a wrong size: if a2 were missing, its position would be 4 and
        // the comparison with a1 would still pass.
        ASSERT_EQ(names.size(), 4u);
        // Only the order inside each chain is fixed. The chains don't depend on each other, so any
        // interleaving of them is accepted.
        EXPECT_LT(position(names, "a1"), position(names, "a2"));
        EXPECT_LT(position(names, "b1"), position(names, "b2"));
    }
}

TEST(GraphSort, DeadEndLayersLeaveTheListButStayFindable) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("p", identity(), {"x"}, {"m"});
    b.add("l1", identity(), {"m"}, {"y"});
    // No outputs at all, and a layer whose output only such a layer reads.
    auto sink = std::make_shared<IdentityLayer>();
    b.add("dead", sink, {"m"}, {});
    b.add("feeder", identity(), {"x"}, {"z"});
    b.add("dead2", std::make_shared<IdentityLayer>(), {"z"}, {});
    b.output("y");
    auto graph = b.build(false);
    // "p" has a consumer that no sink reaches; it is still placed.
    EXPECT_EQ(order(graph->getLayerManager()), (Names{"p", "l1"}));
    // Leaving the list doesn't remove a layer from the manager's lookup by name.
    for (const char* name : {"dead", "dead2", "feeder"}) {
        EXPECT_EQ(graph->getLayerManager().getLayer(name)->getName(), name);
    }
}

TEST(GraphSort, BlobWithTwoProducersSeedsTheFirst) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("first", identity(), {"x"}, {"y"});
    b.add("second", identity(), {"x"}, {"y"});
    b.output("y");
    auto graph = b.build(false);
    // Going back from output y leads to one producer, the one added first. The second isn't needed
    // for any output and drops out of the list.
    EXPECT_EQ(order(graph->getLayerManager()), (Names{"first"}));
}

TEST(GraphSort, InPlaceTakeoverRunsAfterTheOtherReaders) {
    struct Case {
        bool inPlaceOrder;
        bool reluFirst;
        Names expected;
    };
    // The relu may overwrite x in place, so with the flag on, reader has to use x before that,
    // whichever of the two was added first. In the last row the order of the add calls stands.
    const std::vector<Case> cases = {
        {true, true, {"reader", "relu"}},
        {true, false, {"reader", "relu"}},
        {false, true, {"relu", "reader"}},  // without the flag the takeover is ignored
    };
    for (const Case& c : cases) {
        // gtest prints bools as words, so a failure in the second row is tagged "truefalse".
        SCOPED_TRACE(::testing::Message() << c.inPlaceOrder << c.reluFirst);
        TestGraphBuilder b;
        b.parameter->inPlaceOrder = c.inPlaceOrder ? 1 : 0;
        b.input("x", Shape(2));
        if (c.reluFirst) b.add("relu", std::make_shared<InplaceReluLayer>(), {"x"}, {"r"});
        b.add("reader", identity(), {"x"}, {"s"});
        if (!c.reluFirst) b.add("relu", std::make_shared<InplaceReluLayer>(), {"x"}, {"r"});
        b.output("r");
        b.output("s");
        auto graph = b.build(false);
        EXPECT_EQ(order(graph->getLayerManager()), c.expected);
    }
}

TEST(GraphSort, LastClaimOfAnInputBufferWins) {
    // Both layers may take over x; the later in the list owns it and runs last.
    TestGraphBuilder b;
    b.parameter->inPlaceOrder = 1;
    b.input("x", Shape(2));
    b.add("r1", std::make_shared<InplaceReluLayer>(), {"x"}, {"y1"});
    b.add("r2", std::make_shared<InplaceReluLayer>(), {"x"}, {"y2"});
    b.output("y1");
    b.output("y2");
    auto graph = b.build(false);
    EXPECT_EQ(order(graph->getLayerManager()), (Names{"r1", "r2"}));
}

TEST(GraphSort, CycleRaisesBroken) {
    TestGraphBuilder b;
    // No graph input feeds the cycle, so y gets its shape by hand before a layer reads it.
    b.blob("y")->setShape(Shape(2));
    b.add("a", identity(), {"y"}, {"z"});
    b.add("b", std::make_shared<AddConstantLayer>("Split", 0.0f), {"z"}, {"y"});
    // b also writes a sink, so the walk reaches the cycle.
    b.add("c", identity(), {"z"}, {"out"});
    // sortLayers reorders the manager it is given, so it gets a copy and the builder keeps its own
    // list.
    LayerManager layers = b.layers;
    for (bool group : {false, true}) {
        // With an empty output list, the walk can start only from a layer whose output nobody
        // reads. All four combinations of the two flags must name the same layer.
        expectText<NodraBroken>([&] { Graph::sortLayers(layers, {}, group, false); },
                                "graph contains a cycle through layer 'a'.");
        expectText<NodraBroken>([&] { Graph::sortLayers(layers, {}, group, true); },
                                "graph contains a cycle through layer 'a'.");
    }
}

TEST(GraphSort, CycleWithoutASinkIsFoundFromTheOutputs) {
    // Every blob of the cycle is read inside it: only the graph output leads there.
    TestGraphBuilder b;
    b.blob("t")->setShape(Shape(2));
    b.add("a", identity(), {"t"}, {"h"});
    b.add("b", identity(), {"h"}, {"t"});
    LayerManager layers = b.layers;
    // Starting at h, the walk goes to its producer a, then through t to b, then through h back to
    // a. That is why the message names a.
    const nodra::core::BlobList outputs = {b.blob("h")};
    for (bool group : {false, true}) {
        expectText<NodraBroken>([&] { Graph::sortLayers(layers, outputs, group, false); },
                                "graph contains a cycle through layer 'a'.");
    }
}

TEST(GraphSort, GroupByDeviceKeepsAcceleratorLayersTogether) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("d1", std::make_shared<DnnAddLayer>(), {"x"}, {"a"});
    b.add("c1", identity(), {"x"}, {"c"});
    b.add("d2", std::make_shared<DnnAddLayer>(0.0f, 2), {"a", "c"}, {"out"});
    b.output("out");
    LayerManager layers = b.layers;
    Graph::sortLayers(layers, {}, false, false);
    EXPECT_EQ(order(layers), (Names{"d1", "c1", "d2"}));
    // c1 and d1 don't depend on each other, so c1 may move ahead and leave d1 directly before d2.
    // This second sort starts from the result of the first one.
    Graph::sortLayers(layers, {}, true, false);
    EXPECT_EQ(order(layers), (Names{"c1", "d1", "d2"}));
}

// inputs: a (plain), w (with initializer), c (also an output); outputs: y, c.
struct IndexGraph {
    IndexGraph() {
        b.input("a", Shape(2));
        // The flag alone moves w out of the plain inputs into a later index group. It stays an
        // input and keeps its input number, 1.
        b.input("w", Shape(2))->getFlags().initializer = 1;
        b.input("c", Shape(2));
        b.add("l0", identity(), {"a"}, {"m"});
        b.add("l1", add2(), {"m", "w"}, {"y"});
        b.output("y");
        b.output("c");
        graph = b.build();
    }
    // Declared before graph, so it is constructed first and destroyed last. The constructor body
    // needs both members to exist.
    TestGraphBuilder b;
    std::unique_ptr<Graph> graph;
};

TEST(GraphBlobIndex, FourGroupsInOrder) {
    IndexGraph g;
    Graph& graph = *g.graph;
    // Six indices for five blobs, because c takes one as an input and one as an output. The groups
    // are plain inputs (0, 1), outputs (2, 3), inputs with an initializer (4) and the remaining
    // blobs (5).
    ASSERT_EQ(graph.blobIndexSize(), 6u);
    EXPECT_EQ(graph.blobCount(), 5u);
    const Names expected = {"a", "c", "y", "c", "w", "m"};
    for (uint32_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(graph.getBlobName(i), expected[i]) << i;
    }
    // The input that is also an output takes two indices; the name finds the later.
    EXPECT_EQ(graph.findBlobIndex("c"), 3);
    EXPECT_EQ(graph.findBlobIndex("w"), 4);
    // Input numbers follow the declaration order a, w, c, while blob indices follow the groups.
    // Input 1 is w, which sits at index 4, and findInputIndexOfBlob goes the opposite way.
    EXPECT_EQ(graph.inputIndexToBlobIndex(1), 4);
    EXPECT_EQ(graph.outputIndexToBlobIndex(0), 2);
    EXPECT_EQ(graph.findInputIndexOfBlob(4), 1u);
    EXPECT_TRUE(graph.isGraphInputBlob(0));
    EXPECT_TRUE(graph.isGraphOutputBlob(2));
    EXPECT_FALSE(graph.isGraphOutputBlob(5));
}

TEST(GraphBlobIndex, LookupErrors) {
    IndexGraph g;
    Graph& graph = *g.graph;
    // 6 is the first index past the table. The two getters report it with different exception
    // types, so callers can't catch one for both.
    expectText<NodraInvalidArgument>([&] { graph.getBlob(6); }, "Blob index is out of range.");
    expectText<NodraNotFound>([&] { graph.getBlobName(6); }, "Blob index not found: 6");
    expectText<NodraNotFound>([&] { graph.findBlobIndex("zz"); }, "not found blob name:zz");
    // Index 2 is y, a valid blob that is an output but not an input.
    expectText<NodraInvalidArgument>([&] { graph.findInputIndexOfBlob(2); },
                                     "This blob is not Input Layer");
    expectText<NodraInvalidArgument>([&] { graph.inputIndexToBlobIndex(3); },
                                     "Input index is out of range.");
    expectText<NodraInvalidArgument>([&] { graph.outputIndexToBlobIndex(2); },
                                     "Output index is out of range.");
    // A blob taken out of the graph stays in the table and reads as removed.
    graph.getBlobManager().editOwnBlobs().erase("m");
    // Index 5 belonged to m. It is still within the table, so getBlob gives another error than for
    // 6, while getBlobName treats both alike. The other indices don't shift.
    expectText<NodraNotFound>([&] { graph.getBlob(5); }, "This blob is removed.");
    expectText<NodraNotFound>([&] { graph.getBlobName(5); }, "Blob index not found: 5");
    EXPECT_EQ(graph.getBlob(0)->getName(), "a");
}

TEST(GraphManagers, BlobManager) {
    IndexGraph g;
    auto& blobs = g.graph->getBlobManager();
    // The text is the one MSVC's unordered_map::at throws, and it is compared word for word.
    expectText<std::out_of_range>([&] { blobs.getBlob("nope"); },
                                  "invalid unordered_map<K, T> key");
    // a belongs to this graph itself, and the outer scope lookup doesn't fall back to the graph's
    // own blobs.
    expectText<std::out_of_range>([&] { blobs.getOuterScopeBlob("a"); },
                                  "invalid unordered_map<K, T> key");
    EXPECT_TRUE(blobs.hasBlob("m"));
    EXPECT_FALSE(blobs.hasOuterScopeBlob("m"));
    // This is the position among the inputs a, w, c, not the blob index, which is 3 for the same
    // name.
    EXPECT_EQ(blobs.findInputIndex("c"), 2u);
    // Taking out the middle input closes the gap and keeps the order of the others.
    blobs.removeInput("w");
    ASSERT_EQ(blobs.getInputs().size(), 2u);
    EXPECT_EQ(blobs.getInputs()[0]->getName(), "a");
    EXPECT_EQ(blobs.getInputs()[1]->getName(), "c");

    // The array of the own blobs follows every change made to the map.
    auto listed = [&blobs] {
        // Names go into a set because the order of the list isn't part of the check. The list is
        // fetched anew on each call, after the edit it should reflect.
        std::set<std::string> names;
        for (const Blob* blob : blobs.ownBlobList()) names.insert(blob->getName());
        return names;
    };
    const std::set<std::string> before = listed();
    // Equal sizes also show that no name is listed twice, since the set would merge duplicates.
    EXPECT_EQ(before.size(), blobs.blobCount());
    EXPECT_EQ(before.count("m"), 1u);
    blobs.editOwnBlobs()["extra"] =
        std::make_shared<Blob>("extra", std::weak_ptr<nodra::NodraInstance>());
    EXPECT_EQ(listed().count("extra"), 1u);
    blobs.editOwnBlobs().erase("extra");
    EXPECT_EQ(listed(), before);

    auto& layers = g.graph->getLayerManager();
    expectText<std::out_of_range>([&] { layers.getLayer("nope"); },
                                  "invalid unordered_map<K, T> key");
    expectText<std::out_of_range>([&] { layers.getLayerInfo("nope"); },
                                  "invalid unordered_map<K, T> key");
    EXPECT_EQ(layers.findLayerByOutput("y")->getName(), "l1");
    // a is a graph input without a producing layer, which is answered with null, not with an
    // exception.
    EXPECT_EQ(layers.findLayerByOutput("a"), nullptr);
    nodra::core::graph::LayerSet excluded{layers.getLayer("l0")};
    auto rest = layers.layersNotIn(excluded);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest.front()->getName(), "l1");
}

TEST(GraphEdit, EdgesFollowTheSlots) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    auto p = b.add("p", identity(), {"x"}, {"m"});
    // Both slots read m. The blob records reader names in a set, so c appears once, but the layers
    // keep one edge per slot, hence two.
    auto c = b.add("c", add2(), {"m", "m"}, {"y"});
    LayerManager& layers = b.layers;
    auto m = b.blob("m");
    EXPECT_EQ(m->getFlags().writer, "p");
    EXPECT_EQ(m->getFlags().readers, (std::set<std::string>{"c"}));
    EXPECT_EQ(layers.getLayerInfo("p")->consumers.size(), 2u);
    EXPECT_EQ(layers.getLayerInfo("c")->producers.size(), 2u);

    nodra::core::graphDetachInput(layers, c, 0);
    EXPECT_EQ(m->getFlags().readers.count("c"), 1u);  // slot 1 still reads it
    EXPECT_EQ(layers.getLayerInfo("p")->consumers.size(), 1u);
    // Clears the writer and drops the remaining edge on both sides, although slot 1 of c still
    // holds m.
    nodra::core::graphDetachOutput(layers, p, 0);
    EXPECT_TRUE(m->getFlags().writer.empty());
    EXPECT_TRUE(layers.getLayerInfo("p")->consumers.empty());
    EXPECT_TRUE(layers.getLayerInfo("c")->producers.empty());

    // Output attached after the reader: one edge per reading slot again.
    nodra::core::graphAttachOutput(layers, p, m, 0);
    // Only slot 1 reads m at this point, as slot 0 was detached above.
    EXPECT_EQ(layers.getLayerInfo("p")->consumers.size(), 1u);
    nodra::core::graphAttachInput(layers, c, m, 0);
    EXPECT_EQ(layers.getLayerInfo("p")->consumers.size(), 2u);
    // Re-attaching a slot replaces its edges.
    nodra::core::graphAttachInput(layers, c, b.blob("x"), 1);
    // Slot 1 now reads x, which no layer produces, so only the edge through slot 0 is left.
    EXPECT_EQ(layers.getLayerInfo("p")->consumers.size(), 1u);
    EXPECT_EQ(layers.getLayerInfo("c")->producers.size(), 1u);
    nodra::core::graphDetachInput(layers, c, 7);  // past the end: nothing
}

TEST(GraphDependencies, DependBlobs) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.weight("w", Shape(2), {1, 1});
    b.add("l1", identity(), {"x"}, {"y"});
    b.add("l2", add2(), {"y", "w"}, {"z"});
    b.output("z");
    auto graph = b.build();

    std::set<std::string> names;
    // The walk goes from z through l2 to y and w, then from y through l1 to x. The starting blob
    // isn't part of its own result.
    for (const auto& blob : graph->getDependBlobs(b.blob("z"))) names.insert(blob->getName());
    EXPECT_EQ(names, (std::set<std::string>{"x", "y", "w"}));
    EXPECT_TRUE(graph->getDependBlobs(b.blob("x")).empty());
}

TEST(GraphDependencies, UnmanagedBlob) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    auto l = b.add("l1", add2(), {"x"}, {"y"});
    b.output("y");
    auto graph = b.build();
    auto stray = std::make_shared<Blob>("q", b.instance);
    // Writes the slot directly, without graphAttachInput, so no manager learns of the blob. Only
    // slot 0 was connected by add.
    l->getInputs()[1] = stray;
    // Written out because expectText compares what(), while this check is on text().
    try {
        graph->getDependBlobs(b.blob("y"));
        ADD_FAILURE() << "no error";
    } catch (const NodraInternalLogicError& error) {
        EXPECT_STREQ(error.text(), "Found unmanaged blob (name=q) at Graph::getDependBlobs().");
    }
}

TEST(GraphDependencies, OuterScope) {
    TestGraphBuilder outer;
    auto o = outer.blob("o");
    o->setShape(Shape(2));
    nodra::test::writeFloats(*o, {1, 2});
    o->finishUpdate();

    TestGraphBuilder b;
    b.parameter->subgraph = 1;
    // Registers o under its name as a blob of the enclosing graph. It is held by both builders and
    // belongs to the outer one.
    b.outerScope["o"] = o;
    b.input("x", Shape(2));
    auto l1 = b.add("l1", add2(), {"x"}, {"y"});
    nodra::core::graphAttachInput(b.layers, l1, o, 1);  // reads the enclosing graph's blob
    b.output("y");
    auto graph = b.build();

    auto inputs = graph->getOuterScopeInputs();
    // The graph's own inputs come first, then the blobs read from the enclosing graph.
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0]->getName(), "x");
    EXPECT_EQ(inputs[1]->getName(), "o");
    std::set<std::string> names;
    for (const auto& blob : graph->getDependBlobs(b.blob("y"))) names.insert(blob->getName());
    EXPECT_EQ(names, (std::set<std::string>{"x", "o"}));

    EXPECT_FALSE(graph->outerScopeShapesChanged());
    // Changes the shared blob from outside, without telling the inner graph, which has to notice
    // by comparing shapes.
    o->setShape(Shape(3));
    EXPECT_TRUE(graph->outerScopeShapesChanged());
    // Takes the new shape of o as the one to compare with from now on.
    graph->reshapeAll(false);
    EXPECT_FALSE(graph->outerScopeShapesChanged());
    EXPECT_EQ(b.blob("y")->getShape(), Shape(2));  // add keeps input 0's shape
}

}  // namespace
}  // namespace graph_structure_test
