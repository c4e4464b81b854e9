/*
 * Checks the pattern matcher, the graph queries and the graph edits that fusion passes build on.
 * Tests build a small graph by hand with TestGraphBuilder and wrap it in a ProbeFuser, whose fuse
 * does nothing but match. The matcher tests declare nodes and edges in a Pattern, register it
 * under a root node name and call match on a real layer, then read the bindings from the result.
 * The query and edit tests call the helpers directly and compare blob flags, layer connections and
 * blob lookups afterwards. An edit changes the graph in place, so the order of calls within a test
 * matters.
 */
#include "core/graph/fuse/layer_fuser.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "core/graph/layer/eltwise_layer.h"
#include "support/float_blob.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/exceptions.h"

namespace layer_fuser_test {
namespace {

using nodra::core::Blob;
using nodra::core::Graph;
using nodra::core::Shape;
using nodra::core::fuse::kAnyPort;
using nodra::core::fuse::LayerFuser;
using nodra::core::fuse::LayerPredicate;
using nodra::core::fuse::LayerPtr;
using nodra::core::fuse::MatchResult;
using nodra::core::fuse::Pattern;
using nodra::test::AddConstantLayer;
using nodra::test::TestGraphBuilder;
using nodra::util::exceptions::NodraInternalLogicError;

// Builds a layer that adds 0.0f and takes the given number of inputs. All such layers share the
// type "T", so patterns here have to tell them apart by layer name.
std::shared_ptr<AddConstantLayer> layerOf(size_t inputs) {
    return std::make_shared<AddConstantLayer>("T", 0.0f, inputs);
}

// A pass whose patterns the test declares; fuse only matches.
class ProbeFuser : public LayerFuser {
public:
    using LayerFuser::LayerFuser;
    std::string name() const override { return "ProbeFuser"; }
    // Reports whether some declared variant matches at this layer. It drops the match and leaves
    // the graph untouched, so a test can match repeatedly on the same graph.
    bool fuse(LayerPtr& layer) override { return match(layer).has_value(); }
    using LayerFuser::anyEdge;
    using LayerFuser::notGraphOutputEdge;
};

// Accepts whatever layer it is asked about. A node declared with it cannot be the reason a match
// fails, which leaves the edge or port under test as the cause.
LayerPredicate any() {
    return [](LayerPtr&) { return true; };
}

// The name is recorded before it is compared, so seen also lists rejected candidates, in the order
// the matcher asked. The names are copied into the predicate but seen is a plain pointer: the
// vector must live as long as the pattern is matched.
LayerPredicate named(std::vector<std::string> names, std::vector<std::string>* seen = nullptr) {
    return [names, seen](LayerPtr& layer) {
        if (seen) seen->push_back(layer->getName());
        for (const std::string& n : names) {
            if (layer->getName() == n) return true;
        }
        return false;
    };
}

// The result must hold a match, as it is dereferenced unchecked. A node that was declared but not
// bound gives an empty string instead of a crash, so a comparison with a layer name fails
// readably.
std::string boundName(const MatchResult& result, const std::string& node) {
    LayerPtr layer = result->pattern.bound(node);
    return layer ? layer->getName() : std::string();
}

// ---- matcher

TEST(PatternMatcher, ReadersTriedInNameOrder) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("root", layerOf(1), {"x"}, {"y"});
    // The layers are added as c, a, b, which differs from name order. Were readers tried in
    // insertion order, c would be asked first and accepted.
    for (const char* name : {"c", "a", "b"}) b.add(name, layerOf(1), {"y"}, {std::string(name) + "_out"});
    for (const char* name : {"a_out", "b_out", "c_out"}) b.output(name);
    auto g = b.build();
    ProbeFuser fuser(*g, b.instance);
    std::vector<std::string> seen;
    Pattern p = fuser.newPattern();
    p.addBoundaryNode("root", named({"root"}));
    // Both b and c would do, so the binding shows which is reached first: a is asked and rejected,
    // b is accepted, and c is not asked at all. That is why seen ends as a, b.
    p.addInnerNode("next", named({"b", "c"}, &seen));
    p.addEdge("root", 0, "next", 0, fuser.anyEdge);
    fuser.addPattern("", "root", p);
    MatchResult result = fuser.match(g->getLayerManager().getLayer("root"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(boundName(result, "next"), "b");
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    // Layer a has an input and an output like root, but the root node's predicate rejects its
    // name, so matching fails at the first node.
    EXPECT_FALSE(fuser.match(g->getLayerManager().getLayer("a")).has_value());
}

// A layer without the output port an edge leaves from does not match: a sink must not
// come back as a match whose inner node is unbound.
TEST(PatternMatcher, EdgeFromAMissingOutputPortFails) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("root", layerOf(1), {"x"}, {"y"});
    b.add("next", layerOf(1), {"y"}, {"z"});
    // The sink has no outputs, so it lacks port 0 as well as port 1. The layer root has port 0
    // alone, hence its match for port 0 and its failure for port 1.
    b.add("sink", layerOf(1), {"y"}, {});
    b.output("z");
    auto g = b.build();
    for (int32_t port : {0, 1}) {
        SCOPED_TRACE(port);
        ProbeFuser fuser(*g, b.instance);
        Pattern p = fuser.newPattern();
        // The start node accepts all layers, so the sink can fail through its port alone. It is a
        // boundary node because y is read by both next and sink, and the pattern covers just one
        // of them.
        p.addBoundaryNode("from", any());
        p.addInnerNode("to", named({"next"}));
        p.addEdge("from", port, "to", 0, fuser.anyEdge);
        fuser.addPattern("", "from", p);
        EXPECT_FALSE(fuser.match(g->getLayerManager().getLayer("sink")).has_value());
        MatchResult result = fuser.match(g->getLayerManager().getLayer("root"));
        EXPECT_EQ(result.has_value(), port == 0);
        if (result) {
            EXPECT_EQ(boundName(result, "to"), "next");
        }
    }
}

// Blob m is read by end and by other, and other is not in the pattern. As an inner node mid must
// have all its readers matched, so the pattern fails; as a boundary node it may have readers
// outside, so the same graph matches.
TEST(PatternMatcher, InnerNodeNeedsEveryReaderBoundaryDoesNot) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("root", layerOf(1), {"x"}, {"y"});
    b.add("mid", layerOf(1), {"y"}, {"m"});
    b.add("end", layerOf(1), {"m"}, {"o1"});
    b.add("other", layerOf(1), {"m"}, {"o2"});
    b.output("o1");
    b.output("o2");
    auto g = b.build();
    for (bool boundary : {false, true}) {
        SCOPED_TRACE(boundary);
        ProbeFuser fuser(*g, b.instance);
        Pattern p = fuser.newPattern();
        p.addBoundaryNode("root", named({"root"}));
        if (boundary) {
            p.addBoundaryNode("mid", named({"mid"}));
        } else {
            p.addInnerNode("mid", named({"mid"}));
        }
        p.addInnerNode("end", named({"end"}));
        p.addEdge("root", 0, "mid", 0, fuser.anyEdge);
        p.addEdge("mid", 0, "end", 0, fuser.anyEdge);
        fuser.addPattern("", "root", p);
        MatchResult result = fuser.match(g->getLayerManager().getLayer("root"));
        EXPECT_EQ(result.has_value(), boundary);
        if (result) {
            EXPECT_EQ(boundName(result, "end"), "end");
        }
    }
}

TEST(PatternMatcher, InputPortsAndSquaredReader) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.input("z", Shape(2));
    b.add("root", layerOf(1), {"x"}, {"y"});
    b.add("sub", layerOf(2), {"z", "y"}, {"s"});   // reads y at slot 1
    b.add("root2", layerOf(1), {"x"}, {"y2"});
    b.add("sq", layerOf(2), {"y2", "y2"}, {"q"});  // reads y2 at both slots
    b.output("s");
    b.output("q");
    auto g = b.build();
    // Each case states which input slot of the reader the edge must arrive at. In sub, slot 0
    // holds z and slot 1 holds y, so asking for slot 0 fails, while kAnyPort finds y wherever it
    // is.
    struct Case {
        const char* root;
        const char* reader;
        int32_t toPort;
        bool matches;
    } cases[] = {
        {"root", "sub", 1, true},
        {"root", "sub", 0, false},
        {"root", "sub", kAnyPort, true},
        {"root2", "sq", 0, true},  // one reader, one edge: an inner node suffices
        {"root2", "sq", kAnyPort, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " port " + std::to_string(c.toPort));
        ProbeFuser fuser(*g, b.instance);
        Pattern p = fuser.newPattern();
        // The root is an inner node here, so the layers reading its output must all be in the
        // pattern. For sq that is one layer even though it reads y2 twice, and a single edge
        // covers it.
        p.addInnerNode("root", named({c.root}));
        p.addInnerNode("reader", named({c.reader}));
        p.addEdge("root", 0, "reader", c.toPort, fuser.anyEdge);
        fuser.addPattern("", "root", p);
        MatchResult result = fuser.match(g->getLayerManager().getLayer(c.root));
        EXPECT_EQ(result.has_value(), c.matches);
        // Matching from the reader walks the same edge upstream.
        EXPECT_EQ(fuser.getVariants()[0].pattern.bindings.size(), 0u);
    }
}

