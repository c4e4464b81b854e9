/*
 * Checks that a model tree turns into the right graph: which layer builder each node gets, how
 * blobs, weights and sub-graphs are wired, what fusion changes, and which status and text a bad
 * model fails with. Most tests load a fixture or parse inline text into an IPTree, hand it to a
 * GraphBuilder, call build and then inspect the Graph or run predict on it. Node types are
 * resolved while the GraphBuilder is constructed, so extra dispatch rows must be in force before
 * that point. The two test builders share state through globals: the opset window of TestAdd and
 * the scope record of TestHolder. Tests that change or read these set them back themselves.
 */
#include "core/graph/build/graph_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/layer_dispatch.h"
#include "core/graph/cpu_weight_buffer.h"
#include "core/graph/fuse/fusion_driver.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer_builder_conventions.h"
#include "runtime/nodra_instance.h"
#include "support/test_fusers.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/model_format/model_reader.h"
#include "util/model_format/model_stream.h"
#include "util/ptree.h"

namespace graph_builder_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::BlobList;
using nodra::core::Graph;
using nodra::core::GraphBuilder;
using nodra::core::GraphParameter;
using nodra::core::LayerBase;
using nodra::core::LayerBuilder;
using nodra::core::LayerSkipPredicate;
using nodra::core::OnnxBuilderRow;
using nodra::core::ScopeList;
using nodra::core::Shape;
using nodra::core::SubgraphHolderLayerBuilder;
using nodra::core::dispatch_testing::ScopedExtraRows;
using nodra::test::AddConstantLayer;
using nodra::test::readFloats;
using nodra::util::exceptions::NodraException;
using nodra::util::ptree::IPTree;
namespace pm = nodra::util::protobuf_model;

std::string fixturePath(const std::string& name) {
    return std::string(NODRA_TEST_DATA_DIR) + "/onnx/builder/" + name;
}

// Binary mode keeps the bytes exactly as stored, which the searches for raw weight data depend on.
// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A binary model read from a file, its weights in a mapping of the file.
std::unique_ptr<IPTree> loadOnnx(const std::string& path, bool permanent = true) {
    // This stream ends with the function, so weights read later, during build or on first access,
    // have to come through the data source passed next to it.
    std::ifstream stream(path, std::ios::binary);
    return pm::readOnnxModel(stream, pm::makeMappedDataSource(path, permanent));
}

// Takes ONNX text as well as text without an ir_version key; the GraphBuilder tells the two kinds
// apart later.
std::unique_ptr<IPTree> parseText(const std::string& text) {
    return pm::openModelStream(std::make_shared<std::istringstream>(text));
}

// With fusion off, the layers and blobs of the model keep their own names and places, so tests can
// look them up by the names in the fixture.
std::shared_ptr<GraphParameter> noFusion() {
    auto parameter = nodra::core::makeGraphParameter();
    parameter->fusion = 0;
    return parameter;
}

// Members are destroyed in reverse order, so the graph goes before this struct lets go of the
// instance it was built with. Keep instance declared first.
struct Built {
    std::shared_ptr<NodraInstance> instance = std::make_shared<NodraInstance>(1);
    std::unique_ptr<Graph> graph;

    std::shared_ptr<Blob> blob(const std::string& name) const {
        return graph->getBlobManager().getBlob(name);
    }
};

// The builder ends here while the graph is returned, so every test using this helper also relies
// on the graph standing without its builder.
Built buildFixture(const std::string& name, const std::shared_ptr<GraphParameter>& parameter) {
    Built built;
    GraphBuilder builder(loadOnnx(fixturePath(name)));
    built.graph = builder.build(built.instance, {}, parameter);
    return built;
}

// Passes only when the call throws a NodraException with this status and exactly this text. Any
// other exception type is not caught here and fails the test in GoogleTest itself. The checks are
// non-fatal, so a caller's loop goes on to its next case.
template <typename Call>
void expectFailure(Call&& call, int32_t status, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const NodraException& error) {
        EXPECT_EQ(error.status(), status) << error.text();
        EXPECT_EQ(std::string(error.text()), text);
    }
}

// ---- test builders

// TestAdd: output = sum of the inputs + 1, accepted in the opset window below.
int32_t gAddMinimum = 1;
// Both bounds are process-wide and are read each time a TestAddBuilder is constructed. A test that
// narrows them has to restore them, or later tests that use TestAdd would be refused.
int32_t gAddMaximum = nodra::core::kMaxOpset;

class TestAddBuilder : public LayerBuilder {
public:
    TestAddBuilder(IPTree& node, int32_t opset) {
        // The window is checked in the constructor, so an unsupported opset already stops the
        // construction of the GraphBuilder; build is not reached.
        nodra::core::checkOpsetWindow(opset, gAddMinimum, gAddMaximum);
        parseCommonNode(*this, nodra::core::kFormatOnnx, node);
    }
    std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override {
        // The input count comes from the node, through the inputs_ list of the base class, so one
        // builder serves a node with any number of inputs.
        auto layer = std::make_shared<AddConstantLayer>("TestAdd", 1.0f, inputs_.size());
        initLayer(*layer, instance);
        return layer;
    }
};

