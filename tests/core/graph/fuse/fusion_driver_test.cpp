/*
 * Drives runFusionPasses over small graphs made with TestGraphBuilder and checks the sweep count
 * it returns, which layers it offers to a pass, and what the graph looks like afterwards. Scripted
 * passes log each offer by layer name, so the driver's repeat, skip and limit rules can be read
 * off as plain counts. A second group runs a real rewriting pass over one of two identical graphs,
 * repeats the steps that must follow fusion, and compares the predictions of both. The last test
 * checks the names and order of the default pass table.
 */
#include "core/graph/fuse/fusion_driver.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer/eltwise_layer.h"
#include "support/test_fusers.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"

namespace fusion_driver_test {

namespace {

using nodra::NodraInstance;
using nodra::core::Graph;
using nodra::core::Shape;
using nodra::core::fuse::FuserFactory;
using nodra::core::fuse::FusionLimits;
using nodra::core::fuse::LayerFuser;
using nodra::core::fuse::LayerPtr;
using nodra::core::fuse::Pattern;
using nodra::core::fuse::runFusionPasses;
using nodra::test::AddConstantLayer;
using nodra::test::MulByOneRemover;
using nodra::test::TestGraphBuilder;

// Callers pass the length of the input list they then give to b.add, such as 1 for {"x"} and 2 for
// {"yb", "yc"}.
std::shared_ptr<AddConstantLayer> layerOf(size_t inputs) {
    return std::make_shared<AddConstantLayer>("T", 0.0f, inputs);
}

// A pass that answers with a test-supplied function and records every offer.
class ScriptedFuser : public LayerFuser {
public:
    using Script = std::function<bool(LayerPtr&)>;
    ScriptedFuser(Graph& graph, std::weak_ptr<NodraInstance> context, Script script,
                  std::vector<std::string>* offers)
        : LayerFuser(graph, std::move(context)), script_(std::move(script)), offers_(offers) {}
    std::string name() const override { return "ScriptedFuser"; }
    bool fuse(LayerPtr& layer) override {
        // Logged before the script runs, so an offer counts even when the script declines it or
        // removes other layers.
        if (offers_) offers_->push_back(layer->getName());
        // An empty script declines every layer, which makes the pass a pure recorder that never
        // causes another sweep.
        return script_ ? script_(layer) : false;
    }

private:
    Script script_;
    // Not owned and may be null; the vector has to outlive the driver run.
    std::vector<std::string>* offers_;
};

// The factory copies the script into each fuser it creates. Scripts that keep state therefore
// capture it by reference, so that copies share it and the test can read it after the run.
FuserFactory scripted(ScriptedFuser::Script script, std::vector<std::string>* offers) {
    return [script, offers](Graph& graph, std::weak_ptr<NodraInstance> context) {
        return std::make_unique<ScriptedFuser>(graph, std::move(context), script, offers);
    };
}

TEST(FusionDriver, EmptyTableRunsOneSweep) {
    TestGraphBuilder b;
    auto g = b.build();
    // The sweep that finds nothing to change is counted too, so the minimum is 1 and not 0. The
    // null predicate is passed where no layer is to be skipped.
    EXPECT_EQ(runFusionPasses(*g, b.instance, nullptr, {}), 1u);
    std::vector<std::string> offers;
    EXPECT_EQ(runFusionPasses(*g, b.instance, nullptr, {scripted(nullptr, &offers)}), 1u);
    EXPECT_TRUE(offers.empty());
}

TEST(FusionDriver, OffersOnlyLayersTheSkipPredicateLetsThrough) {
    // The empty prefix checks that "no prefix" does not match every name, although every string
    // starts with the empty string.
    for (const char* prefix : {"", "pre_"}) {
        SCOPED_TRACE(prefix);
        TestGraphBuilder b;
        b.parameter->text = prefix;
        b.input("x", Shape(2));
        b.weight("w", Shape(2), {1, 2});
        b.add("a", layerOf(1), {"x"}, {"ya"});
        b.add("pre_b", layerOf(1), {"ya"}, {"yb"});
        // This layer reads nothing but the weight w, and it is missing from both expected lists:
        // the predicate holds it back whatever the prefix is.
        b.add("const", layerOf(1), {"w"}, {"yc"});
        b.add("c", layerOf(2), {"yb", "yc"}, {"y"});
        b.output("y");
        auto g = b.build();
        std::vector<std::string> first, second;
        const size_t sweeps = runFusionPasses(
            *g, b.instance, nodra::core::makeFusionSkipPredicate(b.parameter),
            {scripted(nullptr, &first), scripted(nullptr, &second)});
        // Neither pass changes anything, so the first sweep is also the last.
        EXPECT_EQ(sweeps, 1u);
        // Sorting leaves the order of offers open; the test fixes only which layers are offered
        // and that each is offered once.
        std::sort(first.begin(), first.end());
        const std::vector<std::string> expected =
            std::string(prefix).empty() ? std::vector<std::string>{"a", "c", "pre_b"}
                                        : std::vector<std::string>{"a", "c"};
        EXPECT_EQ(first, expected);
        std::sort(second.begin(), second.end());
        EXPECT_EQ(second, expected);
    }
}

TEST(FusionDriver, ChangedLayerIsOfferedAgainAndSweepsRepeat) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("a", layerOf(1), {"x"}, {"ya"});
    b.add("b", layerOf(1), {"ya"}, {"y"});
    b.output("y");
    auto g = b.build();
    // The first pass rewrites "a" twice; the second, late pass opens a chance for the
    // first on "b" that is taken up in the next sweep.
    int aRewrites = 0;
    // opened is set by the late pass and read by the early one; taken makes the early pass accept
    // "b" a single time, without which the sweeps would run on to the limit.
    bool opened = false, taken = false;
    std::vector<std::string> early, late;
    auto earlyScript = [&](LayerPtr& l) {
        // The comma operator counts the rewrite and then returns true, so "a" is accepted twice
        // and declined on the third offer.
        if (l->getName() == "a" && aRewrites < 2) return ++aRewrites, true;
        if (l->getName() == "b" && opened && !taken) return taken = true, true;
        return false;
    };
    auto lateScript = [&](LayerPtr& l) {
        if (l->getName() == "b" && !opened) return opened = true, true;
        return false;
    };
    const size_t sweeps = runFusionPasses(*g, b.instance, nullptr,
                                          {scripted(earlyScript, &early), scripted(lateScript, &late)});
    EXPECT_TRUE(taken);
    EXPECT_EQ(sweeps, 3u);  // changes in sweeps 1 and 2, none in 3
    // Sweep 1 offers "a" three times, two accepted and one declined; sweeps 2 and 3 offer it once
    // each.
    EXPECT_EQ(std::count(early.begin(), early.end(), "a"), 3 + 1 + 1);
    // In sweep 1 the early pass sees "b" before it is opened and declines. In sweep 2 it accepts
    // and is asked again, hence 2, and sweep 3 adds the last one.
    EXPECT_EQ(std::count(early.begin(), early.end(), "b"), 1 + 2 + 1);
    // The late pass accepts "b" in sweep 1 and gets it again at once. That change does not send
    // "b" back to the early pass within the sweep, or the early count above would be higher.
    EXPECT_EQ(std::count(late.begin(), late.end(), "b"), 2 + 1 + 1);
}

TEST(FusionDriver, APassThatNeverSettlesIsCapped) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("a", layerOf(1), {"x"}, {"y"});
    b.output("y");
    auto g = b.build();
    std::vector<std::string> offers;
    FusionLimits limits;
    limits.maxSweeps = 3;
    limits.maxRepeatsPerLayer = 5;
    // The script accepts everything, so only the two limits end the run.
    const size_t sweeps = runFusionPasses(
        *g, b.instance, nullptr, {scripted([](LayerPtr&) { return true; }, &offers)}, limits);
    EXPECT_EQ(sweeps, 3u);
    // One layer, 5 offers in each of 3 sweeps. The repeat limit counts offers, the first included;
    // it also starts afresh with each sweep.
    EXPECT_EQ(offers.size(), 15u);
}

