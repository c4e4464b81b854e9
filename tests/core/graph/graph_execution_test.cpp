/*
 * Runs small graphs end to end and checks when layers compute, what they produce and what state a
 * run leaves behind. Layers whose inputs are constant are folded, that is computed ahead and then
 * skipped, at build time or once an input has stayed unchanged for a run; the compute counters of
 * the test layers make this visible. The usual path is to set parameters and layers on the
 * builder, build, set inputs, call predict() and read the outputs. Later tests cover failing
 * layers, input and output checks, the run and compute windows, sorting by device and image input.
 */
#include "core/graph/graph.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "support/fake_accelerator_module.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/exceptions.h"

namespace graph_execution_test {
namespace {

using nodra::core::Blob;
using nodra::core::Graph;
using nodra::core::Shape;
using nodra::test::AddConstantLayer;
using nodra::test::DnnAddLayer;
using nodra::test::FailingLayer;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::IdentityLayer;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::NonFoldableLayer;
using nodra::test::readFloats;
using nodra::test::ShapeOnlyLayer;
using nodra::test::TestGraphBuilder;
using nodra::test::ThrowingLayer;
using nodra::util::exceptions::NodraInvalidLayer;
using nodra::util::exceptions::NodraInvalidState;
using nodra::util::exceptions::NodraUnsettledShape;

using Floats = std::vector<float>;

// The graph takes the size in bytes, so the element count is multiplied here. The number of values
// has to fit the input's current shape.
void setInput(Graph& graph, uint32_t i, const Floats& values) {
    graph.setInputBlobData(i, values.data(), values.size() * sizeof(float));
}

Floats output(Graph& graph, uint32_t i) {
    return readFloats(*graph.getBlobManager().getOutput(i));
}

// The layer adds c to the element-wise sum of its inputs, so adder(0, 2) is a plain two-input
// addition.
std::shared_ptr<AddConstantLayer> adder(float c, size_t inputs = 1) {
    return std::make_shared<AddConstantLayer>("Add", c, inputs);
}

// inputs x1, x2; weight w.
//   k = w + 1            (model constants only: folded once, for good)
//   a = x1 + kw          b = x2 + 10          c = a + b  -> out (output 0)
//   n = x1 (not foldable)                                -> n_out (output 1)
struct FoldGraph {
    // The release setting has to be in place before build(), since the build already folds k.
    explicit FoldGraph(uint8_t releaseConstantInputs) {
        b.parameter->releaseConstantInputs = releaseConstantInputs;
        b.input("x1", Shape(2));
        b.input("x2", Shape(2));
        b.weight("w", Shape(2), {1, 2});
        k = b.add("k", adder(1), {"w"}, {"kw"});
        a = b.add("a", adder(0, 2), {"x1", "kw"}, {"a_out"});
        bl = b.add("b", adder(10), {"x2"}, {"b_out"});
        c = b.add("c", adder(0, 2), {"a_out", "b_out"}, {"out"});
        n = b.add("n", std::make_shared<NonFoldableLayer>(), {"x1"}, {"n_out"});
        b.output("out");
        b.output("n_out");
        graph = b.build();
    }
    // The order k, a, b, c, n is the one in which the expected count lists below are written.
    std::vector<int> counts() const {
        return {k->computeCount, a->computeCount, bl->computeCount, c->computeCount,
                n->computeCount};
    }