// TestHolder: a layer owning the graph of its "body" attribute; it adds the inputs it
// is wired to (the outer values the body reads).
class HolderLayer : public AddConstantLayer {
public:
    // The added constant is 0, so the output is the plain sum of the inputs; with a single input
    // it is a copy of that input.
    explicit HolderLayer(std::unique_ptr<Graph> body, size_t inputs)
        : AddConstantLayer("TestHolder", 0.0f, inputs), body(std::move(body)) {}
    bool hasSubgraphs() override { return true; }
    // The pointers are borrowed: the layer keeps ownership of the body, and they are valid only as
    // long as the layer lives.
    std::vector<Graph*> getSubgraphs() override { return {body.get()}; }

    std::unique_ptr<Graph> body;
};

// What the holder saw in its scope list.
size_t gScopeCount = 0;
// A strong reference: it would keep the blob alive after its graph is gone, so the test that uses
// it resets it before and after.
std::shared_ptr<Blob> gFirstScopeOuterX;

// The work falls into three steps whose order matters. The constructor makes a builder for the
// body, buildSubgraphs turns it into a graph and extends inputs_ with the outer blobs that graph
// reads, and build moves the graph into the layer. Calling build before buildSubgraphs would give
// a layer with a null body and too few inputs.
class TestHolderBuilder : public SubgraphHolderLayerBuilder {
public:
    TestHolderBuilder(IPTree& node, int32_t opset) {
        parseCommonNode(*this, nodra::core::kFormatOnnx, node);
        // bodyBuilder_ is set only in this callback, and buildSubgraphs dereferences it, so a
        // TestHolder node needs a body attribute. The body is given the opset of the enclosing
        // model.
        node.forAttribute("body", [this, opset](IPTree& attribute) {
            bodyBuilder_ = std::make_unique<GraphBuilder>(attribute, opset);
        });
    }
    void buildSubgraphs(const ScopeList& scopes,
                        const std::weak_ptr<NodraInstance>& instance) override {
        gScopeCount = scopes.size();
        // Entry 0 is the blob map of the graph being built around this node. The count test comes
        // first because at throws for a name that is not in the map.
        if (!scopes.empty() && scopes[0]->count("outer_x") != 0) {
            gFirstScopeOuterX = scopes[0]->at("outer_x");
        }
        auto parameter = nodra::core::makeGraphParameter();
        parameter->subgraph = 1;
        // The enclosing scopes are passed on so that names the body does not define can be
        // resolved to blobs of the outer graph.
        body_ = bodyBuilder_->build(instance.lock(), scopes, parameter);
        // Which outer blobs the body reads is known only after it has been built. Their names
        // become inputs of the holder, so the outer graph wires them like inputs written in the
        // node. This has to happen before build, which sizes the layer by inputs_.
        for (const auto& [name, blob] : body_->getBlobManager().outerScopeBlobs()) {
            inputs_.push_back(name);
        }
        bodyBuilder_.reset();
    }
    std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override {
        // Moves the body out, so body_ is null afterwards and one builder can supply one layer
        // only. In the same call inputs_ already includes the outer blobs added by buildSubgraphs.
        auto layer = std::make_shared<HolderLayer>(std::move(body_), inputs_.size());
        initLayer(*layer, instance);
        return layer;
    }

private:
    std::unique_ptr<GraphBuilder> bodyBuilder_;
    std::unique_ptr<Graph> body_;
};

// Each row holds an op name, an optional predicate and a factory; these two match by name, so
// their predicate is null. Callers keep the result in a local variable that outlives the
// construction of the GraphBuilder, because that is when the rows are looked up.
ScopedExtraRows testRows() {
    return ScopedExtraRows(
        {
            {"TestAdd", nullptr,
             [](IPTree& node, const std::string&, int32_t opset) -> std::shared_ptr<LayerBuilder> {
                 return std::make_shared<TestAddBuilder>(node, opset);
             }},
            {"TestHolder", nullptr,
             [](IPTree& node, const std::string&, int32_t opset) -> std::shared_ptr<LayerBuilder> {
                 return std::make_shared<TestHolderBuilder>(node, opset);
             }},
        },
        {});
}

// ---- model kinds and the graph of a model without nodes

TEST(GraphBuilderOnnx, InputAsOutputWithoutNodes) {
    GraphBuilder builder(loadOnnx(fixturePath("identity.onnx")));
    EXPECT_EQ(builder.modelKind(), 1);
    EXPECT_EQ(builder.opsetVersion(), 13);  // the default domain, not ai.onnx.ml (2)

    auto instance = std::make_shared<NodraInstance>(1);
    std::unique_ptr<Graph> graph = builder.build(instance, {}, noFusion());
    ASSERT_EQ(graph->inputCount(), 1u);
    ASSERT_EQ(graph->outputCount(), 1u);
    // Compares pointers: the same Blob object serves as input and output, with no copy and no
    // identity layer between them.
    EXPECT_EQ(graph->getBlobManager().getInput(0), graph->getBlobManager().getOutput(0));
    EXPECT_EQ(graph->getInputShape(0), Shape(1, 3, 2, 2));
    // Group 1 (inputs) and group 2 (outputs) both hold X; no initializer inputs, no
    // other blob.
    ASSERT_EQ(graph->blobIndexSize(), 2u);
    EXPECT_EQ(graph->getBlobName(0), "X");
    EXPECT_EQ(graph->getBlobName(1), "X");
    // X sits at indexes 0 and 1, and the lookup by name returns the later one. Index 0, though
    // listed in the input group, still reports X as an output below, because the answer depends on
    // the blob and not on the group of the entry.
    EXPECT_EQ(graph->findBlobIndex("X"), 1);
    EXPECT_TRUE(graph->isGraphInputBlob(0));
    EXPECT_TRUE(graph->isGraphOutputBlob(0));
}

