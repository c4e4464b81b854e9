#include "core/graph/layer/loop_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/layer_dispatch.h"
#include "core/graph/graph.h"
#include "core/graph/layer_builder.h"
#include "runtime/nodra_instance.h"
#include "support/layer_harness.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace loop_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::Graph;
using nodra::core::LayerBase;
using nodra::core::LoopLayer;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::util::exceptions::NodraException;

constexpr int32_t kFloat = 1;
constexpr int32_t kInt64 = 7;
constexpr int32_t kBool = 9;

// The body of most cases: v_out = v_in + float(i), scan = v_out, and the condition
// c_out = float(i) < limit. Row r of the scan therefore holds v + 0 + 1 + ... + r.
std::string countingBody(float limit, const std::string& scanOp = "Identity") {
    std::ostringstream out;
    out << R"(
        input { name: "i" type { tensor_type { elem_type: 7 shape { dim { dim_value: 1 } } } } }
        input { name: "c" type { tensor_type { elem_type: 9 shape { dim { dim_value: 1 } } } } }
        input { name: "v_in" type { tensor_type { elem_type: 1 shape { dim { dim_param: "a" } } } } }
        node { input: "i" output: "fi" op_type: "Cast" attribute { name: "to" i: 1 } }
        node { input: "v_in" input: "fi" output: "v_out" op_type: "Add" }
        node { input: "v_out" output: "scan_out" op_type: ")"
        << scanOp << R"(" }
        node { output: "limit" op_type: "Constant" attribute { name: "value_float" f: )"
        << limit << R"( } }
        node { input: "fi" input: "limit" output: "c_out" op_type: "Less" }
        output { name: "c_out" } output { name: "v_out" } output { name: "scan_out" })";
    return out.str();
}

// A one-Loop model: node inputs M, cond, v (an empty name omits one), outputs
// v_final and scan. `tensors` lists the graph inputs and initializers.
std::string loopModel(const std::string& body, const std::vector<HarnessTensor>& tensors,
                      bool withM, bool withCond) {
    std::ostringstream out;
    out << "ir_version: 8\nopset_import { domain: \"\" version: 12 }\ngraph {\n"
        << "  node { input: \"" << (withM ? "M" : "") << "\" input: \"" << (withCond ? "cond" : "")
        << "\" input: \"v\" output: \"v_final\" output: \"scan\" op_type: \"Loop\""
        << " attribute { name: \"body\" g { " << body << " } } }\n";
    for (const HarnessTensor& t : tensors) {
        if (t.constant) {
            out << "  initializer { name: \"" << t.name << "\"";
            for (int64_t d : t.dims) out << " dims: " << d;
            out << " data_type: " << t.datatype << " }\n";
        } else {
            out << "  input { name: \"" << t.name
                << "\" type { tensor_type { elem_type: " << t.datatype << " shape {";
            for (int64_t d : t.dims) out << " dim { dim_value: " << d << " }";
            out << " } } } }\n";
        }
    }
    out << "  output { name: \"v_final\" }\n  output { name: \"scan\" }\n}\n";
    return out.str();
}

// A model with its tensors: builds with the constants' binary weights and runs with
// the graph inputs' values.
struct LoopModel {
    std::string text;
    LayerHarness tensors;

    LoopModel(std::string text, std::vector<HarnessTensor> all)
        : text(std::move(text)), tensors(LayerOp::onnx("Loop", 16), std::move(all)) {}

    std::unique_ptr<Graph> build(const std::shared_ptr<NodraInstance>& instance) const {
        return LayerHarness::buildText(text, instance, {}, tensors.weightModel());
    }
    HarnessOutputs run(Graph& graph) const { return tensors.run(graph); }
};

LoopLayer& loopOf(Graph& graph) {
    for (const std::shared_ptr<LayerBase>& layer : graph.getLayerManager().layers()) {
        if (auto* loop = dynamic_cast<LoopLayer*>(layer.get())) return *loop;
    }
    throw std::logic_error("no Loop layer");
}

const std::vector<double> kV0{1, 2, 3, 4, 5, 6};

// v0 + 0 + 1 + ... + (r - 1) for every element.
std::vector<double> afterIterations(int64_t r) {
    std::vector<double> values;
    for (double x : kV0) values.push_back(x + static_cast<double>(r * (r - 1) / 2));
    return values;
}

struct LoopCase {
    const char* name;
    std::optional<int64_t> tripCount;  // nullopt: M omitted
    std::optional<bool> condition;     // nullopt: cond omitted
    float limit;                       // the body's condition: float(i) < limit
    int64_t iterations;
};