    TestGraphBuilder b;
    // bl is the layer named "b" in the graph, as b is already the builder.
    std::shared_ptr<AddConstantLayer> k, a, bl, c;
    std::shared_ptr<NonFoldableLayer> n;
    std::unique_ptr<Graph> graph;
};

// With the release of constant inputs on (the default), a folded layer whose only
// reader folded too loses its output's data, so it is computed again by the next
// folding pass that needs it; with the release off it keeps its results.
TEST(GraphFolding, UnchangedInputsFoldAndChangedInputsUnfoldTheirReaders) {
    // Each list holds the totals since the build, not the runs added by a step, in the order of
    // counts().
    struct Case {
        uint8_t release;
        std::vector<int> afterSettingX2;
        std::vector<int> afterFoldingAgain;
        std::vector<int> afterSettingX1;
    };
    // The two cases differ in who must run again. After x2 changes, b and c run in both; with
    // release on, a runs too (3 instead of 2), because a_out was dropped once c had folded. After
    // x1 changes, the same happens to b, whose b_out was dropped when c folded again: 5 instead of
    // 4. k stays at 1 throughout.
    for (const Case& c : {Case{0, {1, 2, 3, 3, 4}, {1, 2, 4, 4, 6}, {1, 3, 4, 5, 7}},
                          Case{1, {1, 3, 3, 3, 4}, {1, 3, 4, 4, 6}, {1, 4, 5, 5, 7}}}) {
        SCOPED_TRACE(int(c.release));
        FoldGraph g(c.release);
        Graph& graph = *g.graph;
        EXPECT_EQ(g.counts(), (std::vector<int>{1, 0, 0, 0, 0}));  // constants at build

        setInput(graph, 0, {1, 2});
        setInput(graph, 1, {3, 4});
        // The sum is x1 + (w + 1) + x2 + 10, so the first element is 1 + 2 + 3 + 10 = 16 and the
        // second is 2 + 3 + 4 + 10 = 19.
        const Floats expected = {1 + 2 + 3 + 10, 2 + 3 + 4 + 10};
        graph.predict();  // run 1: everything runs
        EXPECT_EQ(g.counts(), (std::vector<int>{1, 1, 1, 1, 1}));
        EXPECT_EQ(output(graph, 0), expected);
        EXPECT_EQ(output(graph, 1), (Floats{1, 2}));

        // Folding computes a layer once more, so the counts still rise in this run; the saving
        // shows from run 3 on.
        graph.predict();  // run 2: the unchanged inputs fold their readers (computed once)
        EXPECT_EQ(g.counts(), (std::vector<int>{1, 2, 2, 2, 2}));
        EXPECT_EQ(output(graph, 0), expected);

        graph.predict();  // run 3: only the layer that never folds
        EXPECT_EQ(g.counts(), (std::vector<int>{1, 2, 2, 2, 3}));
        EXPECT_EQ(output(graph, 0), expected);
        EXPECT_EQ(output(graph, 1), (Floats{1, 2}));
        EXPECT_EQ(graph.getRunCount(), 3u);

        setInput(graph, 1, {5, 6});  // x2: b and c run again
        graph.predict();
        EXPECT_EQ(g.counts(), c.afterSettingX2);
        EXPECT_EQ(output(graph, 0), (Floats{1 + 2 + 5 + 10, 2 + 3 + 6 + 10}));
        // a is folded and depends on nothing that changed, yet it must still be reported as
        // executed.
        EXPECT_TRUE(graph.getLayerManager().getLayer("a")->isExecuted());

        // The first of these runs folds b and c at the cost of one computation each, and the
        // second adds to n alone.
        graph.predict();  // x2 unchanged again: b and c fold
        graph.predict();
        EXPECT_EQ(g.counts(), c.afterFoldingAgain);
        EXPECT_EQ(output(graph, 0), (Floats{1 + 2 + 5 + 10, 2 + 3 + 6 + 10}));

        // x1 feeds a and n, and c through a. The first output becomes 0 + 2 + 5 + 10 = 17, with
        // b's share of 15 unchanged.
        setInput(graph, 0, {0, 0});  // x1: a, c and n
        graph.predict();
        EXPECT_EQ(g.counts(), c.afterSettingX1);
        EXPECT_EQ(output(graph, 0), (Floats{2 + 15, 3 + 16}));
        EXPECT_EQ(output(graph, 1), (Floats{0, 0}));
    }
}

// The output "out" comes from a layer that reads nothing but a weight, so its value is settled at
// build time. The check that each output has been written must accept such a blob in the first run
// as well as in later ones.
TEST(GraphFolding, FoldedOutputPassesTheOutputCheck) {
    TestGraphBuilder b;
    b.weight("w", Shape(2), {1, 2});
    b.input("x", Shape(2));
    b.add("k", adder(1), {"w"}, {"out"});
    b.add("l", adder(0), {"x"}, {"other"});
    b.output("out");
    b.output("other");
    auto graph = b.build();
    setInput(*graph, 0, {0, 0});
    graph->predict();
    graph->predict();
    EXPECT_EQ(output(*graph, 0), (Floats{2, 3}));
}

// A graph of one layer reading only a weight, with no graph input: the layer is
// folded (or, when it cannot be folded, run) and its output read after every run,
// whatever the memory settings and on the CPU or beside an accelerator.
TEST(GraphFolding, LayerOverWeightOnlyGivesItsOutputEveryRun) {
    enum class Kind { Foldable, NotFoldable, Dnn };
    for (Kind kind : {Kind::Foldable, Kind::NotFoldable, Kind::Dnn}) {
        // The four values cover both bits in every combination: memory 2, for example, turns the
        // release off and the reuse on.
        for (int memory = 0; memory < 4; ++memory) {
            SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + ", memory " +
                         std::to_string(memory));
            auto module = FakeAcceleratorModule::create();
            // Only the Dnn kind gets an instance with the accelerator; the other two run without
            // one.
            TestGraphBuilder b(kind == Kind::Dnn ? makeInstanceWithAccelerator(module) : nullptr);
            // Bit 0: release of constant and initializer inputs; bit 1: blob reuse.
            b.parameter->releaseConstantInputs = memory & 1;
            b.parameter->releaseInitializerInputs = memory & 1;
            b.parameter->reuseInterstage = (memory >> 1) & 1;
            b.parameter->reuseInPlace = (memory >> 1) & 1;
            b.weight("w", Shape(3), {-1, 0, 2});
            if (kind == Kind::Foldable) {
                b.add("l", adder(1), {"w"}, {"y"});
            } else if (kind == Kind::NotFoldable) {
                b.add("l", std::make_shared<NonFoldableLayer>(1.0f), {"w"}, {"y"});
            } else {
                b.add("l", std::make_shared<DnnAddLayer>(1.0f), {"w"}, {"y"});
            }
            b.output("y");
            auto graph = b.build();
            // Repeating the run matters because released or reused memory would only spoil the
            // output after it had been read once. Each time the result must be w + 1, so {-1, 0,
            // 2} gives {0, 1, 3}.
            for (int run = 0; run < 3; ++run) {
                SCOPED_TRACE("run " + std::to_string(run));
                ASSERT_NO_THROW(graph->predict());
                EXPECT_EQ(output(*graph, 0), (Floats{0, 1, 3}));
            }
        }
    }
}

TEST(GraphFolding, ShapeOnlyLayersFoldOnShapesAndRefoldOnNewShapes) {
    TestGraphBuilder b;
    b.input("x", Shape(2, 3));
    auto shape = b.add("shape", std::make_shared<ShapeOnlyLayer>(), {"x"}, {"s"});
    auto plus = b.add("plus", adder(1), {"s"}, {"out"});
    b.output("out");
    auto graph = b.build();
    // The layer needs the shape of x and not its data, so it folds at build time, before any input
    // has been set.
    EXPECT_EQ(shape->computeCount, 1);
    EXPECT_EQ(plus->computeCount, 1);  // its input became constant during the same pass

    setInput(*graph, 0, Floats(6, 0.0f));
    graph->predict();
    // s holds the dimensions {2, 3}, and plus adds 1 to each. The zeros written to x play no part
    // in it.
    EXPECT_EQ(output(*graph, 0), (Floats{3, 4}));
    EXPECT_EQ(shape->computeCount, 1);

    // The shape goes first so that the 4 * 5 * 6 = 120 values fit it. The new rank also makes s
    // one element longer, so both layers need a fresh result and a new output shape.
    graph->setInputShape(0, Shape(4, 5, 6));
    setInput(*graph, 0, Floats(120, 0.0f));
    graph->predict();
    EXPECT_EQ(output(*graph, 0), (Floats{5, 6, 7}));
    EXPECT_EQ(shape->computeCount, 2);
}

// The second flag matters for blobs that are graph inputs and carry initializer data; here that is
// i.
struct ReleaseCase {
    const char* label;
    uint8_t releaseConstantInputs;
    uint8_t releaseInitializerInputs;
};

TEST(GraphFolding, ReleaseOfConstantInputs) {
    for (const ReleaseCase& c : {ReleaseCase{"release", 1, 0}, ReleaseCase{"keep", 0, 0},
                                 ReleaseCase{"release initializer inputs", 1, 1}}) {
        SCOPED_TRACE(c.label);
        // A second builder owns o, which plays the part of a weight in an enclosing graph. This
        // graph may read o but must not release its data.
        TestGraphBuilder outer;
        auto o = outer.weight("o", Shape(2), {7, 7});

        TestGraphBuilder b;
        b.parameter->releaseConstantInputs = c.releaseConstantInputs;
        b.parameter->releaseInitializerInputs = c.releaseInitializerInputs;
        b.outerScope["o"] = o;
        auto w = b.weight("w", Shape(2), {1, 2});        // read only by k
        auto v = b.weight("v", Shape(2), {3, 4});        // read by k2, also a graph output
        auto i = b.input("i", Shape(2));                 // an input with initializer data
        // These steps turn a plain input into one with a default value: it is flagged as an
        // initializer, filled, its update is finished, and only then is it marked constant.
        i->getFlags().initializer = 1;
        nodra::test::writeFloats(*i, {5, 6});
        i->finishUpdate();
        i->setConstant(true);
        b.input("x", Shape(2));
        b.add("k", adder(1), {"w"}, {"kw"});
        b.add("k2", adder(1), {"v"}, {"kv"});
        auto ko = b.add("ko", adder(1), {"x"}, {"ko_out"});
        // add() put x into slot 0 of ko; attaching o there makes ko read o instead, so ko_out is 7
        // + 1 = 8.
        nodra::core::graphAttachInput(b.layers, ko, o, 0);  // reads the enclosing graph's o
        b.add("ki", adder(1), {"i"}, {"ki_out"});
        // Reading x keeps sum from folding during the build, so the folded results it needs must
        // stay in memory.
        auto sum = b.add("sum", adder(0, 5), {"kw", "kv", "ko_out", "ki_out", "x"}, {"out"});
        b.output("out");
        b.output("v");
        auto graph = b.build();

        const bool release = c.releaseConstantInputs != 0;
        // Once k has folded, nothing else needs w, so its data may go. The blob still counts as
        // constant without it.
        EXPECT_EQ(w->hasStaticData(), !release);
        EXPECT_TRUE(w->isConstant());
        EXPECT_TRUE(v->hasStaticData());   // a graph output
        EXPECT_TRUE(o->hasStaticData());   // an outer-scope blob
        // Dropping i takes both flags, and it then leaves the input list as well, which falls from
        // 2 entries to 1.
        EXPECT_EQ(i->hasStaticData(), !(release && c.releaseInitializerInputs));
        EXPECT_EQ(graph->inputCount(), release && c.releaseInitializerInputs ? 1u : 2u);
        EXPECT_TRUE(b.blob("kw")->hasStaticData());  // read by a layer that still runs

        // x was added after i, so it is the last input whether or not i is still listed.
        setInput(*graph, graph->inputCount() - 1, {0, 0});
        graph->predict();
        // The first element is (1 + 1) + (3 + 1) + (7 + 1) + (5 + 1) + 0 = 20, with the terms in
        // the order of sum's inputs. It comes out the same in all three cases, whatever was
        // released.
        EXPECT_EQ(output(*graph, 0), (Floats{2 + 4 + 8 + 6, 3 + 5 + 8 + 7}));
        graph->predict();  // x frozen: everything folds; x itself keeps its data
        EXPECT_EQ(output(*graph, 0), (Floats{2 + 4 + 8 + 6, 3 + 5 + 8 + 7}));
        EXPECT_TRUE(b.blob("x")->hasStaticData());
        // One computation is the first normal run and the other is the folding in the second run.
        EXPECT_EQ(sum->computeCount, 2);
    }
}

// x -> l1 -> l2 -> l3 (fails on demand) -> l4 -> out
struct ChainGraph {
    // l2 and l4 never fold, so they compute in each run that reaches them. l3 passes its input on
    // when it succeeds, which makes the whole chain add 3.
    ChainGraph() {
        b.input("x", Shape(2));
        l1 = b.add("l1", adder(1), {"x"}, {"y1"});
        l2 = b.add("l2", std::make_shared<NonFoldableLayer>(1.0f), {"y1"}, {"y2"});
        l3 = b.add("l3", std::make_shared<FailingLayer>("T"), {"y2"}, {"y3"});
        l4 = b.add("l4", std::make_shared<NonFoldableLayer>(1.0f), {"y3"}, {"out"});
        b.output("out");
        graph = b.build();
    }
    TestGraphBuilder b;
    std::shared_ptr<AddConstantLayer> l1;
    std::shared_ptr<NonFoldableLayer> l2, l4;
    std::shared_ptr<FailingLayer> l3;
    std::unique_ptr<Graph> graph;
};

TEST(GraphRun, FailedLayerEndsTheRun) {
    ChainGraph g;
    setInput(*g.graph, 0, {1, 2});
    // One failure is armed: the next run fails at l3 and the one after it gets through without a
    // reset.
    g.l3->failRuns = 1;
    try {
        g.graph->predict();
        ADD_FAILURE() << "no error";
    } catch (const NodraInvalidState& error) {
        EXPECT_STREQ(error.text(), "Layer:l3(T) Error:Execute layer failed. layer:l3");
        EXPECT_EQ(error.status(), -7);
    }
    // Failed runs are not counted. The layers before l3 keep their executed state and their
    // outputs, while l4 is never reached.
    EXPECT_EQ(g.graph->getRunCount(), 0u);
    EXPECT_TRUE(g.b.blob("y1")->isComputedConstant());
    EXPECT_TRUE(g.b.blob("y2")->isComputedConstant());
    EXPECT_EQ(g.l4->computeCount, 0);
    auto& infos = g.graph->getLayerManager();
    EXPECT_TRUE(infos.getLayer("l2")->isExecuted());
    EXPECT_FALSE(infos.getLayer("l3")->isExecuted());

    // The input is not set again, as its data outlives the failed run: {1, 2} + 3 = {4, 5}.
    g.graph->predict();
    EXPECT_EQ(g.graph->getRunCount(), 1u);
    EXPECT_EQ(output(*g.graph, 0), (Floats{4, 5}));
}

// An exception thrown inside a layer reaches the caller of predict() with its type kept, whether
// it is one of the library's own or a plain standard one. The graph stays usable: with the hook
// cleared, the same input gives a normal result.
TEST(GraphRun, ExceptionsFromLayersNameTheLayer) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    auto t = b.add("t1", std::make_shared<ThrowingLayer>(nullptr), {"x"}, {"out"});
    b.output("out");
    auto graph = b.build();
    setInput(*graph, 0, {1, 2});