TEST(GraphBuilderOnnx, KindFollowsIrVersionKey) {
    // Domain "b" with version 3 comes first on purpose of the check: taking the first opset_import
    // would give 3, while the default domain gives 11.
    const std::string onnxText = R"(ir_version: 7
opset_import { domain: "b" version: 3 }
opset_import { domain: "" version: 11 }
graph { input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_value: 2 } } } } }
        output { name: "x" } })";
    GraphBuilder onnx(parseText(onnxText));
    EXPECT_EQ(onnx.modelKind(), 1);
    EXPECT_EQ(onnx.opsetVersion(), 11);

    GraphBuilder caffe(parseText("name: \"net\"\n"));
    EXPECT_EQ(caffe.modelKind(), 0);

    // Without an opset every windowed builder refuses.
    GraphBuilder noOpset(parseText("ir_version: 7\ngraph { }\n"));
    EXPECT_EQ(noOpset.opsetVersion(), 0);
    // An ir_version key without a graph is recognised as ONNX but refused in the constructor.
    expectFailure([] { GraphBuilder builder(parseText("ir_version: 7\n")); }, -4,
                  "Invalid ONNX Model format");
}

// ---- dispatch

TEST(GraphBuilderOnnx, UnknownOpAndOpsetWindow) {
    // No extra rows are in force here, and the constructor alone is called, so an unknown op is
    // reported before any build.
    expectFailure([] { GraphBuilder builder(loadOnnx(fixturePath("unknown_op.onnx"))); }, -9,
                  "Unsupported layer: FooBar");

    auto rows = testRows();
    // The two refusals fix the opset of the fixture: a window from 14 up rejects it and a window
    // up to 12 rejects it, so it is 13. The upper bound 24 in the text is kMaxOpset.
    gAddMinimum = 14;
    expectFailure([] { GraphBuilder builder(loadOnnx(fixturePath("add.onnx"))); }, -10,
                  "Supported opset is 14-24");
    // The lower bound goes back to 1 before the upper one drops; otherwise the window would be 14
    // to 12 and the expected text would differ.
    gAddMinimum = 1;
    gAddMaximum = 12;
    expectFailure([] { GraphBuilder builder(loadOnnx(fixturePath("add.onnx"))); }, -10,
                  "Supported opset is 1-12");
    gAddMaximum = nodra::core::kMaxOpset;
}

TEST(GraphBuilderOnnx, FirstMatchingRowWins) {
    // A local class cannot have a static data member, so the value lives in a function-local
    // static. The lambdas below reach it without capturing anything.
    struct Seen {
        static std::string& op() {
            static std::string value;
            return value;
        }
    };
    // Both rows match TestAdd, the first through its predicate and the second by name. Swapping
    // them would change the recorded text to "name:TestAdd".
    ScopedExtraRows rows(
        {
            {nullptr, [](const std::string& op) { return op.rfind("Test", 0) == 0; },
             [](IPTree& node, const std::string& op,
                int32_t opset) -> std::shared_ptr<LayerBuilder> {
                 Seen::op() = "predicate:" + op;
                 return std::make_shared<TestAddBuilder>(node, opset);
             }},
            {"TestAdd", nullptr,
             [](IPTree& node, const std::string& op,
                int32_t opset) -> std::shared_ptr<LayerBuilder> {
                 Seen::op() = "name:" + op;
                 return std::make_shared<TestAddBuilder>(node, opset);
             }},
        },
        {});
    GraphBuilder builder(loadOnnx(fixturePath("add.onnx")));
    // Constructing the builder is enough to run the factory. The text also shows that a row
    // matched by predicate receives the full op name.
    EXPECT_EQ(Seen::op(), "predicate:TestAdd");
}

// ---- a layer wired to an input and an initializer, run end to end

TEST(GraphBuilderOnnx, LayerReadsInputAndInitializer) {
    auto rows = testRows();
    Built built = buildFixture("add.onnx", noFusion());
    Graph& graph = *built.graph;
    ASSERT_EQ(graph.inputCount(), 1u);
    ASSERT_EQ(graph.outputCount(), 1u);
    auto layer = graph.getLayerManager().getLayer("y");  // named after its first output
    ASSERT_EQ(layer->getInputs().size(), 2u);
    EXPECT_EQ(layer->getInputs()[0], built.blob("x"));
    EXPECT_EQ(layer->getInputs()[1], built.blob("w"));
    EXPECT_EQ(layer->getOutputs()[0], built.blob("y"));
    EXPECT_TRUE(built.blob("w")->isConstant());
    EXPECT_EQ(built.blob("w")->getFlags().initializer, 1);
    // Producers are layers. x is a graph input and w an initializer, so no layer has to run before
    // this one.
    EXPECT_EQ(graph.getLayerManager().getLayerInfo("y")->producers.size(), 0u);

    const float x[2] = {1.0f, 2.0f};
    // The size is in bytes; x must stay an array here, since sizeof of a pointer would give a
    // different number.
    graph.setInputBlobData(0, x, sizeof(x));
    graph.predict();
    // TestAdd adds its inputs and 1: 1 + 10 + 1 = 12 and 2 + 20 + 1 = 23.
    EXPECT_EQ(readFloats(*graph.getBlobManager().getOutput(0)),
              (std::vector<float>{12.0f, 23.0f}));
}

