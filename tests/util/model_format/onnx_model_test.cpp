/*
 * Checks how hand-built ONNX messages become a tree of model, graph, node, type and attribute
 * objects, and how that tree is queried and rewritten. Most tests parse a single message type
 * through parsed() with no data source, so they look at structure and not at tensor data. They
 * also pin down which failure a wrong query gives: an "Unknown key" error, a "Failed parse" error,
 * a variant exception or just the caller's default. The last test rewrites a model with compressed
 * floats, reads it back and expands it again.
 */
#include "util/model_format/onnx_model.h"

#include <gtest/gtest.h>

#include <sstream>
#include <variant>

#include "support/proto_bytes.h"
#include "util/exceptions.h"
#include "util/model_format/model_reader.h"
#include "util/model_format/model_stream.h"
#include "util/model_format/onnx_attribute.h"
#include "util/model_format/onnx_tensor.h"
#include "util/shape.h"

namespace onnx_model_test {

using namespace nodra::util::protobuf_model;
using nodra::util::ptree::IPTree;
using nodra::test::ProtoBytes;
namespace ex = nodra::util::exceptions;

namespace {

// The stream is gone when this returns and no data source is set, so the result can answer for its
// fields but has no tensor data bound.
template <typename T>
std::shared_ptr<T> parsed(const ProtoBytes& bytes) {
    auto message = std::make_shared<T>();
    std::istringstream stream(bytes.str());
    message->parseAll(stream);
    return message;
}

std::shared_ptr<OnnxModel> parsedModel(const ProtoBytes& bytes) { return parsed<OnnxModel>(bytes); }

// The failure of getChild for a child that is absent or not known; the message names the key.
void expectUnknownKey(const std::function<void()>& call, const std::string& key) {
    try {
        call();
        FAIL() << "no failure for " << key;
    } catch (const ex::NodraUnimplemented& e) {
        EXPECT_EQ(e.message(), "Unknown key \"" + key + "\" in onnx file.");
    }
}

// The same exception type as for an unknown key, but with a fixed text that does not name the key.
// Comparing the message is what tells the two apart.
void expectFailedParse(const std::function<void()>& call) {
    try {
        call();
        FAIL() << "no failure";
    } catch (const ex::NodraUnimplemented& e) {
        EXPECT_EQ(e.message(), "Failed parse onnx file.");
    }
}

// An empty domain is left out of the message altogether, as a writer would do for the default
// operator set.
ProtoBytes opset(const std::string& domain, uint64_t version) {
    ProtoBytes b;
    if (!domain.empty()) b.bytes(1, domain);
    return b.varint(2, version);
}

// Field 20 is the attribute type, where 2 stands for INT; field 3 holds the value.
ProtoBytes attributeInt(const std::string& name, uint64_t value) {
    return ProtoBytes().bytes(1, name).varint(3, value).varint(20, 2);
}

// A tensor of one dimension: its length, data type 1 for float, its name and then the values as a
// packed run in float_data.
ProtoBytes floatTensor(const std::string& name, const std::vector<float>& values) {
    auto t = ProtoBytes().varint(1, values.size()).varint(2, 1).bytes(8, name);
    return t.packedFloats(4, values);
}

TEST(OnnxModel, RepeatedSingularFieldsKeepTheLastOccurrence) {
    // The second graph replaces the first and is not merged with it, so the node of the first is
    // gone. Within one message the last name wins as well. The counts still report how often a
    // field occurred, and producer_name counts as 0 although it is in the message.
    const auto model = parsedModel(ProtoBytes()
                                       .varint(1, 7)
                                       .message(7, ProtoBytes().bytes(2, "first").message(1, ProtoBytes()))
                                       .varint(1, 8)
                                       .message(7, ProtoBytes().bytes(2, "second").bytes(2, "last"))
                                       .bytes(2, "producer"));
    EXPECT_EQ(model->irVersion, 8);
    EXPECT_EQ(model->count("graph"), 2);
    EXPECT_EQ(model->count("ir_version"), 2);
    EXPECT_EQ(model->count("producer_name"), 0);
    ASSERT_TRUE(model->graph);
    EXPECT_EQ(model->graph->name, "last");
    EXPECT_TRUE(model->graph->nodes.empty());
    EXPECT_EQ(model->graph->count("name"), 2);
    // The tree view and the typed member are one object. The cast is needed to compare addresses
    // as IPTree pointers.
    EXPECT_EQ(&model->getChild("graph"), static_cast<IPTree*>(model->graph.get()));
}

TEST(OnnxModel, OpsetsByDomain) {
    const auto model = parsedModel(ProtoBytes()
                                       .message(8, opset("", 11))
                                       .message(8, opset("ai.onnx", 3))
                                       .message(8, opset("", 13)));
    EXPECT_EQ(model->count("opset_import"), 3);
    std::vector<std::pair<std::string, int32_t>> seen;
    model->forEach("opset_import", [&](IPTree& t) {
        seen.emplace_back(t.getString("domain", "<default>"), t.getInt("version", -1));
    });
    // Version 13 replaced 11 for the empty domain, so two entries remain while the count above
    // stays at three. They are visited in order of domain, not of arrival.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int32_t>>{{"<default>", 13}, {"ai.onnx", 3}}));
    EXPECT_EQ(model->getChild("opset_import").getInt("version", 0), 13);  // the empty domain sorts first
    expectFailedParse([&] { model->forEach("graph", [](IPTree&) {}); });

    // Zero and all ones, which is -1 as a signed number, are not positive, so the getter answers
    // the caller's default of 7. A key it does not know gives the default too, without an error.
    for (uint64_t version : {uint64_t{0}, ~uint64_t{0}}) {
        const auto bad = parsed<OnnxOpset>(opset("x", version));
        EXPECT_EQ(bad->getInt("version", 7), 7);
        EXPECT_EQ(bad->getInt("other", 9), 9);
    }
    // 4294967298 is 2^32 + 2, and only the low 32 bits are kept.
    EXPECT_EQ(parsed<OnnxOpset>(opset("x", 4294967298ull))->getInt("version", 0), 2);
}

TEST(OnnxModel, NodesAndAttributes) {
    const auto graph = parsed<OnnxGraph>(
        ProtoBytes()
            .message(1, ProtoBytes()
                            .bytes(1, "x")
                            .bytes(1, "w")
                            .bytes(2, "y")
                            .bytes(4, "Conv")
                            .bytes(7, "com.example")
                            .message(5, attributeInt("b", 1))
                            .message(5, attributeInt("axis", 1))
                            .message(5, attributeInt("a", 2))
                            .message(5, attributeInt("axis", 3)))
            .message(1, ProtoBytes().bytes(3, "named").bytes(4, "Relu"))
            .message(13, ProtoBytes().bytes(1, "vi")));
    ASSERT_EQ(graph->nodes.size(), 2u);
    OnnxNode& node = *graph->nodes[0];
    EXPECT_EQ(node.graph, graph.get());
    // Counts occurrences, so the repeated "axis" is in it twice, while the walk below meets three
    // names.
    EXPECT_EQ(node.count("attribute"), 4);
    std::vector<std::pair<std::string, int32_t>> seen;
    node.forEachAttribute([&](IPTree& a, const std::string& name) { seen.emplace_back(name, a.getInt("i", 0)); });
    // Sorted by name. For "axis" the later value 3 has replaced 1.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int32_t>>{{"a", 2}, {"axis", 3}, {"b", 1}}));
    EXPECT_EQ(node.getChild("attribute").getString("name", ""), "a");
    EXPECT_EQ(node.getString("name", "dflt"), "dflt");
    // The message does carry a domain, but the node does not offer it: the getter gives the
    // default and the count is 0.
    EXPECT_EQ(node.getString("domain", "dflt"), "dflt");
    // Asking for a single string from a repeated field gives its first entry.
    EXPECT_EQ(node.getString("input", ""), "x");
    EXPECT_EQ(node.getStringList("input"), (std::vector<std::string>{"x", "w"}));
    EXPECT_EQ(node.getString("output", ""), "y");
    EXPECT_EQ(node.getString("op_type", ""), "Conv");
    EXPECT_EQ(node.count("domain"), 0);
    EXPECT_TRUE(node.getStringList("name").empty());

    OnnxNode& plain = *graph->nodes[1];
    EXPECT_EQ(plain.getString("name", ""), "named");
    EXPECT_EQ(plain.getString("input", "none"), "none");
    expectUnknownKey([&] { plain.getChild("attribute"); }, "attribute");
    expectUnknownKey([&] { plain.getChild("input"); }, "input");

    // A node passes over a key it cannot iterate without calling back, whereas the graph raises an
    // error for the same key.
    int calls = 0;
    node.forEach("value_info", [&](IPTree&) { ++calls; });
    EXPECT_EQ(calls, 0);
    expectFailedParse([&] { graph->forEach("value_info", [](IPTree&) {}); });
    EXPECT_EQ(graph->count("value_info"), 0);
    expectUnknownKey([&] { graph->getChild("node"); }, "node");
    expectFailedParse([&] { graph->getString("name", ""); });
}

TEST(OnnxModel, ValueInfoAndTypes) {
    // The name and the value of a dimension exclude each other, and the last one written wins. The
    // third dim therefore loses its 5 and, like the first, answers the default -1; the second
    // keeps its real 0.
    const auto dims = ProtoBytes()
                          .message(1, ProtoBytes().bytes(2, "N"))
                          .message(1, ProtoBytes().varint(1, 0))
                          .message(1, ProtoBytes().varint(1, 5).bytes(2, "later"));
    const auto tensorType = ProtoBytes().varint(1, 1).message(2, dims);
    const auto info = parsed<OnnxValueInfo>(
        ProtoBytes().bytes(1, "input").message(2, ProtoBytes().message(1, tensorType)));
    EXPECT_EQ(info->getString("name", ""), "input");
    IPTree& type = info->getChild("type");
    IPTree& tensor = type.getChild("tensor_type");
    EXPECT_EQ(tensor.getUInt("elem_type", 0), 1u);
    std::vector<int64_t> values;
    tensor.getChild("shape").forEach("dim", [&](IPTree& d) { values.push_back(d.getInt64("dim_value", -1)); });
    EXPECT_EQ(values, (std::vector<int64_t>{-1, 0, -1}));
    // The type does hold a kind, just not this one, so the variant access throws. A type with
    // nothing parsed gives the "Unknown key" error instead, as checked further down.
    EXPECT_THROW(type.getChild("sequence_type"), std::bad_variant_access);

    // Nested from the outside in: field 4 is the sequence type, its field 1 the element type, and
    // field 1 of that the tensor type.
    const auto sequence = parsed<OnnxType>(ProtoBytes().message(4, ProtoBytes().message(1, ProtoBytes().message(1, tensorType))));
    EXPECT_EQ(sequence->getChild("sequence_type").getChild("elem_type").getChild("tensor_type").getUInt("elem_type", 0), 1u);
    EXPECT_THROW(sequence->getChild("tensor_type"), std::bad_variant_access);

    // Children that were never parsed answer the "Unknown key" failure.
    const auto empty = parsed<OnnxValueInfo>(ProtoBytes());
    expectUnknownKey([&] { empty->getChild("type"); }, "type");
    expectUnknownKey([&] { parsed<OnnxType>(ProtoBytes())->getChild("tensor_type"); }, "tensor_type");
    expectUnknownKey([&] { parsed<OnnxTypeTensor>(ProtoBytes())->getChild("shape"); }, "shape");
    expectUnknownKey([&] { parsed<OnnxTypeSequence>(ProtoBytes())->getChild("elem_type"); }, "elem_type");
    expectUnknownKey([&] { parsedModel(ProtoBytes())->getChild("graph"); }, "graph");
    expectUnknownKey([&] { parsedModel(ProtoBytes())->getChild("opset_import"); }, "opset_import");
    // An element type that was never parsed reads as 0; the default of 9 is not used.
    EXPECT_EQ(parsed<OnnxTypeTensor>(ProtoBytes())->getUInt("elem_type", 9), 0u);
}

TEST(OnnxModel, ConstantsAndTheirWeights) {
    // Values 5 and 7 at the flat positions 1 and 4 of a dense 2 x 3 shape. The indices tensor has
    // no name, which matters for the list of names at the end.
    const auto sparseValue = ProtoBytes()
                                 .message(1, floatTensor("sv", {5, 7}))
                                 .message(2, ProtoBytes().varint(1, 2).varint(2, 7).packedVarints(7, {1, 4}))
                                 .varint(3, 2)
                                 .varint(3, 3);
    // The sparse attribute is written first, yet the dense weight is expected first. Both layers
    // take the name of the node's output and not that of their tensor.
    const auto constant = ProtoBytes()
                              .bytes(2, "c_out")
                              .bytes(4, "Constant")
                              .message(5, ProtoBytes().bytes(1, "sparse_value").message(22, sparseValue))
                              .message(5, ProtoBytes().bytes(1, "value").message(5, floatTensor("dense", {1, 2})));
    const auto fill = ProtoBytes()
                          .bytes(2, "fill_out")
                          .bytes(4, "ConstantOfShape")
                          .message(5, ProtoBytes().bytes(1, "value").message(5, floatTensor("fill", {3})));
    // A Constant whose value is a plain integer holds no tensor and must yield no layer. Together
    // with the fill node, which yields none either, this leaves three layers from four nodes and
    // initializers.
    const auto other = ProtoBytes()
                           .bytes(2, "o")
                           .bytes(4, "Constant")
                           .message(5, ProtoBytes().bytes(1, "value").varint(3, 1));
    const auto graph = parsed<OnnxGraph>(ProtoBytes()
                                             .message(1, constant)
                                             .message(1, fill)
                                             .message(1, other)
                                             .message(5, floatTensor("init", {9})));
    const auto weights = collectLayerWeights(*graph);
    ASSERT_EQ(weights.size(), 3u);
    EXPECT_EQ(weights[0]->name, "c_out");
    EXPECT_FALSE(weights[0]->blobs[0]->isSparse());
    EXPECT_EQ(weights[1]->name, "c_out");
    EXPECT_TRUE(weights[1]->blobs[0]->isSparse());
    EXPECT_EQ(weights[2]->name, "init");
    for (const auto& w : weights) {
        EXPECT_EQ(w->kind, 1);
        EXPECT_EQ(w->blobs.size(), 1u);
    }
    // Collects tensors and not layers, so the fill value is included and the sparse value appears
    // as two. The empty name is its indices tensor, which comes before its values "sv".
    const auto tensors = collectGraphTensors(*graph);
    std::vector<std::string> names;
    for (const auto& t : tensors) names.push_back(t->name);
    EXPECT_EQ(names, (std::vector<std::string>{"dense", "", "sv", "fill", "init"}));
}

TEST(OnnxModel, SubgraphsBelongToTheirNode) {
    const auto branch = [](const std::string& name) {
        return ProtoBytes().bytes(2, name).message(5, floatTensor(name + "_init", {1}));
    };
    // The graph attribute of the second If comes before its name and its output.
    const auto node = ProtoBytes()
                          .bytes(2, "if_out")
                          .bytes(2, "second_out")
                          .bytes(4, "If")
                          .message(5, ProtoBytes().bytes(1, "then_branch").message(6, branch("then")))
                          .message(5, ProtoBytes().bytes(1, "else_branch").message(6, branch("else")));
    // Here the graph comes before the attribute's name, and the node has no output. Neither is
    // known when the subgraph is parsed, so both of its labels stay empty, although the name
    // "g_first" follows later.
    const auto early = ProtoBytes().message(5, ProtoBytes().message(6, branch("early")).bytes(1, "g_first")).bytes(4, "Loop");
    const auto graph = parsed<OnnxGraph>(ProtoBytes().message(1, node).message(1, early));
    ASSERT_EQ(graph->subgraphs.size(), 3u);
    // The owner is the first output of the node, not "second_out".
    EXPECT_EQ(graph->subgraphs[0]->ownerOutput, "if_out");
    EXPECT_EQ(graph->subgraphs[0]->attributeName, "then_branch");
    EXPECT_EQ(graph->subgraphs[1]->attributeName, "else_branch");
    EXPECT_EQ(graph->subgraphs[2]->ownerOutput, "");
    EXPECT_EQ(graph->subgraphs[2]->attributeName, "");
    OnnxAttribute& thenAttribute = *graph->nodes[0]->attributes.at("then_branch");
    EXPECT_EQ(thenAttribute.g, graph->subgraphs[0]);
    EXPECT_EQ(&thenAttribute.getChild("g"), static_cast<IPTree*>(graph->subgraphs[0].get()));
    std::vector<std::string> names;
    for (const auto& t : collectGraphTensors(*graph)) names.push_back(t->name);
    // The walk over tensors goes down into the subgraphs. Layer weights are taken from the outer
    // graph alone, so the same graph gives none.
    EXPECT_EQ(names, (std::vector<std::string>{"then_init", "else_init", "early_init"}));
    EXPECT_TRUE(collectLayerWeights(*graph).empty());
}

TEST(OnnxModel, RewriteTranscodesTheFloatTensorsOfTheWholeTree) {
    const std::vector<float> values = {1, 2, 3, 4, 0, 0, 0, 0};
    // Copies the floats in the byte order of the host, which matches raw_data on a little-endian
    // machine.
    std::string raw;
    for (float v : values) raw.append(reinterpret_cast<const char*>(&v), 4);
    const auto tensor = ProtoBytes().varint(1, 8).varint(2, 1).bytes(8, "w").bytes(9, raw);
    const auto smallTensor = ProtoBytes().varint(1, 1).varint(2, 1).bytes(8, "s").packedFloats(4, {0.5f});
    const auto attribute = ProtoBytes().bytes(1, "value").message(5, tensor);
    const auto file = ProtoBytes()
                          .varint(1, 8)
                          .message(7, ProtoBytes()
                                          .message(1, ProtoBytes().bytes(2, "c").bytes(4, "Constant").message(5, attribute))
                                          .message(5, tensor)
                                          .message(5, smallTensor))
                          .message(8, opset("", 13));
    // The eight floats take 32 bytes, above the limit of 8, and are compressed; the single float
    // of "s" takes 4 and is not. Besides zero there are four distinct values, and the test expects
    // them back exactly with 2 bits.
    RewriteOptions options;
    options.bits = 2;
    options.minBytes = 8;
    OnnxModel rewriter;
    std::istringstream in(file.str());
    std::ostringstream out;
    rewriter.rewrite(out, in, options);

    auto stream = std::make_shared<std::istringstream>(out.str());
    auto tree = readOnnxModel(*stream, makeStreamDataSource(stream));
    auto& model = dynamic_cast<OnnxModel&>(*tree);
    const auto& graph = *model.graph;
    EXPECT_EQ(graph.initializers[0]->getEncoding(), WeightEncoding::Compressed);
    EXPECT_EQ(graph.initializers[0]->getFloatList("float_data"), values);
    // The tensor inside the node's attribute is transcoded as well, not just the initializers of
    // the graph.
    EXPECT_EQ(graph.nodes[0]->attributes.at("value")->t->getEncoding(), WeightEncoding::Compressed);
    // Not longer than minBytes: copied unchanged.
    EXPECT_EQ(graph.initializers[1]->dataField, 4);
    EXPECT_EQ(graph.initializers[1]->getFloatList("float_data"), std::vector<float>{0.5f});

    // Back to plain floats: raw_data.
    OnnxModel expander;
    std::istringstream in2(out.str());
    std::ostringstream back;
    // Leaves bits at its default, which asks for plain floats. The limit is set again so that "s"
    // is still copied as it is and stays in float_data.
    RewriteOptions plain;
    plain.minBytes = 8;
    expander.rewrite(back, in2, plain);
    // The whole file must match byte for byte, which also covers the order of fields and the
    // lengths of the enclosing messages after their contents shrank and grew again.
    EXPECT_EQ(back.str(), file.str());
}

}  // namespace
}  // namespace onnx_model_test