    t->onCompute = [] { throw NodraInvalidLayer("t1", "Throwing", "bad parameter"); };
    try {
        graph->predict();
        ADD_FAILURE() << "no error";
    } catch (const NodraInvalidLayer& error) {
        EXPECT_STREQ(error.text(), "Layer:t1(Throwing) Error:bad parameter");
    }
    t->onCompute = [] { throw std::runtime_error("plain"); };
    EXPECT_THROW(graph->predict(), std::runtime_error);
    t->onCompute = nullptr;
    graph->predict();
    EXPECT_EQ(output(*graph, 0), (Floats{1, 2}));
}

TEST(GraphRun, InputAndOutputChecks) {
    {
        // No input data is set, so the run must stop with an error before it gives any output.
        ChainGraph g;
        try {
            g.graph->predict();
            ADD_FAILURE() << "no error";
        } catch (const NodraInvalidState& error) {
            EXPECT_STREQ(error.text(), "Input is not set.");
        }
    }
    {
        TestGraphBuilder b;
        b.input("x", Shape());  // shape not known yet
        b.add("l", adder(0), {"x"}, {"out"});
        b.output("out");
        auto graph = b.build();
        try {
            graph->getOutputShape(0);
            ADD_FAILURE() << "no error";
        } catch (const NodraUnsettledShape& error) {
            EXPECT_STREQ(error.text(), "Unsettled output shape.");
        }
        // Setting the input shape is enough to settle the output shape; no data and no run are
        // needed.
        graph->setInputShape(0, Shape(3));
        EXPECT_EQ(graph->getOutputShape(0), Shape(3));
    }
    {
        TestGraphBuilder b;
        b.input("x", Shape(2));
        b.add("l", adder(0), {"x"}, {"y"});
        // The blob gets a shape by hand, so what it lacks is a writer and not a settled shape.
        b.blob("never")->setShape(Shape(2));
        b.output("never");  // no layer writes it
        b.output("y");
        auto graph = b.build();
        setInput(*graph, 0, {1, 2});
        try {
            graph->predict();
            ADD_FAILURE() << "no error";
        } catch (const NodraInvalidState& error) {
            EXPECT_STREQ(error.text(), "Unexpected output blob.");
        }
        EXPECT_EQ(graph->getRunCount(), 0u);
    }
    {
        // An input with an empty shape needs no data.
        TestGraphBuilder b;
        // A dimension of 0 makes a known shape with no elements. This differs from Shape() above,
        // which means that the shape is not known yet.
        b.input("e", Shape(std::vector<int32_t>{0, 2}));
        b.input("x", Shape(2));
        b.add("l", adder(0), {"x"}, {"y"});
        b.output("y");
        auto graph = b.build();
        setInput(*graph, 1, {1, 2});
        graph->predict();
        EXPECT_EQ(output(*graph, 0), (Floats{1, 2}));
    }
}