// ---- constants and inputs

TEST(GraphBuilderOnnx, InitializersReadBack) {
    Built built = buildFixture("constants.onnx", noFusion());

    // Values are listed as float whatever the element type, because readFloats returns floats;
    // datatype holds the type the blob itself must report.
    struct Case {
        const char* name;
        int32_t datatype;
        Shape shape;
        std::vector<float> values;
    };
    // The two sparse cases differ in one place. In a 2 by 3 shape stored row by row, the 7 of
    // c_sparse is at flat position 4, row 1 column 1, and the 7 of c_sparse2d at position 5, row 1
    // column 2. Positions not listed are filled with 0.
    const Case cases[] = {
        {"f32_raw", 1, Shape(2, 2), {1.5f, -2.0f, 3.25f, 4.0f}},
        {"f16_raw", 10, Shape(3), {1.0f, -2.0f, 0.5f}},
        {"i64_field", 7, Shape(3), {-1.0f, 5.0f, 7.0f}},
        {"scalar", 1, Shape::makeScalar(), {3.0f}},
        {"w_in", 1, Shape(2), {8.0f, 9.0f}},
        {"c_float", 1, Shape::makeScalar(), {2.5f}},
        {"c_int", 7, Shape::makeScalar(), {3.0f}},
        {"c_value", 1, Shape(2), {6.0f, 7.0f}},
        {"c_sparse", 1, Shape(2, 3), {0.0f, 5.0f, 0.0f, 0.0f, 7.0f, 0.0f}},
        {"c_sparse2d", 1, Shape(2, 3), {0.0f, 5.0f, 0.0f, 0.0f, 0.0f, 7.0f}},
        // A tensor with an axis of 0 is a settled empty constant, complete without data.
        {"empty_init", 1, Shape(std::vector<int64_t>{0}), {}},
        {"c_empty", 1, Shape(std::vector<int64_t>{2, 0}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<Blob> blob = built.blob(c.name);
        EXPECT_EQ(blob->getDatatype(), c.datatype);
        EXPECT_EQ(blob->getShape(), c.shape);
        EXPECT_TRUE(blob->isConstant());
        EXPECT_EQ(blob->getFlags().initializer, 1);
        EXPECT_TRUE(blob->isComputedConstant());
        EXPECT_EQ(readFloats(*blob), c.values);
    }
}

TEST(GraphBuilderOnnx, InputsInModelOrderWithInitializerInputs) {
    Built built = buildFixture("constants.onnx", noFusion());
    Graph& graph = *built.graph;
    // The model order is data, w_in, neg. The blob index checked further down orders the same
    // blobs differently: w_in is input 1 but has index 3, after the output c_float.
    ASSERT_EQ(graph.inputCount(), 3u);
    EXPECT_EQ(graph.getBlobManager().getInput(0)->getName(), "data");
    EXPECT_EQ(graph.getBlobManager().getInput(1)->getName(), "w_in");
    EXPECT_EQ(graph.getBlobManager().getInput(2)->getName(), "neg");

    // An initializer listed as an input is both.
    auto w = built.blob("w_in");
    EXPECT_EQ(w->getFlags().graphInput, 1);
    EXPECT_EQ(w->getFlags().initializer, 1);
    EXPECT_TRUE(w->isConstant());
    // Symbolic and -1 dims are not known yet; the element type is.
    EXPECT_TRUE(built.blob("data")->isUnsettled());
    EXPECT_TRUE(built.blob("neg")->isUnsettled());
    EXPECT_EQ(built.blob("neg")->getDatatype(), 7);
    EXPECT_FALSE(built.blob("data")->isConstant());

    // Blob index: inputs without initializer, outputs, inputs with initializer.
    EXPECT_EQ(graph.getBlobName(0), "data");
    EXPECT_EQ(graph.getBlobName(1), "neg");
    EXPECT_EQ(graph.getBlobName(2), "c_float");
    EXPECT_EQ(graph.getBlobName(3), "w_in");
    EXPECT_EQ(graph.blobIndexSize(), graph.blobCount());  // no blob twice
}

TEST(GraphBuilderOnnx, RawFloatInitializerConvertedOnFirstAccess) {
    const std::string path = fixturePath("constants.onnx");
    Built built = buildFixture("constants.onnx", noFusion());
    std::shared_ptr<Blob> blob = built.blob("f32_raw");
    auto* weights = dynamic_cast<nodra::core::blob::CpuWeightBuffer*>(
        blob->getCpuView().getReadonlyBuffer().get());
    ASSERT_NE(weights, nullptr);
    EXPECT_EQ(weights->format(), 0);  // bound with its own encoding
    // Building from a permanent mapping leaves the weights unconverted, unlike the builds from a
    // caller's block or a stream in the tests below. This has to be checked before anything reads
    // the tensor.
    EXPECT_FALSE(weights->hasConvertedData());

    // This first read makes the conversion happen: the flag is false before it and true after it.
    auto tensor = blob->getTensorForRead(1);
    EXPECT_TRUE(weights->hasConvertedData());
    // The converted data starts on a 64-byte boundary, which the raw bytes in the mapped file need
    // not do.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(tensor->getData()) % 64, 0u);

    // The same bytes as the raw data in the file.
    const std::string file = readFile(path);
    const float expected[4] = {1.5f, -2.0f, 3.25f, 4.0f};
    std::string raw(reinterpret_cast<const char*>(expected), sizeof(expected));
    // Guards the fixture: the four floats must be stored as raw bytes in the file, or the
    // comparison after it would say nothing about raw data. Raw ONNX data is little-endian, so the
    // search assumes a little-endian host.
    ASSERT_NE(file.find(raw), std::string::npos);
    EXPECT_EQ(std::memcmp(tensor->getData(), expected, sizeof(expected)), 0);
}

TEST(GraphBuilderOnnx, ExternalDataInitializers) {
    // This fixture lies outside the builder directory, so fixturePath does not apply. It is loaded
    // with permanent set to false.
    const std::string path = std::string(NODRA_TEST_DATA_DIR) + "/onnx/external.onnx";
    auto instance = std::make_shared<NodraInstance>(1);
    GraphBuilder builder(loadOnnx(path, false));
    std::unique_ptr<Graph> graph = builder.build(instance, {}, noFusion());
    auto a = graph->getBlobManager().getBlob("ext_a");
    std::vector<float> expected(16);
    for (int i = 0; i < 16; ++i) expected[i] = static_cast<float>(i);
    EXPECT_EQ(readFloats(*a), expected);
    auto b = graph->getBlobManager().getBlob("ext_b");
    EXPECT_EQ(b->getDatatype(), 7);
    EXPECT_EQ(readFloats(*b), (std::vector<float>{7.0f, 8.0f, 9.0f}));
}

// Weights from a caller's block are converted before build returns: freeing the block
// right after leaves the graph intact (AddressSanitizer reports any later read).
TEST(GraphBuilderOnnx, CallerBufferWeightsOutliveTheBuffer) {
    auto rows = testRows();
    std::vector<std::string> names = {"f32_raw", "f16_raw", "i64_field", "scalar", "w_in"};
    std::vector<std::vector<float>> expected;
    {
        // The reference values are copied out as plain vectors, so they do not depend on this
        // graph, which ends with the block.
        Built mapped = buildFixture("constants.onnx", noFusion());
        for (const std::string& name : names) expected.push_back(readFloats(*mapped.blob(name)));
    }
    auto instance = std::make_shared<NodraInstance>(2);
    std::unique_ptr<Graph> constants;
    {
        const std::string file = readFile(fixturePath("constants.onnx"));
        std::vector<char> block(file.begin(), file.end());
        // Source and stream are two views of the same block and both are given its address only.
        // The block is declared first and therefore destroyed last, after the builder, stream and
        // source.
        auto source = pm::makeMemoryDataSource(block.data(), block.size());
        auto stream = pm::makeMemoryStream(block.data(), block.size());
        GraphBuilder builder(pm::readOnnxModel(*stream, source));
        constants = builder.build(instance, {}, noFusion());
        // Overwriting the block while it is still allocated makes a graph that still points into
        // it return wrong values, so the test can fail even without AddressSanitizer.
        std::memset(block.data(), 0xAB, block.size());
    }
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(readFloats(*constants->getBlobManager().getBlob(names[i])), expected[i]);
    }

    const std::string file = readFile(fixturePath("add.onnx"));
    std::unique_ptr<Graph> graph;
    {
        std::vector<char> block(file.begin(), file.end());
        auto source = pm::makeMemoryDataSource(block.data(), block.size());
        auto stream = pm::makeMemoryStream(block.data(), block.size());
        GraphBuilder builder(pm::readOnnxModel(*stream, source));
        graph = builder.build(instance, {}, noFusion());
        std::memset(block.data(), 0xAB, block.size());
    }
    EXPECT_EQ(readFloats(*graph->getBlobManager().getBlob("w")),
              (std::vector<float>{10.0f, 20.0f}));
    // With x all zero the output is w plus the 1 of TestAdd: 10 + 1 = 11 and 20 + 1 = 21. So this
    // run shows that w is intact inside the layer too.
    const float x[2] = {0.0f, 0.0f};
    graph->setInputBlobData(0, x, sizeof(x));
    graph->predict();
    EXPECT_EQ(readFloats(*graph->getBlobManager().getOutput(0)),
              (std::vector<float>{11.0f, 21.0f}));
}

// Weights read through a model stream are converted on the pool, the readers taking
// turns on the stream.
TEST(GraphBuilderOnnx, StreamWeightsConvertedOnThePool) {
    const std::vector<std::string> names = {"f32_raw", "f16_raw", "i64_field", "scalar",
                                            "w_in",    "c_value"};
    Built mapped = buildFixture("constants.onnx", noFusion());

    const std::string path = fixturePath("constants.onnx");
    auto instance = std::make_shared<NodraInstance>(4);
    // The same stream is used first to parse the model and then, through the data source, to read
    // the weights during build, so it is shared and not local to the parsing step.
    std::shared_ptr<std::istream> stream = pm::openModelFile(path);
    GraphBuilder builder(pm::readOnnxModel(*stream, pm::makeStreamDataSource(stream, path)));
    std::unique_ptr<Graph> graph = builder.build(instance, {}, noFusion());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::shared_ptr<Blob> blob = graph->getBlobManager().getBlob(name);
        auto* weights = dynamic_cast<nodra::core::blob::CpuWeightBuffer*>(
            blob->getCpuView().getReadonlyBuffer().get());
        ASSERT_NE(weights, nullptr);
        // Checked before readFloats, because reading a blob can itself trigger the conversion and
        // would hide that build had not done it.
        EXPECT_TRUE(weights->hasConvertedData());
        EXPECT_EQ(readFloats(*blob), readFloats(*mapped.blob(name)));
    }
}

