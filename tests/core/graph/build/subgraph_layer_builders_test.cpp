#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/build/graph_builder.h"
#include "core/graph/graph.h"
#include "runtime/nodra_instance.h"
#include "support/layer_harness.h"
#include "support/proto_bytes.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/model_format/model_reader.h"

namespace subgraph_layer_builders_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Graph;
using nodra::core::GraphBuilder;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::ProtoBytes;
using nodra::util::exceptions::NodraException;

const char* const kHeader = "ir_version: 8\nopset_import { domain: \"\" version: 16 }\n";
const char* const kInputs =
    "  input { name: \"cond\" type { tensor_type { elem_type: 9 shape { dim { dim_value: 1 } } } } "
    "}\n"
    "  input { name: \"x\" type { tensor_type { elem_type: 1 shape { dim { dim_value: 2 } } } } "
    "}\n";

// `depth` If nodes inside each other's then branch, each reading the top graph's cond;
// the innermost then branch is Relu(x), every else branch Neg(x).
std::string nestedIf(int depth, const std::string& output) {
    if (depth == 0) {
        return "node { input: \"x\" output: \"" + output + "\" op_type: \"Relu\" }";
    }
    const std::string inner = output + "_";
    return "node { input: \"cond\" output: \"" + output + "\" op_type: \"If\"" +
           " attribute { name: \"then_branch\" g { " + nestedIf(depth - 1, inner) +
           " output { name: \"" + inner + "\" } } }" +
           " attribute { name: \"else_branch\" g { node { input: \"x\" output: \"" + inner +
           "e\" op_type: \"Neg\" } output { name: \"" + inner + "e\" } } } }";
}

std::string graphText(const std::string& nodes) {
    return std::string(kHeader) + "graph {\n  " + nodes + "\n" + kInputs +
           "  output { name: \"y\" }\n}\n";
}

// Building the model fails with status -10 and a text holding `message`.
void expectBuildRefused(const std::string& text, const std::string& message) {
    auto instance = std::make_shared<NodraInstance>(1);
    try {
        LayerHarness::buildText(text, instance);
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const NodraException& error) {
        EXPECT_EQ(error.status(), -10) << error.text();
        EXPECT_NE(std::string(error.text()).find(message), std::string::npos) << error.text();
    }
}

// Sub-graphs nested up to the limit build and read the top graph's blobs at every
// level; one level more is refused before anything deeper is read.
TEST(SubgraphNesting, DepthLimit) {
    const int limit = GraphBuilder::kMaxSubgraphDepth;
    const std::vector<HarnessTensor> tensors{makeTensor("cond", {1}, {1.0}, 9),
                                             makeTensor("x", {2}, {-1.0, 2.0}, 1)};
    {
        auto instance = std::make_shared<NodraInstance>(1);
        std::unique_ptr<Graph> graph =
            LayerHarness::buildText(graphText(nestedIf(limit, "y")), instance);
        const auto out = LayerHarness(LayerOp::onnx("If", 16), tensors).run(*graph);
        EXPECT_EQ(out[0].values, (std::vector<double>{0.0, 2.0}));
    }
    expectBuildRefused(graphText(nestedIf(limit + 1, "y")),
                       "Sub-graphs are nested deeper than 16.");
    // Far deeper: the text reader refuses the nesting first (a broken file), without
    // exhausting the stack.
    auto instance = std::make_shared<NodraInstance>(1);
    try {
        LayerHarness::buildText(graphText(nestedIf(200, "y")), instance);
        ADD_FAILURE() << "no exception";
    } catch (const NodraException& error) {
        EXPECT_EQ(error.status(), -4) << error.text();
    }
}

// The binary form of nestedIf: ModelProto with `depth` If nodes inside each other's
// then branch (GraphProto node 1, input 11, output 12; NodeProto input 1, output 2,
// op_type 4, attribute 5; AttributeProto name 1, g 6, type 20).
ProtoBytes nestedIfGraph(int depth, const std::string& output) {
    ProtoBytes graph;
    ProtoBytes node;
    if (depth == 0) {
        node.bytes(1, "x").bytes(2, output).bytes(4, "Relu");
    } else {
        const std::string inner = output + "_";
        ProtoBytes elseNode;
        elseNode.bytes(1, "x").bytes(2, inner + "e").bytes(4, "Neg");
        ProtoBytes elseGraph;
        elseGraph.message(1, elseNode).message(12, ProtoBytes().bytes(1, inner + "e"));
        node.bytes(1, "cond").bytes(2, output).bytes(4, "If");
        node.message(5, ProtoBytes()
                            .bytes(1, "then_branch")
                            .message(6, nestedIfGraph(depth - 1, inner))
                            .varint(20, 5));
        node.message(5, ProtoBytes().bytes(1, "else_branch").message(6, elseGraph).varint(20, 5));
    }
    graph.message(1, node);
    return graph;
}

