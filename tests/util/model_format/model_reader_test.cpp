/*
 * Checks complete reads of ONNX models, Caffe weights and text descriptions, from the raw stream
 * to typed tensor values. The first tests build small messages by hand and look at the exact error
 * for bad input and at the stream being back at its start afterwards. The others read stored
 * models from kOnnxData; OnnxFixture parses model.onnx again before each of its tests and indexes
 * the top graph's initializers by name. Tensor values are fetched through the data source handed
 * to the reader, so a parse without a source yields structure but no data.
 */
#include "util/model_format/model_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "support/proto_bytes.h"
#include "support/temp_dir.h"
#include "util/exceptions.h"
#include "util/model_format/caffe_weights.h"
#include "util/model_format/model_stream.h"
#include "util/model_format/onnx_attribute.h"
#include "util/model_format/onnx_model.h"
#include "util/model_format/onnx_tensor.h"
#include "util/shape.h"

namespace model_reader_test {

using namespace nodra::util::protobuf_model;
using nodra::util::ptree::IPTree;
using nodra::test::ProtoBytes;
using nodra::test::TempDir;
namespace ex = nodra::util::exceptions;
namespace fs = std::filesystem;

namespace {

const fs::path kOnnxData = fs::path(NODRA_TEST_DATA_DIR) / "onnx";

// A reader that ran into the end leaves eofbit set, so seeking back is not enough: good() demands
// a cleared state as well as position 0.
void expectRewound(std::istream& stream) {
    EXPECT_TRUE(stream.good());
    EXPECT_EQ(stream.tellg(), 0);
}

// Compares the whole message, not a part of it. An exception of an unrelated type is not caught
// here and reaches the test framework, which fails the test.
template <typename E>
void expectError(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        // FAIL() returns from this helper only, so the calling test still goes on to its next
        // case.
        FAIL() << "no error, expected " << message;
    } catch (const E& e) {
        EXPECT_EQ(e.message(), message);
    }
}

TEST(ModelReader, EmptyAndBrokenStreams) {
    std::istringstream empty("");
    expectError<ex::NodraBroken>([&] { readOnnxModel(empty, nullptr); }, "The empty file was passed.");
    expectRewound(empty);
    std::istringstream empty2("");
    expectError<ex::NodraBroken>([&] { readCaffeWeights(empty2); }, "Weight file is empty.");
    expectRewound(empty2);
    auto empty3 = std::make_shared<std::istringstream>("");
    expectError<ex::NodraBroken>([&] { openModelStream(empty3); }, "The empty file was passed.");

    // Well-formed protobuf with an ir_version and an opset import but no field 7, the graph. The
    // parse itself succeeds and the missing graph is what raises the error.
    std::istringstream noGraph(ProtoBytes().varint(1, 8).message(8, ProtoBytes().varint(2, 13)).str());
    expectError<ex::NodraBroken>([&] { readOnnxModel(noGraph, nullptr); }, "Invalid ONNX Model format");
    expectRewound(noGraph);

    // The stream does hold bytes; the failbit alone must cause the refusal. A stream that cannot
    // be read is a file error, a different type from the NodraBroken used for bad content.
    std::istringstream failed("abc");
    failed.setstate(std::ios_base::failbit);
    expectError<ex::NodraErrorFileAPI>([&] { checkModelStream(failed); }, "Cannot read file");

    // Field 7 with wire type 2 announces 1000 bytes and none follow, so the length must be
    // compared with what is left of the message.
    std::istringstream malformed(ProtoBytes().key(7, 2).raw(nodra::test::varintBytes(1000)).str());
    expectError<ex::NodraBroken>([&] { readOnnxModel(malformed, nullptr); },
                                 "Protobuf field is longer than its message.");
    expectRewound(malformed);
    // A 64-bit varint takes at most ten bytes. Here all ten have the continuation bit set, so the
    // number has not ended where it must.
    std::istringstream overflow(ProtoBytes().key(1, 0).raw(std::string(10, '\xFF')).str());
    expectError<ex::NodraBroken>([&] { readCaffeWeights(overflow); }, "varint overflow.");
    expectRewound(overflow);
}

TEST(ModelReader, ReadersLeaveTheStreamRewound) {
    const auto graph = ProtoBytes().message(5, ProtoBytes().varint(1, 1).varint(2, 1).packedFloats(4, {2.0f}));
    auto stream = std::make_shared<std::istringstream>(ProtoBytes().varint(1, 8).message(7, graph).str());
    // Position 3 lies inside the message. The tree still comes out whole, so the reader has to
    // seek to the start itself and not rely on its caller.
    stream->seekg(3);
    auto tree = readOnnxModel(*stream, nullptr);
    expectRewound(*stream);
    EXPECT_EQ(tree->count("ir_version"), 1);
    // The cast to a reference throws std::bad_cast if the tree is of another type, so no null
    // check is needed.
    auto& model = dynamic_cast<OnnxModel&>(*tree);
    EXPECT_FALSE(model.graph->initializers[0]->dataView);  // no data source, nothing bound

    auto bound = readOnnxModel(*stream, makeStreamDataSource(stream));
    expectRewound(*stream);
    auto& boundModel = dynamic_cast<OnnxModel&>(*bound);
    EXPECT_EQ(boundModel.graph->initializers[0]->getFloatList("float_data"), std::vector<float>{2.0f});
    // The data source shares this stream, so fetching the floats must not leave it moved either.
    expectRewound(*stream);

    std::istringstream caffe(ProtoBytes().bytes(1, "net").str());
    caffe.seekg(2);
    EXPECT_EQ(readCaffeWeights(caffe)->getName(), "net");
    expectRewound(caffe);

    // Prototxt text goes through the same entry point, which gets no hint about the format. A zero
    // count of ir_version shows that the result was not taken for an ONNX model.
    auto text = std::make_shared<std::istringstream>("name: \"lenet\"\nlayer { name: \"conv1\" type: \"Convolution\" }\n");
    auto description = openModelStream(text);
    expectRewound(*text);
    EXPECT_EQ(description->getString("name", ""), "lenet");
    EXPECT_EQ(description->count("ir_version"), 0);
}

// The fixture written by tools/make_onnx_fixtures.py, read from the file.
class OnnxFixture : public ::testing::Test {
protected:
    void SetUp() override {
        stream = openModelFile(kOnnxData / "model.onnx");
        tree = readOnnxModel(*stream, makeStreamDataSource(stream, kOnnxData / "model.onnx"));
        // Points into the object owned by tree, so it is valid only as long as tree is neither
        // reset nor replaced.
        model = &dynamic_cast<OnnxModel&>(*tree);
        // A repeated name would overwrite the earlier entry. The weight count in a later test
        // relies on the names in the fixture being distinct.
        for (const auto& t : model->graph->initializers) initializers[t->name] = t;
    }
    std::shared_ptr<std::istream> stream;
    std::unique_ptr<IPTree> tree;
    OnnxModel* model = nullptr;
    std::map<std::string, std::shared_ptr<OnnxTensor>> initializers;
};

TEST_F(OnnxFixture, ModelTree) {
    expectRewound(*stream);
    EXPECT_GT(tree->count("ir_version"), 0);
    std::vector<std::pair<std::string, int32_t>> opsets;
    tree->forEach("opset_import", [&](IPTree& o) { opsets.emplace_back(o.getString("domain", ""), o.getInt("version", 0)); });
    EXPECT_EQ(opsets, (std::vector<std::pair<std::string, int32_t>>{{"", 13}, {"ai.onnx.ml", 2}}));
    IPTree& graph = tree->getChild("graph");
    std::vector<std::string> ops;
    graph.forEach("node", [&](IPTree& n) { ops.push_back(n.getString("op_type", "")); });
    EXPECT_EQ(ops, (std::vector<std::string>{"Constant", "ConstantOfShape", "Custom", "If"}));
    std::vector<int64_t> dims;
    // The dims of all graph inputs go into one list. The default of -1 marks a dim without a
    // value, which keeps it apart from a stored 0.
    graph.forEach("input", [&](IPTree& input) {
        input.getChild("type").getChild("tensor_type").getChild("shape").forEach(
            "dim", [&](IPTree& d) { dims.push_back(d.getInt64("dim_value", -1)); });
    });
    EXPECT_EQ(dims, (std::vector<int64_t>{-1, 3, 0, 4}));

    OnnxNode& custom = *model->graph->nodes[2];
    std::vector<std::string> names;
    // Attributes are visited in name order. This list also proves that the attributes used below
    // exist, since an expectation inside a callback counts only if the callback runs.
    custom.forEachAttribute([&](IPTree&, const std::string& name) { names.push_back(name); });
    EXPECT_EQ(names, (std::vector<std::string>{"a_attr", "b_attr", "f_attr", "s_attr", "strings_attr"}));
    custom.forAttribute("a_attr", [](IPTree& a) {
        EXPECT_EQ(a.getIntList("ints"), (std::vector<int32_t>{1, -1, 2147483647}));
    });
    custom.forAttribute("f_attr", [](IPTree& a) { EXPECT_EQ(a.getFloat("f", 0), 0.25f); });
    custom.forAttribute("s_attr", [](IPTree& a) { EXPECT_EQ(a.getString("s", ""), "text"); });
}

TEST_F(OnnxFixture, WeightsOfConstantsAndInitializers) {
    const auto weights = collectLayerWeights(*model->graph);
    // The two extra layers both come from the Constant node whose output is "both": its dense
    // value first, then its sparse one. The ConstantOfShape node adds no layer, so its fill value
    // is read from the attribute further down.
    ASSERT_EQ(weights.size(), 2u + initializers.size());
    EXPECT_EQ(weights[0]->name, "both");
    EXPECT_EQ(weights[1]->name, "both");
    auto& dense = dynamic_cast<OnnxTensor&>(*weights[0]->blobs[0]);
    EXPECT_EQ(dense.getFloatList("float_data"), (std::vector<float>{0, 1, 2, 3, 4, 5}));
    auto& sparse = dynamic_cast<OnnxSparseTensor&>(*weights[1]->blobs[0]);
    EXPECT_EQ(sparse.getShape(), nodra::core::Shape(std::vector<uint32_t>{2, 3}));
    // These are positions in the flattened 2 x 3 shape: index 1 is row 0, column 1, and index 4 =
    // 1 * 3 + 1 is row 1, column 1.
    EXPECT_EQ(sparse.readIndices(), (std::vector<int32_t>{1, 4}));
    EXPECT_EQ(sparse.getChild("values").getFloatList("float_data"), (std::vector<float>{5, 7}));
    auto& fill = *model->graph->nodes[1]->attributes.at("value")->t;
    EXPECT_EQ(fill.getFloatList("float_data"), std::vector<float>{2.5f});
}

TEST_F(OnnxFixture, TypedInitializers) {
    // Looking up a name the map lacks would insert a null pointer, so the names used here must be
    // present in the fixture.
    auto& t = initializers;
    EXPECT_EQ(t["f32_raw"]->getFloatList("float_data"), (std::vector<float>{1.5f, -2.0f, 3.25f}));
    EXPECT_EQ(t["f32_field"]->getFloatList("float_data"), (std::vector<float>{0.5f, -0.5f}));
    EXPECT_EQ(t["i64_field"]->getEncoding(), WeightEncoding::VarInt);
    EXPECT_EQ(t["i64_field"]->getInt64List("int64_data"), (std::vector<int64_t>{-1, int64_t{1} << 40, 7}));
    EXPECT_EQ(t["i64_raw"]->getInt64List("int64_data"), (std::vector<int64_t>{-3, int64_t{1} << 40}));
    // The key follows the unsigned type, yet the values are also served as int32_data. They are
    // widened without a sign: the byte 200 stays 200 and does not become -56.
    EXPECT_EQ(t["u8_raw"]->count("uint32_data"), 1);
    EXPECT_EQ(t["u8_raw"]->getIntList("int32_data"), (std::vector<int32_t>{0, 200, 255}));
    EXPECT_EQ(t["i8_field"]->getIntList("int32_data"), (std::vector<int32_t>{-1, 100}));
    EXPECT_EQ(t["f16_raw"]->getFloatList("float16_data"), (std::vector<float>{1.0f, -2.0f}));
    EXPECT_EQ(t["f64_raw"]->getDoubleList("double_data"), (std::vector<double>{0.1, -1e300}));
    EXPECT_EQ(t["u64_field"]->getUInt64List("uint64_data"), (std::vector<uint64_t>{~uint64_t{0}, 3}));
    EXPECT_EQ(t["u32_raw"]->getUInt64List("uint64_data"), (std::vector<uint64_t>{4294967295u, 1}));
    // This element type has no list to be read as, so no data key is offered although the tensor
    // has data.
    EXPECT_EQ(t["bf16_raw"]->keys(), (std::multiset<std::string>{"data_type", "dims", "name"}));
    EXPECT_TRUE(t["scalar"]->getShape().isScalar());
    EXPECT_EQ(t["scalar"]->getFloatList("float_data"), std::vector<float>{3.0f});
    // The raw bytes are listed under the key of their element type instead, so code that walks the
    // keys never meets raw_data.
    for (const auto& [name, tensor] : t) EXPECT_EQ(tensor->count("raw_data"), 0) << name;
}

TEST_F(OnnxFixture, SubgraphTensorsAreBound) {
    ASSERT_EQ(model->graph->subgraphs.size(), 2u);
    for (const auto& subgraph : model->graph->subgraphs) {
        EXPECT_EQ(subgraph->ownerOutput, "if_out");
        // The branches hold different constants, so a tensor bound to the bytes of the wrong
        // branch would show up.
        const float value = subgraph->attributeName == "then_branch" ? 1.0f : 2.0f;
        EXPECT_EQ(subgraph->initializers[0]->getFloatList("float_data"), (std::vector<float>{value, value}));
        EXPECT_EQ(subgraph->nodes[0]->attributes.at("value")->t->getFloatList("float_data"),
                  std::vector<float>{value});
    }
    EXPECT_EQ(model->graph->subgraphs[0]->attributeName, "else_branch");  // attributes in name order
}

TEST(OnnxExternalFixture, ReadsItsExternalFile) {
    for (bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped" : "stream");
        const fs::path path = kOnnxData / "external.onnx";
        auto stream = openModelFile(path);
        // The source for the model differs between the two runs, but both get the model path,
        // against which the name of the external file is resolved.
        auto source = mapped ? makeMappedDataSource(path, true) : makeStreamDataSource(stream, path);
        auto tree = readOnnxModel(*stream, source);
        auto& model = dynamic_cast<OnnxModel&>(*tree);
        const auto& inits = model.graph->initializers;
        ASSERT_EQ(inits.size(), 2u);
        std::vector<float> expected(16);
        for (int i = 0; i < 16; ++i) expected[i] = static_cast<float>(i);
        EXPECT_EQ(inits[0]->getFloatList("float_data"), expected);
        EXPECT_EQ(inits[1]->getInt64List("int64_data"), (std::vector<int64_t>{7, 8, 9}));
        EXPECT_EQ(inits[0]->dataView->source, inits[1]->dataView->source);  // mapped once
        // Expected in the stream run too: the view of an external file does not depend on how the
        // model's own bytes are read.
        EXPECT_TRUE(inits[0]->dataView->isPermanent());
    }
}

}  // namespace
}  // namespace model_reader_test
