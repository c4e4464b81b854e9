/*
 * Builds ONNX text models around an If node, runs them and compares the outputs with values
 * computed in plain C++. The simpler tests get their text from ifModel, whose branches are Relu
 * and Neg, so the output values alone show which branch ran; the last two write out larger graphs.
 * LayerHarness turns the text into a graph and feeds it the tensors. Several tests run one graph
 * repeatedly, because the layer's output follows the chosen branch and must not keep anything
 * stale from the run before.
 */
#include "core/graph/layer/if_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "runtime/nodra_instance.h"
#include "support/layer_harness.h"
#include "util/exceptions.h"

namespace if_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::Graph;
using nodra::core::IfLayer;
using nodra::core::LayerBase;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::util::exceptions::NodraException;

// ONNX element type codes, written into the model text and given to makeTensor, so that both agree
// on the type.
constexpr int32_t kFloat = 1;
constexpr int32_t kBool = 9;
// Leaves the graph's brace open: text appended to it must end with the closing one.
const std::string kModelHead = "ir_version: 8\nopset_import { domain: \"\" version: 16 }\ngraph {";

// If(cond) with a then branch Relu(a) and an else branch Neg(b); `tensors` are the
// graph inputs and initializers, `extraThen` more text for the then branch.
std::string ifModel(const std::vector<HarnessTensor>& tensors, const std::string& a = "x",
                    const std::string& b = "x", const std::string& extraThen = "") {
    // The node goes first, then one declaration per tensor, then the output y. The tensors must
    // include cond and whatever a and b name, as the node and its branches refer to them by name.
    std::string text = kModelHead;
    text += "  node { input: \"cond\" output: \"y\" op_type: \"If\"\n";
    // The branch graph declares no inputs, so the name in `a` is resolved in the enclosing graph.
    // extraThen lands inside the then graph after its first output, so an output declared there
    // gives this branch one more than the else branch.
    text += "    attribute { name: \"then_branch\" g { node { input: \"" + a +
            "\" output: \"t\" op_type: \"Relu\" } output { name: \"t\" } " + extraThen + "} }\n";
    text += "    attribute { name: \"else_branch\" g { node { input: \"" + b +
            "\" output: \"e\" op_type: \"Neg\" } output { name: \"e\" } } } }\n";
    for (const HarnessTensor& t : tensors) {
        if (t.constant) {
            // An initializer gets its name, dims and type but no values; a test with constants has
            // to pass the harness's weightModel when building.
            text += "  initializer { name: \"" + t.name + "\"";
            for (int64_t d : t.dims) text += " dims: " + std::to_string(d);
            text += " data_type: " + std::to_string(t.datatype) + " }\n";
        } else {
            text += "  input { name: \"" + t.name +
                    "\" type { tensor_type { elem_type: " + std::to_string(t.datatype) + " shape {";
            // Empty dims write an empty shape, which declares a scalar, as in the scalar row of
            // ConditionTable.
            for (int64_t d : t.dims) text += " dim { dim_value: " + std::to_string(d) + " }";
            text += " } } } }\n";
        }
    }
    return text + "  output { name: \"y\" }\n}\n";
}

// Finds the first If among the graph's own layers, without descending into branches. The reference
// points into a layer held by the graph, so the graph must outlive it.
IfLayer& ifOf(Graph& graph) {
    for (const std::shared_ptr<LayerBase>& layer : graph.getLayerManager().layers()) {
        if (auto* found = dynamic_cast<IfLayer*>(layer.get())) return *found;
    }
    throw std::logic_error("no If layer");
}

// Six values for dims {2, 3}, with both signs and zero: Relu gives 0, 0, 0, 1, 2, 3 and Neg gives
// 2, 1, 0, -1, -2, -3, so the branches cannot be confused.
const std::vector<double> kX{-2, -1, 0, 1, 2, 3};

std::vector<double> relu(const std::vector<double>& x) {
    std::vector<double> y;
    for (double v : x) y.push_back(v > 0 ? v : 0);
    return y;
}