// Records whether the planner's run window and the accelerator's compute window are
// open while a layer computes.
struct WindowProbe {
    // The hook keeps a plain pointer to this probe, so the probe must outlive every computation of
    // the layer. The instance and module are captured as shared pointers and stay alive with the
    // hook.
    void attach(AddConstantLayer& layer, const std::shared_ptr<nodra::NodraInstance>& instance,
                const std::shared_ptr<FakeAcceleratorModule>& module) {
        layer.onCompute = [this, instance, module] {
            inPlannerRun.push_back(instance->getMemoryManager()->isInRun());
            // Begin calls minus end calls gives the number of windows open at this moment: 1
            // inside a top-level run, 0 if none was opened. A begin left unmatched by an earlier
            // failed run would be counted too.
            computeWindows.push_back(module->calls(FakeOp::beginCompute) -
                                     module->calls(FakeOp::endCompute));
        };
    }
    std::vector<bool> inPlannerRun;
    std::vector<int> computeWindows;
};

TEST(GraphRun, RunAndComputeWindowsOncePerTopLevelRun) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    TestGraphBuilder b(instance);
    b.input("x", Shape(2));
    // A layer that never folds is used so that the probe records an entry in each of the three
    // runs.
    auto l = b.add("l", std::make_shared<NonFoldableLayer>(), {"x"}, {"out"});
    b.output("out");
    auto graph = b.build();
    WindowProbe probe;
    probe.attach(*l, instance, module);

    for (int run = 1; run <= 3; ++run) {
        setInput(*graph, 0, {1, 2});
        graph->predict();
        EXPECT_EQ(module->calls(FakeOp::beginCompute), run);
        EXPECT_EQ(module->calls(FakeOp::endCompute), run);
        EXPECT_FALSE(instance->getMemoryManager()->isInRun());
    }
    EXPECT_EQ(probe.inPlannerRun, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(probe.computeWindows, (std::vector<int>{1, 1, 1}));

    // A failed run leaves both windows open; the next run starts over.
    l->onCompute = [] { throw NodraInvalidState("fails"); };
    EXPECT_THROW(graph->predict(), NodraInvalidState);
    // The failed run is the fourth: it opened its compute window but never reached the matching
    // end call, so the counts stand at 4 and 3.
    EXPECT_EQ(module->calls(FakeOp::beginCompute), 4);
    EXPECT_EQ(module->calls(FakeOp::endCompute), 3);
    EXPECT_TRUE(instance->getMemoryManager()->isInRun());
    l->onCompute = nullptr;
    graph->predict();
    EXPECT_EQ(module->calls(FakeOp::endCompute), 4);
    EXPECT_FALSE(instance->getMemoryManager()->isInRun());
}