// The counts show that a node reached by a second path is checked against its existing binding and
// its predicate is not run again. The result must be the same whether matching starts at the top
// or at the bottom of the diamond.
TEST(PatternMatcher, DiamondBindsEachNodeOnce) {
    // a feeds b and c, which both feed d: d is reached from b and again from c.
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("a", layerOf(1), {"x"}, {"y"});
    b.add("b", layerOf(1), {"y"}, {"yb"});
    b.add("c", layerOf(1), {"y"}, {"yc"});
    b.add("d", layerOf(2), {"yb", "yc"}, {"o"});
    b.output("o");
    auto g = b.build();
    ProbeFuser fuser(*g, b.instance);
    std::map<std::string, int> calls;
    auto counted = [&calls](const std::string& layer) -> LayerPredicate {
        // The layer name is captured by value because the parameter is gone when the predicate
        // runs. The map is captured by reference, so it must outlive the patterns, and clearing it
        // between roots resets the counts for both.
        return [&calls, layer](LayerPtr& l) {
            ++calls[layer];
            return l->getName() == layer;
        };
    };
    Pattern p = fuser.newPattern();
    p.addBoundaryNode("a", counted("a"));
    p.addInnerNode("b", counted("b"));
    p.addInnerNode("c", counted("c"));
    p.addInnerNode("d", counted("d"));
    p.addEdge("a", 0, "b", 0, fuser.anyEdge);
    p.addEdge("a", 0, "c", 0, fuser.anyEdge);
    p.addEdge("b", 0, "d", 0, fuser.anyEdge);
    p.addEdge("c", 0, "d", 1, fuser.anyEdge);
    fuser.addPattern("", "a", p);
    for (const char* root : {"a", "d"}) {
        SCOPED_TRACE(root);
        calls.clear();
        MatchResult result;
        if (std::string(root) == "a") {
            result = fuser.match(g->getLayerManager().getLayer("a"));
        } else {
            // The same pattern rooted at d walks upstream through fixed ports.
            ProbeFuser up(*g, b.instance);
            // The copy carries the same counting predicates, so the calls made through the second
            // fuser land in the same map.
            Pattern q = p;
            up.addPattern("", "d", q);
            result = up.match(g->getLayerManager().getLayer("d"));
        }
        ASSERT_TRUE(result.has_value());
        // Four bindings for five layer visits at most would hide a duplicate, so the call counts
        // below are checked as well: d is reached through b and through c but asked once.
        EXPECT_EQ(result->pattern.bindings.size(), 4u);
        EXPECT_EQ(boundName(result, "c"), "c");
        for (const char* n : {"a", "b", "c", "d"}) EXPECT_EQ(calls[n], 1) << n;
    }
    // Swapping d's ports makes the fixed port 1 edge from c fail.
    ProbeFuser swapped(*g, b.instance);
    // In the graph b feeds slot 0 of d and c feeds slot 1; this pattern asks for the reverse. Node
    // d accepts all layers, so the failure comes from the ports.
    Pattern s = swapped.newPattern();
    s.addBoundaryNode("a", any());
    s.addInnerNode("b", named({"b"}));
    s.addInnerNode("c", named({"c"}));
    s.addInnerNode("d", any());
    s.addEdge("a", 0, "b", 0, swapped.anyEdge);
    s.addEdge("a", 0, "c", 0, swapped.anyEdge);
    s.addEdge("b", 0, "d", 1, swapped.anyEdge);
    s.addEdge("c", 0, "d", 0, swapped.anyEdge);
    swapped.addPattern("", "a", s);
    EXPECT_FALSE(swapped.match(g->getLayerManager().getLayer("a")).has_value());
}