TEST(GraphBuilderOnnx, TextDescriptionWithBinaryWeights) {
    // The description gives w a shape and a type but no values. They come from the initializer of
    // the same name in the second model.
    const std::string description = R"(ir_version: 7
opset_import { domain: "" version: 13 }
graph {
  initializer { name: "w" dims: 2 data_type: 1 }
  output { name: "w" }
})";
    GraphBuilder builder(parseText(description));
    // Has to come before build, which is where the weights are put into the graph.
    builder.setOnnxWeights(loadOnnx(fixturePath("weights.onnx")));
    auto instance = std::make_shared<NodraInstance>(1);
    std::unique_ptr<Graph> graph = builder.build(instance, {}, noFusion());
    EXPECT_EQ(readFloats(*graph->getBlobManager().getBlob("w")), (std::vector<float>{1.0f, 2.0f}));
}

TEST(GraphBuilderOnnx, Failures) {
    auto instance = std::make_shared<NodraInstance>(1);
    // Holds a callable so that failures from the constructor, from setOnnxWeights and from build
    // can go through one loop.
    struct Case {
        const char* what;
        std::function<void()> run;
        int32_t status;
        std::string text;
    };
    // Here w is a plain graph input with no initializer, while weights.onnx carries data for that
    // name.
    const std::string inputW = R"(ir_version: 7
opset_import { domain: "" version: 13 }
graph { input { name: "w" type { tensor_type { elem_type: 1 shape { dim { dim_value: 2 } } } } }
        output { name: "w" } })";
    // The lambdas capture by reference, so instance and inputW must outlive the loop that runs
    // them.
    const Case cases[] = {
        {"top-level sequence input",
         [&] { buildFixture("sequence_input.onnx", noFusion()); }, -10,
         "Sequences cannot be used for graph input or output except in subgraphs (blob name: "
         "s)"},
        {"input type without shape",
         [&] { GraphBuilder builder(loadOnnx(fixturePath("missing_shape.onnx"))); }, -4,
         "Required key \"shape\" is not found."},
        {"weight aimed at a graph input",
         [&] {
             GraphBuilder builder(parseText(inputW));
             builder.setOnnxWeights(loadOnnx(fixturePath("weights.onnx")));
             builder.build(instance, {}, noFusion());
         },
         -128, "Cannot set data to non initializer blob."},
        {"sparse index outside the dense shape",
         [&] { buildFixture("sparse_out_of_range.onnx", noFusion()); }, -10,
         "Indices out of range."},
        {"output nothing produces",
         [&] { buildFixture("dangling_output.onnx", noFusion()); }, -4,
         "Graph output is not produced: z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectFailure(c.run, c.status, c.text);
    }
}