TEST(FusionDriver, RemovedLayersAreNotOffered) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("a", layerOf(1), {"x"}, {"ya"});
    b.add("b", layerOf(1), {"ya"}, {"y"});
    b.output("y");
    auto g = b.build();
    std::vector<std::string> offers;
    bool removed = false;
    auto script = [&](LayerPtr& l) {
        if (removed) return false;
        removed = true;
        // Whichever layer comes first removes the other one, so the test does not depend on the
        // order in which the driver visits them.
        const std::string other = l->getName() == "a" ? "b" : "a";
        nodra::core::graphRemoveLayer(*g, g->getLayerManager().getLayer(other));
        return true;
    };
    runFusionPasses(*g, b.instance, nullptr, {scripted(script, &offers)});
    // Had the removed layer still been offered, the count would be above 3.
    EXPECT_EQ(offers.size(), 3u);  // first layer twice in sweep 1, once in sweep 2
}

// ---- a full rewrite round trip

struct Chain {
    // Declared before the graph and so destroyed after it; the tests also take the instance and
    // the parameter for the fusion run from here.
    TestGraphBuilder b;
    std::unique_ptr<Graph> graph;
};

// x -> add(w) -> a -> mul(one) -> m -> add(w) -> y, plus mul(one) straight on x -> z.
std::unique_ptr<Chain> makeChain() {
    auto c = std::make_unique<Chain>();
    TestGraphBuilder& b = c->b;
    b.input("x", Shape(2, 3));
    b.weight("w", Shape(3), {0.5f, -1.0f, 2.0f});
    b.weight("one", Shape(1), {1.0f});
    b.weight("three", Shape(1), {3.0f});
    using nodra::core::EltwiseLayer;
    b.add("add1", std::make_shared<EltwiseLayer>(nodra::core::kEltwiseAdd), {"x", "w"}, {"a"});
    // Both blobs of this layer are internal, so removing it only has to connect add2 to a.
    b.add("mul1", std::make_shared<EltwiseLayer>(nodra::core::kEltwiseMul), {"a", "one"}, {"m"});
    b.add("add2", std::make_shared<EltwiseLayer>(nodra::core::kEltwiseAdd), {"m", "w"}, {"y"});
    // This one writes a graph output, so its removal must keep the name y1 and drop y instead.
    b.add("mul_out", std::make_shared<EltwiseLayer>(nodra::core::kEltwiseMul), {"y", "one"},
          {"y1"});
    b.add("mul3", std::make_shared<EltwiseLayer>(nodra::core::kEltwiseMul), {"x", "three"}, {"z"});
    b.add("mul_in", std::make_shared<EltwiseLayer>(nodra::core::kEltwiseMul), {"x", "one"},
          {"xi"});
    // The order of the outputs matters, because run() returns their values by position.
    b.output("y1");
    b.output("z");
    b.output("xi");
    c->graph = b.build();
    return c;
}