std::unique_ptr<GraphBuilder> binaryNestedIf(int depth) {
    ProtoBytes graph = nestedIfGraph(depth, "y");
    // TypeProto.tensor_type (1): elem_type (1), shape (2) with one dim (1) of dim_value (1).
    auto tensorType = [](uint64_t elemType) {
        return ProtoBytes().message(
            1, ProtoBytes()
                   .varint(1, elemType)
                   .message(
                       2, ProtoBytes().message(1, ProtoBytes().varint(1, elemType == 9 ? 1 : 2))));
    };
    graph.message(11, ProtoBytes().bytes(1, "cond").message(2, tensorType(9)));
    graph.message(11, ProtoBytes().bytes(1, "x").message(2, tensorType(1)));
    graph.message(12, ProtoBytes().bytes(1, "y"));
    const auto bytes =
        std::make_shared<std::string>(ProtoBytes()
                                          .varint(1, 8)
                                          .message(8, ProtoBytes().bytes(1, "").varint(2, 16))
                                          .message(7, graph)
                                          .str());
    std::istringstream stream(*bytes);
    return std::make_unique<GraphBuilder>(nodra::util::protobuf_model::readOnnxModel(
        stream,
        nodra::util::protobuf_model::makeMemoryDataSource(bytes->data(), bytes->size(), bytes)));
}

// A binary model meets the same limit: the protobuf reader allows the nesting, the
// sub-graph cap refuses it.
TEST(SubgraphNesting, BinaryModelDepthLimit) {
    const int limit = GraphBuilder::kMaxSubgraphDepth;
    auto instance = std::make_shared<NodraInstance>(1);
    std::unique_ptr<GraphBuilder> builder = binaryNestedIf(limit);
    EXPECT_NO_THROW(builder->build(instance, {}, nodra::core::makeGraphParameter()));
    try {
        binaryNestedIf(limit + 1);
        ADD_FAILURE() << "no exception";
    } catch (const NodraException& error) {
        EXPECT_EQ(error.status(), -10) << error.text();
        EXPECT_NE(std::string(error.text()).find("Sub-graphs are nested deeper than 16."),
                  std::string::npos)
            << error.text();
    }
}

// A Loop body reading M, cond, v: the carried value plus an outer blob `outer`.
std::string loopReading(const std::string& outer) {
    return "node { input: \"\" input: \"cond\" input: \"x\" output: \"y\" op_type: \"Loop\""
           " attribute { name: \"body\" g {"
           " input { name: \"i\" } input { name: \"c\" } input { name: \"v_in\" }"
           " node { input: \"v_in\" input: \"" +
           outer +
           "\" output: \"v_out\" op_type: \"Add\" }"
           " node { input: \"c\" output: \"c_out\" op_type: \"Identity\" }"
           " output { name: \"c_out\" } output { name: \"v_out\" } } } }";
}

// A sub-graph may read only what the enclosing graph has produced before its holder:
// its holder's own output or a later layer's output would make it depend on itself.
TEST(SubgraphNesting, OuterReadsBeforeTheirProducer) {
    expectBuildRefused(graphText(loopReading("y")),
                       "reads 'y' before the enclosing graph produces it.");
    expectBuildRefused(graphText(loopReading("late") +
                                 "\n  node { input: \"x\" output: \"late\" op_type: \"Relu\" }"),
                       "reads 'late' before the enclosing graph produces it.");
    // The same body reading a value produced before the Loop builds.
    auto instance = std::make_shared<NodraInstance>(1);
    EXPECT_NO_THROW(LayerHarness::buildText(
        graphText("node { input: \"x\" output: \"early\" op_type: \"Relu\" }\n  " +
                  loopReading("early")),
        instance));
}

// Holders without their graph attributes, and a Loop that nothing would end.
TEST(SubgraphNesting, MissingGraphAttributes) {
    expectBuildRefused(
        graphText("node { input: \"cond\" output: \"y\" op_type: \"If\" attribute { name: "
                  "\"then_branch\" g { node { input: \"x\" output: \"t\" op_type: \"Relu\" } "
                  "output { name: \"t\" } } } }"),
        "If needs both then_branch and else_branch.");
    expectBuildRefused(
        graphText("node { input: \"\" input: \"cond\" output: \"y\" op_type: \"Loop\" }"),
        "Loop needs a body.");
    expectBuildRefused(graphText("node { input: \"\" input: \"\" input: \"x\" output: \"y\" "
                                 "op_type: \"Loop\" attribute { name: \"body\" g { } } }"),
                       "Loop without trip count and condition never ends.");
    expectBuildRefused(graphText("node { input: \"cond\" output: \"y\" op_type: \"Loop\" "
                                 "attribute { name: \"body\" g { } } }"),
                       "Number of input must be 2 or more.");
}

}  // namespace
}  // namespace subgraph_layer_builders_test
