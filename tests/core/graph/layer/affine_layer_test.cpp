// AffineLayer (Caffe InnerProduct): builder, the product against a double reference
// on every harness path, the weight shapes accepted and refused, the rank checks, and
// the accelerator path on the fake module (rank codes, handle reuse and recreation,
// the CPU fallbacks).
#include "core/graph/layer/affine_layer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/layer_dispatch.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "support/node_tree.h"
#include "support/test_graph_builder.h"
#include "util/exceptions.h"

namespace affine_layer_test {
namespace {

using nodra::core::AffineLayer;
using nodra::core::Shape;
using nodra::test::expectNodraError;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::NodeTree;
using nodra::test::randomTensor;
using nodra::test::TestGraphBuilder;

// Y[i][j] = sum_k X[i][k] W[j][k] (+ B[j]).
nodra::test::Reference affineReference(int64_t numOutput, bool bias) {
    // The lambda captures both arguments by value, because it is called after this function has
    // returned.
    return [numOutput, bias](const std::vector<HarnessTensor>& in) {
        const int64_t n = in[0].dims[0];
        // Every axis after the first is folded into K: dims {2, 3, 4, 5} hold 120 values, so K =
        // 120 / 2 = 60. The first dim must not be zero.
        const int64_t k = static_cast<int64_t>(in[0].values.size()) / n;
        std::vector<double> y(n * numOutput);
        for (int64_t i = 0; i < n; ++i) {
            for (int64_t j = 0; j < numOutput; ++j) {
                // in[2] is read only with the bias term, so a case without bias may pass two
                // tensors. The bias is indexed flat, which lets a {1, 10} tensor serve as ten
                // values.
                double sum = bias ? in[2].values[j] : 0.0;
                for (int64_t p = 0; p < k; ++p) sum += in[0].values[i * k + p] * in[1].values[j * k + p];
                y[i * numOutput + j] = sum;
            }
        }
        // The result is rank 2 whatever the rank of X: {2, 3, 4, 5} with ten outputs gives {2,
        // 10}.
        return HarnessOutputs{{{n, numOutput}, y, 1}};
    };
}

TEST(AffineBuilder, ReadsTheBlock) {
    NodeTree plain(R"(name: "fc" type: "InnerProduct" bottom: "x" top: "y")");
    AffineLayer::CaffeBuilder defaults(*plain);
    // Without an inner_product_param block the count stays 0 and the bias is on. The builder
    // accepts that 0; the refusal comes when the graph is built, as the "default num_output 0" row
    // of AffineChecks shows.
    EXPECT_EQ(defaults.numOutput, 0u);
    EXPECT_TRUE(defaults.biasTerm);
    // The general dispatch must reach the same builder class from the type string alone.
    EXPECT_TRUE(std::dynamic_pointer_cast<AffineLayer::CaffeBuilder>(
        nodra::core::createCaffeLayerBuilder(*plain).layer));
    NodeTree full(R"(name: "fc" type: "InnerProduct" bottom: "x" top: "y"
        inner_product_param { num_output: 10 bias_term: false
            weight_filler { type: "xavier" } bias_filler { type: "constant" } })");
    AffineLayer::CaffeBuilder read(*full);
    EXPECT_EQ(read.numOutput, 10u);
    EXPECT_FALSE(read.biasTerm);
    // The layer can be built without an instance, and before any run its display type already
    // carries the _DNN suffix. It loses the suffix after a fallback to the CPU, see CpuFallbacks.
    auto layer = std::dynamic_pointer_cast<AffineLayer>(read.build(nullptr));
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->getDisplayType(), "InnerProduct_DNN");
    for (const char* key : {"axis: 1", "transpose: true"}) {
        NodeTree bad(std::string(R"(name: "fc" type: "InnerProduct" bottom: "x" top: "y"
            inner_product_param { num_output: 10 )") + key + " }");
        // The error names the bare keyword, so the value is cut off at the colon: "axis: 1" gives
        // "axis".
        const std::string name = std::string(key).substr(0, std::string(key).find(':'));
        expectNodraError([&] { AffineLayer::CaffeBuilder b(*bad); }, -4,
                         "An unsupported keyword is present in the subtree: " + name);
    }
}

TEST(AffineLayer, MatchesReferenceOnEveryPath) {
    struct Case {
        const char* what;
        std::string params;
        std::vector<HarnessTensor> inputs;
        int64_t numOutput;
        bool bias;
    };
    // The inner size is 60 in the first case (3 * 4 * 5) and in the third (4 * 15), so both take a
    // 10 x 60 weight. The third case wraps the weight and the bias in leading dims of 1, which
    // must not change the product.
    const Case cases[] = {
        {"[2,3,4,5] to 10 with bias", "num_output: 10",
         {randomTensor("x", {2, 3, 4, 5}, -1, 1, 1), randomTensor("w", {10, 60}, -1, 1, 2),
          randomTensor("b", {10}, -1, 1, 3)},
         10, true},
        {"flat [8,256] without bias", "num_output: 7 bias_term: false",
         {randomTensor("x", {8, 256}, -1, 1, 4), randomTensor("w", {7, 256}, -1, 1, 5)}, 7,
         false},
        {"rank 3, weight with leading unit dims", "num_output: 10",
         {randomTensor("x", {3, 4, 15}, -1, 1, 6), randomTensor("w", {1, 1, 10, 60}, -1, 1, 7),
          randomTensor("b", {1, 10}, -1, 1, 8)},
         10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(LayerOp::caffe("InnerProduct", "inner_product_param { " + c.params + " }"),
                             c.inputs);
        HarnessOptions options;
        // The reference sums in double, so the results are compared within a tolerance and not bit
        // for bit.
        options.tolerance = {1e-5, 1e-5};
        harness.check(affineReference(c.numOutput, c.bias), options);
    }
}

TEST(AffineChecks, Refusals) {
    struct Case {
        const char* what;
        uint32_t numOutput;
        bool bias;
        std::vector<std::vector<int64_t>> inputs;
        std::string message;
    };
    // Each row breaks one rule and keeps the rest valid, so the message can come from one check
    // alone. The transposed weight {60, 10} has the same 600 values as {10, 60}, so comparing
    // element counts would not catch it.
    const Case cases[] = {
        {"rank 1", 10, false, {{60}, {10, 60}}, "Unexpected dim."},
        {"rank 5", 10, false, {{1, 2, 3, 2, 5}, {10, 60}},
         "Input blob with 5 or more dimensions is not supported currently. blob name:x0"},
        {"transposed weight", 10, false, {{2, 60}, {60, 10}}, "Invalid weight shape."},
        {"default num_output 0", 0, false, {{2, 60}, {10, 60}}, "Invalid weight shape."},
        {"bias length", 10, true, {{2, 60}, {10, 60}, {9}}, "Invalid bias shape."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestGraphBuilder b(nullptr);
        std::vector<std::string> names;
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            // The inputs are called x0, x1, x2 by position; the rank 5 message quotes the name x0,
            // so changing this scheme changes the expected text.
            names.push_back("x" + std::to_string(i));
            b.input(names.back(), Shape(c.inputs[i]));
        }
        auto layer = std::make_shared<AffineLayer>(c.numOutput, c.bias);
        b.add("fc", layer, names, {"y"});
        layer->setup("fc", 0, b.instance);
        b.output("y");
        // Just the build is inside the lambda: adding and setting up the layer must succeed, and
        // the shapes are refused when the graph is built.
        expectNodraError([&] { b.build(); }, -10, c.message);
    }
}


// ---- accelerator

// x -> InnerProduct(w, b) -> y on a fake module. Constant weights are model weights;
// otherwise W and B are graph inputs fed on every run.
struct AffineGraph {
    // An empty bDims means that no B is wired. The bias member still gets one value then, which is
    // neither fed nor compared while biasTerm is false.
    AffineGraph(std::shared_ptr<FakeAcceleratorModule> fake, uint32_t numOutput, bool biasTerm,
                const std::vector<int64_t>& xDims, const std::vector<int64_t>& wDims,
                const std::vector<int64_t>& bDims, bool constantWeights)
        : module(std::move(fake)),
          b(makeInstanceWithAccelerator(module)),
          layer(std::make_shared<AffineLayer>(numOutput, biasTerm)),
          x(randomTensor("x", xDims, -1, 1, 1)),
          w(randomTensor("w", wDims, -1, 1, 2)),
          bias(randomTensor("b", bDims.empty() ? std::vector<int64_t>{1} : bDims, -1, 1, 3)) {
        b.input("x", x.shape());
        std::vector<std::string> names{"x", "w"};
        if (!bDims.empty()) names.push_back("b");
        // Index 0 is x, which is a graph input in both modes, so the loop starts at the weight: 1
        // is W and 2 is B.
        for (size_t i = 1; i < names.size(); ++i) {
            const HarnessTensor& t = i == 1 ? w : bias;
            if (constantWeights) {
                b.weight(t.name, t.shape(), std::vector<float>(t.values.begin(), t.values.end()));
            } else {
                b.input(t.name, t.shape());
                // The graph inputs are numbered in the order of the b.input calls, so entry n of
                // this list is graph input n + 1. With constant weights the list stays empty.
                fed.push_back(i);
            }
        }
        b.add("fc", layer, names, {"y"});
        layer->setup("fc", 0, b.instance);
        b.output("y");
        graph = b.build();
    }
    // Feeds the current values, predicts and compares with the reference.
    void runAndCheck() {
        feed(0, x);
        for (size_t input = 0; input < fed.size(); ++input) {
            feed(input + 1, fed[input] == 1 ? w : bias);
        }
        graph->predict();
        std::vector<HarnessTensor> in{x, w};
        // The layer's own flag decides, not the presence of B. A graph with B wired but the bias
        // term off is therefore compared with the product without bias.
        const bool withBias = layer->biasTerm;
        if (withBias) in.push_back(bias);
        // The reference reads the members x, w and bias at call time, so a test may replace them
        // between runs. With constant weights only x may change, because the graph took its
        // weights in the constructor.
        LayerHarness::expectNear(affineReference(layer->numOutput, withBias)(in),
                                 LayerHarness::readOutputs(*graph), {1e-5, 1e-5});
    }
    void feed(size_t index, const HarnessTensor& t) {
        const std::vector<float> values(t.values.begin(), t.values.end());
        // The shape goes first because a replaced tensor may differ in size: x of {2, 3, 4, 5} has
        // 120 values, its successor {5, 60} has 300.
        graph->setInputShape(static_cast<uint32_t>(index), t.shape());
        graph->setInputBlobData(static_cast<uint32_t>(index), values.data(),
                                values.size() * sizeof(float));
    }
    // Members are initialised in the order of declaration. The module must stay above b, whose
    // initialiser builds the instance from it.
    std::shared_ptr<FakeAcceleratorModule> module;
    TestGraphBuilder b;
    std::shared_ptr<AffineLayer> layer;
    HarnessTensor x, w, bias;
    std::vector<size_t> fed;  // 1: W, 2: B
    std::unique_ptr<nodra::core::Graph> graph;
};

// Ranks 2 to 4 run on the module with rank codes 2, 4, 8; B reaches the module only
// with the bias term (a B given to a layer without it is ignored, as on the CPU).
TEST(AffineAccelerator, RunsOnTheModule) {
    struct Case {
        const char* what;
        uint32_t numOutput;
        bool biasTerm;
        std::vector<int64_t> x, w, b;
        int32_t code;
    };
    const Case cases[] = {
        {"rank 2 with bias", 7, true, {8, 256}, {7, 256}, {7}, 2},
        {"rank 3, weight with leading unit dims", 10, true, {3, 4, 15}, {1, 1, 10, 60}, {1, 10},
         4},
        {"rank 4 without bias", 10, false, {2, 3, 4, 5}, {10, 60}, {}, 8},
        {"B present, bias term off", 10, false, {2, 60}, {10, 60}, {10}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AffineGraph g(FakeAcceleratorModule::create({}), c.numOutput, c.biasTerm, c.x, c.w, c.b,
                      true);
        g.runAndCheck();
        // The second run has the same shapes as the first. It is there to exercise the update of
        // the handle that the first run created.
        g.runAndCheck();
        EXPECT_EQ(g.layer->getDisplayType(), "InnerProduct_DNN");
        ASSERT_FALSE(g.module->innerProductQueries.empty());
        // The last query is inspected and the number of queries is left open, so the layer may ask
        // the module more than once.
        const auto& query = g.module->innerProductQueries.back();
        EXPECT_EQ(query.rankCode, c.code);
        // The last case wires a B of {10} with the bias term off and still expects it to be
        // reported as absent.
        EXPECT_EQ(query.bias.absent, c.biasTerm ? 0 : 1);
        EXPECT_EQ(query.output.dims.x, static_cast<int32_t>(c.numOutput));
        // In the module's dims x is the output count and y the batch: {3, 4, 15} with ten outputs
        // gives x = 10, y = 3.
        EXPECT_EQ(query.output.dims.y, c.x[0]);
        ASSERT_EQ(g.module->innerProductCreations.size(), 1u);
        EXPECT_EQ(g.module->innerProductCreations[0].rankCode, c.code);
        EXPECT_EQ(g.module->innerProductCreations[0].bias.absent, c.biasTerm ? 0 : 1);
        ASSERT_EQ(g.module->innerProductUpdates.size(), 1u);  // the second run rebinds
        EXPECT_TRUE(g.module->innerProductUpdates[0].live);
        // Correct values alone would not show where the layer ran, since the CPU gives the same
        // result. Two module calls for two runs do.
        EXPECT_EQ(g.module->calls(FakeOp::runInnerProduct), 2);
    }
}

// Constant weights: the handle is updated while X's shape stays, and recreated for a
// new shape, for a refused update and after clearCache.
TEST(AffineAccelerator, HandleUpdatedOrRecreated) {
    AffineGraph g(FakeAcceleratorModule::create({}), 10, true, {2, 3, 4, 5}, {10, 60}, {10}, true);
    // These are references into the module's own records, so they grow with each run below.
    const auto& creations = g.module->innerProductCreations;
    const auto& updates = g.module->innerProductUpdates;
    g.runAndCheck();
    g.runAndCheck();
    ASSERT_EQ(creations.size(), 1u);
    ASSERT_EQ(updates.size(), 1u);

    g.x = randomTensor("x", {5, 60}, -1, 1, 9);  // K stays, the rank and batch change
    g.runAndCheck();
    ASSERT_EQ(creations.size(), 2u);
    // The count has not moved: for a new shape of X the old handle is not offered for an update
    // first.
    EXPECT_EQ(updates.size(), 1u);
    EXPECT_EQ(creations[1].rankCode, 2);
    // 5 rows by 10 outputs.
    EXPECT_EQ(creations[1].output.dims.count, 50);
    g.runAndCheck();
    EXPECT_EQ(creations.size(), 2u);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_TRUE(updates[1].live);

    // The shape is unchanged here, so the third creation can only come from the refused update.
    // The option is switched back on afterwards, so that the fourth creation is due to clearCache
    // alone.
    g.module->options().updateAccepts = false;
    g.runAndCheck();
    EXPECT_EQ(creations.size(), 3u);
    g.module->options().updateAccepts = true;

    g.layer->clearCache();
    g.runAndCheck();
    EXPECT_EQ(creations.size(), 4u);
    EXPECT_FALSE(updates.back().live);  // the emptied handle is offered, then replaced
    EXPECT_EQ(g.layer->getDisplayType(), "InnerProduct_DNN");
    // Four handles were created in this test and one is alive, so replacing a handle must release
    // the one before it.
    EXPECT_EQ(g.module->liveHandles(), 1u);
}

// Weights computed by the graph: a new handle over the current weights every run.
TEST(AffineAccelerator, ComputedWeightsRecreateTheHandle) {
    AffineGraph g(FakeAcceleratorModule::create({}), 4, true, {3, 6}, {4, 6}, {4}, false);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        // New seeds on each run give new weights. A handle kept from the previous run would still
        // hold the old ones and miss the reference.
        g.w = randomTensor("w", {4, 6}, -1, 1, 20 + run);
        g.bias = randomTensor("b", {4}, -1, 1, 30 + run);
        g.runAndCheck();
    }
    EXPECT_EQ(g.layer->getDisplayType(), "InnerProduct_DNN");
    EXPECT_EQ(g.module->innerProductCreations.size(), 3u);
    // An update call is allowed as long as the handle offered is already empty; a live handle here
    // would mean that stale weights were kept. The loop also passes when no update was recorded.
    for (const auto& update : g.module->innerProductUpdates) EXPECT_FALSE(update.live);
    EXPECT_EQ(g.module->liveHandles(), 1u);
}

// A module that cannot hold weight buffers (flag 1) but everything else.
class NoWeightBuffers : public FakeAcceleratorModule {
public:
    bool canAllocateMemory(nodra::core::DimXYZW shape, int flag) override {
        // Flag 1 is refused before the base class is asked; the other flags get its usual answer.
        return flag != 1 && FakeAcceleratorModule::canAllocateMemory(shape, flag);
    }
};

TEST(AffineAccelerator, CpuFallbacks) {
    struct Case {
        const char* what;
        std::shared_ptr<FakeAcceleratorModule> module;
        // Left null where the module itself already causes the fallback.
        std::function<void(FakeAcceleratorModule&)> arrange;
        std::string log;
    };
    FakeAcceleratorModule::Options refusing;
    refusing.innerProduct = false;
    const auto lost = [] { throw nodra::util::exceptions::NodraDnnError("lost"); };
    const Case cases[] = {
        {"module refuses", FakeAcceleratorModule::create(refusing), nullptr,
         "not supported this layer"},
        {"no weight buffer", std::make_shared<NoWeightBuffers>(), nullptr,
         "Cannot allocate weight buffer."},
        {"handle creation fails", FakeAcceleratorModule::create({}),
         [&](FakeAcceleratorModule& m) { m.failNext(FakeOp::createInnerProductHandle, lost); },
         "lost"},
        {"run fails", FakeAcceleratorModule::create({}),
         [&](FakeAcceleratorModule& m) { m.failNext(FakeOp::runInnerProduct, lost); }, "lost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AffineGraph g(c.module, 10, true, {2, 3, 4, 5}, {10, 60}, {10}, true);
        // The failure is armed after the graph is built and before the first run, so it hits the
        // handle creation or the run inside predict.
        if (c.arrange) c.arrange(*g.module);
        g.runAndCheck();
        // The failure is armed once but the graph runs twice. The plain display type after both
        // runs shows that the layer stays on the CPU.
        g.runAndCheck();
        EXPECT_EQ(g.layer->getDisplayType(), "InnerProduct");
        // The log must keep the reason. For a thrown error that is its own message, here "lost".
        EXPECT_NE(g.layer->getLogText().find(c.log), std::string::npos) << g.layer->getLogText();
    }
}

}  // namespace
}  // namespace affine_layer_test