TEST(GraphRun, SubgraphOpensNoWindow) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    TestGraphBuilder b(instance);
    // The flag marks the graph as nested before it is built; opening and closing the windows is
    // then left to the enclosing run.
    b.parameter->subgraph = 1;
    b.input("x", Shape(2));
    auto l = b.add("l", adder(1), {"x"}, {"out"});
    b.output("out");
    auto graph = b.build();
    WindowProbe probe;
    probe.attach(*l, instance, module);
    setInput(*graph, 0, {1, 2});
    graph->predict();
    graph->predict();  // the unchanged input folds its reader
    // The layer computed once in the first run and once more when it was folded in the second.
    EXPECT_EQ(l->computeCount, 2);

    // The enclosing layer rewrites the input without the setters: the folded reader of
    // a variable input is unfolded before the next run.
    auto x = b.blob("x");
    x->setConstant(false);
    nodra::test::writeFloats(*x, {5, 6});
    graph->predict();
    EXPECT_EQ(l->computeCount, 3);
    // The fresh values prove that the old folded result {2, 3} was not reused: {5, 6} + 1 = {6,
    // 7}.
    EXPECT_EQ(output(*graph, 0), (Floats{6, 7}));
    EXPECT_EQ(module->calls(FakeOp::beginCompute), 0);
    EXPECT_EQ(module->calls(FakeOp::endCompute), 0);
    // Three entries match the three computations, and the one made while folding saw no open run
    // window either.
    EXPECT_EQ(probe.inPlannerRun, (std::vector<bool>{false, false, false}));
}