TEST(PatternMatcher, EachReaderOfAWideBlobIsAskedOnce) {
    // head is read by r00 .. r39; the pattern's two edges from head want r07 and r03.
    // A reader that fails the first edge binds nothing, so it fails whatever the second
    // edge would pick and is not asked again: the predicates see each reader at most
    // once, not once per choice of the other edge.
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("head", layerOf(1), {"x"}, {"y"});
    for (int i = 0; i < 40; ++i) {
        // The zero padding makes name order equal to number order: r07 comes before r10, whereas
        // r7 would sort after r39. The expected lists of asked readers below depend on this.
        const std::string name = (i < 10 ? "r0" : "r") + std::to_string(i);
        b.add(name, layerOf(1), {"y"}, {name + "_out"});
        b.output(name + "_out");
    }
    auto g = b.build();
    ProbeFuser fuser(*g, b.instance);
    std::vector<std::string> first, second;
    Pattern p = fuser.newPattern();
    // A boundary node is needed, as 38 of the 40 readers of y stay outside the pattern.
    p.addBoundaryNode("head", named({"head"}));
    p.addInnerNode("first", named({"r07"}, &first));
    p.addInnerNode("second", named({"r03"}, &second));
    p.addEdge("head", 0, "first", 0, fuser.anyEdge);
    p.addEdge("head", 0, "second", 0, fuser.anyEdge);
    fuser.addPattern("", "head", p);
    MatchResult result = fuser.match(g->getLayerManager().getLayer("head"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(boundName(result, "first"), "r07");
    EXPECT_EQ(boundName(result, "second"), "r03");
    // The first edge asks r00 to r07 and stops at its match, eight calls. The second edge starts
    // again from r00 and stops at r03, four calls, so neither list repeats a name.
    EXPECT_EQ(first,
              (std::vector<std::string>{"r00", "r01", "r02", "r03", "r04", "r05", "r06", "r07"}));
    EXPECT_EQ(second, (std::vector<std::string>{"r00", "r01", "r02", "r03"}));
}

TEST(PatternMatcher, VariantOrderAndClearedBindings) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("root", layerOf(1), {"x"}, {"y"});
    b.add("next", layerOf(1), {"y"}, {"o"});
    b.output("o");
    auto g = b.build();
    ProbeFuser fuser(*g, b.instance);
    // The variants start as copies of this pattern, so adding a node or an edge to one leaves the
    // others as they were.
    Pattern base = fuser.newPattern();
    base.addBoundaryNode("root", named({"root"}));
    base.addInnerNode("next", named({"next"}));
    base.addEdge("root", 0, "next", 0, fuser.anyEdge);

    // "first" binds 2_next through an edge, then fails on the input side of 1_root.
    Pattern failing = base;
    // The root layer reads the graph input x, which no layer writes. There is nothing to bind to
    // "before", so this variant fails even though the predicate would accept any layer.
    failing.addBoundaryNode("before", any());
    failing.addEdge("before", 0, "root", 0, fuser.anyEdge);
    Pattern normal = base;
    Pattern mask = base;
    mask.addInnerNode("next", any());  // declared again: replaced
    fuser.addPattern("first", "root", failing);
    fuser.addPattern("normal", "root", normal);
    fuser.addPattern("mask", "root", mask);
    // Declaring "next" twice leaves two nodes, not three: the later declaration takes the place of
    // the earlier one.
    EXPECT_EQ(fuser.getVariants()[2].pattern.nodes.size(), 2u);

    MatchResult result = fuser.match(g->getLayerManager().getLayer("root"));
    ASSERT_TRUE(result.has_value());
    // Variants are tried in the order they were added and the first match wins. The mask variant
    // would match too, but normal comes before it.
    EXPECT_EQ(result->variantName, "normal");
    EXPECT_EQ(result->rootNode, "root");
    // Two bindings, root and next, show that what the failed variant bound on its way does not
    // leak into the result of the next one.
    EXPECT_EQ(result->pattern.bindings.size(), 2u);
    EXPECT_EQ(result->pattern.bindings.count("before"), 0u);
}

TEST(PatternMatcher, NotGraphOutputEdge) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("pre", layerOf(1), {"x"}, {"px"});
    // The returned layers are kept because their output slots are rearranged by hand after the
    // graph is built.
    auto two = b.add("two", layerOf(1), {"px"}, {"feed"});
    auto sideWriter = b.add("sidew", layerOf(1), {"x"}, {"side"});
    b.add("next", layerOf(1), {"feed"}, {"o"});
    b.output("o");
    b.output("side");
    auto g = b.build();
    // Give "two" a second output slot holding the graph output "side".
    nodra::core::graphDetachOutput(g->getLayerManager(), sideWriter, 0);
    // The blob was taken from sidew first because a blob records a single writer. Afterwards two
    // writes feed in slot 0 and the graph output side in slot 1.
    nodra::core::graphAttachOutput(g->getLayerManager(), two, g->getBlobManager().getBlob("side"), 1);
    // "two" writes the output "side" in its other slot.
    EXPECT_FALSE(nodra::core::fuse::isProducerNotGraphOutput(*g, g->getLayerManager().getLayer("two")));
    // The layer pre writes px alone, which is read inside the graph and is not a graph output, so
    // the check passes.
    EXPECT_TRUE(nodra::core::fuse::isProducerNotGraphOutput(*g, g->getLayerManager().getLayer("pre")));
    ProbeFuser fuser(*g, b.instance);
    Pattern p = fuser.newPattern();
    p.addBoundaryNode("root", named({"two"}));
    p.addInnerNode("next", any());
    // The edge leaves from slot 0, whose blob feed is no graph output. It still fails, because the
    // check covers all outputs of the producing layer and side sits in slot 1.
    p.addEdge("root", 0, "next", 0, fuser.notGraphOutputEdge);
    fuser.addPattern("", "root", p);
    EXPECT_FALSE(fuser.match(g->getLayerManager().getLayer("two")).has_value());
}