// ---- sub-graphs

TEST(GraphBuilderOnnx, SubgraphReadsEnclosingBlob) {
    auto rows = testRows();
    // Clears what an earlier run in the same process may have left, so the checks below see only
    // this build.
    gScopeCount = 0;
    gFirstScopeOuterX.reset();
    Built built = buildFixture("subgraph.onnx", noFusion());
    Graph& graph = *built.graph;

    // The holder saw the building graph's blob map first.
    EXPECT_EQ(gScopeCount, 1u);
    EXPECT_EQ(gFirstScopeOuterX, built.blob("outer_x"));
    gFirstScopeOuterX.reset();

    auto holder = std::dynamic_pointer_cast<HolderLayer>(
        graph.getLayerManager().getLayer("holder_out"));
    ASSERT_NE(holder, nullptr);
    Graph& body = *holder->body;
    // The inner layer reads that very blob, recorded as an outer-scope blob.
    EXPECT_EQ(body.getBlobManager().getOuterScopeBlob("outer_x"), built.blob("outer_x"));
    // The body refers to the outer blob but does not count it among its own, so the two lookups
    // give different answers for the same name.
    EXPECT_FALSE(body.getBlobManager().hasBlob("outer_x"));
    EXPECT_EQ(body.getLayerManager().getLayer("inner_y")->getInputs()[0], built.blob("outer_x"));
    // The holder is wired to the outer value its body reads.
    ASSERT_EQ(holder->getInputs().size(), 1u);
    EXPECT_EQ(holder->getInputs()[0], built.blob("outer_x"));

    const float x[2] = {1.0f, 5.0f};
    graph.setInputBlobData(0, x, sizeof(x));
    graph.predict();
    // The holder has one input and adds 0, so the values pass through unchanged.
    EXPECT_EQ(readFloats(*graph.getBlobManager().getOutput(0)), (std::vector<float>{1.0f, 5.0f}));
    // The holder's own output does not come from the body, so the body is run separately. It reads
    // outer_x directly from the shared blob and adds 1: 1 becomes 2 and 5 becomes 6.
    body.predict();
    EXPECT_EQ(readFloats(*body.getBlobManager().getOutput(0)), (std::vector<float>{2.0f, 6.0f}));
}

// ---- fusion