std::vector<double> neg(const std::vector<double>& x) {
    std::vector<double> y;
    // Negating 0 gives -0.0, and adding 0.0 makes it +0.0; the vector comparison treats the two as
    // equal anyway.
    for (double v : x) y.push_back(-v + 0.0);
    return y;
}

// The first element of the condition decides: NaN selects then, -0.0 selects else.
TEST(IfLayerRuns, ConditionTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<int64_t> dims;
        std::vector<double> cond;
        bool then;
    } const cases[] = {
        {"true", {1}, {1.0}, true},
        {"false", {1}, {0.0}, false},
        {"NaN", {1}, {nan}, true},
        {"-0.0", {1}, {-0.0}, false},
        {"first of several decides (else)", {3}, {0.0, 1.0, 1.0}, false},
        {"first of several decides (then)", {2}, {1.0, 0.0}, true},
        {"scalar", {}, {1.0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<HarnessTensor> tensors{makeTensor("cond", c.dims, c.cond, kBool),
                                                 makeTensor("x", {2, 3}, kX, kFloat)};
        // This op carries no branches: the harness only feeds the inputs and reads the outputs,
        // while the graph under test comes from ifModel's text.
        const LayerHarness harness(LayerOp::onnx("If", 16), tensors);
        for (uint32_t threads : {1u, 4u}) {
            auto instance = std::make_shared<NodraInstance>(threads);
            std::unique_ptr<Graph> graph = LayerHarness::buildText(ifModel(tensors), instance);
            // The second run starts from whatever the first left in the graph and must give the
            // same result.
            for (int run = 0; run < 2; ++run) {
                const HarnessOutputs out = harness.run(*graph);
                // Stops the test here if the count is wrong, before out[0] is indexed.
                ASSERT_EQ(out.size(), 1u);
                EXPECT_EQ(out[0].dims, (std::vector<int64_t>{2, 3}));
                EXPECT_EQ(out[0].values, c.then ? relu(kX) : neg(kX));
            }
        }
    }
}

// An outer blob both branches read is an input twice; the output is a read-only view
// of the chosen branch's output blob, following the branch from run to run.
TEST(IfLayerRuns, InputsAndAliasedOutputs) {
    // Not const, since the loop below rewrites the condition's value between runs.
    std::vector<HarnessTensor> tensors{makeTensor("cond", {1}, {1.0}, kBool),
                                       makeTensor("x", {2, 3}, kX, kFloat)};
    auto instance = std::make_shared<NodraInstance>(1);
    std::unique_ptr<Graph> graph = LayerHarness::buildText(ifModel(tensors), instance);
    IfLayer& layer = ifOf(*graph);
    const std::shared_ptr<Blob> x = graph->getBlobManager().getBlob("x");
    // The node text lists only cond; the other two inputs are the outer blobs the branches read,
    // one entry for each branch.
    ASSERT_EQ(layer.getInputs().size(), 3u);
    EXPECT_EQ(layer.getInputs()[1], x);
    EXPECT_EQ(layer.getInputs()[2], x);

    const std::vector<Graph*> branches = layer.getSubgraphs();
    // The then graph comes first and the else graph second, which the index in the loop relies on.
    ASSERT_EQ(branches.size(), 2u);
    // Going to else and back to then shows that the view is redirected on each change, not just
    // set once.
    for (bool then : {true, false, true}) {
        SCOPED_TRACE(then);
        tensors[0].values = {then ? 1.0 : 0.0};
        const HarnessOutputs out = LayerHarness(LayerOp::onnx("If", 16), tensors).run(*graph);
        // Picks the graph the condition should have selected, so the checks below fail if the
        // output still refers to the other one.
        Graph& chosen = *branches[then ? 0 : 1];
        const std::shared_ptr<Blob> branchOut = chosen.getBlobManager().getOutput(0);
        Blob& y = *graph->getBlobManager().getOutput(0);
        EXPECT_EQ(y.getAliasSource(), branchOut->getName());
        // No copy: the output reads the branch's data where it lies.
        EXPECT_EQ(y.getTensorForRead(kFloat)->getData(),
                  branchOut->getTensorForRead(kFloat)->getData());
        EXPECT_EQ(out[0].values, then ? relu(kX) : neg(kX));
    }
}

// Branches with different output counts are refused at the first reshape.
TEST(IfLayerRuns, BranchOutputCountsDiffer) {
    const std::vector<HarnessTensor> tensors{makeTensor("cond", {1}, {1.0}, kBool),
                                             makeTensor("x", {2, 3}, kX, kFloat)};
    // The then branch now outputs t and t2 while else still outputs only e, hence the 2 and 1 in
    // the expected text.
    const std::string text = ifModel(tensors, "x", "x",
                                     "node { input: \"x\" output: \"t2\" op_type: \"Neg\" } "
                                     "output { name: \"t2\" } ");
    auto instance = std::make_shared<NodraInstance>(1);
    try {
        // Building and running both stand inside the try, so the refusal is caught from either.
        std::unique_ptr<Graph> graph = LayerHarness::buildText(text, instance);
        LayerHarness(LayerOp::onnx("If", 16), tensors).run(*graph);
        ADD_FAILURE() << "no exception";
    } catch (const NodraException& error) {
        EXPECT_EQ(error.status(), -10) << error.text();
        // Searches for the message as a part of the text, which may hold more around it.
        EXPECT_NE(std::string(error.text()).find("Unexpected subgraph output count. then:2 else:1"),
                  std::string::npos)
            << error.text();
    }
}

// A constant condition whose branch reads only constants is folded while building,
// even when the other branch reads a graph input.
TEST(IfLayerRuns, ConstantBranchFoldsAtBuild) {
    // With true the chosen branch reads the constant w and can fold; with false it reads the graph
    // input x, whose values are not known until the run.
    for (bool cond : {true, false}) {
        SCOPED_TRACE(cond);
        std::vector<HarnessTensor> tensors{makeTensor("cond", {1}, {cond ? 1.0 : 0.0}, kBool),
                                           makeTensor("w", {2, 3}, kX, kFloat),
                                           makeTensor("x", {2, 3}, kX, kFloat)};
        // The flags must be set before the model text is written, because ifModel chooses between
        // initializer and input by them; x stays an input in both cases.
        tensors[0].constant = true;
        tensors[1].constant = true;
        const LayerHarness harness(LayerOp::onnx("If", 16), tensors);
        auto instance = std::make_shared<NodraInstance>(1);
        // then reads the constant w, else the graph input x.
        std::unique_ptr<Graph> graph = LayerHarness::buildText(ifModel(tensors, "w", "x"), instance,
                                                               {}, harness.weightModel());
        Blob& y = *graph->getBlobManager().getOutput(0);
        EXPECT_EQ(y.isConstant(), cond);
        if (cond) {
            // Read before any run, so these values can only come from the build.
            EXPECT_EQ(LayerHarness::readOutputs(*graph)[0].values, relu(kX));
        }
        // A run must work on the folded graph too and give the same values.
        EXPECT_EQ(harness.run(*graph)[0].values, cond ? relu(kX) : neg(kX));
    }
}

// One graph run again and again: y = If(cond) { If(inner) { Relu(x) } else { Neg(x) } }
// else { Concat(x, x + (k + k) + ConstantOfShape(Shape(x), 1)) } with k a constant of
// the branch, and z = Neg(y) read after the If; both are graph outputs. A run keeps the branches'
// prepared state while the branch and the shapes stay: each row changes the condition, the nested
// condition, x's values or x's shape, and the outputs must follow.
TEST(IfLayerRuns, RepeatedRunsFollowBranchAndShapes) {
    // x is read by name from inside the branches, by the nested ones across two levels. In the
    // else branch k and k2 depend on no input, while s and one follow x's shape: a leftover `one`
    // of an earlier shape would no longer match x3.
    const std::string text = kModelHead + R"(
  node { input: "cond" output: "y" op_type: "If"
    attribute { name: "then_branch" g {
      node { input: "inner" output: "t" op_type: "If"
        attribute { name: "then_branch" g {
          node { input: "x" output: "a" op_type: "Relu" } output { name: "a" } } }
        attribute { name: "else_branch" g {
          node { input: "x" output: "b" op_type: "Neg" } output { name: "b" } } } }
      output { name: "t" } } }
    attribute { name: "else_branch" g {
      node { output: "k" op_type: "Constant" attribute { name: "value_float" f: 1.5 } }
      node { input: "k" input: "k" output: "k2" op_type: "Add" }
      node { input: "x" output: "s" op_type: "Shape" }
      node { input: "s" output: "one" op_type: "ConstantOfShape"
        attribute { name: "value" t { dims: 1 data_type: 1 float_data: 1 } } }
      node { input: "x" input: "k2" output: "x3" op_type: "Add" }
      node { input: "x3" input: "one" output: "x4" op_type: "Add" }
      node { input: "x" input: "x4" output: "e" op_type: "Concat"
        attribute { name: "axis" i: 0 } }
      output { name: "e" } } } }
  node { input: "y" output: "z" op_type: "Neg" }
  input { name: "cond" type { tensor_type { elem_type: 9 shape { dim { dim_value: 1 } } } } }
  input { name: "inner" type { tensor_type { elem_type: 9 shape { dim { dim_value: 1 } } } } }
  input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_value: 2 }
    dim { dim_value: 3 } } } } }
  output { name: "y" }
  output { name: "z" }
}
)";
    // Names the innermost computation expected to produce y, from which the expected values are
    // worked out.
    enum Branch { kRelu, kNeg, kConcat };
    struct Step {
        const char* name;
        bool cond;
        // Has no effect on the result when cond is false, since only the then branch reads it.
        bool inner;
        std::vector<int64_t> dims;
        double scale;  // x = scale * (0, 1, 2, ...) - 2
        Branch branch;
    } const steps[] = {
        {"first run", true, true, {2, 3}, 1, kRelu},
        {"same again", true, true, {2, 3}, 1, kRelu},
        {"new values", true, true, {2, 3}, -1, kRelu},
        {"nested condition flips", true, false, {2, 3}, 1, kNeg},
        {"condition flips, wider output", false, false, {2, 3}, 1, kConcat},
        {"else again", false, true, {2, 3}, 2, kConcat},
        {"shape changes in else", false, true, {1, 4}, 1, kConcat},
        {"then at the new shape", true, false, {1, 4}, 1, kNeg},
        {"both flip back", true, true, {2, 3}, 1, kRelu},
        {"shape changes in then", true, true, {3, 1}, -1, kRelu},
        {"else at that shape", false, false, {3, 1}, 1, kConcat},
        {"then, same shape", true, true, {3, 1}, 1, kRelu},
    };
    // One graph per thread count goes through all the steps, so their order matters: each step
    // starts from the state left by the one before.
    for (uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        auto instance = std::make_shared<NodraInstance>(threads);
        std::unique_ptr<Graph> graph = LayerHarness::buildText(text, instance);
        // setInputShape takes an index, so x is looked up by name. The search has no bound of its
        // own and relies on the model declaring an input x.
        uint32_t xIndex = 0;
        while (graph->getBlobManager().getInput(xIndex)->getName() != "x") ++xIndex;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            const int64_t count = step.dims[0] * step.dims[1];
            std::vector<double> x;
            // Scale 1 with six elements gives -2, -1, 0, 1, 2, 3; scale -1 gives -2 down to -7,
            // for which Relu returns only zeros.
            for (int64_t i = 0; i < count; ++i)
                x.push_back(step.scale * static_cast<double>(i) - 2);
            const std::vector<HarnessTensor> tensors{
                makeTensor("cond", {1}, {step.cond ? 1.0 : 0.0}, kBool),
                makeTensor("inner", {1}, {step.inner ? 1.0 : 0.0}, kBool),
                makeTensor("x", step.dims, x, kFloat)};
            // The model declares x as {2, 3}, so the step's shape has to be set before the run
            // feeds values of another shape, such as {1, 4}.
            graph->setInputShape(xIndex, tensors[2].shape());
            const HarnessOutputs out = LayerHarness(LayerOp::onnx("If", 16), tensors).run(*graph);
            std::vector<int64_t> dims = step.dims;
            std::vector<double> y;
            if (step.branch == kRelu) {
                y = relu(x);
            } else if (step.branch == kNeg) {
                y = neg(x);
            } else {
                // Concat along axis 0 stacks x and x4, doubling the first dimension: {2, 3}
                // becomes {4, 3} and {1, 4} becomes {2, 4}.
                dims[0] *= 2;
                y = x;
                // k2 is 1.5 + 1.5 = 3 and `one` adds 1, so the second half is x + 4.
                for (double v : x) y.push_back(v + 4.0);
            }
            ASSERT_EQ(out.size(), 2u);
            EXPECT_EQ(out[0].dims, dims);
            EXPECT_EQ(out[0].values, y);
            EXPECT_EQ(out[1].dims, dims);
            // z is computed from y by a layer after the If, so it is wrong if that layer still
            // reads the previous branch's data or shape.
            EXPECT_EQ(out[1].values, neg(y));
        }
    }
}