// Trip count, condition at entry and the body's condition exit; the carried value is
// a graph input (the run counts) or a constant (the whole loop folds while building).
TEST(LoopLayerRuns, IterationTable) {
    const LoopCase cases[] = {
        {"three iterations", 3, std::nullopt, 100.0f, 3},
        {"M = 0", 0, std::nullopt, 100.0f, 0},
        {"M < 0", -5, std::nullopt, 100.0f, 0},
        {"cond false at entry", 5, false, 100.0f, 0},
        {"cond exit before M", 10, true, 2.0f, 3},
        {"M reached before cond exit", 3, true, 100.0f, 3},
        {"body cond ignored without cond input", 4, std::nullopt, 0.0f, 4},
        {"M omitted, cond exit", std::nullopt, true, 1.0f, 2},
        {"M = 2^24 + 1 with a cond exit", (int64_t{1} << 24) + 1, true, 2.0f, 3},
    };
    for (const LoopCase& c : cases) {
        for (bool constantV : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (constantV ? ", constant v" : ", v input"));
            std::vector<HarnessTensor> tensors;
            if (c.tripCount) {
                tensors.push_back(makeTensor("M", {}, {static_cast<double>(*c.tripCount)}, kInt64));
                tensors.back().constant = true;
            }
            if (c.condition) {
                tensors.push_back(makeTensor("cond", {}, {*c.condition ? 1.0 : 0.0}, kBool));
                tensors.back().constant = true;
            }
            tensors.push_back(makeTensor("v", {2, 3}, kV0, kFloat));
            tensors.back().constant = constantV;
            const LoopModel model(loopModel(countingBody(c.limit), tensors, c.tripCount.has_value(),
                                            c.condition.has_value()),
                                  tensors);
            for (uint32_t threads : {1u, 4u}) {
                auto instance = std::make_shared<NodraInstance>(threads);
                std::unique_ptr<Graph> graph = model.build(instance);
                // With every input constant and a short loop the layer is folded.
                EXPECT_EQ(graph->getBlobManager().getOutput(1)->isConstant(), constantV);
                for (int run = 0; run < 2; ++run) {
                    const HarnessOutputs out = model.run(*graph);
                    ASSERT_EQ(out.size(), 2u);
                    EXPECT_EQ(out[0].dims, (std::vector<int64_t>{2, 3}));
                    EXPECT_EQ(out[0].values, afterIterations(c.iterations));
                    const Blob& scan = *graph->getBlobManager().getOutput(1);
                    if (c.iterations == 0) {
                        // No dimensions and not a scalar, with the body's element type.
                        EXPECT_TRUE(scan.getShape().isEmpty());
                        EXPECT_EQ(scan.getShape().rank(), 0u);
                        EXPECT_FALSE(scan.getShape().isScalar());
                        EXPECT_EQ(scan.getDatatype(), kFloat);
                        continue;
                    }
                    EXPECT_EQ(out[1].dims, (std::vector<int64_t>{c.iterations, 2, 3}));
                    std::vector<double> rows;
                    for (int64_t r = 1; r <= c.iterations; ++r) {
                        const std::vector<double> row = afterIterations(r);
                        rows.insert(rows.end(), row.begin(), row.end());
                    }
                    EXPECT_EQ(out[1].values, rows);
                }
            }
        }
    }
}

// The trip count of an int64 constant is read exactly (through float32 2^24 + 1
// would become 2^24); no blob means no limit.
TEST(LoopLayerRuns, TripCountReadAsInt64) {
    const int64_t counts[] = {(int64_t{1} << 24) + 1, -3, 0, (int64_t{1} << 40) + 1};
    for (int64_t count : counts) {
        SCOPED_TRACE(count);
        std::vector<HarnessTensor> tensors{
            makeTensor("M", {}, {static_cast<double>(count)}, kInt64),
            makeTensor("cond", {}, {1.0}, kBool), makeTensor("v", {2, 3}, kV0, kFloat)};
        tensors[0].constant = true;
        tensors[1].constant = true;
        const LoopModel model(loopModel(countingBody(0.0f), tensors, true, true), tensors);
        auto instance = std::make_shared<NodraInstance>(1);
        std::unique_ptr<Graph> graph = model.build(instance);
        EXPECT_EQ(LoopLayer::tripCountOf(graph->getBlobManager().getBlob("M")), count);
    }
    EXPECT_EQ(LoopLayer::tripCountOf(nullptr), std::numeric_limits<int64_t>::max());
}