TEST(GraphBuilderFusion, CalledOnlyWithTheFusionFlag) {
    auto rows = testRows();
    for (uint8_t flag : {uint8_t{0}, uint8_t{1}}) {
        // The cast matters for the trace text: a uint8_t would be streamed as a character, not as
        // a number.
        SCOPED_TRACE(int(flag));
        auto parameter = nodra::core::makeGraphParameter();
        parameter->fusion = flag;
        int calls = 0;
        Graph* seen = nullptr;
        // Starts as true so that the check for false further down passes only if the runner was
        // called and set it.
        bool skipsAdd = true;
        GraphBuilder builder(loadOnnx(fixturePath("add.onnx")));
        // Captures the locals above by reference; they are declared before the builder and so
        // outlive it.
        builder.setFusionRunner([&](Graph& graph, std::weak_ptr<NodraInstance> instance,
                                    LayerSkipPredicate skip) {
            ++calls;
            seen = &graph;
            EXPECT_FALSE(instance.expired());
            skipsAdd = skip(graph.getLayerManager().getLayer("y"));
        });
        auto instance = std::make_shared<NodraInstance>(1);
        std::unique_ptr<Graph> graph = builder.build(instance, {}, parameter);
        // The flag doubles as the expected count: no call for 0 and exactly one for 1.
        EXPECT_EQ(calls, flag);
        if (flag != 0) {
            EXPECT_EQ(seen, graph.get());
            EXPECT_FALSE(skipsAdd);  // reads the graph input x
        }
        // The layer list is rebuilt and sorted afterwards.
        EXPECT_EQ(graph->getLayerManager().layers().size(), 1u);
    }
}

TEST(GraphBuilderFusion, ClearedFlagKeepsEveryModelLayer) {
    std::vector<float> results[2];
    for (uint8_t flag : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(int(flag));
        auto parameter = nodra::core::makeGraphParameter();
        parameter->fusion = flag;
        GraphBuilder builder(loadOnnx(fixturePath("mul_one.onnx")));
        // Replaces the runner with one that applies a single fuser, so any difference between the
        // two builds comes from that fuser alone.
        builder.setFusionRunner([](Graph& graph, std::weak_ptr<NodraInstance> instance,
                                   LayerSkipPredicate skip) {
            nodra::core::fuse::runFusionPasses(
                graph, std::move(instance), skip,
                {nodra::core::fuse::makeFuser<nodra::test::MulByOneRemover>});
        });
        auto instance = std::make_shared<NodraInstance>(1);
        std::unique_ptr<Graph> graph = builder.build(instance, {}, parameter);
        const auto& layers = graph->getLayerManager();
        // The model is an add followed by a multiplication by one, with s between them. Fusion
        // drops the multiplication, which leaves one layer and no use for s.
        EXPECT_EQ(layers.layers().size(), flag != 0 ? 1u : 2u);
        EXPECT_EQ(graph->getBlobManager().hasBlob("s"), flag == 0);  // add writes y directly
        ASSERT_EQ(graph->getBlobManager().getOutputs().size(), 1u);
        // The output must keep its name although another layer now writes it, since callers find
        // outputs by name.
        EXPECT_EQ(graph->getBlobManager().getOutput(0)->getName(), "y");
        const float x[2] = {1.0f, -5.0f};
        graph->setInputBlobData(0, x, sizeof(x));
        graph->predict();
        results[flag] = readFloats(*graph->getBlobManager().getOutput(0));
    }
    // Worked out from x: 1 + 10 = 11 and -5 + 20 = 15; multiplying by one changes neither, so both
    // builds must agree.
    EXPECT_EQ(results[0], (std::vector<float>{11.0f, 15.0f}));
    EXPECT_EQ(results[0], results[1]);
}

// ---- neighbours

// A Constant node of that output name and dims, every value v.
std::string constantNode(const std::string& name, const std::vector<int>& dims, float v) {
    std::string text =
        "  node { output: \"" + name + "\" op_type: \"Constant\" attribute { name: \"value\" t {";
    // Starts at 1, so empty dims give one value, a scalar. Dims of 4, 8, 1, 1 give 32 values, as
    // many as the tensor needs.
    int count = 1;
    for (int d : dims) {
        text += " dims: " + std::to_string(d);
        count *= d;
    }
    text += " data_type: 1";
    // std::to_string writes six decimals, so 0.25 becomes 0.250000 exactly, while a value below
    // about half a millionth would become 0.
    for (int i = 0; i < count; ++i) text += " float_data: " + std::to_string(v);
    return text + " } } }\n";
}