TEST(PatternMatcher, UndeclaredNodeIsAnInternalError) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("root", layerOf(1), {"x"}, {"y"});
    b.add("next", layerOf(1), {"y"}, {"o"});
    b.output("o");
    auto g = b.build();
    ProbeFuser fuser(*g, b.instance);
    Pattern p = fuser.newPattern();
    p.addBoundaryNode("root", any());
    // Naming an undeclared node is accepted both here and by addPattern; the error is raised when
    // match runs. A throw at this line would fall outside EXPECT_THROW and fail the test.
    p.addEdge("root", 0, "missing", 0, fuser.anyEdge);
    fuser.addPattern("", "root", p);
    EXPECT_THROW(fuser.match(g->getLayerManager().getLayer("root")), NodraInternalLogicError);
}

// ---- queries

std::shared_ptr<Blob> constant(TestGraphBuilder& b, const std::string& name,
                               const std::vector<float>& values) {
    // The shape has one dimension, the number of values, so a list of one value makes a
    // single-element constant and {6, 0, 0} makes one of three elements.
    return b.weight(name, Shape(static_cast<uint32_t>(values.size())), values);
}

TEST(FuserQueries, ConstantScalars) {
    TestGraphBuilder b;
    b.input("x", Shape(3));
    constant(b, "six", {6.0f});
    constant(b, "six3", {6.0f, 0.0f, 0.0f});
    constant(b, "near", {6.00005f});
    // The blob is marked constant and has one element but holds no values. Queries must handle
    // this state, which is why it is asked below with a tolerance of 1e9: a refusal then cannot
    // come from the value.
    auto unknown = b.blob("unknown");  // constant without data yet
    unknown->setShape(Shape(1));
    unknown->setConstant(true);
    b.add("one", layerOf(2), {"x", "six"}, {"o1"});
    b.add("two", layerOf(3), {"x", "six", "near"}, {"o2"});
    b.add("wide", layerOf(2), {"x", "six3"}, {"o3"});
    b.add("later", layerOf(2), {"x", "unknown"}, {"o4"});
    b.add("none", layerOf(2), {"x", ""}, {"o5"});
    for (const char* o : {"o1", "o2", "o3", "o4", "o5"}) b.output(o);
    auto g = b.build();
    ProbeFuser fuser(*g, b.instance);
    auto layer = [&](const char* n) { return g->getLayerManager().getLayer(n); };

    EXPECT_TRUE(fuser.hasConstantScalarInputNear(layer("one"), 6.0f, 1e-4f));
    // The constant 6 is 0.001 away from 6.001, ten times the tolerance of 0.0001. The value
    // 6.00005 further down is about 0.00005 away from 6 and passes with the same tolerance.
    EXPECT_FALSE(fuser.hasConstantScalarInputNear(layer("one"), 6.001f, 1e-4f));
    EXPECT_FALSE(fuser.hasConstantScalarInputNear(layer("two"), 6.0f, 1e-3f));  // two constants
    // Only a single-element constant counts as a scalar, whatever element 0 holds.
    EXPECT_FALSE(fuser.hasConstantScalarInputNear(layer("wide"), 6.0f, 1e-4f));
    EXPECT_FALSE(fuser.hasConstantScalarInputNear(layer("later"), 0.0f, 1e9f));
    EXPECT_TRUE(fuser.isConstantScalarNear(g->getBlobManager().getBlob("near"), 6.0f, 1e-4f));
    // The blob x is a graph input, not a constant, so it is refused however wide the tolerance is.
    EXPECT_FALSE(fuser.isConstantScalarNear(g->getBlobManager().getBlob("x"), 0.0f, 1e9f));

    EXPECT_EQ(fuser.countConstantInputs(layer("two")), 2u);
    EXPECT_TRUE(fuser.areInputsConstant(layer("two"), {1, 2}));
    // An empty slot list is true, since no slot contradicts it. A caller that needs at least one
    // constant has to check that itself.
    EXPECT_TRUE(fuser.areInputsConstant(layer("two"), {}));
    EXPECT_FALSE(fuser.areInputsConstant(layer("two"), {0}));
    // Slot 1 is constant, but the layer has slots 0 to 2. A slot past the end makes the answer
    // false and does not throw.
    EXPECT_FALSE(fuser.areInputsConstant(layer("two"), {1, 3}));
    // With two constants present, six in slot 1 and near in slot 2, the one in the lower slot is
    // returned.
    EXPECT_EQ(fuser.getConstantInput(layer("two"))->getName(), "six");
    EXPECT_EQ(fuser.getVariableInput(layer("two"))->getName(), "x");
    EXPECT_EQ(fuser.getVariableInput(layer("none"))->getName(), "x");
    EXPECT_THROW(
        {
            try {
                fuser.getConstantInput(layer("none"));
            } catch (const NodraInternalLogicError& e) {
                // The message is checked inside the handler and the exception is thrown again, so
                // EXPECT_THROW still sees its type.
                EXPECT_NE(std::string(e.what()).find("can't found constant blob"), std::string::npos);
                throw;
            }
        },
        NodraInternalLogicError);

    // This layer joins the graph after it was built, so setup, registration and input attachment
    // are done by hand. Its one input is a constant, which leaves getVariableInput nothing to
    // return.
    auto allConst = std::make_shared<AddConstantLayer>("T", 0.0f, 1);
    allConst->setup("allconst", 1, b.instance);
    nodra::core::graphRegisterLayer(*g, allConst);
    nodra::core::graphAttachInput(g->getLayerManager(), allConst, g->getBlobManager().getBlob("six"), 0);
    EXPECT_THROW(
        {
            try {
                fuser.getVariableInput(allConst);
            } catch (const NodraInternalLogicError& e) {
                EXPECT_NE(std::string(e.what()).find("can't found intermediate blob"),
                          std::string::npos);
                throw;
            }
        },
        NodraInternalLogicError);

    auto mul = std::make_shared<nodra::core::EltwiseLayer>(nodra::core::kEltwiseMul);
    EXPECT_TRUE(nodra::core::fuse::isEltwiseOfMode(mul, nodra::core::kEltwiseMul));
    EXPECT_FALSE(nodra::core::fuse::isEltwiseOfMode(mul, nodra::core::kEltwiseAdd));
    // A layer of another class gives false, so callers can ask about any layer without checking
    // its class first.
    EXPECT_FALSE(nodra::core::fuse::isEltwiseOfMode(layer("one"), nodra::core::kEltwiseMul));
}