std::vector<std::vector<float>> run(Graph& graph) {
    // Six values for the 2x3 input, with w broadcast over the rows. The first row 1, 2, 3 becomes
    // 1.5, 1, 5 after add1 and 2, 0, 7 after add2.
    const std::vector<float> x = {1, 2, 3, -4, 5.5f, 0};
    graph.setInputBlobData(0, x.data(), x.size() * sizeof(float));
    graph.predict();
    std::vector<std::vector<float>> outputs;
    for (const auto& out : graph.getBlobManager().getOutputs()) {
        outputs.push_back(nodra::test::readFloats(*out));
    }
    return outputs;
}

TEST(FusionDriver, MulByOneRoundTrip) {
    auto plain = makeChain();
    auto fused = makeChain();
    Graph& g = *fused->graph;
    const size_t sweeps =
        runFusionPasses(g, fused->b.instance, nodra::core::makeFusionSkipPredicate(fused->b.parameter),
                        {nodra::core::fuse::makeFuser<MulByOneRemover>});
    // The first sweep removes both mul1 and mul_out; the second finds nothing more.
    EXPECT_EQ(sweeps, 2u);
    // What the graph builder does after fusion.
    g.rebuildBlobIndex();
    // The checks below read the layer list and its producers and consumers, and the prediction
    // needs a valid order and shapes, so all of this has to come after the rewrite and before
    // them.
    g.getLayerManager().rebuildList();
    Graph::sortLayers(g.getLayerManager(), g.getBlobManager().getOutputs(), false, false);
    g.reshapeAll(true);

    auto& layers = g.getLayerManager();
    EXPECT_FALSE(layers.hasLayer("mul1"));
    EXPECT_FALSE(layers.hasLayer("mul_out"));
    EXPECT_TRUE(layers.hasLayer("mul3"));    // times 3
    EXPECT_TRUE(layers.hasLayer("mul_in"));  // input straight to output: kept
    // Left are add1, add2, mul3 and mul_in.
    EXPECT_EQ(layers.layers().size(), 4u);
    // Output names survive: add2 now writes y1; the blob between add1 and add2 is a.
    auto& blobs = g.getBlobManager();
    EXPECT_EQ(blobs.getBlob("y1")->getFlags().writer, "add2");
    EXPECT_FALSE(blobs.hasBlob("y"));
    EXPECT_FALSE(blobs.hasBlob("m"));
    EXPECT_EQ(blobs.getBlob("a")->getFlags().readers, (std::set<std::string>{"add2"}));
    EXPECT_EQ(blobs.getOutputs()[0]->getName(), "y1");
    EXPECT_EQ(blobs.getInputs().size(), 1u);
    // Just add1 counts; the weight w has no layer that writes it.
    EXPECT_EQ(layers.getLayerInfo("add2")->producers.size(), 1u);
    EXPECT_EQ(layers.getLayerInfo("add1")->consumers.size(), 1u);

    // Exact comparison works here: multiplying by 1 changes no value, and the remaining sums and
    // products are exactly representable as floats.
    EXPECT_EQ(run(*plain->graph), run(g));
}

}  // namespace