// A constant loop longer than the build-time bound is not run while building; the
// run counts it.
TEST(LoopLayerRuns, LongConstantLoopLeftToTheRun) {
    const int64_t m = LoopLayer::kMaxBuildIterations + 3;
    std::vector<HarnessTensor> tensors{makeTensor("M", {}, {static_cast<double>(m)}, kInt64),
                                       makeTensor("v", {1}, {0.0}, kFloat)};
    tensors[0].constant = true;
    tensors[1].constant = true;
    const LoopModel model(loopModel(countingBody(0.0f), tensors, true, false), tensors);
    auto instance = std::make_shared<NodraInstance>(1);
    std::unique_ptr<Graph> graph = model.build(instance);
    EXPECT_FALSE(graph->getBlobManager().getOutput(1)->isConstant());
    EXPECT_FALSE(loopOf(*graph).isCounted());
    const HarnessOutputs out = model.run(*graph);
    EXPECT_EQ(out[1].dims, (std::vector<int64_t>{m, 1}));
    EXPECT_EQ(out[0].values, (std::vector<double>{static_cast<double>(m * (m - 1) / 2)}));
}

// No count keeps a prediction going for ever: a constant trip count above the limit
// without a condition is refused while the graph is built, and a run stops at the
// limit (NODRA_LOOP_MAX_ITERATIONS) with the layer named.
TEST(LoopLayerRuns, IterationLimit) {
    auto instance = std::make_shared<NodraInstance>(1);
    auto expectLimitError = [](const std::function<void()>& action, const std::string& text) {
        try {
            action();
            ADD_FAILURE() << "no error";
        } catch (const NodraException& error) {
            EXPECT_EQ(error.status(), -10);
            EXPECT_NE(std::string(error.text()).find(text), std::string::npos) << error.text();
        }
    };
    {
        std::vector<HarnessTensor> tensors{
            makeTensor("M", {}, {static_cast<double>(int64_t{1} << 62)}, kInt64),
            makeTensor("v", {1}, {0.0}, kFloat)};
        tensors[0].constant = true;
        const LoopModel model(loopModel(countingBody(0.0f), tensors, true, false), tensors);
        expectLimitError([&] { model.build(instance); },
                         "The trip count 4611686018427387904 is above the limit of 1000000");
    }
    // A count known only at the run, under a limit of 100.
    std::vector<HarnessTensor> tensors{makeTensor("M", {}, {1e9}, kInt64),
                                       makeTensor("v", {1}, {0.0}, kFloat)};
    const LoopModel model(loopModel(countingBody(0.0f), tensors, true, false), tensors);
    std::unique_ptr<Graph> graph = model.build(instance);
    ::setenv("NODRA_LOOP_MAX_ITERATIONS", "100", 1);
    expectLimitError([&] { model.run(*graph); }, "stopped at its limit of 100 iterations");
    // A count within the limit still runs.
    std::vector<HarnessTensor> small{makeTensor("M", {}, {60.0}, kInt64),
                                     makeTensor("v", {1}, {0.0}, kFloat)};
    const LoopModel within(loopModel(countingBody(0.0f), small, true, false), small);
    std::unique_ptr<Graph> withinGraph = within.build(instance);
    EXPECT_EQ(within.run(*withinGraph)[0].values, (std::vector<double>{60.0 * 59.0 / 2.0}));
    ::unsetenv("NODRA_LOOP_MAX_ITERATIONS");
}