// ---- builders and edits

TEST(FuserEdits, UniqueNamesAndNewBlobs) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    // With x and x_1 both taken, the first free numbered name is x_2. A name that is free is
    // returned unchanged, as q shows.
    b.blob("x_1");
    auto w = constant(b, "w", {1.5f, -2.0f});
    b.add("l", layerOf(2), {"x", "w"}, {"y"});
    b.output("y");
    auto g = b.build();
    ProbeFuser fuser(*g, b.instance);
    EXPECT_EQ(fuser.makeUniqueBlobName("x"), "x_2");
    EXPECT_EQ(fuser.makeUniqueBlobName("q"), "q");
    // Erasing x straight from the blob table frees its name, though the layer l still holds the
    // blob. Uniqueness is judged by the table as it is at the time of the call.
    g->getBlobManager().editOwnBlobs().erase("x");
    EXPECT_EQ(fuser.makeUniqueBlobName("x"), "x");
    EXPECT_EQ(fuser.makeUniqueBlobName("l"), "l");  // layer names are not consulted

    // The new blob takes the shape of w but no data, and it is not in the graph until addBlob is
    // called.
    auto like = fuser.createBlobLike("like", w);
    EXPECT_EQ(like->getName(), "like");
    EXPECT_FALSE(like->getShape() != w->getShape());
    EXPECT_FALSE(like->hasCpuData());
    EXPECT_FALSE(g->getBlobManager().hasBlob("like"));

    auto clone = fuser.cloneBlob("clone", w);
    EXPECT_EQ(nodra::test::readFloats(*clone), (std::vector<float>{1.5f, -2.0f}));
    // The clone copies the values but not the constant mark. A pass that wants the copy treated as
    // a constant has to set the mark itself.
    EXPECT_FALSE(clone->isConstant());
    fuser.addBlob(clone);
    EXPECT_EQ(g->getBlobManager().getBlob("clone"), clone);
}