TEST(GraphRun, SecondRunWithModuleSortsByDevice) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    TestGraphBuilder b(instance);
    b.input("x", Shape(2));
    b.add("d1", std::make_shared<DnnAddLayer>(1.0f), {"x"}, {"a"});
    b.add("c1", std::make_shared<NonFoldableLayer>(), {"x"}, {"c"});
    b.add("d2", std::make_shared<DnnAddLayer>(0.0f, 2), {"a", "c"}, {"out"});
    b.output("out");
    auto graph = b.build(false);
    auto names = [&graph] {
        std::vector<std::string> result;
        for (const auto& layer : graph->getLayerManager().layers()) {
            result.push_back(layer->getName());
        }
        return result;
    };
    // c1 reads only x, so it may move ahead of d1 without breaking a dependency. That puts d1 and
    // d2 next to each other, with no change of device between them.
    ASSERT_EQ(names(), (std::vector<std::string>{"d1", "c1", "d2"}));
    setInput(*graph, 0, {1, 2});
    graph->predict();
    EXPECT_EQ(names(), (std::vector<std::string>{"d1", "c1", "d2"}));
    graph->predict();
    EXPECT_EQ(names(), (std::vector<std::string>{"c1", "d1", "d2"}));
    // The new order must not change the result: (1 + 1) + 1 = 3 and (2 + 1) + 2 = 5.
    EXPECT_EQ(output(*graph, 0), (Floats{3, 5}));

    // Without a module the second run keeps the order.
    TestGraphBuilder cpu;
    cpu.input("x", Shape(2));
    cpu.add("d1", std::make_shared<DnnAddLayer>(1.0f), {"x"}, {"a"});
    cpu.add("c1", std::make_shared<NonFoldableLayer>(), {"x"}, {"c"});
    cpu.add("d2", std::make_shared<DnnAddLayer>(0.0f, 2), {"a", "c"}, {"out"});
    cpu.output("out");
    auto plain = cpu.build(false);
    setInput(*plain, 0, {1, 2});
    plain->predict();
    plain->predict();
    EXPECT_EQ(plain->getLayerManager().layers().front()->getName(), "d1");
}