// Constant control with a variable scan input: the layer counts the iterations by
// running the body, which settles the scan output's shape before the first run.
TEST(LoopLayerRuns, ConstantControlCountedAtBuild) {
    // The body's condition reads only i; the scan adds the outer input x.
    const std::string body = R"(
        input { name: "i" type { tensor_type { elem_type: 7 shape { dim { dim_value: 1 } } } } }
        input { name: "c" type { tensor_type { elem_type: 9 shape { dim { dim_value: 1 } } } } }
        input { name: "v_in" type { tensor_type { elem_type: 1 shape { dim { dim_param: "a" } } } } }
        node { input: "i" output: "fi" op_type: "Cast" attribute { name: "to" i: 1 } }
        node { input: "v_in" input: "fi" output: "v_out" op_type: "Add" }
        node { input: "v_out" input: "x" output: "scan_out" op_type: "Add" }
        node { output: "limit" op_type: "Constant" attribute { name: "value_float" f: 4 } }
        node { input: "fi" input: "limit" output: "c_out" op_type: "Less" }
        output { name: "c_out" } output { name: "v_out" } output { name: "scan_out" })";
    std::vector<HarnessTensor> tensors{
        makeTensor("M", {}, {10.0}, kInt64), makeTensor("cond", {}, {1.0}, kBool),
        makeTensor("v", {2}, {0.0, 1.0}, kFloat), makeTensor("x", {2}, {100.0, 200.0}, kFloat)};
    for (size_t i = 0; i < 3; ++i) tensors[i].constant = true;
    const LoopModel model(loopModel(body, tensors, true, true), tensors);
    auto instance = std::make_shared<NodraInstance>(1);
    std::unique_ptr<Graph> graph = model.build(instance);
    LoopLayer& loop = loopOf(*graph);
    ASSERT_EQ(loop.getControlBlobs().size(), 0u);  // x feeds only the scan
    // The graph asks once x holds a value; the layer counts without it.
    EXPECT_FALSE(loop.isConstantFoldable());
    EXPECT_TRUE(loop.isCounted());
    EXPECT_EQ(loop.countedIterations(), 5);
    const nodra::core::OutputShapeInfoList shapes = loop.inferOutputShapes();
    ASSERT_EQ(shapes.size(), 2u);
    EXPECT_FALSE(shapes[0].hasShape);
    ASSERT_TRUE(shapes[1].hasShape);
    EXPECT_EQ(shapes[1].shape, nodra::core::Shape(5u, 2u));
    const HarnessOutputs out = model.run(*graph);
    EXPECT_EQ(out[1].values,
              (std::vector<double>{100, 201, 101, 202, 103, 204, 106, 207, 110, 211}));
}

// An If inside the body reads the body's iteration value and carried input, which
// change from one iteration to the next: the branch must see each iteration's values.
TEST(LoopLayerRuns, NestedIfReadsEachIterationsValues) {
    const std::string body = R"(
        input { name: "i" type { tensor_type { elem_type: 7 shape { dim { dim_value: 1 } } } } }
        input { name: "c" type { tensor_type { elem_type: 9 shape { dim { dim_value: 1 } } } } }
        input { name: "v_in" type { tensor_type { elem_type: 1 shape { dim { dim_param: "a" } } } } }
        node { input: "i" output: "fi" op_type: "Cast" attribute { name: "to" i: 1 } }
        node { input: "c" output: "v_out" op_type: "If"
               attribute { name: "then_branch" g {
                   node { input: "v_in" input: "fi" output: "sum" op_type: "Add" }
                   output { name: "sum" } } }
               attribute { name: "else_branch" g {
                   node { input: "v_in" output: "negated" op_type: "Neg" }
                   output { name: "negated" } } } }
        node { input: "v_out" output: "scan_out" op_type: "Identity" }
        node { input: "c" output: "c_out" op_type: "Identity" }
        output { name: "c_out" } output { name: "v_out" } output { name: "scan_out" })";
    std::vector<HarnessTensor> tensors{makeTensor("M", {}, {4.0}, kInt64),
                                       makeTensor("v", {2, 3}, kV0, kFloat)};
    tensors[0].constant = true;
    const LoopModel model(loopModel(body, tensors, true, false), tensors);
    for (uint32_t threads : {1u, 4u}) {
        auto instance = std::make_shared<NodraInstance>(threads);
        std::unique_ptr<Graph> graph = model.build(instance);
        for (int run = 0; run < 2; ++run) {
            const HarnessOutputs out = model.run(*graph);
            EXPECT_EQ(out[0].values, afterIterations(4));
            EXPECT_EQ(out[1].dims, (std::vector<int64_t>{4, 2, 3}));
            EXPECT_EQ(std::vector<double>(out[1].values.end() - 6, out[1].values.end()),
                      afterIterations(4));
        }
    }
}

// A test layer whose output is a sequence holding its input.
class SequenceOfLayer : public LayerBase {
public:
    void compute() override {
        outputs_[0]->makeSequenceWithShapes({inputs_[0]->getShape()});
        outputs_[0]->appendSequenceBlob(inputs_[0]);
    }
    void checkBlobs() override {}
    nodra::core::OutputShapeInfoList inferOutputShapes() override {
        return {
            nodra::core::OutputShapeInfo(std::vector<nodra::core::Shape>{inputs_[0]->getShape()})};
    }
    nodra::core::DatatypeList inferOutputDatatypes() override { return {kFloat}; }
    std::string getDisplayType() override { return "TestSequenceOf"; }
};