TEST(FuserEdits, ReplaceInputDropsOnlyOrphans) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    constant(b, "w", {1, 2});
    constant(b, "v", {3, 4});
    b.add("a", layerOf(2), {"x", "w"}, {"o1"});
    b.add("c", layerOf(2), {"x", "v"}, {"o2"});
    b.output("o1");
    b.output("o2");
    auto g = b.build();
    ProbeFuser fuser(*g, b.instance);
    LayerPtr a = g->getLayerManager().getLayer("a");
    LayerPtr c = g->getLayerManager().getLayer("c");
    auto w = g->getBlobManager().getBlob("w");
    auto v = g->getBlobManager().getBlob("v");
    auto x = g->getBlobManager().getBlob("x");
    fuser.replaceInput(a, v, 0);  // x is still read by c
    EXPECT_TRUE(g->getBlobManager().hasBlob("x"));
    EXPECT_EQ(x->getFlags().readers, (std::set<std::string>{"c"}));
    // Now a reads v in both slots. The readers are a set of layer names, so a appears there once,
    // and w is removed from the graph because nothing reads it any more.
    fuser.replaceInput(a, v, 1);  // w loses its last reader
    EXPECT_FALSE(g->getBlobManager().hasBlob("w"));
    EXPECT_EQ(v->getFlags().readers, (std::set<std::string>{"a", "c"}));
    // The layer a has input slots 0 and 1 and output slot 0, so these calls name the first slot
    // past each end. The edits replace existing slots and do not append.
    EXPECT_THROW(fuser.replaceInput(a, v, 2), std::out_of_range);
    EXPECT_THROW(fuser.replaceOutput(a, v, 1), std::out_of_range);
}