// ---- the default table

namespace {

// Every row of the default table is a known pass, and rows follow the fixed order.
TEST(FusionDriver, DefaultTableFollowsTheFixedOrder) {
    const std::vector<std::string> order = {
        "NestedCastFuser",
        "UselessCastFuser",
        "PowToMulReplacer",
        "SameInputEltwiseFuser",
        "UselessPadFuser",
        "UselessEltwiseFuser",
        "PadConvFuser",
        "ConvMulFuser",
        "ConvAddConstFuser",
        "ConvParallelAddFuser",
        "CaffeBnScaleFuser",
        "PadPoolFuser",
        "MinMaxFuser",
        "DepthToSpaceFuser",
        "ChannelShuffleFuser",
        "UnsqueezeGatherFuser",
        "ReduceAnyFuser",
        "ReduceL1Fuser",
        "GeluFuser",
        "HardSigmoidFuser",
        "SwishFuser",
        "HardSwishFuser",
        "MishFuser",
        "ConvBnFuser",
        "ConvActFuser",
        "GemmActFuser",
        "BnActFuser",
        "BnConvFuser",
        "ConvAddVariableFuser",
        "TransposeMatmulFuser",
        "MatmulMulFuser",
        "LayerNormFuser",
        "AttentionFuser",
        "AttentionSliceFuser",
        "MatmulAddFuser",
        "MatmulResidualFuser",
        "RootMeanSquareNormalizationFuser",
    };
    TestGraphBuilder b;
    auto g = b.build();
    std::vector<size_t> positions;
    for (const FuserFactory& make : nodra::core::fuse::defaultFusionPasses()) {
        // The pass is created on an empty graph merely to ask for its name; fuse() is not called.
        const std::string name = make(*g, b.instance)->name();
        auto found = std::find(order.begin(), order.end(), name);
        // The assertion ends the test on an unknown name, so end() never turns into a position.
        ASSERT_NE(found, order.end()) << name;
        positions.push_back(static_cast<size_t>(found - order.begin()));
    }
    // is_sorted accepts equal neighbours, so positions 0, 3, 3, 7 would pass it; the adjacent_find
    // check rejects them. Together they require strictly rising positions, while gaps stay
    // allowed.
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_EQ(std::adjacent_find(positions.begin(), positions.end()), positions.end());
    // Because gaps are allowed above, a missing row would go unnoticed; these passes are required
    // by name.
    for (const char* name :
         {"UnsqueezeGatherFuser", "ReduceAnyFuser", "ReduceL1Fuser", "SwishFuser", "MishFuser",
          "CaffeBnScaleFuser", "RootMeanSquareNormalizationFuser"}) {
        const size_t position =
            static_cast<size_t>(std::find(order.begin(), order.end(), name) - order.begin());
        // A name absent from the order list would get the position order.size(), which no row can
        // have, so a misspelt entry fails here as well.
        EXPECT_NE(std::find(positions.begin(), positions.end(), position), positions.end())
            << name;
    }
}

}  // namespace

}  // namespace fusion_driver_test