class SequenceOfBuilder : public nodra::core::LayerBuilder {
public:
    explicit SequenceOfBuilder(nodra::util::ptree::IPTree& node) {
        parseCommonNode(*this, nodra::core::kFormatOnnx, node);
    }
    std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override {
        auto layer = std::make_shared<SequenceOfLayer>();
        initLayer(*layer, instance);
        return layer;
    }
};

// Runs the model once and expects a NodraException of that status whose text holds
// `message`.
void expectRunRefused(const LoopModel& model, const std::string& message, int32_t status) {
    auto instance = std::make_shared<NodraInstance>(1);
    try {
        std::unique_ptr<Graph> graph = model.build(instance);
        model.run(*graph);
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const NodraException& error) {
        EXPECT_EQ(error.status(), status) << error.text();
        EXPECT_NE(std::string(error.text()).find(message), std::string::npos) << error.text();
    }
}

// Scan values that cannot be stacked: a sequence, and a value whose shape changes
// from one iteration to the next (refused before anything is written).
TEST(LoopLayerRuns, UnstackableScanValues) {
    nodra::core::dispatch_testing::ScopedExtraRows rows(
        {{"TestSequenceOf", nullptr,
          [](nodra::util::ptree::IPTree& node, const std::string&,
             int32_t) -> std::shared_ptr<nodra::core::LayerBuilder> {
              return std::make_shared<SequenceOfBuilder>(node);
          }}},
        {});
    std::vector<HarnessTensor> tensors{makeTensor("M", {}, {3.0}, kInt64),
                                       makeTensor("v", {2, 3}, kV0, kFloat)};
    tensors[0].constant = true;
    expectRunRefused(
        LoopModel(loopModel(countingBody(100.0f, "TestSequenceOf"), tensors, true, false), tensors),
        "Scan output is sequence.", -7);

    // The carried value grows by one element per iteration (Concat with itself would
    // double it; here the scan is the growing value).
    const std::string growing = R"(
        input { name: "i" type { tensor_type { elem_type: 7 shape { dim { dim_value: 1 } } } } }
        input { name: "c" type { tensor_type { elem_type: 9 shape { dim { dim_value: 1 } } } } }
        input { name: "v_in" type { tensor_type { elem_type: 1 shape { dim { dim_param: "a" } } } } }
        node { output: "one" op_type: "Constant" attribute { name: "value_float" f: 1 } }
        node { input: "one" output: "one_1d" op_type: "Unsqueeze" attribute { name: "axes" ints: 0 } }
        node { input: "v_in" input: "one_1d" output: "v_out" op_type: "Concat" attribute { name: "axis" i: 0 } }
        node { input: "v_out" output: "scan_out" op_type: "Identity" }
        node { input: "c" output: "c_out" op_type: "Identity" }
        output { name: "c_out" } output { name: "v_out" } output { name: "scan_out" })";
    std::vector<HarnessTensor> grow{makeTensor("M", {}, {3.0}, kInt64),
                                    makeTensor("v", {2}, {1.0, 2.0}, kFloat)};
    grow[0].constant = true;
    expectRunRefused(LoopModel(loopModel(growing, grow, true, false), grow),
                     "Mismatch input and output dimension of loop graph.", -10);
}

// A carried value whose rank the body changes is refused at the reshape.
TEST(LoopLayerRuns, CarriedRankChangeRefused) {
    const std::string body = R"(
        input { name: "i" type { tensor_type { elem_type: 7 shape { dim { dim_value: 1 } } } } }
        input { name: "c" type { tensor_type { elem_type: 9 shape { dim { dim_value: 1 } } } } }
        input { name: "v_in" type { tensor_type { elem_type: 1 shape { dim { dim_param: "a" } } } } }
        node { input: "v_in" output: "v_out" op_type: "Unsqueeze" attribute { name: "axes" ints: 0 } }
        node { input: "v_out" output: "scan_out" op_type: "Identity" }
        node { input: "c" output: "c_out" op_type: "Identity" }
        output { name: "c_out" } output { name: "v_out" } output { name: "scan_out" })";
    std::vector<HarnessTensor> tensors{makeTensor("M", {}, {2.0}, kInt64),
                                       makeTensor("v", {2}, {1.0, 2.0}, kFloat)};
    tensors[0].constant = true;
    expectRunRefused(LoopModel(loopModel(body, tensors, true, false), tensors),
                     "Mismatch input and output dimension of loop graph.", -10);
}

}  // namespace
}  // namespace loop_layer_test