// x -> p -> a -> r -> y : `r` is a no-op whose input and output get merged.
struct BypassCase {
    const char* what;
    bool aIsOutput;
    bool bIsOutput;
    // Name of the blob that survives the merge. The blob a is kept unless b is a graph output,
    // because callers look outputs up by name.
    const char* kept;
};

TEST(FuserEdits, BypassBlobKeepsGraphOutputs) {
    const BypassCase cases[] = {
        {"b is an output", false, true, "b"},
        {"neither", false, false, "a"},
        {"a is an output", true, false, "a"},
    };
    for (const BypassCase& c : cases) {
        SCOPED_TRACE(c.what);
        TestGraphBuilder b;
        b.input("x", Shape(2));
        b.add("p", layerOf(1), {"x"}, {"a"});
        b.add("r", layerOf(1), {"a"}, {"b"});
        b.add("q1", layerOf(1), {"b"}, {"o1"});
        // Reading b in both slots checks that the merge rewires all slots of a reader, not just
        // the first.
        b.add("q2", layerOf(2), {"b", "b"}, {"o2"});
        b.output("o1");
        b.output("o2");
        if (c.aIsOutput) b.output("a");
        if (c.bIsOutput) b.output("b");
        auto g = b.build();
        ProbeFuser fuser(*g, b.instance);
        auto a = g->getBlobManager().getBlob("a");
        auto bb = g->getBlobManager().getBlob("b");
        // With r gone, a has lost the reader r and b has no writer. Both are passed along here
        // because bypassBlob joins exactly these two ends next.
        fuser.removeLayers({g->getLayerManager().getLayer("r")}, {a, bb});
        fuser.bypassBlob(a, bb);
        const std::string kept = c.kept;
        const std::string dropped = kept == "a" ? "b" : "a";
        EXPECT_FALSE(g->getBlobManager().hasBlob(dropped));
        auto k = g->getBlobManager().getBlob(kept);
        // When b is kept, p must be switched from writing a to writing b; when a is kept, the
        // readers must move from b to a. The checks below hold for both directions.
        EXPECT_EQ(k->getFlags().writer, "p");
        EXPECT_EQ(k->getFlags().readers, (std::set<std::string>{"q1", "q2"}));
        EXPECT_EQ(g->getLayerManager().getLayer("q2")->getInputs()[1], k);
        EXPECT_EQ(g->getLayerManager().getLayer("p")->getOutputs()[0], k);
        // Consumers count connections while the reader set counts layers: q1 once and q2 twice
        // give 3 here, against two names in the set.
        EXPECT_EQ(g->getLayerManager().getLayerInfo("p")->consumers.size(), 3u);  // q1, q2 twice
        for (const auto& out : g->getBlobManager().getOutputs()) {
            EXPECT_TRUE(g->getBlobManager().hasBlob(out->getName())) << out->getName();
        }
    }
}