// A branch output whose shape follows the values (NonZero) with x's shape unchanged:
// each run takes the count of the values it is given.
TEST(IfLayerRuns, ValueShapedBranchOutput) {
    // NonZero on a one-dimensional input returns dims {1, count}, so the output's size is known
    // only once the values are. The Relu in the else branch makes the branches differ: for {1, 0,
    // -2, 3} then finds positions 0, 2, 3, while else loses the -2 and finds 0, 3.
    const std::string text = kModelHead + R"(
  node { input: "cond" output: "y" op_type: "If"
    attribute { name: "then_branch" g {
      node { input: "x" output: "t" op_type: "NonZero" } output { name: "t" } } }
    attribute { name: "else_branch" g {
      node { input: "x" output: "x2" op_type: "Relu" }
      node { input: "x2" output: "e" op_type: "NonZero" } output { name: "e" } } } }
  input { name: "cond" type { tensor_type { elem_type: 9 shape { dim { dim_value: 1 } } } } }
  input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_value: 4 } } } } }
  output { name: "y" }
}
)";
    struct Step {
        bool cond;
        std::vector<double> x;
        // The expected positions; their number is also the expected second dimension.
        std::vector<double> indices;
    } const steps[] = {
        {true, {1, 0, -2, 3}, {0, 2, 3}},       {true, {0, 0, 5, 0}, {2}},
        {false, {1, 0, -2, 3}, {0, 3}},         {false, {-1, -1, -1, -1}, {}},
        {true, {-1, -1, -1, -1}, {0, 1, 2, 3}},
    };
    auto instance = std::make_shared<NodraInstance>(1);
    std::unique_ptr<Graph> graph = LayerHarness::buildText(text, instance);
    for (const Step& step : steps) {
        // The steps have no names, so the input values and the branch identify a failure.
        SCOPED_TRACE(testing::PrintToString(step.x) + (step.cond ? " then" : " else"));
        const std::vector<HarnessTensor> tensors{
            makeTensor("cond", {1}, {step.cond ? 1.0 : 0.0}, kBool),
            makeTensor("x", {4}, step.x, kFloat)};
        const HarnessOutputs out = LayerHarness(LayerOp::onnx("If", 16), tensors).run(*graph);
        ASSERT_EQ(out.size(), 1u);
        // When else gets only negative values, Relu leaves nothing to find and the output is {1,
        // 0} with no values. The step after it must grow from that to four positions.
        EXPECT_EQ(out[0].dims,
                  (std::vector<int64_t>{1, static_cast<int64_t>(step.indices.size())}));
        EXPECT_EQ(out[0].values, step.indices);
    }
}

}  // namespace
}  // namespace if_layer_test