TEST(GraphRun, GraphicsInteropNeedsAModuleAndATensorInput) {
    TestGraphBuilder cpu;
    cpu.input("x", Shape(2));
    cpu.add("l", adder(0), {"x"}, {"out"});
    cpu.output("out");
    auto graph = cpu.build();
    nodra::dnn::GraphicsInteropDescriptor image{nodra::test::kFakeImageKind, nullptr};
    // Without an accelerator module there is nothing that could load the image, so the call
    // throws.
    EXPECT_THROW(graph->predictWithGraphicsInterop(&image, 0), NodraInvalidState);

    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    TestGraphBuilder b(instance);
    b.input("x", Shape(2));
    auto l = b.add("l", std::make_shared<DnnAddLayer>(1.0f), {"x"}, {"out"});
    b.output("out");
    auto interop = b.build();
    std::vector<float> pixels = {3, 4};
    // The descriptor only points to pixels, so the vector has to stay alive until the call
    // returns.
    nodra::dnn::GraphicsInteropDescriptor source{nodra::test::kFakeImageKind, &pixels};
    interop->predictWithGraphicsInterop(&source, 0);
    EXPECT_EQ(module->calls(FakeOp::loadMemoryFromImage), 1);
    // The image takes the place of setInputBlobData: the pixels {3, 4} become x, and the layer
    // adds 1.
    EXPECT_EQ(output(*interop, 0), (Floats{4, 5}));
}

TEST(GraphRun, ReshapeAllWithoutChangeDoesNothing) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    auto l = b.add("l", adder(0), {"x"}, {"out"});
    b.output("out");
    auto graph = b.build();
    // The build may already have inferred shapes, so the counter is compared with its value at
    // this point and not with zero.
    const int before = l->inferCount;
    graph->reshapeAll(false);
    EXPECT_EQ(l->inferCount, before);
    // Passing true forces one more inference per layer even though no shape has changed.
    graph->reshapeAll(true);
    EXPECT_EQ(l->inferCount, before + 1);
}

}  // namespace
}  // namespace graph_execution_test