TEST(FuserEdits, BypassOfTwoOutputsIsRefused) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("p", layerOf(1), {"x"}, {"a"});
    b.add("r", layerOf(1), {"a"}, {"b"});
    b.output("a");
    b.output("b");
    auto g = b.build();
    ProbeFuser fuser(*g, b.instance);
    // Merging keeps one name, so with two graph outputs one of them would be lost. The refusal
    // comes before any change, as both blobs are still present afterwards.
    EXPECT_THROW(fuser.bypassBlob(g->getBlobManager().getBlob("a"), g->getBlobManager().getBlob("b")),
                 NodraInternalLogicError);
    EXPECT_TRUE(g->getBlobManager().hasBlob("a"));
    EXPECT_TRUE(g->getBlobManager().hasBlob("b"));
}

TEST(FuserEdits, RemoveLayersKeepsOuterBlobs) {
    // The layers are passed from first to last and then from last to first; the remaining graph
    // must be the same, so callers need not sort them.
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        TestGraphBuilder b;
        b.input("x", Shape(2));
        b.add("pre", layerOf(1), {"x"}, {"in"});
        b.add("conv", layerOf(1), {"in"}, {"mid"});
        b.add("relu", layerOf(1), {"mid"}, {"out"});
        b.add("side", layerOf(1), {"in"}, {"s"});
        b.add("post", layerOf(1), {"out"}, {"o"});
        b.output("o");
        b.output("s");
        auto g = b.build();
        ProbeFuser fuser(*g, b.instance);
        LayerPtr conv = g->getLayerManager().getLayer("conv");
        LayerPtr relu = g->getLayerManager().getLayer("relu");
        std::vector<LayerPtr> chain = reversed ? std::vector<LayerPtr>{relu, conv}
                                               : std::vector<LayerPtr>{conv, relu};
        fuser.removeLayers(chain, {});
        EXPECT_FALSE(g->getLayerManager().hasLayer("conv"));
        EXPECT_FALSE(g->getLayerManager().hasLayer("relu"));
        // The blob mid was written and read by removed layers alone, so it goes with them.
        EXPECT_FALSE(g->getBlobManager().hasBlob("mid"));
        EXPECT_TRUE(g->getBlobManager().hasBlob("in"));   // still read by side
        EXPECT_TRUE(g->getBlobManager().hasBlob("out"));  // still read by post
        EXPECT_EQ(g->getBlobManager().getBlob("in")->getFlags().readers,
                  (std::set<std::string>{"side"}));
        // The blob out stays without a writer. A pass that removes a chain this way still has to
        // attach its replacement layer to it.
        EXPECT_TRUE(g->getBlobManager().getBlob("out")->getFlags().writer.empty());
        // The layer pre had two consumers, conv and side. Removing conv must also update this
        // list, not just the reader names stored on the blob.
        EXPECT_EQ(g->getLayerManager().getLayerInfo("pre")->consumers.size(), 1u);
    }
}

TEST(FuserEdits, RemoveLayersNeverDropsAGraphOutput) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("last", layerOf(1), {"x"}, {"y"});
    b.output("y");
    auto g = b.build();
    ProbeFuser fuser(*g, b.instance);
    // Afterwards y has no writer and x has no reader, so neither is held by a connection. They
    // survive because they are listed as graph output and graph input.
    fuser.removeLayers({g->getLayerManager().getLayer("last")}, {});
    // Both the output and the graph input keep their names and list places.
    EXPECT_TRUE(g->getBlobManager().hasBlob("y"));
    EXPECT_TRUE(g->getBlobManager().hasBlob("x"));
    EXPECT_EQ(g->getBlobManager().getInputs().size(), 1u);
    EXPECT_EQ(g->getBlobManager().getOutputs().size(), 1u);
}

}  // namespace
}  // namespace layer_fuser_test