// Each convolution learns the convolution that writes its data input, and from it
// whether a depthwise layer wrote it: y reads the depthwise d through a Relu (fused
// into d with fusion, a layer of its own without), z the graph input, v a grouped
// convolution of 2 channels per group (g itself the graph input).
TEST(GraphBuilderNeighbours, ConvolutionsLearnADepthwiseWriterOfTheirInput) {
    // The weight shapes must fit the groups. x has 8 channels: group 8 leaves 1 channel per
    // filter, hence 8, 1, 3, 3 for wd, and group 4 leaves 2, hence 8, 2, 1, 1 for wg. Padding of 1
    // keeps the 3 by 3 size under the 3 by 3 kernel, and wp takes the 8 channels of its input to
    // 4.
    const std::string text = "ir_version: 7\nopset_import { domain: \"\" version: 13 }\ngraph {\n" +
                             constantNode("wd", {8, 1, 3, 3}, 0.5f) +
                             constantNode("wg", {8, 2, 1, 1}, 0.25f) +
                             constantNode("wp", {4, 8, 1, 1}, 1.0f) + R"(
  node { input: "x" input: "wd" output: "d" op_type: "Conv"
    attribute { name: "group" i: 8 } attribute { name: "pads" ints: 1 ints: 1 ints: 1 ints: 1 }
    attribute { name: "kernel_shape" ints: 3 ints: 3 } }
  node { input: "d" output: "r" op_type: "Relu" }
  node { input: "r" input: "wp" output: "y" op_type: "Conv" attribute { name: "kernel_shape" ints: 1 ints: 1 } }
  node { input: "x" input: "wp" output: "z" op_type: "Conv" attribute { name: "kernel_shape" ints: 1 ints: 1 } }
  node { input: "x" input: "wg" output: "g" op_type: "Conv"
    attribute { name: "group" i: 4 } attribute { name: "kernel_shape" ints: 1 ints: 1 } }
  node { input: "g" input: "wp" output: "v" op_type: "Conv" attribute { name: "kernel_shape" ints: 1 ints: 1 } }
  input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 }
    dim { dim_value: 8 } dim { dim_value: 3 } dim { dim_value: 3 } } } } }
  output { name: "y" } output { name: "z" } output { name: "v" }
})";
    for (uint8_t fusion : {uint8_t{1}, uint8_t{0}}) {
        SCOPED_TRACE(int(fusion));
        auto parameter = nodra::core::makeGraphParameter();
        parameter->fusion = fusion;
        // No fusion runner is set here, so the builder's own default fusion has to merge the Relu.
        GraphBuilder builder(parseText(text));
        auto instance = std::make_shared<NodraInstance>(1);
        std::unique_ptr<Graph> graph = builder.build(instance, {}, parameter);
        // Only y depends on the flag. g reads the graph input, so it has no writing layer even
        // though v, which reads g, has one.
        const std::pair<const char*, bool> expected[] = {
            {"y", fusion != 0}, {"z", false}, {"v", false}, {"g", false}};
        for (const auto& [name, fromDepthwise] : expected) {
            SCOPED_TRACE(name);
            const auto conv = std::dynamic_pointer_cast<nodra::core::ConvolutionLayer>(
                graph->getLayerManager().findLayerByOutput(name));
            ASSERT_NE(conv, nullptr);
            EXPECT_EQ(conv->inputFromDepthwise(), fromDepthwise);
        }
    }
}

TEST(GraphBuilderFusion, SkipPredicate) {
    nodra::test::TestGraphBuilder b;
    b.input("x", Shape(2));
    b.weight("w", Shape(2), {1.0f, 2.0f});
    b.weight("v", Shape(2), {3.0f, 4.0f});
    // Made both an initializer and a graph input by setting the flag and adding the blob to the
    // input list, the combination that the release option below treats differently.
    auto initializerInput = b.weight("wi", Shape(2), {5.0f, 6.0f});
    initializerInput->getFlags().graphInput = 1;
    b.inputs.push_back(initializerInput);
    auto variable = b.add("pre_var", std::make_shared<AddConstantLayer>("T", 0.0f, 2),
                          {"x", "w"}, {"a"});
    auto constOnly = b.add("const", std::make_shared<AddConstantLayer>("T", 0.0f, 2),
                           {"w", "v"}, {"b"});
    // Set up directly and not through the test builder, because it has no blobs to connect.
    auto noInputs = std::make_shared<AddConstantLayer>("T", 0.0f, 0);
    noInputs->setup("none", 1, b.instance);
    // The empty name leaves input 0 without a blob; the predicate must look past it and judge by w
    // alone.
    auto emptySlot = b.add("empty", std::make_shared<AddConstantLayer>("T", 0.0f, 2),
                           {"", "w"}, {"c"});
    auto viaInput = b.add("via_in", std::make_shared<AddConstantLayer>("T", 0.0f, 1), {"wi"},
                          {"d"});

    struct Case {
        const char* what;
        std::string prefix;
        uint8_t releaseInitializerInputs;
        std::shared_ptr<LayerBase> layer;
        bool skip;
    };
    // An empty prefix must match nothing, or the first case would be skipped. "var" occurs inside
    // "pre_var" but not at its start, so it does not match either. The last three cases show that
    // the release option affects only constants that are also graph inputs: via_in changes from
    // skipped to not skipped, while const stays skipped.
    const Case cases[] = {
        {"variable input", "", 0, variable, false},
        {"constant inputs only", "", 0, constOnly, true},
        {"no inputs", "", 0, noInputs, true},
        {"empty slot is ignored", "", 0, emptySlot, true},
        {"prefix matches", "pre_", 0, variable, true},
        {"prefix does not match", "var", 0, variable, false},
        {"prefix is case-sensitive", "PRE_", 0, variable, false},
        {"initializer input is constant", "", 0, viaInput, true},
        {"memory mode makes graph inputs non-constant", "", 1, viaInput, false},
        {"memory mode leaves other constants", "", 1, constOnly, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto parameter = nodra::core::makeGraphParameter();
        parameter->text = c.prefix;
        parameter->releaseInitializerInputs = c.releaseInitializerInputs;
        // The predicate is made anew for each case, so no setting carries over from the case
        // before.
        EXPECT_EQ(nodra::core::makeFusionSkipPredicate(parameter)(c.layer), c.skip);
    }
}

}  // namespace
}  // namespace graph_builder_test
